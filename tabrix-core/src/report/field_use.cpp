/*
 * Walks a report definition and gathers, for each dataset id, the names of the fields its filters,
 * visuals and print layout use. A table from dataset name to id is built first, and every field
 * found then goes through one function that resolves the name and drops incomplete entries. The
 * walk is tolerant: a part that is missing or of the wrong kind is passed over, not refused.
 */
#include "tabrix-core/report/field_use.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tabrix::core {
namespace {

// Returns null both when `v` is no object and when the name is absent, so lookups can be chained
// without testing kinds. The pointer leads into `v` and lasts no longer than it.
const json::Value* member(const json::Value& v, std::string_view name) {
  const json::Object* o = v.if_object();
  return o != nullptr ? o->find(name) : nullptr;
}

// An absent member and one that is not text look the same to the caller: nullopt. The result is a
// view, not a copy.
std::optional<std::string_view> text_member(const json::Value& v, std::string_view name) {
  const json::Value* m = member(v, name);
  return m != nullptr ? m->if_text() : std::nullopt;
}

const json::Array* list_member(const json::Value& v, std::string_view name) {
  const json::Value* m = member(v, name);
  return m != nullptr ? m->if_array() : nullptr;
}

// False for an empty object as well as for anything that is no object.
bool has_members(const json::Value& v) {
  const json::Object* o = v.if_object();
  return o != nullptr && !o->empty();
}

// The "field" text of each predicate of the "rowFilters" object.
void record_row_filters(const json::Value& holder, const DatasetNameTable& names, UsedFields& used,
                        std::optional<std::string_view> dataset) {
  const json::Value* filters = member(holder, "rowFilters");
  if (filters == nullptr) return;
  if (const json::Array* predicates = list_member(*filters, "predicates"))
    for (const json::Value& p : *predicates) record_field_use(names, used, dataset, text_member(p, "field"));
}

void record_texts(const json::Array* list, const DatasetNameTable& names, UsedFields& used, std::optional<std::string_view> dataset) {
  if (list == nullptr) return;
  // Elements that are not text arrive as nullopt and are dropped by `record_field_use`, so one bad
  // entry does not end the list.
  for (const json::Value& e : *list) record_field_use(names, used, dataset, e.if_text());
}

// Page and visual filters name their field by "fieldName", unlike every other place.
void record_filter_entries(const json::Array* entries, const DatasetNameTable& names, UsedFields& used) {
  if (entries == nullptr) return;
  for (const json::Value& e : *entries)
    record_field_use(names, used, text_member(e, "datasetName"), text_member(e, "fieldName"));
}

// Only a plain decimal id names a dataset: 3.0, -3, "3" and 0 are no ids, and of two entries of
// one name the later wins.
DatasetNameTable report_name_table(const json::Value& definition) {
  DatasetNameTable names;
  if (const json::Array* datasets = list_member(definition, "datasets")) {
    for (const json::Value& entry : *datasets) {
      const std::optional<std::string_view> name = text_member(entry, "datasetName");
      const json::Value* id = member(entry, "datasetId");
      const std::uint64_t* number = id != nullptr ? id->if_unsigned() : nullptr;
      if (name && number != nullptr && *number != 0) names.insert_or_assign(std::string(*name), *number);
    }
  }
  return names;
}

}  // namespace

// The single gate for every use found. It ignores a missing dataset or field, an empty field name
// and a dataset name not in the table, which lets callers pass on lookups untested.
void record_field_use(const DatasetNameTable& names, UsedFields& used, std::optional<std::string_view> dataset,
                      std::optional<std::string_view> field) {
  if (!dataset || !field || field->empty()) return;
  const auto id = names.find(*dataset);
  if (id == names.end()) return;
  // Uses are kept by id, not by name: if "Sales" and "Orders" both stand for dataset 7, their
  // fields meet in one entry.
  used[id->second].emplace(*field);
}

// Reads only the field slots under "config"; the visual's own filters are recorded by
// `collect_report_filters`.
void collect_visual_fields(const json::Value& visual, const DatasetNameTable& names, UsedFields& used) {
  if (!has_members(visual)) return;
  std::optional<std::string_view> dataset = text_member(visual, "datasetName");
  const json::Value* config = member(visual, "config");
  if (config == nullptr) return;
  const json::Value* fields = member(*config, "fields");
  if (fields == nullptr || fields->if_object() == nullptr) return;
  std::optional<std::string_view> type = text_member(visual, "visualType");
  // The type on the visual itself wins; the one in its config counts only when the first is
  // missing or not text.
  if (!type) type = text_member(*config, "visualType");
  const bool slicer = type && *type == "slicer";
  // "field" must stay last, because the check below leaves the loop there for everything but a
  // slicer. Put earlier, it would cut off the slots after it.
  for (std::string_view slot : {"dimension", "rowDimension", "columnDimension", "field"}) {
    if (slot == "field" && !slicer) break;
    const json::Value* held = member(*fields, slot);
    if (held == nullptr) continue;
    // A slot may hold one object or a list of them: {"field":"Region"} and [{"field":"Region"}]
    // record the same use.
    if (const json::Array* list = held->if_array()) {
      for (const json::Value& e : *list) record_field_use(names, used, dataset, text_member(e, "field"));
    } else {
      record_field_use(names, used, dataset, text_member(*held, "field"));
    }
  }
}

// Handles one print node and then its children, recursing once per level of nesting. A dataset
// found here is not passed down, so each child has to name its own.
void collect_print_node_fields(const json::Value& node, const DatasetNameTable& names, UsedFields& used) {
  if (!has_members(node)) return;
  std::optional<std::string_view> kind = text_member(node, "kind");
  if (kind && *kind == "table") {
    std::optional<std::string_view> dataset = text_member(node, "datasetName");
    if (const json::Array* groups = list_member(node, "groups"))
      for (const json::Value& g : *groups) record_texts(list_member(g, "fields"), names, used, dataset);
    record_row_filters(node, names, used, dataset);
  } else {
    // Any node that is not a table, even one without a kind, may repeat over a dataset and hold
    // boxes.
    if (const json::Value* repeat = member(node, "repeat"); repeat != nullptr && repeat->if_object() != nullptr) {
      std::optional<std::string_view> dataset = text_member(*repeat, "datasetName");
      record_texts(list_member(*repeat, "groupBy"), names, used, dataset);
      record_row_filters(*repeat, names, used, dataset);
    }
    if (const json::Array* boxes = list_member(node, "boxes")) {
      for (const json::Value& box : *boxes) {
        std::optional<std::string_view> box_kind = text_member(box, "kind");
        const json::Value* visual = member(box, "visual");
        // Only chart boxes are followed; a visual in a box of another kind records nothing.
        if (box_kind && *box_kind == "chart" && visual != nullptr) collect_visual_fields(*visual, names, used);
      }
    }
  }
  // Stands outside the branches above, so the children of tables are visited too.
  if (const json::Array* children = list_member(node, "children"))
    for (const json::Value& child : *children) collect_print_node_fields(child, names, used);
}

UsedFields collect_report_filters(const json::Value& definition) {
  UsedFields used;
  const DatasetNameTable names = report_name_table(definition);
  // Without a usable dataset every use would be dropped, so the walk is spared.
  if (names.empty()) return used;

  if (const json::Array* parameters = list_member(definition, "parameters")) {
    for (const json::Value& parameter : *parameters) {
      // Of a parameter's targets only those of kind "rows" name a field to record. This runs
      // before the check on "available", which may skip the rest of the parameter.
      if (const json::Array* targets = list_member(parameter, "appliesTo"))
        for (const json::Value& target : *targets)
          if (text_member(target, "kind") == "rows")
            record_field_use(names, used, text_member(target, "datasetName"), text_member(target, "field"));
      const json::Value* available = member(parameter, "available");
      // A missing kind compares unequal to "dataset", so it is skipped like any other kind.
      if (available == nullptr || text_member(*available, "kind") != "dataset") continue;
      const std::optional<std::string_view> dataset = text_member(*available, "datasetName");
      record_field_use(names, used, dataset, text_member(*available, "field"));
      // The field filtered by belongs to the same dataset as the offered values, so no dataset
      // name is read from "filterBy".
      if (const json::Value* by = member(*available, "filterBy"))
        record_field_use(names, used, dataset, text_member(*by, "field"));
    }
  }

  if (const json::Array* pages = list_member(definition, "pages")) {
    for (const json::Value& page : *pages) {
      record_filter_entries(list_member(page, "filters"), names, used);
      if (const json::Array* visuals = list_member(page, "visuals")) {
        for (const json::Value& visual : *visuals) {
          // Recorded before the visual's slots and apart from them, since each filter names its
          // own dataset and counts even when the visual has no config.
          record_filter_entries(list_member(visual, "filters"), names, used);
          collect_visual_fields(visual, names, used);
        }
      }
    }
  }

  if (const json::Value* print = member(definition, "print"); print != nullptr && print->if_object() != nullptr) {
    // Header and footer are single nodes, whereas "body" is a list of them.
    for (std::string_view part : {"header", "footer"})
      if (const json::Value* item = member(*print, part)) collect_print_node_fields(*item, names, used);
    if (const json::Array* body = list_member(*print, "body"))
      for (const json::Value& item : *body) collect_print_node_fields(item, names, used);
  }
  return used;
}

}  // namespace tabrix::core
