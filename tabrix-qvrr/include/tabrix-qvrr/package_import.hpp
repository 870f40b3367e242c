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
#include <vector>

#include "tabrix-core/dataset/dataset_ref.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-qvrr/report_file.hpp"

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
};

/// The working context of one import, which its per-dataset steps share.
struct PackageImport {
  engine::Engine& engine;
  std::uint64_t tenant = 0;
  std::uint64_t actor = 0;  ///< the acting person's user id
  core::BindingHome home = core::BindingHome::Local;  ///< where this library lives
  std::vector<std::string> notes;
};

/// `engine` and `file` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<ImportedPackage, engine::EngineError>> import_report_package(
    engine::Engine& engine, std::uint64_t tenant, std::uint64_t actor, std::optional<std::uint64_t> folder,
    const ReportFile& file);

/// The first name free among the tenant's datasets: `name` trimmed of white space ("Dataset" when
/// that leaves nothing), then "{} (2)", "{} (3)", …
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, engine::EngineError>> free_dataset_name(
    engine::Engine& engine, std::uint64_t tenant, std::string_view name);

}  // namespace tabrix::qvrr
