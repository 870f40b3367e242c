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
#include <variant>

#include "tabrix-core/dataset_ref.hpp"
#include "tabrix-core/reload_rule.hpp"
#include "tabrix-core/schedule.hpp"
#include "tabrix-core/source_connection.hpp"
#include "tabrix-core/source_query.hpp"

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

/// A reload replaces all kept rows.
struct ReplaceRule {
  friend bool operator==(const ReplaceRule&, const ReplaceRule&) = default;
};

/// What a snapshot append does when its snapshot date is already kept.
enum class CollisionPolicy : std::uint8_t { Add, Overwrite };

/// A reload adds the rows read as one more snapshot.
struct SnapshotOptions {
  std::optional<std::string> fill;            ///< the snapshot date given to the new rows
  std::optional<std::string> blanks;          ///< "discard": new rows without snapshot date are left out
  std::optional<std::string> snapshot_field;  ///< the read's column holding the snapshot dates
  std::optional<std::string> existing_fill;   ///< the date the kept rows get with a new snapshot column
  std::optional<CollisionPolicy> on_collision;
  friend bool operator==(const SnapshotOptions&, const SnapshotOptions&) = default;
};

/// How the rows of a new read meet the kept ones ("replace", "snapshot", "incremental").
struct ReloadRule : std::variant<ReplaceRule, SnapshotOptions, IncrementalRule> {
  using variant::variant;
};

/// How a dataset is bound to where its rows come from. Members in the order of the stored
/// document; its further members (where it was published to, when it was imported, its row count)
/// join after `reload` with the features that use them.
struct DatasetBinding {
  BindingMode mode = BindingMode::Kept;
  BindingHome home = BindingHome::Local;
  std::uint64_t workspace_id = 0;  ///< the dataset's own place; 0 is unset
  std::uint64_t dataset_id = 0;    ///< 0 is unset
  std::optional<BindingSource> source;
  bool overwrite_on_refresh = false;
  bool refresh_on_open = false;
  std::optional<RefreshSchedule> refresh_schedule;
  ReloadRule reload;
  friend bool operator==(const DatasetBinding&, const DatasetBinding&) = default;
};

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
