#include "order_key_forms.hpp"

namespace tabrix::query {

namespace {

// How the distinct values of a key order, where a single byte order (or truth) gives exactly
// `compare_sort_keys`: every value a text and none a date, or all dates, or the dates ordered
// alike by their dates and by their texts; every value a boolean. Empty is left out (it comes
// first anyway). Mixed kinds (numbers beside texts, booleans beside anything) are not transitive
// and stay Distinct.
enum class TotalOrder : std::uint8_t { None, Texts, Dates, Truth };

TotalOrder total_order_of(std::span<const FormulaSortKey> keys) {
  if (keys.empty()) return TotalOrder::Texts;
  const formula::ValueKind kind = keys.front().kind;
  if (std::ranges::any_of(keys, [&](const FormulaSortKey& k) { return k.kind != kind; })) return TotalOrder::None;
  if (kind == formula::ValueKind::Boolean) return TotalOrder::Truth;
  if (kind != formula::ValueKind::Text) return TotalOrder::None;
  std::vector<const FormulaSortKey*> dates;
  for (const FormulaSortKey& k : keys) {
    if (k.has_date) dates.push_back(&k);
  }
  if (dates.size() == keys.size()) return TotalOrder::Dates;
  // Two dates compare by their dates, a date and any other text by their texts: one order only
  // when the dates' two orders agree, which adjacent pairs of the text order show.
  std::ranges::sort(dates, [](const FormulaSortKey* a, const FormulaSortKey* b) { return a->text_bytes < b->text_bytes; });
  for (std::size_t i = 1; i < dates.size(); ++i) {
    const auto by_text = dates[i - 1]->text_bytes <=> dates[i]->text_bytes;
    const auto by_date = dates[i - 1]->date_bytes <=> dates[i]->date_bytes;
    if (by_text != by_date) return TotalOrder::None;
  }
  return TotalOrder::Texts;
}

}  // namespace

void KeyForms::finish() {
  if (form != Form::Distinct) return;
  const std::span<const FormulaSortKey> values = std::span<const FormulaSortKey>(keys).subspan(1);
  const TotalOrder order = total_order_of(values);
  if (order == TotalOrder::None) return;
  const auto bytes = [&](const FormulaSortKey& k) -> std::string_view {
    return order == TotalOrder::Dates ? k.date_bytes : k.text_bytes;
  };
  const auto less = [&](std::uint32_t a, std::uint32_t b) {
    if (order == TotalOrder::Truth) return keys[a].truth < keys[b].truth;
    return bytes(keys[a]) < bytes(keys[b]);
  };
  std::vector<std::uint32_t> sorted(values.size());
  for (std::uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = i + 1;
  std::ranges::sort(sorted, less);
  std::vector<std::uint32_t> rank(keys.size(), 0);
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i == 0 || less(sorted[i - 1], sorted[i])) ++next;
    rank[sorted[i]] = next;
  }
  for (std::uint32_t& id : ids) id = rank[id];
  form = Form::Ranks;
  keys = {};
  seen = {};
  short_texts = ShortTextIds(seen.hasher());
}

std::vector<KeyForms> empty_key_forms(std::size_t n, std::span<const bool> descending) {
  std::vector<KeyForms> keys(descending.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    keys[k].descending = descending[k];
    keys[k].numbers.reserve(n);
  }
  return keys;
}

}  // namespace tabrix::query
