/*
 * Turns a field list into two key layouts, one for live and one for deleted records, then writes
 * records by walking the matching layout. Both constructors reduce their input to name and id
 * pairs for `settle`, so all name handling happens in `settle_slots`. Writing a record afterwards
 * compares no names: it appends each slot's prepared text and the value its source selects.
 */
#include "routes/datasets/export_row.hpp"

#include <unordered_map>

#include "tabrix-core/json/write.hpp"

namespace tabrix::api {

namespace {

/// The slots of one row shape: the hidden keys given, then each field replacing the value of a
/// key of its name already placed or appended as a new key.
std::vector<ExportRowForm::Slot> settle_slots(std::span<const std::pair<std::string_view, std::uint32_t>> fields,
                                              bool deleted) {
  using Source = ExportRowForm::Source;
  // The names stay views of the caller's strings while the keys are settled; only the finished
  // prefixes own text, so a form may outlive the schema it was made from.
  std::vector<std::pair<std::string_view, ExportRowForm::Slot>> keyed;
  keyed.reserve(fields.size() + 3);
  keyed.push_back({"__rowId", {{}, Source::RowId, 0}});
  keyed.push_back({"__version", {{}, Source::Version, 0}});
  if (deleted) keyed.push_back({"__deleted", {{}, Source::Deleted, 0}});
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(keyed.size() + fields.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) at.emplace(keyed[i].first, i);
  for (const auto& [name, field_id] : fields) {
    // `keyed.size()` is the index the key gets if it is new. For a live record, fields (`a`, 1),
    // (`__version`, 2), (`a`, 3) end as `__rowId`, `__version` from field 2, `a` from field 3.
    const auto [it, added] = at.emplace(name, keyed.size());
    if (added) {
      keyed.push_back({name, {{}, Source::Field, field_id}});
    } else {
      keyed[it->second].second = {{}, Source::Field, field_id};
    }
  }
  std::vector<ExportRowForm::Slot> slots;
  slots.reserve(keyed.size());
  for (auto& [name, slot] : keyed) {
    // With the comma inside the prefix, the row writer needs no first-key flag.
    slot.prefix = slots.empty() ? std::string() : std::string(1, ',');
    core::json::write_string(slot.prefix, name);
    slot.prefix += ':';
    slots.push_back(std::move(slot));
  }
  return slots;
}

}  // namespace

ExportRowForm::ExportRowForm(std::span<const std::pair<std::string, std::uint32_t>> fields) {
  std::vector<std::pair<std::string_view, std::uint32_t>> named;
  named.reserve(fields.size());
  for (const auto& [name, field_id] : fields) named.emplace_back(name, field_id);
  settle(named);
}

ExportRowForm::ExportRowForm(const core::DatasetSchema& schema) {
  std::vector<std::pair<std::string_view, std::uint32_t>> named;
  named.reserve(schema.fields.size());
  for (const auto& field : schema.fields) named.emplace_back(field.name, field.field_id);
  settle(named);
}

void ExportRowForm::settle(std::span<const std::pair<std::string_view, std::uint32_t>> fields) {
  // The layouts are settled apart because a field named `__deleted` is an ordinary key in a live
  // row but replaces the hidden one in a deleted row.
  live_ = settle_slots(fields, false);
  deleted_ = settle_slots(fields, true);
}

void record_to_export_row(const ExportRowForm& form, const core::Record& record, std::string& out) {
  out += '{';
  for (const auto& slot : form.slots(record.deleted)) {
    out += slot.prefix;
    switch (slot.source) {
      case ExportRowForm::Source::RowId:
        core::json::write_unsigned(out, record.record_id);
        break;
      case ExportRowForm::Source::Version:
        core::json::write_unsigned(out, record.version);
        break;
      case ExportRowForm::Source::Deleted:
        out += "true";
        break;
      case ExportRowForm::Source::Field: {
        const auto it = record.fields.find(slot.field_id);
        if (it == record.fields.end()) {
          out += "null";
        } else {
          core::json::write_compact(out, it->second);
        }
        break;
      }
    }
  }
  out += '}';
}

}  // namespace tabrix::api
