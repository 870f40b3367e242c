#pragma once
// Warnings of the store: what failed or was repaired and what the store does instead. The store
// never stops on them; whoever opens a store decides where they go.

#include <functional>
#include <string>
#include <string_view>

namespace tabrix::store {

struct Warning {
  /// The module that speaks, e.g. "tabrix_store::shared".
  std::string_view target;
  std::string_view message;
  /// One named field, e.g. `lock` and the lock file's path.
  std::string_view field;
  std::string value;
};

using WarningSink = std::function<void(const Warning&)>;

/// Writes one line per warning to standard error: "WARN {target}: {message} {field}={value}".
[[nodiscard]] WarningSink stderr_warnings();

}  // namespace tabrix::store
