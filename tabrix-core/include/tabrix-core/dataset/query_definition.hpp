#pragma once
// The query of a query dataset: a QVQL script one of whose result sets becomes the dataset's rows,
// with what it takes to run it again. A dataset that keeps one gets its rows from running it, never
// from imports or edits addressed by record id.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/dataset/queries.hpp"
#include "tabrix-core/source/schedule.hpp"

namespace tabrix::core {

/// The saved, parameterised replay query a query dataset runs, and the arguments it runs with.
struct ReplayBinding {
  std::uint64_t replay_query_id = 0;
  std::optional<std::string> folder;  ///< the replay query's folder, where it has one
  std::string name;
  std::vector<ReplayArg> args;  ///< one per parameter of the replay query
  friend bool operator==(const ReplayBinding&, const ReplayBinding&) = default;
};

struct QueryDefinition {
  std::string text;                 ///< the script
  std::uint32_t result_set = 0;     ///< which result set, by position, fills the dataset
  std::uint64_t owner_user_id = 0;  ///< only this user or an admin changes or refreshes it
  std::vector<std::string> columns; ///< the result's column names when it was saved
  QueryRefresh refresh;
  std::vector<std::uint64_t> sources;  ///< dataset ids kept with the query
  std::optional<ReplayBinding> replay;
  friend bool operator==(const QueryDefinition&, const QueryDefinition&) = default;
};

// JSON forms, kept in a dataset's settings document as its `queryDefinition`.
//
// `QueryDefinition`: {"text", "resultSet", "ownerUserId", "columns", "refresh", "sources",
// "replay"}: the first three required; "columns" and "sources" empty when absent, "refresh" mode
// "manual" with no time, "replay" none when absent or null. Written with "columns" only when not
// empty and "replay" only when present; "refresh" (an object) and "sources" always.
// `ReplayBinding`: {"replayQueryId", "folder", "name", "args"}: "folder" none when absent or
// null and left out when none; the others required, "args" even when it is empty.
// Both also read from the array of their members in this order, which may end where only members
// with a default are left. Null stands for none only where the document allows it (the whole
// definition, "replay"); a null list or refresh is refused.
const json::RecordForm& json_form(std::type_identity<ReplayBinding>);
const json::RecordForm& json_form(std::type_identity<QueryDefinition>);

}  // namespace tabrix::core
