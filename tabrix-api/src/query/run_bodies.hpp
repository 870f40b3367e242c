#pragma once
// The request bodies of a Workbench run, of the query-dataset routes and of a report's live
// results, in the JSON forms of tabrix-core's json module. The program only reads them; the
// writers exist so that tests and tools can make a body that reads back as itself.
//
// Common rules (every record): a JSON object, or the JSON array of its members in declaration
// order; keys matched exactly (case included), unknown keys skipped whatever they hold, a known key
// given twice refused ("duplicate field `k`"); a missing required key "missing field `k`"; a value
// of the wrong kind "invalid type: <found>, expected <kind>"; a body that is neither an object nor
// an array "invalid type: …, expected struct <Record>". Read them with the request bodies' dialect
// (`core::json::kRequestBodyDialect`).
//
// - `RunBody` (POST /query): "sessionId" required; "text", "structured" (syntax-tree statements),
//   "maxRows" and "timeZone" none when absent or null; "lineOffset" (0), "includePlan" (false),
//   "bindOnly" (false), "pinVersions" ({}) and "tableFilters" ({}) take their default when absent
//   and refuse null. Counts refuse as "usize", map keys and versions as "u64"; a key that is no
//   number: "invalid value: expected key to be a number in quotes"; a dataset named twice in one
//   map keeps its later value. Array form: "struct RunBody with 10 elements".
// - `QueryDatasetBody` (POST and PUT /query-datasets): nine members, each none when absent or null,
//   so {} and [] both read.
// - `SelectionBody`: "columns" (core `Column`s) and "rows" (lists of any JSON values), both
//   required.
// - `ReplayRequest` (PUT /datasets/{id}/replay; `QueryDatasetBody`.replay): "replayQueryId"
//   required, "args" the empty list when absent.
// - `ReplayArgRequest`: "name" required, "kind" "input" when absent, "value" none when absent or
//   null.
// - `QueryEditorsBody` (PUT /datasets/{id}/query-editors): "queryEditors" required, a list of user
//   ids. Array form: "struct QueryEditorsBody with 1 element".
// - `LiveShareBody` (PUT /reports/{id}/live-share/{dataset}): "version" (0), "runId" none when absent
//   or null.
// - `LivePinBody` (an element of a saved version's "datasets"): "datasetId" required, "version" (0),
//   "liveResults" the empty list when absent or null.
// Run ids ("runId", each of "liveResults") are a JSON text or a whole number (core `RunIdText`),
// kept as text: 42 and "42" are the same run id; anything else "data did not match any variant of
// untagged enum RunIdText". They are written back as texts.
//
// Pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tabrix-core/dataset/queries.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/dataset/selection.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::core::json {
struct EnumForm;
struct RecordForm;
}  // namespace tabrix::core::json

namespace tabrix::api {

/// One run of a QVQL script in a Workbench tab.
struct RunBody {
  std::string session_id;
  std::optional<std::string> text;
  /// The script as parsed statements, run instead of `text`, which then serves only for line
  /// numbers. Read for their shapes only: `checked_statements` checks them against the text.
  std::optional<std::vector<query::Statement>> structured;
  std::uint64_t line_offset = 0;
  bool include_plan = false;
  std::optional<std::uint64_t> max_rows;  ///< the row limit the caller asks for; the route bounds it
  std::optional<std::string> time_zone;   ///< an IANA name; unknown names run in UTC
  bool bind_only = false;
  std::map<std::uint64_t, std::uint64_t> pin_versions;   ///< dataset id → the version read
  std::map<std::uint64_t, std::string> table_filters;    ///< dataset id → a formula over its rows
};

/// How a query dataset keeps its rows.
enum class CopyMode : std::uint8_t {
  Copy,       ///< the query's rows as of its last run
  Live,       ///< the query runs again whenever the dataset is read
  Selection,  ///< only the rows the caller sent
};

/// The rows of a selection copy, with their columns; a row's length is not compared with the
/// columns here.
struct SelectionBody {
  std::vector<core::Column> columns;
  std::vector<std::vector<core::json::Value>> rows;
  friend bool operator==(const SelectionBody&, const SelectionBody&) = default;
};

/// One argument of a replay call, as a request names it.
struct ReplayArgRequest {
  std::string name;
  core::ReplayArgKind kind = core::ReplayArgKind::Input;
  std::optional<core::json::Value> value;  ///< null and absent alike: none
  friend bool operator==(const ReplayArgRequest&, const ReplayArgRequest&) = default;
};

/// A replay query and the values of its arguments.
struct ReplayRequest {
  std::uint64_t replay_query_id = 0;
  std::vector<ReplayArgRequest> args;
  friend bool operator==(const ReplayRequest&, const ReplayRequest&) = default;
};

/// A query dataset to create, or the change of one.
struct QueryDatasetBody {
  std::optional<std::string> name;
  std::optional<std::string> folder;
  std::optional<std::string> text;
  std::optional<std::uint32_t> result_set;  ///< counting from 1
  std::optional<core::QueryRefresh> refresh;
  std::optional<CopyMode> storage;
  std::optional<std::vector<std::string>> columns;
  std::optional<SelectionBody> selection;
  std::optional<ReplayRequest> replay;
  friend bool operator==(const QueryDatasetBody&, const QueryDatasetBody&) = default;
};

/// The people who may edit a dataset's query: the list replaces the dataset's current one.
struct QueryEditorsBody {
  std::vector<std::uint64_t> query_editors;  ///< user ids, as sent
  friend bool operator==(const QueryEditorsBody&, const QueryEditorsBody&) = default;
};

/// The live result of a dataset that a report shares.
struct LiveShareBody {
  std::uint64_t version = 0;
  std::optional<std::string> run_id;
  friend bool operator==(const LiveShareBody&, const LiveShareBody&) = default;
};

/// A dataset pinned into a saved version, with its live results.
struct LivePinBody {
  std::uint64_t dataset_id = 0;
  std::uint64_t version = 0;
  std::vector<std::string> live_results;
  friend bool operator==(const LivePinBody&, const LivePinBody&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<RunBody>);
const core::json::EnumForm& json_form(std::type_identity<CopyMode>);
const core::json::RecordForm& json_form(std::type_identity<SelectionBody>);
const core::json::RecordForm& json_form(std::type_identity<ReplayArgRequest>);
const core::json::RecordForm& json_form(std::type_identity<ReplayRequest>);
const core::json::RecordForm& json_form(std::type_identity<QueryDatasetBody>);
const core::json::RecordForm& json_form(std::type_identity<QueryEditorsBody>);
const core::json::RecordForm& json_form(std::type_identity<LiveShareBody>);
const core::json::RecordForm& json_form(std::type_identity<LivePinBody>);

/// The body's `structured` statements, checked against its `text` the way the parser would have
/// built them (`query::read_statements_json`): positions inside the text, no UPDATE without
/// assignments, replay texts taken from the script. None when the body has none. Moves the
/// statements out of `body`.
[[nodiscard]] std::expected<std::optional<std::vector<query::Statement>>, core::json::Error> checked_statements(
    RunBody& body);

}  // namespace tabrix::api
