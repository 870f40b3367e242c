/*
 * Builds the tooLarge refusals, one from the fixed file bound and one from the sizes a package's
 * members declare.
 */
#include "typed/report_file_limits.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace qvr::desktop {
namespace {

qvr::connect::CmdError too_large(std::string message) {
  return qvr::connect::CmdError{"tooLarge", std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

qvr::connect::CmdError report_file_too_large() {
  // The shift turns bytes into MiB, 268,435,456 into 256, so the message follows the constant.
  return too_large(fmt::format("this report file is larger than the {} MiB this app opens",
                                               kReportFileMaxBytes >> 20));
}

std::optional<qvr::connect::CmdError> report_members_too_large(std::string_view bytes) {
  auto package = tabrix::qvrr::ZipArchive::open(bytes, kReportFileLimits);
  if (!package) return std::nullopt;
  auto past = package->first_past_limits();
  if (!past) return std::nullopt;
  // `past` pairs the member's index, used here to look up its name, with the wording of the limit
  // it passed.
  return too_large(fmt::format("this report file is too large: {}: {}",
                                               package->members()[past->first].name, past->second));
}

}  // namespace qvr::desktop
