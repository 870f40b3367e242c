/*
 * Cuts a holder text at its first "/"; without one, `npos` makes `substr` take it all.
 */
#include "desktop/claim_holder.hpp"

namespace qvr::desktop {

std::string computer_of_holder(std::string_view holder) {
  const std::string_view computer = holder.substr(0, holder.find('/'));
  if (computer.empty()) return std::string(kAnotherComputer);
  return std::string(computer);
}

}  // namespace qvr::desktop
