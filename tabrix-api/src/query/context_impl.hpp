#pragma once
// What a `QueryContext` keeps for its run, shared by the files that implement its operations
// (context.cpp: reads; context_changes.cpp: temp tables, data changes and replay queries). Private to them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "query/dataset_changes.hpp"
#include "query/host_temps.hpp"
#include "query/context.hpp"
#include "query/dataset_tables.hpp"
#include "query/run_caller.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/state/limits.hpp"

namespace tabrix::api {

struct QueryContext::Impl {
  Impl(ApiState s, std::string session)
      : state(std::move(s)), session_id(std::move(session)), temps(temp_session(state, session_id)) {}

  /// A run without a session (or a state without a query store) keeps its tables to itself.
  static std::optional<TempTableSession> temp_session(const ApiState& state, const std::string& session) {
    if (session.empty() || !state.query_store) return std::nullopt;
    return TempTableSession{state.query_store, session};
  }

  ApiState state;
  RunCaller caller;
  std::string session_id;
  query::ClockTexts clock;
  TableFilters table_filters;
  DatasetTableCache tables;
  RunVersions versions;
  std::mutex item_access_mutex;  ///< guards `item_access`
  std::unordered_map<std::uint64_t, ItemAccess> item_access;
  /// The session's temp tables (in the query store), or the run's own without a session.
  RunTempTables temps;
  ChangeLog changes;
  /// Whose commit tokens the run's changes take; none refuses every change.
  std::shared_ptr<const Limits> request_limits;
  std::optional<std::uint64_t> storage_limit;
};

}  // namespace tabrix::api
