#pragma once
// Importing an opened report file into a library: one dataset per file dataset (or the library's
// own, or a reference left where it is), the file's dataset connections and summary calculations,
// and the report as a new report. What the library refuses beyond the datasets, their rows and the
// report becomes a note for the user; those three failing fail the import (nothing is undone).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tabrix-core/source/dataset_ref.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-qvrr/report_file.hpp"

namespace tabrix::core::json {
struct RecordForm;
}

namespace tabrix::engine {
class Engine;
}

namespace tabrix::qvrr {

/// A file dataset and the library dataset that now stands for it.
struct ImportedDataset {
  std::string name;  ///< the name the file gives it
  std::uint64_t dataset_id = 0;
  friend bool operator==(const ImportedDataset&, const ImportedDataset&) = default;
};

/// A file dataset that stays where it is and is only referred to.
struct KeptReference {
  std::string name;
  std::uint64_t workspace_id = 0;
  std::uint64_t dataset_id = 0;
  core::BindingHome home = core::BindingHome::Web;
  friend bool operator==(const KeptReference&, const KeptReference&) = default;
};

struct ImportedPackage {
  std::vector<ImportedDataset> datasets;
  std::vector<KeptReference> references;
  std::vector<std::string> notes;  ///< in the order they arose
  std::uint64_t report_id = 0;
  /// The ids of the connections this import stored itself, in the order it stored them; not in
  /// the JSON form.
  std::vector<std::string> added_connections;
};

/// JSON form of the import's answer: {"name","datasetId"} per dataset.
const core::json::RecordForm& json_form(std::type_identity<ImportedDataset>);
/// JSON form of the import's answer: {"reportId","datasets","notes"}, every member written and
/// required. The references stay out: the caller learns of them through the report's datasets.
const core::json::RecordForm& json_form(std::type_identity<ImportedPackage>);

/// The working context of one import, which its per-dataset steps share.
struct PackageImport {
  engine::Engine& engine;
  std::uint64_t tenant = 0;
  std::uint64_t actor = 0;  ///< the acting person's user id
  core::BindingHome home = core::BindingHome::Local;  ///< where this library lives
  std::vector<std::string> notes;
  /// The library's connections that the caller stored from this file just before.
  std::vector<std::string> carried_connections{};
  /// The connections this import stored, in order.
  std::vector<std::string> added_connections{};
};

/// Imports `file` into `tenant`'s library of `engine` (whose home says where it lives) as `actor`,
/// the report going into `folder` (none: the top level). In order: each file dataset as a
/// reference left where it is (a web dataset seen from a local library), the library's own dataset
/// it names (still there), or a new copy under `free_dataset_name` with its binding, settings,
/// rows and history; then the file's dataset connections and summary calculations among the
/// datasets that arrived (others dropped silently); then the report document, its ids rewritten
/// for this library, saved as a new report.
///
/// A library connection counts as the file's (no refresh schedule, no refresh on open, the note
/// saying why) when this import stores it, or when its id is among `carried_connections`, which
/// the caller stored from this same file just before; otherwise a connection of the file's id to
/// the same server is the library's own and the dataset keeps its schedule. The connections the
/// import stored itself are named in the result's `added_connections`.
///
/// A copy's name taken by another writer between its choice and the creation (another import of
/// the same file, say) is chosen again, a few times at most.
///
/// Fatal, and nothing is undone: reading the catalog for a name, creating a dataset, reading the
/// library's source connection, loading a copy's rows, saving the report. Every other refusal is a
/// note ("{name}: ..." for a dataset's, in the order met). Runs one engine operation at a time and
/// takes no lock of its own.
///
/// `engine` and `file` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<ImportedPackage, engine::EngineError>> import_report_package(
    engine::Engine& engine, std::uint64_t tenant, std::uint64_t actor, std::optional<std::uint64_t> folder,
    const ReportFile& file, std::vector<std::string> carried_connections = {});

/// The first name free at the top level of the tenant's datasets (`engine::check_dataset_name_free`
/// on the catalog read once): `name` trimmed of Unicode White_Space ("Dataset" when that leaves
/// nothing), then "{} (2)", "{} (3)", … Fails only when the catalog cannot be read. A name found
/// free may be taken by another writer before the caller creates its dataset; the creation then
/// refuses it.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, engine::EngineError>> free_dataset_name(
    engine::Engine& engine, std::uint64_t tenant, std::string_view name);

}  // namespace tabrix::qvrr
