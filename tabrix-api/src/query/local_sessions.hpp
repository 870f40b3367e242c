#pragma once
// The in-process back end's sessions: a map from `local_session_key` to the session's record and
// temp tables, split into shards, each under its own reader-writer lock held for one call only.
// Callers read or change one entry inside a call (a copy goes out, never a reference), or sweep
// the shards one after another.

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "tabrix-api/query/session_records.hpp"
#include "tabrix-api/query/temp_table_rows.hpp"

namespace tabrix::api {

/// One temp table of an in-process session; the packed rows are shared by every copy.
struct LocalTempTable {
  TempMeta meta;
  std::shared_ptr<const std::string> rows;
};

struct LocalSession {
  SessionMeta meta;
  std::map<std::string, LocalTempTable> temps;  ///< by temp-table key
};

class LocalSessions {
 public:
  /// `read(entry)` under the key's read lock, with the entry or nullptr; gives what it gives.
  template <class Read>
  auto read(const std::string& key, Read read) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    const auto at = shard.sessions.find(key);
    return read(at == shard.sessions.end() ? nullptr : &at->second);
  }

  /// `change(entry)` under the key's write lock, with the entry or nullptr.
  template <class Change>
  auto write(const std::string& key, Change change) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    const auto at = shard.sessions.find(key);
    return change(at == shard.sessions.end() ? nullptr : &at->second);
  }

  void put(std::string key, LocalSession session) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    shard.sessions.insert_or_assign(std::move(key), std::move(session));
  }

  void erase(const std::string& key) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    shard.sessions.erase(key);
  }

  /// `visit(key, entry)` for every entry, under each shard's read lock in turn.
  template <class Visit>
  void for_each(Visit visit) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [key, session] : shard.sessions) visit(key, session);
    }
  }

  /// Drops every entry `doomed(entry)` accepts, under each shard's write lock in turn.
  template <class Doomed>
  void erase_if(Doomed doomed) {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      std::erase_if(shard.sessions, [&](const auto& entry) { return doomed(entry.second); });
    }
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, LocalSession> sessions;
  };
  Shard& shard_of(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  const Shard& shard_of(const std::string& key) const { return shards_[std::hash<std::string>{}(key) % kShards]; }
  std::array<Shard, kShards> shards_;
};

}  // namespace tabrix::api
