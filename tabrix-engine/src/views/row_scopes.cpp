#include "tabrix-engine/views/row_scopes.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "views/view_loading.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

using IdsResult = std::expected<std::optional<core::RecordIdSet>, EngineError>;

/// The fields an index (or its manifest entry) covers, in `core::filter_key`'s form: the list of a
/// combination, else the one field.
std::vector<std::uint32_t> covered_fields(std::uint32_t field_id, const std::vector<std::uint32_t>& field_ids) {
  if (field_ids.size() >= 2) return field_ids;
  return {field_id};
}

/// The value type each field of `filter` is keyed in, in `filter_key` order: listed entries (even
/// a single one) carry their own, as the index writer keys them; a bare filter has the filter's.
std::vector<core::FieldType> keyed_types(const core::FilterDef& filter) {
  if (filter.fields.empty()) return {filter.value_type};
  std::vector<core::FieldType> types;
  types.reserve(filter.fields.size());
  for (const core::FilterField& entry : filter.fields) types.push_back(entry.value_type);
  return types;
}

const core::FieldDef* field_by_id(const core::DatasetSchema& schema, std::uint32_t field_id) {
  const auto found = std::ranges::find(schema.fields, field_id, &core::FieldDef::field_id);
  return found == schema.fields.end() ? nullptr : &*found;
}

/// How a key of a key set is looked up in the index over its `fields` fields.
enum class KeyLookup { Use, Skip, Unanswerable };

/// A record with an empty part never passes the per-row test, yet the index files it under a key
/// with an empty member, so such keys must not be looked up. A key with exactly one member per
/// field and one of them empty can only be such a record's: it is skipped. A key with more members
/// than fields has a separator inside some cell text; there an empty member may be a cell's own
/// and its posting may hold rows the test accepts and rows it refuses, which only the rows tell.
KeyLookup key_lookup(const std::string& key, std::size_t fields) {
  const std::vector<std::string> members = core::split_key_text(key);
  const bool empty_member = std::ranges::any_of(members, &std::string::empty);
  if (!empty_member) return KeyLookup::Use;
  return members.size() > fields ? KeyLookup::Unanswerable : KeyLookup::Skip;
}

asio::awaitable<IdsResult> key_set_row_ids(const GenerationView& view, IndexMemo& memo, const core::KeySet& set) {
  // The per-row test lets nothing by for a key set without fields or naming a field the schema
  // lacks; looking the empty list up would also find nothing meaningful.
  if (set.key_fields.empty() || view.schema == nullptr) co_return core::RecordIdSet{};
  std::vector<std::uint32_t> ids;
  ids.reserve(set.key_fields.size());
  for (const std::string& name : set.key_fields) {
    const core::FieldDef* field = core::find_field(*view.schema, name);
    if (field == nullptr) co_return core::RecordIdSet{};
    ids.push_back(field->field_id);
  }
  auto index = co_await index_for_fields(view, memo, std::move(ids));
  if (!index) co_return std::unexpected(std::move(index.error()));
  if (*index == nullptr) co_return std::nullopt;
  std::vector<std::string> keys;
  for (const std::string& key : set.keys) {
    const KeyLookup lookup = key_lookup(key, set.key_fields.size());
    if (lookup == KeyLookup::Unanswerable) co_return std::nullopt;
    if (lookup == KeyLookup::Use) keys.push_back(key);
  }
  co_return postings_of(**index, keys);
}

asio::awaitable<IdsResult> any_of_row_ids(const GenerationView& view, IndexMemo& memo, const core::ValueRules& any) {
  core::RecordIdSet found;
  for (const core::ValueRule& rule : any.rules) {
    auto ids = co_await value_map_row_ids(view, memo, rule);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    if (!*ids) co_return std::nullopt;
    found |= **ids;
  }
  co_return found;
}

asio::awaitable<IdsResult> all_of_row_ids(const GenerationView& view, IndexMemo& memo, const core::AllOf& all) {
  std::optional<core::RecordIdSet> found;
  for (const core::RowFilter& child : all.filters) {
    auto ids = co_await scope_row_ids(view, memo, child);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    if (!*ids) co_return std::nullopt;
    if (found)
      *found &= **ids;
    else
      found = std::move(**ids);
  }
  co_return found;
}

bool all_values_entry(const std::vector<std::string>& allowed) {
  return allowed.size() == 1 && allowed.front() == core::kAllValues;
}

}  // namespace

core::RecordIdSet postings_of(const core::IndexState& index, std::span<const std::string> keys) {
  core::RecordIdSet ids;
  for (const std::string& key : keys) {
    const auto posting = index.postings.find(key);
    if (posting != index.postings.end()) ids |= posting->second.ids;
  }
  return ids;
}

core::RowFilter without_all_values_entries(const core::RowFilter& scope) {
  if (const auto* any = std::get_if<core::ValueRules>(&scope)) {
    core::ValueRules open = *any;
    for (core::ValueRule& rule : open.rules)
      std::erase_if(rule, [](const auto& entry) { return all_values_entry(entry.second); });
    return open;
  }
  if (const auto* all = std::get_if<core::AllOf>(&scope)) {
    core::AllOf open;
    open.filters.reserve(all->filters.size());
    for (const core::RowFilter& child : all->filters) open.filters.push_back(without_all_values_entries(child));
    return open;
  }
  return scope;
}

std::size_t IndexMemo::IdListHash::operator()(const std::vector<std::uint32_t>& ids) const noexcept {
  std::string bytes;
  bytes.reserve(8 + 4 * ids.size());
  const auto put = [&bytes](std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(ids.size(), 8);
  for (std::uint32_t id : ids) put(id, 4);
  return std::hash<std::string>{}(bytes);
}

bool IndexMemo::contains(const std::vector<std::uint32_t>& field_ids) const { return entries_.contains(field_ids); }

std::shared_ptr<const core::IndexState> IndexMemo::find(const std::vector<std::uint32_t>& field_ids) const {
  const auto found = entries_.find(field_ids);
  return found == entries_.end() ? nullptr : found->second;
}

void IndexMemo::remember(std::vector<std::uint32_t> field_ids, std::shared_ptr<const core::IndexState> index) {
  entries_.try_emplace(std::move(field_ids), std::move(index));
}

bool index_fits_schema(const core::DatasetSchema& schema, const core::IndexState& index) {
  const auto filter = std::ranges::find(schema.filters, index.filter_id, &core::FilterDef::filter_id);
  if (filter == schema.filters.end()) return false;
  const std::vector<std::uint32_t> key = core::filter_key(*filter);
  if (key != covered_fields(index.field_id, index.field_ids)) return false;
  const std::vector<core::FieldType> types = keyed_types(*filter);
  if (types.size() != key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const core::FieldDef* field = field_by_id(schema, key[i]);
    if (field == nullptr || field->type != types[i]) return false;
  }
  return true;
}

asio::awaitable<std::expected<std::shared_ptr<const core::IndexState>, EngineError>> index_for_fields(
    const GenerationView& view, IndexMemo& memo, std::vector<std::uint32_t> field_ids) {
  if (memo.contains(field_ids)) co_return memo.find(field_ids);
  // The index is looked for by the filter the schema has now: an index the generation keeps for a
  // filter since dropped or made anew is never loaded, and one of the right filter is found even
  // when a stale one on the same fields comes first in the manifest.
  const core::FilterDef* filter = view.schema == nullptr ? nullptr : core::find_filter(*view.schema, field_ids);
  std::shared_ptr<const core::IndexState> usable;
  if (filter != nullptr) {
    const auto& refs = view.manifest->indexes;
    const auto ref = std::ranges::find_if(refs, [&](const core::IndexRef& r) {
      return r.filter_id == filter->filter_id && covered_fields(r.field_id, r.field_ids) == field_ids;
    });
    if (ref != refs.end()) {
      auto index = co_await load_index_cached(view, *ref);
      if (!index) co_return std::unexpected(std::move(index.error()));
      if (*index != nullptr && index_fits_schema(*view.schema, **index)) usable = std::move(*index);
    }
  }
  memo.remember(std::move(field_ids), usable);
  co_return usable;
}

asio::awaitable<IdsResult> value_map_row_ids(const GenerationView& view, IndexMemo& memo, const core::ValueRule& rule) {
  std::optional<core::RecordIdSet> found;
  for (const auto& [name, allowed] : rule) {
    const core::FieldDef* field = view.schema == nullptr ? nullptr : core::find_field(*view.schema, name);
    if (field == nullptr) co_return core::RecordIdSet{};
    const core::TextMode mode = core::text_mode(field->type);
    std::vector<std::uint32_t> field_ids{field->field_id};
    auto index = co_await index_for_fields(view, memo, std::move(field_ids));
    if (!index) co_return std::unexpected(std::move(index.error()));
    if (*index == nullptr) co_return std::nullopt;
    std::vector<std::string> keys;
    keys.reserve(allowed.size());
    for (const std::string& value : allowed) keys.push_back(core::text_by_mode(mode, value));
    core::RecordIdSet ids = postings_of(**index, keys);
    if (found)
      *found &= ids;
    else
      found = std::move(ids);
  }
  co_return found;
}

asio::awaitable<IdsResult> scope_row_ids(const GenerationView& view, IndexMemo& memo, const core::RowFilter& scope) {
  const auto& variant = static_cast<const core::RowFilter::variant&>(scope);
  if (std::holds_alternative<core::AllRows>(variant)) co_return std::nullopt;
  if (std::holds_alternative<core::NoRows>(variant)) co_return core::RecordIdSet{};
  if (const auto* any = std::get_if<core::ValueRules>(&variant)) co_return co_await any_of_row_ids(view, memo, *any);
  if (const auto* keys = std::get_if<core::KeySet>(&variant)) co_return co_await key_set_row_ids(view, memo, *keys);
  co_return co_await all_of_row_ids(view, memo, std::get<core::AllOf>(variant));
}

asio::awaitable<std::expected<ScopeCandidates, EngineError>> scope_candidates(const GenerationView& view,
                                                                              IndexMemo& memo,
                                                                              const core::RowFilter& scope) {
  ScopeCandidates candidates;
  if (std::holds_alternative<core::AllRows>(scope)) co_return candidates;
  const core::RowFilter open = without_all_values_entries(scope);
  auto ids = co_await scope_row_ids(view, memo, open);
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  if (*ids)
    candidates.narrowed = std::move(**ids);
  else
    candidates.check_rows = true;
  co_return candidates;
}

void narrow_candidates(std::optional<core::RecordIdSet>& candidates, core::RecordIdSet answer) {
  if (candidates)
    *candidates &= answer;
  else
    candidates = std::move(answer);
}

}  // namespace tabrix::engine
