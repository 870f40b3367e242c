#pragma once
// The scripts this process runs, one at most per Workbench tab: the in-process registry through
// which a tab refuses a second script, a cancel reaches the running one, and a script is forgotten
// when it ends.
//
// Key: `local_session_key` ("{tenant}:{session}", the session id exactly as given), so the same
// session id under two tenants gives two entries. Value: the script's cancel flag, shared by the
// registry, the script's slot guard and the run; it only ever goes from false to true, and a run
// that finds it set stops at its next check.
//
// Threads: every member may be called from any thread at once. The map is split into shards, each
// under its own reader-writer lock held for one call; finding and inserting are one step under the
// write lock, so of two scripts registered at once in one tab exactly one gets in. Setting a flag
// needs only the read lock, since the flag is atomic.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tabrix-engine/caches/sharded_map.hpp"

namespace tabrix::api {

/// A running script's cancel flag: false when registered, true once a cancel reached it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class RunningScripts {
 public:
  /// A new flag (false) registered for the tab; nothing, and no change, when the tab already has
  /// one.
  [[nodiscard]] std::optional<CancelFlag> register_running_script(std::uint64_t tenant, std::string_view session);
  /// Sets the tab's flag and gives true; false when no script is registered for the tab. (Also
  /// called `cancel_running_script`.)
  bool cancel_local_script(std::uint64_t tenant, std::string_view session);
  /// Removes the tab's entry only when it holds `flag` itself (the same object, not an equal
  /// value): an entry a later registration made stays.
  void unregister_running_script(std::uint64_t tenant, std::string_view session, const CancelFlag& flag);

 private:
  engine::ShardedMap<CancelFlag, std::string, std::hash<std::string>> flags_{std::hash<std::string>{}};
};

}  // namespace tabrix::api
