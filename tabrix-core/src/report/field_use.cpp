#include "tabrix-core/report/field_use.hpp"

#include <initializer_list>
#include <optional>
#include <string_view>

namespace tabrix::core {
namespace {

const json::Value* member(const json::Value& v, std::string_view name) {
  const json::Object* o = v.if_object();
  return o != nullptr ? o->find(name) : nullptr;
}

std::optional<std::string_view> text_member(const json::Value& v, std::string_view name) {
  const json::Value* m = member(v, name);
  return m != nullptr ? m->if_text() : std::nullopt;
}

const json::Array* list_member(const json::Value& v, std::string_view name) {
  const json::Value* m = member(v, name);
  return m != nullptr ? m->if_array() : nullptr;
}

bool has_members(const json::Value& v) {
  const json::Object* o = v.if_object();
  return o != nullptr && !o->empty();
}

// The "field" text of each object of a "rowFilters" list.
void record_row_filters(const json::Value& holder, const DatasetNameTable& names, UsedFields& used,
                        std::optional<std::string_view> dataset) {
  if (const json::Array* filters = list_member(holder, "rowFilters"))
    for (const json::Value& f : *filters) record_field_use(names, used, dataset, text_member(f, "field"));
}

void record_texts(const json::Array* list, const DatasetNameTable& names, UsedFields& used, std::optional<std::string_view> dataset) {
  if (list == nullptr) return;
  for (const json::Value& e : *list) record_field_use(names, used, dataset, e.if_text());
}

}  // namespace

void record_field_use(const DatasetNameTable& names, UsedFields& used, std::optional<std::string_view> dataset,
                      std::optional<std::string_view> field) {
  if (!dataset || !field || field->empty()) return;
  const auto id = names.find(*dataset);
  if (id == names.end()) return;
  used[id->second].emplace(*field);
}

void collect_visual_fields(const json::Value& visual, const DatasetNameTable& names, UsedFields& used) {
  if (!has_members(visual)) return;
  std::optional<std::string_view> dataset = text_member(visual, "datasetName");
  const json::Value* config = member(visual, "config");
  if (config == nullptr) return;
  const json::Value* fields = member(*config, "fields");
  if (fields == nullptr || fields->if_object() == nullptr) return;
  std::optional<std::string_view> type = text_member(visual, "visualType");
  if (!type) type = text_member(*config, "visualType");
  const bool slicer = type && *type == "slicer";
  for (std::string_view slot : {"dimension", "rowDimension", "columnDimension", "field"}) {
    if (slot == "field" && !slicer) break;
    const json::Value* held = member(*fields, slot);
    if (held == nullptr) continue;
    if (const json::Array* list = held->if_array()) {
      for (const json::Value& e : *list) record_field_use(names, used, dataset, text_member(e, "field"));
    } else {
      record_field_use(names, used, dataset, text_member(*held, "field"));
    }
  }
}

void collect_print_node_fields(const json::Value& node, const DatasetNameTable& names, UsedFields& used) {
  if (!has_members(node)) return;
  std::optional<std::string_view> kind = text_member(node, "kind");
  if (kind && *kind == "table") {
    std::optional<std::string_view> dataset = text_member(node, "datasetName");
    if (const json::Array* groups = list_member(node, "groups"))
      for (const json::Value& g : *groups) record_texts(list_member(g, "fields"), names, used, dataset);
    record_row_filters(node, names, used, dataset);
  } else {
    if (const json::Value* repeat = member(node, "repeat"); repeat != nullptr && repeat->if_object() != nullptr) {
      std::optional<std::string_view> dataset = text_member(*repeat, "datasetName");
      record_texts(list_member(*repeat, "groupBy"), names, used, dataset);
      record_row_filters(*repeat, names, used, dataset);
    }
    if (const json::Array* boxes = list_member(node, "boxes")) {
      for (const json::Value& box : *boxes) {
        std::optional<std::string_view> box_kind = text_member(box, "kind");
        const json::Value* visual = member(box, "visual");
        if (box_kind && *box_kind == "chart" && visual != nullptr) collect_visual_fields(*visual, names, used);
      }
    }
  }
  if (const json::Array* children = list_member(node, "children"))
    for (const json::Value& child : *children) collect_print_node_fields(child, names, used);
}

// Not walking yet: the walk lands with its tests.
UsedFields collect_report_filters(const json::Value& definition) {
  (void)definition;
  return {};
}

}  // namespace tabrix::core
