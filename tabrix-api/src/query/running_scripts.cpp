/*
 * Each operation is one call into the sharded map under the tab's key, so no other thread can come
 * between looking at an entry and changing it.
 */
#include "query/running_scripts.hpp"

#include <utility>

#include "query/session_records.hpp"
#include "query/temp_table_rows.hpp"

namespace tabrix::api {

std::optional<CancelFlag> RunningScripts::register_running_script(std::uint64_t tenant, std::string_view session) {
  std::optional<CancelFlag> made;
  flags_.update(local_session_key(tenant, session), [&made](std::optional<CancelFlag> held) {
    // Giving the held flag back keeps the entry, and `made` stays empty, which tells the caller
    // that the tab is taken.
    if (held) return held;
    made = std::make_shared<std::atomic<bool>>(false);
    return made;
  });
  return made;
}

bool RunningScripts::cancel_local_script(std::uint64_t tenant, std::string_view session) {
  return flags_.read(local_session_key(tenant, session), [](const CancelFlag* flag) {
    if (flag == nullptr) return false;
    (*flag)->store(true);
    return true;
  });
}

void RunningScripts::unregister_running_script(std::uint64_t tenant, std::string_view session, const CancelFlag& flag) {
  flags_.update(local_session_key(tenant, session), [&flag](std::optional<CancelFlag> held) {
    // Shared pointers compare by address, so two flags that are both false still differ; an empty
    // result removes the entry.
    return held && *held == flag ? std::nullopt : held;
  });
}

}  // namespace tabrix::api
