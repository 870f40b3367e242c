/*
 * Works out the name of the system's time zone, such as "Europe/Berlin", without checking that the
 * zone exists. read_zone_name tries the TZ value, then the target of the localtime link, then the
 * first line of the timezone file.
 */
#include "platform/zone_name.hpp"

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

namespace qvr::platform {

namespace {

constexpr std::string_view kZoneFolder = "zoneinfo/";

// Searches from the end, so the last zone folder in the path counts:
// "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin".
std::optional<std::string> below_zone_folder(std::string_view path) {
  const std::size_t at = path.rfind(kZoneFolder);
  // "zoneinfo/" must be a whole component: "/usr/share/myzoneinfo/x" is no zone folder.
  if (at == std::string_view::npos || (at > 0 && path[at - 1] != '/')) return std::nullopt;
  std::string_view rest = path.substr(at + kZoneFolder.size());
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::string_view trim_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> read_zone_name(const char* tz, const std::filesystem::path& etc_folder) {
  // A TZ that is set decides alone: if it is empty or a path outside a zone folder, the result is
  // empty and the files are not consulted.
  if (tz != nullptr) {
    std::string_view value(tz);
    if (value.starts_with(':')) value.remove_prefix(1);
    if (value.starts_with('/')) return below_zone_folder(value);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  std::error_code error;
  // Fails when localtime is a regular file or absent; the timezone file is then tried.
  const std::filesystem::path target = std::filesystem::read_symlink(etc_folder / "localtime", error);
  if (!error) {
    if (auto name = below_zone_folder(target.native())) return name;
  }
  std::ifstream file(etc_folder / "timezone");
  std::string line;
  if (file && std::getline(file, line)) {
    const std::string_view name = trim_blanks(line);
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> system_zone_name() { return read_zone_name(std::getenv("TZ"), "/etc"); }

}  // namespace qvr::platform
