#pragma once
// Which fields of which datasets a report uses, gathered from its free-form definition: the walk
// over a whole definition (the report routes') calls these for the pieces that place dataset
// fields: each chart visual of each page, and the printable layout's header, footer and body
// nodes. The walkers only read; a member that is missing or of another kind than expected is
// passed over without complaint. No dataset passes from a node to its children or its boxes: each
// names its own by "datasetName".
//
// A print node (an object) of "kind" "table" records its "datasetName" dataset's field names from
// the text elements of each "groups"[i]."fields" list and from each
// "rowFilters"."predicates"[i]."field" text;
// any other node records the fields of its "repeat" ("datasetName", the texts of "groupBy", each
// "rowFilters"."predicates"[i]."field") and walks each box of "kind" "chart" (exactly) as the visual in its
// "visual" member. Every node then walks its "children". A chart visual records, for its
// "datasetName" dataset, the "field" texts of the slots "dimension", "rowDimension",
// "columnDimension" (and "field" when the visual type, "visualType" or else "config"."visualType",
// is "slicer") of "config"."fields", each slot an object with a "field" text or a list of them.
//
// Everything here is pure and safe to call from any thread on values no one changes meanwhile.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tabrix-core/json/value.hpp"

namespace tabrix::core {

/// Dataset name, as the definition writes it → dataset id.
using DatasetNameTable = std::map<std::string, std::uint64_t, std::less<>>;
/// Dataset id → the names of the fields the report uses, each once.
using UsedFields = std::map<std::uint64_t, std::set<std::string>>;

/// Adds `field` to the set of the dataset that `dataset` names, when the name is in `names` and the
/// field name is present and not empty; otherwise does nothing.
void record_field_use(const DatasetNameTable& names, UsedFields& used, std::optional<std::string_view> dataset,
                      std::optional<std::string_view> field);

/// The report's filter fields: for each dataset id of the definition's name table ("datasets"),
/// the names of the fields its parameters, page and visual filters, visual bindings and print
/// layout filter or group by, in byte order. Datasets without such a field are left out; a
/// definition that is not an object gives nothing.
///
/// The name table holds each "datasets" element with a "datasetName" text and a "datasetId"
/// written as a whole number above 0 without sign, fraction or exponent; of equal names the last
/// element wins. A parameter counts each "appliesTo" element of "kind" "rows" ("datasetName",
/// "field"), and an "available" of "kind" "dataset" with its "field" and its "filterBy"."field";
/// a page counts its "filters" and those of each of its "visuals" ("datasetName", "fieldName"),
/// and each visual as `collect_visual_fields`; "print" counts its "header" and "footer" objects
/// and each "body" element as `collect_print_node_fields`. Names count exactly as written.
[[nodiscard]] UsedFields collect_report_filters(const json::Value& definition);

/// Records the uses of a print node and of all its descendants.
void collect_print_node_fields(const json::Value& node, const DatasetNameTable& names, UsedFields& used);

/// Records the uses of one chart visual.
void collect_visual_fields(const json::Value& visual, const DatasetNameTable& names, UsedFields& used);

}  // namespace tabrix::core
