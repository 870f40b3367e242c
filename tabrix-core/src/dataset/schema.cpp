/*
 * Keeps a dataset's schema consistent while fields and filters are added, replaced, retyped or
 * released. Records and filters refer to fields by number, so numbers come from NumberSource,
 * which starts above all those held, and a field that stays keeps its own. A filter covers one
 * field or an ordered combination, and lists the features that need it in `sources`; the ensure
 * functions add a source and release_filter_source takes it away. input_row_key builds on the same
 * field list to make a row's key text.
 */
#include "tabrix-core/dataset/schema.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/dataset/names.hpp"

namespace tabrix::core {
namespace {

constexpr std::string_view kNoFieldNumbersLeft = "the dataset has no field numbers left";

// Hands out new numbers from a stored counter. The counter is trusted only as far as it is above
// every number already held: a schema edited by hand or brought by an import may say otherwise,
// and a number given twice would mix two columns' values in every record. The last 32-bit value is
// never given, since the counter could not then move past it.
class NumberSource {
 public:
  // A stored counter of 3 beside a largest held number of 7 starts at 8.
  NumberSource(std::uint32_t counter, std::uint64_t past_largest_held)
      : next_(std::max<std::uint64_t>(counter, past_largest_held)) {}

  [[nodiscard]] bool exhausted() const noexcept { return next_ >= kLimit; }
  [[nodiscard]] std::uint64_t available() const noexcept {
    return exhausted() ? 0 : kLimit - next_;
  }

  // Requires !exhausted().
  std::uint32_t take() noexcept { return static_cast<std::uint32_t>(next_++); }

  // The value the stored counter takes after the numbers taken.
  [[nodiscard]] std::uint32_t counter() const noexcept { return static_cast<std::uint32_t>(next_); }

 private:
  // Numbers are held in 64 bits so that the one past the largest 32-bit value can be represented
  // and seen as exhausted. After a take(), next_ is at most kLimit and counter() loses nothing in
  // its cast; before one it may lie above, so counter() is read only after a number was taken.
  static constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t next_;
};

NumberSource field_numbers(const DatasetSchema& schema) {
  // The id is widened before 1 is added: 4294967295 must give 4294967296, where 32-bit arithmetic
  // would wrap to 0 and hand out numbers in use. With no fields the result is 0 and the stored
  // counter decides.
  std::uint64_t past = 0;
  for (const FieldDef& f : schema.fields)
    past = std::max<std::uint64_t>(past, std::uint64_t{f.field_id} + 1);
  return {schema.next_field_id, past};
}

NumberSource filter_numbers(const DatasetSchema& schema) {
  std::uint64_t past = 0;
  for (const FilterDef& f : schema.filters)
    past = std::max<std::uint64_t>(past, std::uint64_t{f.filter_id} + 1);
  return {schema.next_filter_id, past};
}

// A single filter has its field in field_id, with `fields` empty or holding one entry.
bool is_single(const FilterDef& filter) { return filter.fields.size() <= 1; }

// Order counts: a combination over 2, 5 does not cover 5, 2.
bool covers_exactly(const FilterDef& combination, std::span<const std::uint32_t> ids) {
  return std::ranges::equal(combination.fields, ids, {}, &FilterField::field_id);
}

// Over `std::vector<FilterDef>`, const or not.
template <typename Filters>
auto find_single_filter(Filters& filters, std::uint32_t field_id) -> decltype(&filters.front()) {
  for (auto& f : filters)
    if (is_single(f) && f.field_id == field_id) return &f;
  return nullptr;
}

template <typename Filters>
auto find_combination(Filters& filters, std::span<const std::uint32_t> ids)
    -> decltype(&filters.front()) {
  for (auto& f : filters)
    if (f.fields.size() > 1 && covers_exactly(f, ids)) return &f;
  return nullptr;
}

// A filter that exists for no feature was made by hand or by an older program; leave it alone
// unless the caller takes such filters over.
bool add_source(FilterDef& filter, FilterSource source, SourcelessFilter sourceless = SourcelessFilter::Keep) {
  if (filter.sources.empty() && sourceless == SourcelessFilter::Keep) return false;
  // A source is listed once at most, and the result says whether the filter changed.
  if (std::ranges::find(filter.sources, source) != filter.sources.end()) return false;
  filter.sources.push_back(source);
  return true;
}

// Gives the filter its number, replacing any it came with. When none are left it returns false and
// leaves the schema untouched.
bool append_filter(DatasetSchema& schema, FilterDef filter) {
  NumberSource numbers = filter_numbers(schema);
  if (numbers.exhausted()) return false;
  filter.filter_id = numbers.take();
  schema.next_filter_id = numbers.counter();
  schema.filters.push_back(std::move(filter));
  return true;
}

}  // namespace

const FieldDef* find_field(const DatasetSchema& schema, std::string_view name) {
  for (const FieldDef& f : schema.fields)
    if (f.name == name) return &f;
  return nullptr;
}

// Adds the columns whose names are new and leaves existing fields, with their numbers and order,
// as they are. Columns are taken one by one, so fields appended before a column that fails with a
// type conflict remain in `schema` when the error is returned.
std::expected<void, std::string> merge_schema_fields(DatasetSchema& schema,
                                                     std::span<const ColumnSpec> columns) {
  if (auto names = check_new_field_names(schema.fields, columns); !names) return names;
  std::unordered_map<std::string, std::size_t> position;  // first field of each name
  position.reserve(schema.fields.size() + columns.size());
  for (std::size_t i = 0; i < schema.fields.size(); ++i)
    position.try_emplace(schema.fields[i].name, i);
  std::optional<NumberSource> numbers;

  for (const auto& [name, type] : columns) {
    if (auto it = position.find(name); it != position.end()) {
      const FieldType stored = schema.fields[it->second].type;
      if (stored != type)
        return std::unexpected(fmt::format("field '{}' is {} and cannot become {}", name,
                                           field_type_label(stored), field_type_label(type)));
      continue;
    }
    // Created at the first new name, so a merge that adds nothing never scans the numbers or moves
    // the counter.
    if (!numbers) numbers.emplace(field_numbers(schema));
    if (numbers->exhausted()) return std::unexpected(std::string(kNoFieldNumbersLeft));
    schema.fields.push_back(FieldDef{numbers->take(), name, type});
    schema.next_field_id = numbers->counter();
    // Recorded so that the same name later in `columns` meets this field and its type check
    // instead of adding a second one.
    position.emplace(name, schema.fields.size() - 1);
  }
  return {};
}

// Makes the fields exactly the given columns, in their order. With stored fields A=1, A=2, B=3 and
// columns A, C, A, the result is A=1, C=new number, A=2, and B goes along with the filters that
// use it. A kept name keeps its number even if its type changes. Both errors are returned before
// the schema is first written to, so a failed call leaves it as it was.
std::expected<std::size_t, std::string> replace_schema_fields(DatasetSchema& schema,
                                                              std::span<const ColumnSpec> columns) {
  // Only the stored fields that the columns keep stand beside the new names: a field dropped by
  // this change no longer holds its spelling.
  std::unordered_set<std::string_view> listed;
  for (const auto& [name, type] : columns) listed.insert(name);
  std::vector<FieldDef> staying;
  for (const FieldDef& f : schema.fields)
    if (listed.contains(f.name)) staying.push_back(f);
  if (auto names = check_new_field_names(staying, columns); !names) return std::unexpected(std::move(names.error()));

  // The numbers of the fields of each name, in field order; each is handed out once.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_name;
  for (const FieldDef& f : schema.fields) by_name[f.name].push_back(f.field_id);
  std::unordered_map<std::string_view, std::size_t> used;

  std::vector<FieldDef> fields;
  fields.reserve(columns.size());
  std::size_t fresh = 0;
  for (const auto& [name, type] : columns) {
    FieldDef field{0, name, type};
    const auto it = by_name.find(name);
    std::size_t& n = used[name];
    if (it != by_name.end() && n < it->second.size()) {
      field.field_id = it->second[n];
    } else {
      ++fresh;  // numbered below, once we know that there are enough numbers
    }
    ++n;
    fields.push_back(std::move(field));
  }

  // Read from the old field list, dropped fields included, so that a number freed by this change
  // is not given to a new column.
  NumberSource numbers = field_numbers(schema);
  if (fresh > numbers.available()) return std::unexpected(std::string(kNoFieldNumbersLeft));
  // The second pass counts again from zero in the same order, so it picks out the same fields as
  // fresh. Testing for field_id 0 would not do, as 0 can be a real number.
  used.clear();
  for (FieldDef& field : fields) {
    const auto it = by_name.find(field.name);
    std::size_t& n = used[field.name];
    if (it == by_name.end() || n >= it->second.size()) field.field_id = numbers.take();
    ++n;
  }
  // Skipped when nothing was taken, because the counter is only meaningful after a take().
  if (fresh > 0) schema.next_field_id = numbers.counter();

  std::vector<std::uint32_t> kept;
  kept.reserve(fields.size());
  for (const FieldDef& f : fields) kept.push_back(f.field_id);
  // The binary search in `present` needs the ids sorted.
  std::ranges::sort(kept);
  const auto present = [&](std::uint32_t id) { return std::ranges::binary_search(kept, id); };
  // A combination goes as soon as one of its fields is gone; it is not cut down to the fields that
  // remain.
  std::erase_if(schema.filters, [&](const FilterDef& filter) {
    return !present(filter.field_id) ||
           !std::ranges::all_of(filter.fields, present, &FilterField::field_id);
  });

  // Done last, since by_name holds views into the old fields' names.
  schema.fields = std::move(fields);
  return schema.fields.size();
}

// Gives both kinds of filter one form, the ordered list of field ids, so that
// release_filter_source can compare them with the wanted keys.
std::vector<std::uint32_t> filter_key(const FilterDef& filter) {
  if (filter.fields.empty()) return {filter.field_id};
  std::vector<std::uint32_t> key;
  key.reserve(filter.fields.size());
  for (const FilterField& f : filter.fields) key.push_back(f.field_id);
  return key;
}

const FilterDef* find_filter(const DatasetSchema& schema,
                             std::span<const std::uint32_t> field_ids) {
  if (field_ids.empty()) return nullptr;
  if (field_ids.size() == 1) return find_single_filter(schema.filters, field_ids.front());
  return find_combination(schema.filters, field_ids);
}

// Returns true only if the schema changed. False covers an unknown field, a source already listed,
// a sourceless filter left alone, and no filter numbers left.
bool ensure_field_filter(DatasetSchema& schema, std::string_view field_name, FilterSource source,
                         SourcelessFilter sourceless) {
  const FieldDef* field = find_field(schema, field_name);
  if (field == nullptr) return false;
  if (FilterDef* filter = find_single_filter(schema.filters, field->field_id))
    return add_source(*filter, source, sourceless);
  FilterDef filter;
  filter.field_id = field->field_id;
  filter.value_type = field->type;
  // Case folding applies to text only.
  filter.case_fold = field->type == FieldType::Text;
  filter.sources = {source};
  return append_filter(schema, std::move(filter));
}

bool ensure_fields_filter(DatasetSchema& schema, std::span<const std::string> field_names,
                          FilterSource source) {
  if (field_names.empty()) return false;
  if (field_names.size() == 1) return ensure_field_filter(schema, field_names.front(), source);

  std::vector<FilterField> entries;
  std::vector<std::uint32_t> ids;
  entries.reserve(field_names.size());
  ids.reserve(field_names.size());
  for (const std::string& name : field_names) {
    const FieldDef* field = find_field(schema, name);
    // One unknown name ends the call before anything is added to the schema.
    if (field == nullptr) return false;
    entries.push_back(FilterField{field->field_id, field->type, field->type == FieldType::Text});
    ids.push_back(field->field_id);
  }
  if (FilterDef* filter = find_combination(schema.filters, ids)) return add_source(*filter, source);

  FilterDef filter;
  // The filter's own field, type and folding repeat those of the first entry, and are copied
  // before `entries` is moved away. retype_field keeps the two in step.
  filter.field_id = entries.front().field_id;
  filter.value_type = entries.front().value_type;
  filter.case_fold = entries.front().case_fold;
  filter.fields = std::move(entries);
  filter.sources = {source};
  return append_filter(schema, std::move(filter));
}

// Takes `source` off each filter whose key is not in wanted_keys, and removes a filter once its
// last source is gone. A filter with sources X and Y that loses X stays for Y; one that had no
// sources to begin with is never touched. `changed` is set to true but never cleared, so the
// caller gives it its starting value and can share it between calls.
void release_filter_source(DatasetSchema& schema, FilterSource source,
                           std::span<const std::vector<std::uint32_t>> wanted_keys, bool& changed) {
  std::vector<FilterDef>& filters = schema.filters;
  std::size_t out = 0;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    FilterDef& filter = filters[i];
    const auto listed = std::ranges::find(filter.sources, source);
    const bool release = listed != filter.sources.end() &&
                         std::ranges::find(wanted_keys, filter_key(filter)) == wanted_keys.end();
    if (release) {
      std::erase(filter.sources, source);
      changed = true;
      if (filter.sources.empty()) continue;
    }
    // Filters that stay are moved down over the gaps in their old order. The test avoids moving a
    // filter onto itself, which could empty its lists.
    if (out != i) filters[out] = std::move(filter);
    ++out;
  }
  filters.resize(out);
}

// Sets the type on the field and on each filter that uses it, and returns the numbers of those
// filters, including any that already had this type. An unknown field_id changes no field, but the
// filters are still searched for it.
std::vector<std::uint32_t> retype_field(DatasetSchema& schema, std::uint32_t field_id, FieldType type) {
  const auto field = std::ranges::find(schema.fields, field_id, &FieldDef::field_id);
  if (field != schema.fields.end()) field->type = type;
  // Type and folding are set together so that folding stays on for text and off for the rest.
  const auto index_as = [type](FieldType& value_type, bool& case_fold) {
    value_type = type;
    case_fold = type == FieldType::Text;
  };

  std::vector<std::uint32_t> changed;
  for (FilterDef& filter : schema.filters) {
    if (filter.fields.empty()) {
      if (filter.field_id != field_id) continue;
      index_as(filter.value_type, filter.case_fold);
      changed.push_back(filter.filter_id);
      continue;
    }
    bool hit = false;
    for (FilterField& entry : filter.fields) {
      if (entry.field_id != field_id) continue;
      index_as(entry.value_type, entry.case_fold);
      hit = true;
    }
    if (!hit) continue;
    // Only a combination led by this field has the type repeated at the top; for one led by
    // another field, just the entry changes.
    if (filter.field_id == field_id) index_as(filter.value_type, filter.case_fold);
    changed.push_back(filter.filter_id);
  }
  return changed;
}

std::vector<std::uint32_t> make_field_text(DatasetSchema& schema, std::uint32_t field_id) {
  return retype_field(schema, field_id, FieldType::Text);
}

// Joins the row's key values in the order of key_fields, whatever order the row has them in:
// values EU and 42 give EU, the separator, 42. A missing or null value is an error, so no key is
// ever built from part of its fields.
std::expected<std::string, std::string> input_row_key(const DatasetSchema& schema,
                                                      const json::Object& row) {
  const std::optional<InputKeys>& input = schema.rows.input;
  if (!input || input->key_fields.empty())
    return std::unexpected(std::string("dataset has no key fields"));

  std::string key;
  bool first = true;
  for (const std::string& name : input->key_fields) {
    const FieldDef* field = find_field(schema, name);
    if (field == nullptr)
      return std::unexpected(fmt::format("key field '{}' is not in the schema", name));
    const json::Value* value = row.find(name);
    if (value == nullptr || value->is_null())
      return std::unexpected(fmt::format("key field '{}' is missing", name));
    if (!first) key += kKeySeparator;
    first = false;
    // The text form follows the field's type in the schema, not just the kind of JSON value that
    // the row holds.
    key += cell_text(text_mode(field->type), value);
  }
  return key;
}

}  // namespace tabrix::core
