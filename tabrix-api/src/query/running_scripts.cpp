#include "tabrix-api/query/running_scripts.hpp"

#include <functional>
#include <mutex>

#include "tabrix-api/query/session_records.hpp"
#include "tabrix-api/query/temp_table_rows.hpp"

namespace tabrix::api {

RunningScripts::Shard& RunningScripts::shard_of(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

std::optional<CancelFlag> RunningScripts::register_running_script(std::uint64_t tenant, std::string_view session) {
  std::string key = local_session_key(tenant, session);
  Shard& shard = shard_of(key);
  std::unique_lock lock(shard.mutex);
  auto [at, inserted] = shard.flags.try_emplace(std::move(key));
  if (!inserted) return std::nullopt;
  at->second = std::make_shared<std::atomic<bool>>(false);
  return at->second;
}

bool RunningScripts::cancel_local_script(std::uint64_t tenant, std::string_view session) {
  const std::string key = local_session_key(tenant, session);
  Shard& shard = shard_of(key);
  std::shared_lock lock(shard.mutex);
  const auto at = shard.flags.find(key);
  if (at == shard.flags.end()) return false;
  at->second->store(true);
  return true;
}

void RunningScripts::unregister_running_script(std::uint64_t tenant, std::string_view session, const CancelFlag& flag) {
  const std::string key = local_session_key(tenant, session);
  Shard& shard = shard_of(key);
  std::unique_lock lock(shard.mutex);
  const auto at = shard.flags.find(key);
  if (at != shard.flags.end() && at->second == flag) shard.flags.erase(at);
}

}  // namespace tabrix::api
