/*
 * Words the result of a refresh round, testing for no attempts first and then for failures: (0, 0)
 * says nothing is scheduled, (3, 1) gives "1 of 3" and (1, 0) gives "1 scheduled dataset".
 */
#include "shell/tray/tooltip.hpp"

#include <fmt/format.h>

namespace qvr::shell {

std::string refresh_now_tooltip(std::uint64_t attempted, std::uint64_t failed) {
  if (attempted == 0) return "Quorvia: no library on this computer has a scheduled refresh";
  if (failed > 0)
    return fmt::format("Quorvia: {} of {} scheduled refreshes failed; the library's run log says why", failed,
                       attempted);
  return fmt::format("Quorvia: refreshed {} scheduled dataset{}", attempted, attempted == 1 ? "" : "s");
}

}  // namespace qvr::shell
