#pragma once
// A dataset's binding: where the dataset lives, whether it keeps its rows or reads them through
// from its source, where the rows come from, and how it is refreshed and reloaded.
//
// Not every combination makes sense in every place: a dataset in a library on this computer cannot
// draw from the gateway, a report in a cloud workspace cannot use a dataset of a library, a
// read-through dataset needs a source. `document_issue_code` names the first such inconsistency as
// a short code; the callers turn the code into their own message.
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "tabrix-core/source/dataset_ref.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace tabrix::core {

/// Rows from a query run against a source database.
struct QuerySource {
  SourceConnection connection;
  Query query;
  std::optional<std::string> query_key;  ///< identifies the query to a gateway data source
  friend bool operator==(const QuerySource&, const QuerySource&) = default;
};

/// Rows from another dataset.
struct DatasetSource {
  std::uint64_t workspace_id = 0;
  std::uint64_t dataset_id = 0;
  friend bool operator==(const DatasetSource&, const DatasetSource&) = default;
};

/// Rows from a stored replay query.
struct ReplaySource {
  std::uint64_t replay_query_id = 0;
  friend bool operator==(const ReplaySource&, const ReplaySource&) = default;
};

/// Rows from the dataset's own QVQL definition; `frozen` rows are never refreshed.
struct QvqlSource {
  bool frozen = false;
  friend bool operator==(const QvqlSource&, const QvqlSource&) = default;
};

/// Rows from an uploaded spreadsheet file.
struct SpreadsheetSource {
  std::string file_name;
  friend bool operator==(const SpreadsheetSource&, const SpreadsheetSource&) = default;
};

/// Where a dataset's rows come from ("query", "dataset", "replay", "qvql", "spreadsheet").
struct BindingSource : std::variant<QuerySource, DatasetSource, ReplaySource, QvqlSource, SpreadsheetSource> {
  using variant::variant;
};

/// JSON form: one object tagged by "kind", written first, the kind's members beside it:
/// {"kind":"query","connection":{…},"query":{…}} (then "queryKey" only when present),
/// {"kind":"dataset","workspaceId":7,"datasetId":12}, {"kind":"replay","replayQueryId":4},
/// {"kind":"qvql"} ("frozen":true only when true), {"kind":"spreadsheet","fileName":"a.xlsx"}.
/// Read with the tag anywhere (or first in the array form), unknown keys skipped.
const json::UnionForm& json_form(std::type_identity<BindingSource>);

/// Where a dataset of a library was published to in a cloud workspace.
struct PublishedTo {
  std::uint64_t workspace_id = 0;
  std::uint64_t dataset_id = 0;
  /// The data source of that workspace through which the published copy reaches its source, when
  /// there is one.
  std::optional<std::uint64_t> data_source_id;
  friend bool operator==(const PublishedTo&, const PublishedTo&) = default;
};

/// JSON form: {"workspaceId":…,"datasetId":…,"dataSourceId":…}; both ids required, `dataSourceId`
/// written only when set (absent or null reads as none). Also read from an array of the three in
/// order, which may end after the second ("struct PublishedTo with 3 elements").
const json::RecordForm& json_form(std::type_identity<PublishedTo>);

/// How a dataset is bound to where its rows come from. Members in the order of the stored
/// document.
struct DatasetBinding {
  BindingMode mode = BindingMode::Kept;
  BindingHome home = BindingHome::Local;
  std::uint64_t workspace_id = 0;  ///< the dataset's own place; 0 is unset
  std::uint64_t dataset_id = 0;    ///< 0 is unset
  std::optional<BindingSource> source;
  bool overwrite_on_refresh = false;
  bool refresh_on_open = false;
  std::optional<RefreshSchedule> refresh_schedule;
  ReloadRule reload;  ///< the replace rule unless the dataset reloads otherwise
  std::optional<PublishedTo> published_to;
  std::optional<UtcDateTime> imported_at;  ///< the last import
  std::optional<std::uint64_t> rows;       ///< the number of rows held
  friend bool operator==(const DatasetBinding&, const DatasetBinding&) = default;
};

/// JSON form: {"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null} for a
/// bare binding. Members in declaration order; the ids and `source` always (`source` null when
/// absent), the booleans only when true, `reload` only when it is not the replace rule, the others
/// only when present. Reading: `mode` and `home` are required; the ids are 0, the booleans false
/// and `reload` the replace rule when missing, where null is refused; the optional members read
/// null as absent. Also read from an array of the members in order ("struct DatasetBinding with 12
/// elements"). `importedAt` is RFC 3339, held and written in UTC. Where a binding is optional, null
/// means that the dataset has none: read `std::optional<DatasetBinding>`.
const json::RecordForm& json_form(std::type_identity<DatasetBinding>);

/// The first inconsistency of `binding`, checked for a printable report when `printable` is set,
/// in a store that lives in `place`; the empty text when there is none. The codes, in the order in
/// which they are tried:
/// "documentHomeOutsideDocument", "localInWebReport", "keptInPrintableDocument",
/// "readThroughWithoutSource"; with a source: "readThroughSpreadsheetOnDashboard",
/// "localSourceOnWeb", "gatewayOutsideWeb", "qvqlOutsideWeb", "replayOutsideWeb",
/// "datasetSourceNotKeptInDocument", "inlineTextOutsideDocument"; then
/// "overwriteWithoutSource", "refreshSettingsWithoutSource" (refreshing needs a source that can
/// be read again: not a spreadsheet, not a frozen QVQL definition, not read through),
/// "refreshSchedule" (see `refresh_schedule_is_valid`), the codes of `reload_issue_code`, and
/// "missingDataset" (a dataset outside a report file with an id of 0).
[[nodiscard]] std::string_view document_issue_code(const DatasetBinding& binding, bool printable,
                                                   BindingHome place);

/// Whether the binding's reload rule can work: an incremental rule needs a kept dataset
/// ("reloadNeedsKept") reading a query ("reloadNeedsQuery") and passes `reload_rule_issue` over
/// the query's columns and parameters; a snapshot rule needs a kept dataset; a replace or snapshot
/// rule cannot read since the last run ("reloadBounds" when the query source uses a last-run
/// value). Nothing when it can.
[[nodiscard]] std::optional<std::string_view> reload_issue_code(const DatasetBinding& binding);

}  // namespace tabrix::core
