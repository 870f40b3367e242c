#pragma once
// Warnings of the store: what failed or was repaired and what the store does instead (and, at the
// debug level, failures that need no one's attention, such as a lease release that will expire by
// itself). The store never stops on them; whoever opens a store decides where they go.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tabrix::store {

struct Warning {
  enum class Level : std::uint8_t { Warn, Debug };

  /// The module that speaks, e.g. "tabrix_store::shared".
  std::string_view target;
  std::string_view message;
  /// One named field, e.g. `lock` and the lock file's path.
  std::string_view field;
  std::string value;
  /// A second named field, e.g. `error` and the error's text; none when `second_field` is empty.
  std::string_view second_field = {};
  std::string second_value = {};
  Level level = Level::Warn;
};

using WarningSink = std::function<void(const Warning&)>;

/// Writes one line per warning to standard error: "WARN {target}: {message} {field}={value}", then
/// " {second_field}={second_value}" when there is a second field; "DEBUG" in place of "WARN" at the
/// debug level.
[[nodiscard]] WarningSink stderr_warnings();

}  // namespace tabrix::store
