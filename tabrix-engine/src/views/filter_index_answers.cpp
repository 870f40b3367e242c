#include "views/filter_index_answers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "views/date_part_text.hpp"
#include "tabrix-formula/dates.hpp"
#include "tabrix-formula/sort_key.hpp"
#include "tabrix-formula/value.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "tabrix-query/select/run/join_key_filter.hpp"

namespace tabrix::engine {
namespace {

using formula::FormulaValue;
using formula::ValueOrder;
namespace cond = query::index_condition;

FormulaValue formula_value_of(const query::IndexKey& key) {
  if (const auto* x = std::get_if<double>(&key)) return FormulaValue::number(*x);
  if (const auto* b = std::get_if<bool>(&key)) return FormulaValue::boolean(*b);
  return FormulaValue::text(std::get<std::string>(key));
}

// The values that the records under `key` can have in a query, on a text or number field: a key is
// the cell text of a text (trimmed on a text field, as it is on a number field), a number, a
// truth value, or a list or object (which queries read as blank).
std::vector<FormulaValue> key_readings(std::string_view key, core::FieldType type) {
  std::vector<FormulaValue> out;
  if (key.empty()) {
    out.push_back(FormulaValue::blank());
    return out;
  }
  const bool truth = key == "true" || key == "false";
  const auto number = formula::text_to_number(key);
  if (type == core::FieldType::Number) {
    if (truth) out.push_back(FormulaValue::number(key == "true" ? 1 : 0));
    if (number && !truth) out.push_back(FormulaValue::number(*number));
    // A text the number reading refuses, "true" and "false" among them, is blank.
    if (!number) out.push_back(FormulaValue::blank());
    return out;
  }
  out.push_back(FormulaValue::text(std::string(key)));
  if (truth) out.push_back(FormulaValue::boolean(key == "true"));
  if (number && core::format_number(*number) == key) out.push_back(FormulaValue::number(*number));
  if (key.front() == '[' || key.front() == '{') out.push_back(FormulaValue::blank());
  return out;
}

bool holds_above(const FormulaValue& value, const std::optional<query::IndexKey>& bound, bool inclusive) {
  if (!bound) return true;
  const ValueOrder order = formula::compare_formula_values(value, formula_value_of(*bound));
  return order == ValueOrder::Greater || (inclusive && order == ValueOrder::Equal);
}
bool holds_below(const FormulaValue& value, const std::optional<query::IndexKey>& bound, bool inclusive) {
  if (!bound) return true;
  const ValueOrder order = formula::compare_formula_values(value, formula_value_of(*bound));
  return order == ValueOrder::Less || (inclusive && order == ValueOrder::Equal);
}

// Whether the query may accept a record with value `value` under `test` (a text or number field).
bool may_accept(const FormulaValue& value, const decltype(query::IndexCondition::test)& test,
                const std::string& folded_prefix) {
  if (const auto* equals = std::get_if<cond::Equals>(&test)) {
    for (const auto& key : equals->keys)
      if (formula::compare_formula_values(value, formula_value_of(key)) == ValueOrder::Equal) return true;
    return false;
  }
  if (const auto* range = std::get_if<cond::Range>(&test))
    return holds_above(value, range->lower, range->lower_inclusive) &&
           holds_below(value, range->upper, range->upper_inclusive);
  if (std::holds_alternative<cond::IsBlank>(test)) return value.is_empty();
  return core::lower_case(formula::formula_value_text(value)).starts_with(folded_prefix);
}

bool is_text(const query::IndexKey& key) { return std::holds_alternative<std::string>(key); }

// The values and bounds a field of `type` can be answered for; see the header.
bool answerable(const decltype(query::IndexCondition::test)& test, core::FieldType type) {
  auto usable = [type](const query::IndexKey& key) {
    switch (type) {
      case core::FieldType::Text: return is_text(key) && !formula::to_date_text(std::get<std::string>(key));
      case core::FieldType::Number: return filter_value_reads_as_number(key);
      case core::FieldType::Date: return is_text(key) && date_part_text(std::get<std::string>(key)).has_value();
    }
    return false;
  };
  if (const auto* equals = std::get_if<cond::Equals>(&test))
    return std::ranges::all_of(equals->keys, usable);
  if (const auto* range = std::get_if<cond::Range>(&test))
    return type != core::FieldType::Text && (!range->lower || usable(*range->lower)) &&
           (!range->upper || usable(*range->upper));
  if (std::holds_alternative<cond::IsBlank>(test)) return true;
  return type == core::FieldType::Text;
}

std::optional<std::string> day_of(const std::optional<query::IndexKey>& bound) {
  return bound ? date_part_text(std::get<std::string>(*bound)) : std::nullopt;
}

// Date fields compare whole days: a key is taken when its calendar day is one of the values' days
// or lies between the bounds' days, both days included whatever the bounds' flags say.
bool day_taken(const std::string& day, const decltype(query::IndexCondition::test)& test) {
  if (const auto* equals = std::get_if<cond::Equals>(&test))
    return std::ranges::any_of(equals->keys, [&](const auto& v) { return date_part_text(std::get<std::string>(v)) == day; });
  const auto& range = std::get<cond::Range>(test);
  const auto lower = day_of(range.lower);
  const auto upper = day_of(range.upper);
  return (!lower || day >= *lower) && (!upper || day <= *upper);
}

bool date_key_taken(std::string_view key, const decltype(query::IndexCondition::test)& test) {
  const auto day = date_part_text(key);
  if (std::holds_alternative<cond::IsBlank>(test)) return !day;
  if (!day) return false;
  if (day_taken(*day, test)) return true;
  // A key in UTC form may stand for a text with a zone, which queries read at its own wall clock:
  // up to a day either side of the key's.
  if (!key.ends_with('Z')) return false;
  for (const double shift : {-1.0, 1.0})
    if (const auto near = date_part_text(formula::add_days_to_date_text(*day, shift)); near && day_taken(*near, test))
      return true;
  return false;
}

// Whether the records under `key` may satisfy `test`.
bool key_taken(std::string_view key, core::FieldType type, const decltype(query::IndexCondition::test)& test,
               const std::string& folded_prefix) {
  if (type == core::FieldType::Date) return date_key_taken(key, test);
  for (const FormulaValue& value : key_readings(key, type))
    if (may_accept(value, test, folded_prefix)) return true;
  return false;
}

bool js_space_byte(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A key whose text reading compares equal to a plain text that reads as no number only when the two
// have one fold: no white space at an end, no truth word, plain collation text.
bool plain_key(std::string_view key) {
  return !key.empty() && key != "true" && key != "false" && !js_space_byte(key.front()) && !js_space_byte(key.back()) &&
         formula::is_plain_collation_text(key);
}

// The values of an `Equals` of plain texts that read as no number, by their fold: a plain key's
// text is compared only with the values of its own fold, which are the only ones it can equal, so
// that a key is not compared with every value of a long IN list (each comparison of two texts
// tries them as dates first). Nothing when a value is of another kind.
using ValuesByFold = std::unordered_map<std::string, std::vector<FormulaValue>>;
std::optional<ValuesByFold> equal_values_by_fold(const cond::Equals& equals) {
  ValuesByFold out;
  for (const query::IndexKey& key : equals.keys) {
    const auto* text = std::get_if<std::string>(&key);
    if (text == nullptr || core::trim_js_space(*text).empty() || !formula::is_plain_collation_text(*text) ||
        formula::text_to_number(*text))
      return std::nullopt;
    out[formula::plain_text_fold(*text)].push_back(FormulaValue::text(*text));
  }
  return out;
}

// `key_taken` of a key of a text field under an `Equals` whose values are `by_fold`.
bool key_taken_by_fold(std::string_view key, const ValuesByFold& by_fold,
                       const decltype(query::IndexCondition::test)& test) {
  const bool plain = plain_key(key);
  for (const FormulaValue& value : key_readings(key, core::FieldType::Text)) {
    if (plain && value.is_text()) {
      const auto same = by_fold.find(formula::plain_text_fold(value.as_text()));
      if (same == by_fold.end()) continue;
      for (const FormulaValue& listed : same->second)
        if (formula::compare_formula_values(value, listed) == ValueOrder::Equal) return true;
      continue;
    }
    if (may_accept(value, test, std::string())) return true;
  }
  return false;
}

// The postings an answer reads, from a decoded index or from an index file read for lookups, so
// that both give one answer by one walk: `find` gives a key's handle, `key_from` the first key not
// below a text, `key` a handle's key and `add` unites a handle's records into an answer.
class StatePostings {
 public:
  using Handle = std::map<std::string, core::Posting>::const_iterator;
  explicit StatePostings(const core::IndexState& index) : index_(index) {}
  [[nodiscard]] const core::IndexState& head() const { return index_; }
  template <class Each>
  void for_each(const Each& each) const {
    for (auto at = index_.postings.begin(); at != index_.postings.end(); ++at) each(at->first, at);
  }
  [[nodiscard]] std::optional<Handle> find(std::string_view key) const {
    const auto at = index_.postings.find(std::string(key));
    return at == index_.postings.end() ? std::nullopt : std::optional<Handle>(at);
  }
  // The first key not less than `key`, if any.
  [[nodiscard]] std::optional<std::string_view> key_from(std::string_view key) const {
    const auto at = index_.postings.lower_bound(std::string(key));
    return at == index_.postings.end() ? std::nullopt : std::optional<std::string_view>(at->first);
  }
  [[nodiscard]] static std::string_view key(Handle at) { return at->first; }
  [[nodiscard]] static std::expected<void, core::FrameError> add(Handle at, core::RecordIdSet& answer) {
    answer |= at->second.ids;
    return {};
  }

 private:
  const core::IndexState& index_;
};

class FilePostings {
 public:
  using Handle = std::size_t;
  explicit FilePostings(const core::IndexFilePostings& index) : index_(index), head_(index.head()) {}
  [[nodiscard]] const core::IndexState& head() const { return head_; }
  template <class Each>
  void for_each(const Each& each) const {
    for (std::size_t at = 0; at < index_.size(); ++at) each(index_.key(at), at);
  }
  [[nodiscard]] std::optional<Handle> find(std::string_view key) const { return index_.find(key); }
  [[nodiscard]] std::optional<std::string_view> key_from(std::string_view key) const {
    const std::size_t at = index_.lower_bound(key);
    return at == index_.size() ? std::nullopt : std::optional<std::string_view>(index_.key(at));
  }
  [[nodiscard]] std::string_view key(Handle at) const { return index_.key(at); }
  [[nodiscard]] std::expected<void, core::FrameError> add(Handle at, core::RecordIdSet& answer) const {
    return index_.add_ids(at, answer);
  }

 private:
  const core::IndexFilePostings& index_;
  core::IndexState head_;  // the file's filter and fields, no postings
};

template <class Postings>
std::vector<std::string> unsettled_keys_of(const Postings& postings) {
  std::vector<std::string> out;
  postings.for_each([&](std::string_view key, const auto&) {
    if (!plain_key(key)) out.emplace_back(key);
  });
  return out;
}

// The keys that may be taken by an `Equals` of texts on a text field, found without reading every
// key back, when each value is a plain text (`formula::is_plain_collation_text`) that reads as no
// number (`equal_values_by_fold`; for values of any other kind every key is read back): a plain
// key's text compares equal to such a value only when it is the value's fold with any letters in
// either case, and it can be reached by its case variants in the index's byte order; its number
// reading, were it equal, would make the value read as a number. The keys whose truth decides
// ("true", "false") and those that are not plain or have white space at an end are candidates
// always.
template <class Postings>
std::vector<typename Postings::Handle> plain_equal_candidates(const Postings& postings, const ValuesByFold& by_fold,
                                                              const std::vector<std::string>* unsettled) {
  using Handle = typename Postings::Handle;
  std::vector<Handle> out;
  const std::vector<std::string> found_now = unsettled == nullptr ? unsettled_keys_of(postings) : std::vector<std::string>();
  for (const std::string& key : unsettled == nullptr ? found_now : *unsettled)
    if (const auto at = postings.find(key)) out.push_back(*at);
  std::vector<std::string> prefixes;
  std::vector<std::string> longer;
  for (const auto& [fold, values] : by_fold) {
    prefixes.assign(1, std::string());
    for (std::size_t at = 0; at < fold.size() && !prefixes.empty(); ++at) {
      longer.clear();
      const char lower = fold[at];
      const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A') : lower;
      for (const std::string& prefix : prefixes) {
        for (const char c : {upper, lower}) {
          std::string next = prefix + c;
          const auto first = postings.key_from(next);
          if (first && first->starts_with(next)) longer.push_back(std::move(next));
          if (upper == lower) break;
        }
      }
      std::swap(prefixes, longer);
    }
    for (const std::string& whole : prefixes)
      if (const auto found = postings.find(whole)) out.push_back(*found);
  }
  const auto by_key = [&](const Handle& a, const Handle& b) { return postings.key(a) < postings.key(b); };
  std::ranges::sort(out, by_key);
  out.erase(std::unique(out.begin(), out.end(), [&](const Handle& a, const Handle& b) { return postings.key(a) == postings.key(b); }),
            out.end());
  return out;
}

// `answer` with each changed record in place of what the index file held for it: in it when its
// key now is one that `taken` accepts, out of it otherwise.
template <class Taken>
void apply_changed_keys(core::RecordIdSet& answer, const ChangedKeys* changed, const Taken& taken) {
  if (changed == nullptr) return;
  for (const auto& [id, key] : *changed) {
    answer.erase(id);
    if (key && taken(*key)) answer.insert(id);
  }
}

// The index's own filter and fields, with which an answer must agree.
bool index_answers_field(const core::DatasetSchema& schema, const core::IndexState& head,
                         const core::FieldDef* field) {
  return field != nullptr && field->field_id == head.field_id && head.field_ids.size() <= 1 &&
         index_fits_schema(schema, head);
}

using Answer = std::expected<std::optional<core::RecordIdSet>, core::FrameError>;

template <class Postings>
Answer condition_answer(const core::DatasetSchema& schema, const Postings& postings,
                        const query::IndexCondition& condition, bool dates_unanswered, const ChangedKeys* changed,
                        const std::vector<std::string>* unsettled) {
  const core::FieldDef* field = core::find_field(schema, condition.column);
  if (!index_answers_field(schema, postings.head(), field)) return std::nullopt;
  const core::FieldType type = field->type;
  if (type == core::FieldType::Date && dates_unanswered) return std::nullopt;
  if (!answerable(condition.test, type)) return std::nullopt;

  std::string folded_prefix;
  if (const auto* prefix = std::get_if<cond::Prefix>(&condition.test))
    folded_prefix = core::lower_case(core::trim_text(prefix->prefix));
  const auto* equals = std::get_if<cond::Equals>(&condition.test);
  const std::optional<ValuesByFold> by_fold =
      equals != nullptr && type == core::FieldType::Text ? equal_values_by_fold(*equals) : std::nullopt;
  const auto taken = [&](std::string_view key) {
    return by_fold ? key_taken_by_fold(key, *by_fold, condition.test)
                   : key_taken(key, type, condition.test, folded_prefix);
  };
  core::RecordIdSet answer;
  std::expected<void, core::FrameError> added;
  if (by_fold) {
    for (const auto& at : plain_equal_candidates(postings, *by_fold, unsettled))
      if (added && taken(postings.key(at))) added = postings.add(at, answer);
  } else {
    postings.for_each([&](std::string_view key, const auto& at) {
      if (added && taken(key)) added = postings.add(at, answer);
    });
  }
  if (!added) return std::unexpected(std::move(added).error());
  apply_changed_keys(answer, changed, taken);
  return answer;
}

template <class Postings>
Answer join_keys_answer(const core::DatasetSchema& schema, const Postings& postings, const query::ScanKey& key,
                        const ChangedKeys* changed) {
  if (!key.use_index || key.keys == nullptr) return std::nullopt;
  const core::FieldDef* field = core::find_field(schema, key.column);
  if (!index_answers_field(schema, postings.head(), field)) return std::nullopt;
  const bool text_keys = key.kind == query::ValueKind::Text && field->type == core::FieldType::Text;
  const bool number_keys = key.kind == query::ValueKind::Number && field->type == core::FieldType::Number;
  if (!text_keys && !number_keys) return std::nullopt;

  core::RecordIdSet answer;
  std::expected<void, core::FrameError> added;
  if (text_keys) {
    // A text field's key is already the trimmed text a query joins on, or the text of a number
    // that prints alike; only a stored truth value joins under another text.
    const auto take = [&](std::string_view text) {
      if (const auto found = postings.find(text); found && added) added = postings.add(*found, answer);
    };
    for (const std::string& text : *key.keys) {
      take(text);
      if (text == "TRUE") take("true");
      if (text == "FALSE") take("false");
    }
    if (!added) return std::unexpected(std::move(added).error());
    apply_changed_keys(answer, changed, [&](const std::string& text) {
      return key.keys->contains(text) || (text == "true" && key.keys->contains("TRUE")) ||
             (text == "false" && key.keys->contains("FALSE"));
    });
    return answer;
  }
  // A number field's keys may be texts that read as numbers in several spellings: every entry is
  // read back. Keys that came with their filter are met by the number itself, with no text made
  // and hashed for each entry.
  const auto meets = [&](const FormulaValue& value) {
    if (key.filter != nullptr) return key.filter->contains(value);
    const auto joined = query::join_key_text(value, query::ValueKind::Number);
    return joined && key.keys->contains(*joined);
  };
  const auto taken = [&](std::string_view text) {
    return std::ranges::any_of(key_readings(text, field->type), meets);
  };
  postings.for_each([&](std::string_view text, const auto& at) {
    if (added && taken(text)) added = postings.add(at, answer);
  });
  if (!added) return std::unexpected(std::move(added).error());
  apply_changed_keys(answer, changed, taken);
  return answer;
}

// A decoded index's records are at hand, so reading them cannot fail.
std::optional<core::RecordIdSet> held(Answer answer) { return answer ? std::move(*answer) : std::nullopt; }

}  // namespace

std::vector<std::string> plain_unsettled_keys(const core::IndexState& index) {
  return unsettled_keys_of(StatePostings(index));
}
std::vector<std::string> plain_unsettled_keys(const core::IndexFilePostings& index) {
  return unsettled_keys_of(FilePostings(index));
}

std::optional<core::RecordIdSet> answer_condition_from_index(const core::DatasetSchema& schema,
                                                             const core::IndexState& index,
                                                             const query::IndexCondition& condition,
                                                             bool dates_unanswered, const ChangedKeys* changed,
                                                             const std::vector<std::string>* unsettled) {
  return held(condition_answer(schema, StatePostings(index), condition, dates_unanswered, changed, unsettled));
}

std::expected<std::optional<core::RecordIdSet>, core::FrameError> answer_condition_from_index(
    const core::DatasetSchema& schema, const core::IndexFilePostings& index, const query::IndexCondition& condition,
    bool dates_unanswered, const ChangedKeys* changed, const std::vector<std::string>* unsettled) {
  return condition_answer(schema, FilePostings(index), condition, dates_unanswered, changed, unsettled);
}

std::optional<core::RecordIdSet> answer_join_keys_from_index(const core::DatasetSchema& schema,
                                                             const core::IndexState& index,
                                                             const query::ScanKey& key, const ChangedKeys* changed) {
  return held(join_keys_answer(schema, StatePostings(index), key, changed));
}

std::expected<std::optional<core::RecordIdSet>, core::FrameError> answer_join_keys_from_index(
    const core::DatasetSchema& schema, const core::IndexFilePostings& index, const query::ScanKey& key,
    const ChangedKeys* changed) {
  return join_keys_answer(schema, FilePostings(index), key, changed);
}

std::string describe_filter_condition(const query::IndexCondition& condition) {
  if (const auto* equals = std::get_if<cond::Equals>(&condition.test))
    return equals->keys.size() == 1 ? fmt::format("{} =", condition.column)
                                    : fmt::format("{} in {} values", condition.column, equals->keys.size());
  if (std::holds_alternative<cond::Range>(condition.test)) return fmt::format("{} range", condition.column);
  if (std::holds_alternative<cond::IsBlank>(condition.test)) return fmt::format("{} is blank", condition.column);
  return fmt::format("{} starts with", condition.column);
}

bool filter_value_reads_as_number(const query::IndexKey& value) {
  if (std::holds_alternative<double>(value)) return true;
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr && !text->empty() && formula::text_to_number(*text).has_value();
}

}  // namespace tabrix::engine
