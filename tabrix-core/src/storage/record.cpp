#include "tabrix-core/storage/record.hpp"

#include "tabrix-core/json/date_time_form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kRecordFields[] = {
    field<&Record::record_id>("recordId"),
    field<&Record::version>("version"),
    field<&Record::fields>("fields"),
    field<&Record::field_versions>("fieldVersions"),
    field<&Record::deleted>("deleted").defaulted().skip_if_default(),
    field<&Record::key>("key").skip_if_empty(),
};
constexpr RecordForm kRecord{"struct Record", kRecordFields};

constexpr FieldForm kPostingFields[] = {
    field<&Posting::label>("label"),
    field<&Posting::ids>("ids"),
};
constexpr RecordForm kPosting{"struct Posting", kPostingFields};

constexpr FieldForm kIndexStateFields[] = {
    field<&IndexState::filter_id>("filterId"),
    field<&IndexState::field_id>("fieldId"),
    field<&IndexState::field_ids>("fieldIds").defaulted(),
    field<&IndexState::postings>("postings"),
};
constexpr RecordForm kIndexState{"struct IndexState", kIndexStateFields};

// In the array form the keys must be given (as null for none); only the filter may be left out.
constexpr FieldForm kIndexDeltaEntryFields[] = {
    field<&IndexDeltaEntry::field_id>("fieldId"),
    field<&IndexDeltaEntry::filter_id>("filterId"),
    field<&IndexDeltaEntry::record_id>("recordId"),
    field<&IndexDeltaEntry::old_key>("oldKey").element_needed(),
    field<&IndexDeltaEntry::new_key>("newKey").element_needed(),
    field<&IndexDeltaEntry::label>("label"),
};
constexpr RecordForm kIndexDeltaEntry{"struct IndexDeltaEntry", kIndexDeltaEntryFields};

// The same members, with an absent filter left out rather than written as null.
constexpr FieldForm kIndexDeltaEntryOmittingFilterFields[] = {
    field<&IndexDeltaEntry::field_id>("fieldId"),
    field<&IndexDeltaEntry::filter_id>("filterId").skip_if_empty(),
    field<&IndexDeltaEntry::record_id>("recordId"),
    field<&IndexDeltaEntry::old_key>("oldKey").element_needed(),
    field<&IndexDeltaEntry::new_key>("newKey").element_needed(),
    field<&IndexDeltaEntry::label>("label"),
};
constexpr RecordForm kIndexDeltaEntryOmittingFilter{"struct IndexDeltaEntry", kIndexDeltaEntryOmittingFilterFields};

constexpr FieldForm kDeltaEntryFields[] = {
    field<&DeltaEntry::operation_id>("operationId"),
    field<&DeltaEntry::record>("record"),
};
constexpr RecordForm kDeltaEntry{"struct DeltaEntry", kDeltaEntryFields};

constexpr FieldForm kHistoryEntryFields[] = {
    field<&HistoryEntry::record>("record"),
    field<&HistoryEntry::replaced_by>("replacedBy"),
    field<&HistoryEntry::at>("at"),
    field<&HistoryEntry::who>("who"),
};
constexpr RecordForm kHistoryEntry{"struct HistoryEntry", kHistoryEntryFields};

constexpr std::string_view kRecordIdSetExpecting = "roaring bitmap";

}  // namespace

const json::RecordForm& json_form(std::type_identity<Record>) { return kRecord; }
const json::RecordForm& json_form(std::type_identity<Posting>) { return kPosting; }
const json::RecordForm& json_form(std::type_identity<IndexState>) { return kIndexState; }
const json::RecordForm& json_form(std::type_identity<IndexDeltaEntry>) { return kIndexDeltaEntry; }
const json::RecordForm& json_form(std::type_identity<DeltaEntry>) { return kDeltaEntry; }
const json::RecordForm& json_form(std::type_identity<HistoryEntry>) { return kHistoryEntry; }

void write_index_delta_entry(json::Sink& k, const IndexDeltaEntry& entry, AbsentFilter absent_filter) {
  json::write_form(k, &entry, absent_filter == AbsentFilter::Null ? kIndexDeltaEntry : kIndexDeltaEntryOmittingFilter);
}

void append_index_delta_lines(std::string& out, std::span<const IndexDeltaEntry> entries,
                              AbsentFilter absent_filter) {
  json::CompactSink k(out);
  for (const IndexDeltaEntry& e : entries) {
    write_index_delta_entry(k, e, absent_filter);
    out += '\n';
  }
}

std::expected<void, json::Error> read_json(json::Source& s, RecordIdSet& out) {
  std::string bytes;
  switch (s.peek()) {
    case json::Token::Array: {
      std::vector<std::uint8_t> elements;
      if (auto r = json::read_json(s, elements); !r) return r;
      bytes.assign(elements.begin(), elements.end());
      break;
    }
    case json::Token::String: {
      auto text = s.read_string();
      if (!text) return std::unexpected(std::move(text).error());
      bytes.assign(*text);
      break;
    }
    default:
      return std::unexpected(s.invalid_type(kRecordIdSetExpecting));
  }
  auto set = RecordIdSet::deserialize(bytes);
  if (!set) return std::unexpected(s.data_error(std::move(set).error()));
  out = std::move(*set);
  return {};
}

void write_json(json::Sink& k, const RecordIdSet& in) {
  k.begin_array();
  for (char byte : in.serialize()) k.number(std::uint64_t{static_cast<unsigned char>(byte)});
  k.end_array();
}

std::expected<Record, json::Error> read_record_json(std::string_view text) {
  return json::read_json_text<Record>(text);
}

void write_record_json(const Record& record, std::string& out) {
  json::CompactSink k(out);
  json::write_json(k, record);
}

std::expected<IndexState, json::Error> read_index_state_json(std::string_view text) {
  return json::read_json_text<IndexState>(text);
}

void apply_index_delta(IndexState& state, const IndexDeltaEntry& entry) {
  const bool belongs = state.field_ids.size() < 2
                           ? !entry.filter_id && entry.field_id == state.field_id
                           : entry.filter_id && *entry.filter_id == state.filter_id;
  if (!belongs) return;
  if (entry.old_key) {
    if (auto it = state.postings.find(*entry.old_key); it != state.postings.end()) {
      it->second.ids.erase(entry.record_id);
      if (it->second.ids.empty()) state.postings.erase(it);
    }
  }
  if (entry.new_key) {
    auto [it, inserted] = state.postings.try_emplace(*entry.new_key);
    if (inserted) it->second.label = entry.label;
    it->second.ids.insert(entry.record_id);
  }
}

}  // namespace tabrix::core
