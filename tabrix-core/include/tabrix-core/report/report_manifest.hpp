#pragma once
// A report's stored states. Each saved state of a report is a numbered `ReportManifest` beside the
// definition document of the same number; the report's small `Pointer` document names the current
// one. Manifests are never rewritten, so a reader that follows the pointer sees one state whole.
//
// JSON form of a `ReportManifest`: {"version":3,"reportId":7,"name":"Sales","datasetIds":[4,9],
// "references":[{"home":"web","workspaceId":2,"datasetId":5}],"savedBy":11,
// "savedAt":"2026-01-02T10:00:00Z","deleted":false}, members in that order; `references` is left
// out when empty, every other member is always written. On reading `references` defaults to empty
// and `deleted` to false; the others are required; null is refused everywhere. The array of the
// values in that order is read too.
//
// JSON form of a `Pointer`: {"manifest":3}, its one member required.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/source/dataset_ref.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}

struct ReportManifest {
  std::uint64_t version = 0;  ///< the version of the report definition this state shows
  std::uint64_t report_id = 0;
  std::string name;
  std::vector<std::uint64_t> dataset_ids;  ///< datasets of the report's own workspace, in order
  std::vector<DatasetRef> references;      ///< datasets the report reaches in other places
  std::uint64_t saved_by = 0;
  UtcDateTime saved_at;
  bool deleted = false;
  friend bool operator==(const ReportManifest&, const ReportManifest&) = default;
};

/// The report's current pointer: the number of its current manifest.
struct Pointer {
  std::uint64_t manifest = 0;
  friend bool operator==(const Pointer&, const Pointer&) = default;
};

/// The report as the routes that read one report answer with it: the manifest's members with
/// "reportId" before "version" ({"reportId","version","name","datasetIds", "references" only when
/// not empty, "savedBy","savedAt","deleted"}), then "definition", a copy of `definition`.
[[nodiscard]] json::Value report_document_to_value(const ReportManifest& manifest, const json::Value& definition);

const json::RecordForm& json_form(std::type_identity<ReportManifest>);
const json::RecordForm& json_form(std::type_identity<Pointer>);

}  // namespace tabrix::core
