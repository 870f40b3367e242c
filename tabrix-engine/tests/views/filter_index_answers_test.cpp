// Conditions answered from filter indexes built by the engine's own index builder: the cases the
// answers must get right, when there is no answer, and, over random rows and conditions, that an
// answer never leaves out a row the query's own comparison accepts.
#include "views/filter_index_answers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::engine {
namespace {

using core::CellValue;
using core::FieldType;
using query::IndexCondition;
using ConditionKey = query::IndexKey;
namespace cond = query::index_condition;

constexpr std::uint32_t kField = 4;

// A schema with one field "Region" of `type` (id 4) and its filter (id 9).
core::DatasetSchema schema_of(FieldType type) {
  core::DatasetSchema schema;
  schema.fields.push_back({kField, "Region", type});
  core::FilterDef filter;
  filter.filter_id = 9;
  filter.field_id = kField;
  filter.value_type = type;
  schema.filters.push_back(filter);
  return schema;
}

// The filter's index over `cells` (record ids 1, 2, …; nullopt for a record without the field).
core::IndexState index_of(const core::DatasetSchema& schema, const std::vector<std::optional<CellValue>>& cells) {
  IndexBuilder builder(schema.filters);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    core::Record record;
    record.record_id = i + 1;
    if (cells[i]) record.fields.insert_or_assign(kField, *cells[i]);
    builder.add(record);
  }
  auto indexes = builder.take_indexes();
  return indexes.at(0);
}

IndexCondition equals(std::vector<ConditionKey> keys) { return {"Region", cond::Equals{std::move(keys)}}; }
IndexCondition range(std::optional<ConditionKey> lower, bool lower_inclusive, std::optional<ConditionKey> upper,
                     bool upper_inclusive) {
  return {"Region", cond::Range{std::move(lower), lower_inclusive, std::move(upper), upper_inclusive}};
}
IndexCondition blank() { return {"Region", cond::IsBlank{}}; }
IndexCondition prefix(std::string text) { return {"Region", cond::Prefix{std::move(text)}}; }

// The answer from the decoded index, which the same index read as a file for lookups must give too.
std::optional<std::vector<std::uint64_t>> answer(FieldType type, const std::vector<std::optional<CellValue>>& cells,
                                                 const IndexCondition& condition, bool dates_unanswered = false) {
  const auto schema = schema_of(type);
  const core::IndexState index = index_of(schema, cells);
  auto got = answer_condition_from_index(schema, index, condition, dates_unanswered);
  auto file = core::IndexFilePostings::of_state(index);
  EXPECT_TRUE(file);
  if (file) {
    auto from_file = answer_condition_from_index(schema, *file, condition, dates_unanswered);
    EXPECT_TRUE(from_file);
    if (from_file) {
      EXPECT_EQ(*from_file, got) << describe_filter_condition(condition);
    }
  }
  if (!got) return std::nullopt;
  return got->ids();
}

using Ids = std::vector<std::uint64_t>;
const std::optional<Ids> kNoAnswer;

TEST(FilterIndexAnswers, AnswersOnEachFieldType) {
  const std::vector<std::optional<CellValue>> texts = {"North", " north", std::nullopt, "South", CellValue(), "",
                                                       12.0,    "Northeast", true};
  const std::vector<std::optional<CellValue>> numbers = {12.0, "12.0", "x", 10.0, 20.0, 15.0, std::nullopt, "inf"};
  const std::vector<std::optional<CellValue>> dates = {"2024-05-01", "2024-05-01T10:00:00", "2024-05-02",
                                                       "2024-05-03T23:59:59", "2024-05-04", "2024-04-30T23:00:00",
                                                       std::nullopt};
  const std::vector<std::optional<CellValue>> zoned = {"2024-05-01T01:00:00+02:00", "2024-05-01T23:30:00-02:00",
                                                       "2024-05-03T12:00:00+02:00"};
  struct Case {
    const char* what;
    FieldType type;
    const std::vector<std::optional<CellValue>>* cells;
    IndexCondition condition;
    std::optional<Ids> expected;
  } cases[] = {
      // A record without the field, null and the empty text are blank.
      {"text blank", FieldType::Text, &texts, blank(), Ids{3, 5, 6}},
      // Texts compare trimmed and without regard to case, as the query compares them; the truth
      // cell (9) equals every text the query reads as true.
      {"text value any case", FieldType::Text, &texts, equals({" NORTH "}), Ids{1, 2, 9}},
      {"text values", FieldType::Text, &texts, equals({"south", "nowhere"}), Ids{4, 9}},
      {"a number cell of a text field", FieldType::Text, &texts, equals({"12.0"}), Ids{7, 9}},
      {"a false text", FieldType::Text, &texts, equals({"false"}), Ids{}},
      {"a truth cell of a text field", FieldType::Text, &texts, equals({"TRUE"}), Ids{9}},
      {"text and number values", FieldType::Text, &texts, equals({"North", 12.0}), kNoAnswer},
      {"a date value on a text field", FieldType::Text, &texts, equals({"2024-05-01"}), kNoAnswer},
      {"text range", FieldType::Text, &texts, range({"a"}, true, {"z"}, true), kNoAnswer},
      {"text prefix", FieldType::Text, &texts, prefix(" nOrTh"), Ids{1, 2, 8}},
      {"empty prefix", FieldType::Text, &texts, prefix(""), Ids{1, 2, 3, 4, 5, 6, 7, 8, 9}},
      // Numbers read from texts: 12.0 and 12 are one value, whichever way the row holds it.
      {"number values", FieldType::Number, &numbers, equals({"12.0"}), Ids{1, 2}},
      {"number value", FieldType::Number, &numbers, equals({12.0}), Ids{1, 2}},
      {"a blank number value", FieldType::Number, &numbers, equals({12.0, ""}), kNoAnswer},
      {"a number value that is no number", FieldType::Number, &numbers, equals({"twelve"}), kNoAnswer},
      {"number range", FieldType::Number, &numbers, range({10.0}, false, {20.0}, true), Ids{1, 2, 5, 6}},
      {"number range, text bounds", FieldType::Number, &numbers, range({"10"}, true, std::nullopt, false),
       Ids{1, 2, 4, 5, 6}},
      {"number range, bad bound", FieldType::Number, &numbers, range({"ten"}, true, std::nullopt, false), kNoAnswer},
      // A number field's text that reads as no number is blank, like a missing value.
      {"number blank", FieldType::Number, &numbers, blank(), Ids{3, 7, 8}},
      {"number prefix", FieldType::Number, &numbers, prefix("1"), kNoAnswer},
      // Dates compare whole days.
      {"date value", FieldType::Date, &dates, equals({"2024-05-01"}), Ids{1, 2}},
      {"date value with a time", FieldType::Date, &dates, equals({"2024-05-01T23:00:00"}), Ids{1, 2}},
      {"date range, exclusive upper day", FieldType::Date, &dates, range({"2024-05-01"}, false, {"2024-05-03"}, false),
       Ids{1, 2, 3, 4}},
      {"date range from a day", FieldType::Date, &dates, range({"2024-05-02T12:00:00"}, true, std::nullopt, false),
       Ids{3, 4, 5}},
      // Keys of texts with a zone are in UTC, while queries read such a text at its own wall clock.
      {"zoned date value", FieldType::Date, &zoned, equals({"2024-05-01"}), Ids{1, 2}},
      {"zoned date range", FieldType::Date, &zoned, range({"2024-05-01"}, true, {"2024-05-01"}, true), Ids{1, 2}},
      {"date value that is no date", FieldType::Date, &dates, equals({"soon"}), kNoAnswer},
      {"date number bound", FieldType::Date, &dates, range({20240501.0}, true, std::nullopt, false), kNoAnswer},
      {"date blank", FieldType::Date, &dates, blank(), Ids{7}},
      {"date prefix", FieldType::Date, &dates, prefix("2024"), kNoAnswer},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.type, *c.cells, c.condition), c.expected) << c.what;
}

TEST(FilterIndexAnswers, NoAnswerFromAnIndexThatDoesNotFitTheConditionOrTheSchema) {
  const std::vector<std::optional<CellValue>> cells = {"2024-05-01", "x"};
  const auto schema = schema_of(FieldType::Date);
  const auto index = index_of(schema, cells);
  ASSERT_TRUE(answer_condition_from_index(schema, index, blank(), false));
  // The view's date flag keeps date conditions from the index.
  EXPECT_FALSE(answer_condition_from_index(schema, index, blank(), true));
  // Another column, or a field whose type changed since the index was built.
  EXPECT_FALSE(answer_condition_from_index(schema, index, {"Other", cond::IsBlank{}}, false));
  auto retyped = schema;
  retyped.fields[0].type = FieldType::Text;
  EXPECT_FALSE(answer_condition_from_index(retyped, index, blank(), false));
  auto dropped = schema;
  dropped.filters.clear();
  EXPECT_FALSE(answer_condition_from_index(dropped, index, blank(), false));
  // An index on a combination that begins with the field.
  auto combined = schema;
  combined.fields.push_back({5, "Other", FieldType::Text});
  combined.filters[0].fields = {{kField, FieldType::Date, false}, {5, FieldType::Text, false}};
  auto combination = index;
  combination.field_ids = {kField, 5};
  EXPECT_FALSE(answer_condition_from_index(combined, combination, blank(), false));
}

TEST(FilterIndexAnswers, DescriptionsAndNumberReadings) {
  struct Described {
    IndexCondition condition;
    const char* text;
  } described[] = {
      {equals({"a"}), "Region ="},
      {equals({"a", 1.0, "c"}), "Region in 3 values"},
      {equals({}), "Region in 0 values"},
      {range({1.0}, true, std::nullopt, false), "Region range"},
      {blank(), "Region is blank"},
      {prefix("N"), "Region starts with"},
  };
  for (const auto& d : described) EXPECT_EQ(describe_filter_condition(d.condition), d.text);

  struct Reading {
    ConditionKey value;
    bool number;
  } readings[] = {
      {12.0, true}, {"12.0", true}, {" 1e3 ", true}, {"$1,200", true}, {"", false},
      {"twelve", false}, {true, false}, {"Infinity", false},
  };
  for (const auto& r : readings)
    EXPECT_EQ(filter_value_reads_as_number(r.value), r.number) << testing::PrintToString(r.value);
}

// ---- against the query's own comparison, row by row ----

formula::FormulaValue row_value(const std::optional<CellValue>& cell, FieldType type) {
  formula::CellView view;
  if (cell) {
    if (cell->is_number()) view.v = *cell->as_f64();
    else if (const auto text = cell->if_text()) view.v = *text;
    else if (const auto* b = cell->if_bool()) view.v = *b;
  }
  const auto formula_type = type == FieldType::Text     ? formula::FormulaType::Text
                            : type == FieldType::Number ? formula::FormulaType::Number
                                                        : formula::FormulaType::Date;
  return formula::cell_to_formula_value(view, formula_type);
}

formula::FormulaValue constant(const ConditionKey& key) {
  if (const auto* x = std::get_if<double>(&key)) return formula::FormulaValue::number(*x);
  if (const auto* b = std::get_if<bool>(&key)) return formula::FormulaValue::boolean(*b);
  return formula::FormulaValue::text(std::get<std::string>(key));
}

// Whether the query keeps a row with `value` under `condition`, as its evaluator decides.
bool query_accepts(const formula::FormulaValue& value, const IndexCondition& condition) {
  using formula::ValueOrder;
  if (const auto* e = std::get_if<cond::Equals>(&condition.test)) {
    for (const auto& key : e->keys)
      if (formula::compare_formula_values(value, constant(key)) == ValueOrder::Equal) return true;
    return false;
  }
  if (const auto* r = std::get_if<cond::Range>(&condition.test)) {
    if (r->lower) {
      const auto order = formula::compare_formula_values(value, constant(*r->lower));
      if (!(order == ValueOrder::Greater || (r->lower_inclusive && order == ValueOrder::Equal))) return false;
    }
    if (r->upper) {
      const auto order = formula::compare_formula_values(value, constant(*r->upper));
      if (!(order == ValueOrder::Less || (r->upper_inclusive && order == ValueOrder::Equal))) return false;
    }
    return true;
  }
  if (std::holds_alternative<cond::IsBlank>(condition.test)) return value.is_empty();
  const auto& p = std::get<cond::Prefix>(condition.test).prefix;
  return core::lower_case(formula::formula_value_text(value))
      .starts_with(core::lower_case(formula::formula_value_text(formula::FormulaValue::text(p))));
}

TEST(FilterIndexAnswers, AnAnswerHoldsEveryRowTheQueryAcceptsOverRandomRowsAndConditions) {
  std::mt19937 random(20261219);
  auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)]; };
  const std::vector<std::string> words = {"North", "north", "NORTH", "Northeast", "south", "Straße", "STRASSE", "é", "É"};
  const std::vector<std::string> pads = {"", " ", "  ", "\t", "\xc2\xa0"};
  const std::vector<std::string> number_texts = {"12", "12.0", " 12", "1e1", "$10", "-3", "0", "x", "", "7.5"};
  const std::vector<double> numbers = {12, 10, -3, 0, 7.5, 20, 1e21};
  const std::vector<std::string> days = {"2024-05-01", "2024-05-02", "2024-05-03", "2024-04-30"};
  const std::vector<std::string> times = {"",         "T00:00:00",       "T10:00:00",       "T23:59:59",
                                          " 08:00",   "T01:00:00+02:00", "T23:30:00-02:00", "T12:00:00Z"};

  auto cell_for = [&](FieldType type) -> std::optional<CellValue> {
    const int kind = std::uniform_int_distribution<int>(0, 9)(random);
    if (kind == 0) return std::nullopt;
    if (kind == 1) return CellValue();
    switch (type) {
      case FieldType::Text:
        if (kind == 2) return CellValue(pick(numbers));
        if (kind == 3) return CellValue(random() % 2 == 0);
        return CellValue(pick(pads) + pick(words) + pick(pads));
      case FieldType::Number:
        if (kind <= 5) return CellValue(pick(numbers));
        return CellValue(pick(number_texts));
      case FieldType::Date:
        return CellValue(pick(days) + pick(times));
    }
    return std::nullopt;
  };
  auto key_for = [&](FieldType type) -> ConditionKey {
    switch (type) {
      case FieldType::Text:
        if (random() % 6 == 0) return pick(numbers);
        return pick(pads) + pick(words) + pick(pads);
      case FieldType::Number:
        if (random() % 2 == 0) return pick(numbers);
        return pick(number_texts);
      case FieldType::Date:
        return pick(days) + pick(times);
    }
    return std::string();
  };
  auto bound_for = [&](FieldType type) -> std::optional<ConditionKey> {
    if (random() % 4 == 0) return std::nullopt;
    return key_for(type);
  };

  int answered = 0;
  for (int round = 0; round < 400; ++round) {
    const FieldType type = std::array{FieldType::Text, FieldType::Number, FieldType::Date}[round % 3];
    std::vector<std::optional<CellValue>> cells;
    for (int i = 0; i < 30; ++i) cells.push_back(cell_for(type));
    IndexCondition condition;
    switch (std::uniform_int_distribution<int>(0, 3)(random)) {
      case 0: {
        std::vector<ConditionKey> keys;
        for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) keys.push_back(key_for(type));
        condition = equals(std::move(keys));
        break;
      }
      case 1: condition = range(bound_for(type), random() % 2 == 0, bound_for(type), random() % 2 == 0); break;
      case 2: condition = blank(); break;
      default: condition = prefix(pick(pads) + pick(words).substr(0, 1 + random() % 3) + pick(pads)); break;
    }
    const auto got = answer(type, cells, condition);
    if (!got) continue;
    ++answered;
    // Texts of a text field found through the values' folds answer as reading every key back and
    // comparing it with every value does, which a value that is no plain text (and meets no row)
    // makes the answer do.
    if (const auto* e = std::get_if<cond::Equals>(&condition.test); e && type == FieldType::Text) {
      std::vector<ConditionKey> every(e->keys.begin(), e->keys.end());
      every.emplace_back(std::string("\x01zz"));
      ASSERT_EQ(answer(type, cells, equals(std::move(every))), got) << "round " << round;
    }
    const bool number_values = type == FieldType::Number && std::holds_alternative<cond::Equals>(condition.test);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const bool accepted = query_accepts(row_value(cells[i], type), condition);
      const bool in_answer = std::ranges::binary_search(*got, i + 1);
      if (accepted) {
        ASSERT_TRUE(in_answer) << "round " << round << " row " << i + 1 << ": "
                               << (cells[i] ? core::json::to_compact(*cells[i]) : "(none)") << " for "
                               << describe_filter_condition(condition);
      }
      // Number values are answered exactly, truth texts apart (their key is a truth cell's too).
      const bool truth_text = cells[i] && cells[i]->if_text() && (*cells[i]->if_text() == "true" || *cells[i]->if_text() == "false");
      if (number_values && !truth_text) {
        ASSERT_EQ(in_answer, accepted) << "round " << round << " row " << i + 1;
      }
    }
    // A date range takes the whole of its upper bound's day, whatever its flag says.
    if (const auto* r = std::get_if<cond::Range>(&condition.test); r && type == FieldType::Date && r->upper) {
      const std::string upper_day = std::get<std::string>(*r->upper).substr(0, 10);
      const bool lower_allows = !r->lower || std::get<std::string>(*r->lower).substr(0, 10) <= upper_day;
      for (std::size_t i = 0; i < cells.size(); ++i)
        if (lower_allows && cells[i] && cells[i]->if_text() && cells[i]->if_text()->starts_with(upper_day)) {
          ASSERT_TRUE(std::ranges::binary_search(*got, i + 1)) << "round " << round << " row " << i + 1;
        }
    }
  }
  // Most conditions are answered, so the check above is not vacuous.
  EXPECT_GT(answered, 200);
}

}  // namespace
}  // namespace tabrix::engine
