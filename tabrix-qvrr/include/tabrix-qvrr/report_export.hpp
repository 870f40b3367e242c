#pragma once
// Gathering one report of a library into a report file's content: the report document, its
// datasets with the rows the caller may read, their audit, refresh state and run log, the datasets
// it only refers to, and the connections and summary calculations among its datasets. Reads only.
//
// What a caller may read is the route's decision, handed in per dataset. The export fails closed:
// a dataset the map does not name travels with no rows, exactly like one the route refused, so a
// dataset added to the report after the route built the map (or any slip in building it) never
// exports every row to a restricted reader. A dataset's write-back audit names keys and old and new
// values of any row, so it travels only for a dataset the caller reads unrestricted.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/queries/dataset_query.hpp"
#include "tabrix-engine/live/read_scope.hpp"
#include "tabrix-qvrr/report_file.hpp"

namespace tabrix::engine {
class Engine;
struct GenerationView;
}

namespace tabrix::qvrr {

/// How the caller may read one dataset's rows, as the export route decided it: what a row query
/// (`engine::query_dataset_rows` over the view opened in `scope`) takes for a read on the caller's
/// behalf. A default value reads no rows.
struct ReaderRestriction {
  /// Who reads (a live dataset runs its query as that reader), through which share, at which pin.
  engine::ReadScope scope = engine::ReadScope::for_request();
  /// The rows the caller may see: the route's row scope of the caller on the dataset.
  core::RowFilter rows = core::NoRows{};
  /// A further equality narrowing the route applies, if any.
  std::optional<engine::FieldValues> field_values;

  /// Whether the caller sees every row: no narrowing, and a filter that lets every record by
  /// (`AllRows`, a value rule left empty once its ["*"] entries go, an `AllOf` of such). Anything
  /// the check cannot settle counts as restricted.
  [[nodiscard]] bool unrestricted() const;
};

/// The rows one exported dataset carries, read when they are wanted, a page (5000 rows) at a time,
/// from the one view the export opened: every page is of the version that view saw, even while
/// writers commit. Each row is a JSON object of the schema's fields; deleted records are skipped.
class ExportRows {
 public:
  ExportRows(std::shared_ptr<engine::GenerationView> view, ReaderRestriction restriction,
             std::vector<core::FieldDef> fields);

  /// Appends the next page's rows to `out`: true while pages remain, false once the last was read
  /// (a later call appends nothing). A failed page read ends nothing: it may be asked again.
  [[nodiscard]] boost::asio::awaitable<std::expected<bool, engine::EngineError>> next_page(
      std::vector<core::json::Value>& out);

 private:
  std::shared_ptr<engine::GenerationView> view_;
  ReaderRestriction restriction_;
  std::vector<core::FieldDef> fields_;
  std::uint64_t cursor_ = 0;
  bool done_ = false;
};

/// A report gathered for export with its rows still unread: `file` holds everything but the
/// datasets' rows, and `rows` (one element per dataset of `file`, in order) what each dataset's
/// rows are read from, none for a dataset that carries no rows.
struct ReportExport {
  ReportFile file;
  std::vector<std::optional<ExportRows>> rows;
};

/// `build_report_export` up to the rows: every view is opened (a live dataset's query runs here,
/// so its failure is this call's), none of its pages is read. Same arguments and errors.
[[nodiscard]] boost::asio::awaitable<std::expected<ReportExport, engine::EngineError>> open_report_export(
    std::shared_ptr<engine::Engine> engine, std::uint64_t tenant, std::uint64_t report,
    const std::unordered_map<std::uint64_t, ReaderRestriction>& reader_rows);

/// The report `report` of workspace `tenant` as a report file's content: every dataset of its
/// manifest whose schema reads (in manifest order; a deleted one is left out), then a reference
/// dataset per manifest reference, the prepared report document, the run log of those datasets
/// and of the report (the last 200 in run-log order), the catalog's connections among the exported
/// datasets and the summary calculations the report names whose datasets are all exported.
///
/// `reader_rows` holds the restriction of every dataset the caller may read. A dashboard's dataset
/// carries the rows its restriction lets by, read in pages of 5000 from the one version its view
/// opened; one without an entry carries none (never all of them). Only a dataset the caller reads
/// `unrestricted` carries its write-back audit. A printable report carries no rows, and its
/// bindings stay as stored but for the embedded connection settings, read fresh.
///
/// Errors: a connection id a binding names that is not 1-128 of [A-Za-z0-9_-] is Invalid "a
/// connection id is 1-128 of [A-Za-z0-9_-]"; a connection document that does not read is the
/// Store kind "corrupt json at {path}: {message}"; any failure of the report, a view, a page, the
/// audit, a run listing, a refresh state, the catalog or a summary calculation (other than not
/// found) as it came. Nothing is returned on an error.
///
/// Reads one thing at a time and writes nothing; may be abandoned at any await. `reader_rows` is
/// borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<ReportFile, engine::EngineError>> build_report_export(
    std::shared_ptr<engine::Engine> engine, std::uint64_t tenant, std::uint64_t report,
    const std::unordered_map<std::uint64_t, ReaderRestriction>& reader_rows);

}  // namespace tabrix::qvrr
