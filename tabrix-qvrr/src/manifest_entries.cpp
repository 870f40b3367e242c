/*
 * Derives the manifest's dataset entries from a report and its datasets. build_manifest_datasets
 * asks once whether the report is printable, then for each dataset combines that answer with the
 * binding to decide whether its rows are in the file, which in turn fixes the row count and the
 * as-of time. Directory names come from the dataset's position and a slug of its name, so the
 * order of the datasets matters.
 */
#include "tabrix-qvrr/manifest_entries.hpp"

#include <fmt/format.h>

#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace tabrix::qvrr {
namespace {

// Counted in characters, not bytes, so the cut never splits a multi-byte character.
constexpr std::size_t kSlugChars = 80;

bool kept_in_slug(const core::utf8::Unit& unit) noexcept {
  if (!unit.well_formed) return false;
  return unit.value == U'_' || core::is_alphabetic(unit.value) || core::is_numeric_char(unit.value);
}

}  // namespace

bool is_printable_report(const core::json::Value& report) noexcept {
  const core::json::Object* object = report.if_object();
  if (object == nullptr) return false;
  const core::json::Value* kind = object->find("kind");
  if (kind == nullptr) return false;
  return kind->if_text() == std::optional<std::string_view>("printable");
}

// A reference needs a home outside the document and both ids; workspace 3 with dataset 0 gives
// none.
std::optional<core::DatasetRef> dataset_reference(const core::DatasetBinding& binding) noexcept {
  if (binding.home == core::BindingHome::Document || binding.workspace_id == 0 || binding.dataset_id == 0)
    return std::nullopt;
  return core::DatasetRef{binding.home, binding.workspace_id, binding.dataset_id};
}

// Printable wins over everything else: even a dataset kept in the document has no rows in the file
// then.
bool dataset_rows_in_file(const core::DatasetBinding& binding, bool printable) noexcept {
  if (printable) return false;
  const bool kept_in_document =
      binding.home == core::BindingHome::Document && binding.mode == core::BindingMode::Kept;
  return kept_in_document || dataset_reference(binding).has_value();
}

std::string file_name_slug(std::string_view name) {
  std::string slug;
  slug.reserve(name.size());
  bool in_run = false;  // a run of other characters is pending, to be written before the next kept one
  for (std::size_t at = 0; at < name.size();) {
    const core::utf8::Unit unit = core::utf8::decode(name.substr(at));
    if (kept_in_slug(unit)) {
      // One hyphen stands for a whole run, and none is written before the first kept character: "
      // Sales / 2024" becomes "Sales-2024".
      if (in_run && !slug.empty()) slug.push_back('-');
      in_run = false;
      slug.append(name.substr(at, unit.size));
    } else {
      in_run = true;
    }
    at += unit.size;
  }
  // Leading runs were never written and a trailing one is still pending: the trim is done.
  slug.resize(core::utf8::first_chars(slug, kSlugChars).size());
  // A name with no letter, digit or underscore, such as "--", still needs a usable directory name.
  if (slug.empty()) return "item";
  return slug;
}

// The position keeps directories apart when two datasets share a name: index 0 with "Sales 2024"
// gives "datasets/1-Sales-2024".
std::string dataset_dir(std::size_t index, std::string_view name) {
  return fmt::format("datasets/{}-{}", index + 1, file_name_slug(name));
}

std::vector<ManifestDataset> build_manifest_datasets(const core::json::Value& report,
                                                     std::span<const ReportFileDataset> datasets) {
  const bool printable = is_printable_report(report);
  std::vector<ManifestDataset> entries;
  entries.reserve(datasets.size());
  for (std::size_t i = 0; i < datasets.size(); ++i) {
    const ReportFileDataset& dataset = datasets[i];
    const core::DatasetBinding& binding = dataset.schema.binding;
    const bool rows_in_file = dataset_rows_in_file(binding, printable);
    ManifestDataset& entry = entries.emplace_back();
    entry.dir = dataset_dir(i, dataset.schema.name);
    entry.name = dataset.schema.name;
    entry.mode = binding.mode;
    // Rows held in memory but not carried by the file count as 0.
    entry.row_count = rows_in_file ? dataset.rows.size() : 0;
    // An id of 0 means none, and leaving the field unset keeps it out of the written manifest.
    if (dataset.schema.dataset_id != 0) entry.source_dataset_id = dataset.schema.dataset_id;
    entry.reference = dataset_reference(binding);
    // Only a copy of a referenced dataset has a time to state; rows kept in the document itself
    // get none.
    if (rows_in_file && entry.reference) entry.as_of = dataset.as_of;
  }
  return entries;
}

}  // namespace tabrix::qvrr
