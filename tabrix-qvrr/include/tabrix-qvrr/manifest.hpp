#pragma once
// "manifest.json": what a report file holds, in which format version, who wrote it and when, a
// summary of its report and one entry per dataset naming the folder of its members.
//
// JSON form: members in declaration order; in a dataset entry `sourceDatasetId`, `reference` and
// `asOf` are written only when present, and a summary's `kind` always. Written pretty (two spaces
// a level, no line feed at the end).
//
// Reading: the member is parsed whole into a json::Value first (a member given twice keeps its
// last value), its version is checked with `manifest_format_version`, and then the records are
// matched against the value, so no refusal carries a position. A record is an object (members in
// any order, unknown ones skipped, a missing required one "missing field `…`", null or missing
// optional ones absent, a missing summary `kind` "dashboard") or the array of its members in
// order, which may end before trailing optional members only ("invalid length N, expected struct
// SavedBy with 2 elements"; "… expected fewer elements in array" when too long). `mode` and the
// reference's `home` are their words or an object holding only the word's key with null.
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/source/dataset_ref.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::core::json {
struct RecordForm;
}

namespace tabrix::qvrr {

/// The program that wrote a file.
struct SavedBy {
  std::string app = "tabrix-qvrr";
  std::string version = "0.1.0";
  friend bool operator==(const SavedBy&, const SavedBy&) = default;
};

/// The report file's own summary of its report (not the catalog's summary of a report).
struct ReportSummary {
  std::string name;
  std::string kind = "dashboard";
  std::uint64_t pages = 0;
  std::uint64_t visuals = 0;
  friend bool operator==(const ReportSummary&, const ReportSummary&) = default;
};

struct ManifestDataset {
  std::string dir;  ///< "datasets/{position from 1}-{file_name_slug of the name}"
  std::string name;
  core::BindingMode mode = core::BindingMode::Kept;
  std::uint64_t row_count = 0;
  std::optional<std::uint64_t> source_dataset_id;
  std::optional<core::DatasetRef> reference;
  std::optional<std::string> as_of;
  friend bool operator==(const ManifestDataset&, const ManifestDataset&) = default;
};

struct Manifest {
  std::uint32_t format_version = 6;
  std::string kind = "report";
  std::string created_at;
  SavedBy saved_by;
  ReportSummary report;
  std::vector<ManifestDataset> datasets;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<SavedBy>);
const core::json::RecordForm& json_form(std::type_identity<ReportSummary>);
const core::json::RecordForm& json_form(std::type_identity<ManifestDataset>);
const core::json::RecordForm& json_form(std::type_identity<Manifest>);

/// The format version that a parsed "manifest.json" claims, checked before anything else is read:
/// the low 32 bits of a `formatVersion` that is a non-negative integer of a top-level object; 0
/// in every other case (missing, a text, a fraction, a negative number, no object).
[[nodiscard]] std::uint32_t manifest_format_version(const core::json::Value& manifest);

/// The `Manifest` of a parsed "manifest.json", or the first refusal (without a position). The
/// version and the kind are read, not checked: the file's reader judges them.
[[nodiscard]] std::expected<Manifest, core::json::Error> manifest_from_value(const core::json::Value& manifest);

/// The bytes of "manifest.json".
[[nodiscard]] std::string write_manifest(const Manifest& manifest);

}  // namespace tabrix::qvrr
