#pragma once
// The name of the computer's own time zone, as Linux tells it: what the C library's local time
// follows. Nothing here checks the name against a zone table; callers look it up themselves and
// choose what stands in when it is not known.
//
// Reads the environment and a few small files; safe from any thread (the environment must not be
// changed meanwhile).

#include <filesystem>
#include <optional>
#include <string>

namespace qvr::platform {

/// The zone name that `tz` (the `TZ` variable's value; null when it is unset) and the files
/// "localtime" and "timezone" of `etc_folder` give, first match wins:
/// 1. `tz` set: its value without a leading ":"; a value that is an absolute path is taken from
///    below its last "/zoneinfo/" folder (":/usr/share/zoneinfo/Asia/Irkutsk" gives
///    "Asia/Irkutsk"). A set `tz` decides alone, as it does for the C library: an empty value or a
///    path outside a zoneinfo folder gives none, never the files' zone.
/// 2. "localtime" a symbolic link whose target passes through a "zoneinfo/" folder: the rest of
///    the target after the last one ("/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin").
/// 3. The first line of "timezone", trimmed of spaces and tabs, when not empty.
/// None otherwise.
[[nodiscard]] std::optional<std::string> read_zone_name(const char* tz, const std::filesystem::path& etc_folder);

/// `read_zone_name` of this process's `TZ` and "/etc".
[[nodiscard]] std::optional<std::string> system_zone_name();

}  // namespace qvr::platform
