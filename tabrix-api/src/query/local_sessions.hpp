#pragma once
// The in-process back end's sessions: a map from `local_session_key` to the session's record and
// temp tables, split into shards, each under its own reader-writer lock held for one call only.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "query/session_records.hpp"
#include "query/temp_table_rows.hpp"
#include "tabrix-engine/caches/sharded_map.hpp"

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

/// Read or changed one entry inside a call (`read`, `write`: a copy goes out, never a reference),
/// or swept shard after shard (`for_each`, `remove_entries_if`).
class LocalSessions : public engine::ShardedMap<LocalSession, std::string, std::hash<std::string>> {
 public:
  LocalSessions() : ShardedMap(std::hash<std::string>{}) {}
};

}  // namespace tabrix::api
