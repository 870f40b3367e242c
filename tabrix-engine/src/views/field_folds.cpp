/*
 * Groups records by the printed text of a field, to collect ids, count records or build index
 * postings. The collecting and counting folds run through `release_each`, which frees records one
 * by one, and both field tallies share `count_record`. Postings are built from a list that is only
 * read, so `merge_field_postings` can go over the same records once per definition before clearing
 * them. Results add to what the caller's containers already hold, so a dataset can be folded list
 * by list, and the first list to bring a key settles its display text.
 */
#include "views/field_folds.hpp"

#include <algorithm>
#include <optional>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/storage/record_filter.hpp"
#include "tabrix-engine/views/row_scopes.hpp"

#include "record_field.hpp"

namespace tabrix::engine {
namespace {

// Hands each record to `visit` and releases it before the next, so that a long list is never held
// twice while it is folded; the list is left empty.
template <class Visit>
void release_each(std::vector<core::Record>&& records, Visit visit) {
  for (core::Record& slot : records) {
    // The local takes over the slot's contents and dies at the end of the pass, so `visit` must
    // not keep a reference to the record.
    const core::Record record = std::move(slot);
    visit(record);
  }
  records.clear();
}

void count_record(const core::Record& record, const FieldSelector& field, FieldTally& tally) {
  const core::CellValue* value = field_value(record, field.field_id);
  std::string text = core::cell_text(field.mode, value);
  auto found = tally.find(text);
  if (found == tally.end()) {
    // A new key starts at 0 because the increment below counts this record too: two records with
    // one text end at 2.
    found = tally.emplace(std::move(text), std::pair{core::value_text(value), std::uint64_t{0}}).first;
  }
  ++found->second.second;
}

bool visible(const core::Record& record, const Visibility& visibility) {
  // With row access on, a missing id set hides every record, whereas a missing filter below hides
  // none.
  if (visibility.row_access_on &&
      (visibility.allowed_ids == nullptr || !visibility.allowed_ids->contains(record.record_id))) {
    return false;
  }
  if (visibility.filter_on && visibility.filter != nullptr &&
      !core::filter_matches(*visibility.filter, visibility.fields, record)) {
    return false;
  }
  return true;
}

std::pair<std::string, std::string> key_and_display(const IndexDefinition& definition,
                                                    const core::Record& record) {
  if (definition.key_parts.empty()) {
    const core::CellValue* value = field_value(record, definition.field_id);
    return {core::cell_text(definition.mode, value), core::value_text(value)};
  }
  std::string key;
  std::string display;
  bool first = true;
  for (const KeyPart& part : definition.key_parts) {
    // The separator goes in even after an empty part, so the pair of "" and "b" keeps a different
    // key from "b" and "".
    if (!first) {
      key.push_back(core::kKeySeparator);
      display.push_back(core::kKeySeparator);
    }
    first = false;
    const core::CellValue* value = field_value(record, part.field_id);
    key += core::cell_text(part.mode, value);
    display += core::value_text(value);
  }
  return {std::move(key), std::move(display)};
}

}  // namespace

void collect_rows_with_field_text(std::vector<core::Record>&& records,
                                  const std::set<std::string>& keys, const FieldSelector& field,
                                  std::unordered_set<std::uint64_t>& ids) {
  release_each(std::move(records), [&](const core::Record& record) {
    if (keys.contains(core::cell_text(field.mode, field_value(record, field.field_id)))) {
      ids.insert(record.record_id);
    }
  });
}

void tally_field_texts(std::vector<core::Record>&& records, const FieldSelector& field,
                       FieldTally& tally) {
  release_each(std::move(records), [&](const core::Record& record) { count_record(record, field, tally); });
}

void count_date_values(std::vector<core::Record>&& records, std::uint32_t field_id,
                       const core::ResolvedWindow& bound, bool utc, DateTally& tally) {
  const core::TextMode dates = core::text_mode(core::FieldType::Date);
  release_each(std::move(records), [&](const core::Record& record) {
    const core::CellValue* value = field_value(record, field_id);
    // The text is made only for records before the bound; a new text's count starts at zero.
    if (core::older_than_drop_before(bound, value, utc)) ++tally[core::cell_text(dates, value)];
  });
}

void tally_visible_field_texts(std::vector<core::Record>&& records, const FieldSelector& field,
                               const Visibility& visibility, FieldTally& tally) {
  // A reader's ["*"] entries limit nothing; they are dropped once here, not for every record.
  std::optional<core::RowFilter> open;
  Visibility seen = visibility;
  if (visibility.filter_on && visibility.filter != nullptr) {
    open = without_all_values_entries(*visibility.filter);
    // `seen` points into the local `open`, which must outlive the fold below; the caller's
    // visibility stays unchanged.
    seen.filter = &*open;
  }
  release_each(std::move(records), [&](const core::Record& record) {
    if (visible(record, seen)) count_record(record, field, tally);
  });
}

FieldPostings build_field_postings(const IndexDefinition& definition,
                                   std::span<const core::Record> records) {
  FieldPostings postings;
  for (const core::Record& record : records) {
    if (record.deleted) continue;
    auto [key, display] = key_and_display(definition, record);
    auto found = postings.find(key);
    if (found == postings.end()) {
      found = postings.emplace(std::move(key), core::Posting{std::move(display), {}}).first;
    }
    found->second.ids.insert(record.record_id);
  }
  return postings;
}

void merge_field_postings(std::span<FieldPostings> postings,
                          std::span<const IndexDefinition> definitions,
                          std::vector<core::Record>&& records) {
  const std::size_t n = std::min(postings.size(), definitions.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The records are passed as a view, not moved, since the next definition needs them whole.
    FieldPostings built = build_field_postings(definitions[i], records);
    for (auto& [key, posting] : built) {
      auto found = postings[i].find(key);
      if (found == postings[i].end()) {
        // The label can be moved out of the temporary map, but its key is const there and is
        // copied.
        found = postings[i].emplace(key, core::Posting{std::move(posting.label), {}}).first;
      }
      // Ids are only added: one that the caller's postings already hold under another key stays
      // there too.
      for (std::uint64_t id : posting.ids.ids()) found->second.ids.insert(id);
    }
  }
  records.clear();
}

}  // namespace tabrix::engine
