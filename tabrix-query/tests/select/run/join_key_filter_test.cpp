// Join keys by value against their texts and bytes: a scan that tests a row's key by its bytes
// must pass exactly the rows that the key texts pass, and the numbers given to keys must tell
// values apart exactly as their bytes do, for every kind of join key and every value a column may
// hold.

#include "tabrix-query/select/run/join_key_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "select/row_values.hpp"
#include "tabrix-query/select/run/scan.hpp"

namespace tabrix::query {
namespace join_key_filter_test {

using test::blank;
using test::boolean;
using test::num;
using test::txt;

// Values whose key texts meet in ways a byte form could get wrong: both zeros, whole numbers on
// both sides of where small numbers stop being bits, numbers that print alike only when equal,
// texts that read as those numbers (padded, with a sign, in other spellings), case and white
// space, non-ASCII letters, dates in several forms, truth values, blanks and the empty text.
std::vector<FormulaValue> tricky_values() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double small_end = static_cast<double>(std::uint64_t{1} << 22);
  std::vector<FormulaValue> out = {
      num(0),          num(-0.0),       num(1),           num(2),          num(63),         num(64),
      num(65),         num(1000),       num(small_end - 1), num(small_end), num(small_end + 1), num(-1),
      num(-64),        num(2.5),        num(0.1),         num(0.1 + 0.2),  num(1e300),      num(-1e-300),
      num(5e6),        num(kInf),       num(-kInf),       num(std::numeric_limits<double>::quiet_NaN()),
      num(4294967296.0), num(9007199254740993.0),
      txt("0"),        txt("-0"),       txt(" 0 "),       txt("1"),        txt(" 1"),       txt("1.0"),
      txt("01"),       txt("+1"),       txt("1e3"),       txt("1000"),     txt("1,000"),    txt("$5"),
      txt("2.5"),      txt("4194304"),  txt("4194303 "),  txt("5000000"),  txt("abc"),      txt(" abc "),
      txt("ABC"),      txt("Abc\t"),    txt("Straße"),    txt("STRASSE"),  txt("straße "),  txt("É"),
      txt("é"),        txt(""),         txt("  "),        txt("\x01x"),    txt("x\x01"),    txt("TRUE"),
      txt("true"),     txt("FALSE"),    txt("2024-01-02"), txt("2024-01-02T00:00:00"),    txt(" 2024-01-02 "),
      txt("2024-1-2"), txt("02/01/2024"), txt("Infinity"), txt("NaN"),     txt("inf"),
      boolean(true),   boolean(false),  blank(),
  };
  return out;
}

// `keep_numbers` over the numbers among `values`, each kept beforehand or not by turns: exactly
// the kept ones that `contains` meets stay kept.
void expect_numbers_kept_as_contained(const JoinKeyFilter& filter, const std::vector<FormulaValue>& values,
                                      const std::string& what) {
  std::vector<double> numbers;
  for (const FormulaValue& v : values) {
    if (v.is_number()) numbers.push_back(v.as_number());
  }
  for (const int kept_first : {0, 1}) {
    std::vector<std::uint8_t> keep(numbers.size());
    for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = i % 3 != 0 || kept_first == 1 ? 1 : 0;
    std::vector<std::uint8_t> want = keep;
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = want[i] != 0 && filter.contains(num(numbers[i])) ? 1 : 0;
    filter.keep_numbers(numbers.data(), numbers.size(), keep.data());
    EXPECT_EQ(keep, want) << what;
  }
}

const std::vector<ValueKind> kKinds = {ValueKind::Text, ValueKind::Number, ValueKind::Date, ValueKind::Boolean,
                                       ValueKind::Mixed};

TEST(JoinKeyFilter, MeetsExactlyTheValuesWhoseKeyTextsAreAmongTheKeys) {
  const std::vector<FormulaValue> values = tricky_values();
  std::mt19937 random(59);
  for (const ValueKind kind : kKinds) {
    for (int round = 0; round < 40; ++round) {
      // Some of the values as keys, some twice; round 0 has none.
      std::unordered_set<std::string> texts;
      JoinKeyFilter filter(kind);
      for (const FormulaValue& v : values) {
        if (round == 0 || random() % 3 != 0) continue;
        for (int twice = 0; twice < 2; ++twice) {
          std::string bytes;
          if (append_join_key(bytes, v, kind)) filter.add_bytes(bytes);
        }
        if (auto text = join_key_text(v, kind)) texts.insert(*text);
      }
      EXPECT_EQ(filter.size(), texts.size()) << static_cast<int>(kind) << " round " << round;
      EXPECT_EQ(*filter.texts(), texts) << static_cast<int>(kind) << " round " << round;
      for (std::size_t i = 0; i < values.size(); ++i) {
        const auto text = join_key_text(values[i], kind);
        const bool want = text && texts.contains(*text);
        EXPECT_EQ(filter.contains(values[i]), want)
            << "kind " << static_cast<int>(kind) << " round " << round << " value " << i << " ("
            << formula::formula_value_text(values[i]) << ")";
      }
      expect_numbers_kept_as_contained(filter, values, "kind " + std::to_string(static_cast<int>(kind)) + " round " +
                                                           std::to_string(round));
    }
  }
}

TEST(JoinKeyFilter, ManyNumbersMeetAsTheirTexts) {
  // Enough keys beyond the small whole numbers that the table of other numbers grows many times.
  std::mt19937 random(7);
  std::unordered_set<std::string> texts;
  JoinKeyFilter filter(ValueKind::Number);
  std::vector<FormulaValue> probes;
  for (int i = 0; i < 20'000; ++i) {
    const double x = i % 3 == 0   ? static_cast<double>(random() % 100'000)
                     : i % 3 == 1 ? static_cast<double>(random()) / 7
                                  : -static_cast<double>(random() % 5000) * 1e9;
    const FormulaValue v = num(x);
    probes.push_back(v);
    probes.push_back(num(x + 1));
    if (i % 2 == 0) continue;
    std::string bytes;
    ASSERT_TRUE(append_join_key(bytes, v, ValueKind::Number));
    filter.add_bytes(bytes);
    texts.insert(*join_key_text(v, ValueKind::Number));
  }
  EXPECT_EQ(filter.size(), texts.size());
  EXPECT_EQ(*filter.texts(), texts);
  for (const FormulaValue& v : probes) {
    EXPECT_EQ(filter.contains(v), texts.contains(*join_key_text(v, ValueKind::Number)))
        << formula::formula_value_text(v);
  }
  expect_numbers_kept_as_contained(filter, probes, "many numbers");
}

TEST(JoinKeyFilter, ARowPassesAScanKeyByBytesAsByTexts) {
  const std::vector<FormulaValue> values = tricky_values();
  std::mt19937 random(3);
  for (const ValueKind kind : kKinds) {
    auto texts = std::make_shared<std::unordered_set<std::string>>();
    auto filter = std::make_shared<JoinKeyFilter>(kind);
    for (const FormulaValue& v : values) {
      if (random() % 2 != 0) continue;
      std::string bytes;
      if (append_join_key(bytes, v, kind)) filter->add_bytes(bytes);
      if (auto text = join_key_text(v, kind)) texts->insert(*text);
    }
    RowFilter by_texts;
    by_texts.keys.push_back(ResolvedScanKey{1, "k", texts, false, kind});
    RowFilter by_bytes;
    by_bytes.keys.push_back(ResolvedScanKey{1, "k", texts, false, kind, filter});
    for (const FormulaValue& v : values) {
      const Row row = {num(1), v};
      auto want = row_passes(by_texts, row);
      auto got = row_passes(by_bytes, row);
      ASSERT_TRUE(want.has_value() && got.has_value());
      EXPECT_EQ(*got, *want) << "kind " << static_cast<int>(kind) << " " << formula::formula_value_text(v);
    }
    // A row too short for the key's position holds a blank there, which meets nothing.
    EXPECT_FALSE(row_passes(by_bytes, Row{num(1)}).value());
  }
}

TEST(JoinKeyNumbers, NumberValuesAlikeExactlyWhenTheirKeyBytesAre) {
  // Added in a shuffled order, twice over: a value's number is that of the first value with the
  // same bytes, numbers count up from 0 as new bytes come, and a lookup finds exactly the values
  // whose bytes were added.
  std::vector<FormulaValue> values = tricky_values();
  std::mt19937 random(11);
  for (const ValueKind kind : kKinds) {
    for (int round = 0; round < 10; ++round) {
      std::shuffle(values.begin(), values.end(), random);
      const std::size_t added_count = round == 0 ? 0 : values.size() / 2 + random() % (values.size() / 2);
      JoinKeyNumbers numbers(kind);
      std::vector<std::string> first_bytes;  // by number
      for (std::size_t i = 0; i < added_count; ++i) {
        std::string bytes;
        const bool has_key = append_join_key(bytes, values[i], kind);
        bool added = false;
        const std::uint32_t id = numbers.add(values[i], added);
        const std::string where = "kind " + std::to_string(static_cast<int>(kind)) + " value " +
                                  formula::formula_value_text(values[i]);
        if (!has_key) {
          EXPECT_EQ(id, JoinKeyNumbers::kNone) << where;
          EXPECT_FALSE(added) << where;
          continue;
        }
        const auto known = std::find(first_bytes.begin(), first_bytes.end(), bytes);
        EXPECT_EQ(added, known == first_bytes.end()) << where;
        EXPECT_EQ(id, static_cast<std::uint32_t>(known - first_bytes.begin())) << where;
        if (added) {
          EXPECT_EQ(numbers.last_bytes(), bytes) << where;
          first_bytes.push_back(bytes);
        }
        bool again = true;
        EXPECT_EQ(numbers.add(values[i], again), id) << where;
        EXPECT_FALSE(again) << where;
      }
      EXPECT_EQ(numbers.size(), first_bytes.size());
      for (const FormulaValue& v : values) {
        std::string bytes;
        const auto known = append_join_key(bytes, v, kind) ? std::find(first_bytes.begin(), first_bytes.end(), bytes)
                                                           : first_bytes.end();
        const std::uint32_t want = known == first_bytes.end() ? JoinKeyNumbers::kNone
                                                              : static_cast<std::uint32_t>(known - first_bytes.begin());
        EXPECT_EQ(numbers.find(v), want) << static_cast<int>(kind) << " " << formula::formula_value_text(v);
        if (v.is_number() && numbers.small_seen(v.as_number()) != JoinKeyNumbers::kNone) {
          EXPECT_EQ(numbers.small_seen(v.as_number()), want) << formula::formula_value_text(v);
        }
      }
      // A run of numbers looked up at once finds what each finds alone, the places it misses
      // listed in order; also just past the small numbers' table and where small numbers end.
      std::vector<double> run;
      for (const FormulaValue& v : values) {
        if (v.is_number()) run.push_back(v.as_number());
      }
      const double small_end = static_cast<double>(std::uint64_t{1} << 20);
      for (const double x : {small_end - 1, small_end, small_end + 1, 1001.0, 1001.5, 4294967295.0}) run.push_back(x);
      std::vector<std::uint32_t> ids(run.size());
      std::vector<std::uint32_t> missed(run.size());
      const std::size_t m = numbers.small_seen_run(run.data(), run.size(), ids.data(), missed.data());
      std::vector<std::uint32_t> want_missed;
      for (std::size_t i = 0; i < run.size(); ++i) {
        EXPECT_EQ(ids[i], numbers.small_seen(run[i])) << static_cast<int>(kind) << " " << run[i];
        if (numbers.small_seen(run[i]) == JoinKeyNumbers::kNone) want_missed.push_back(static_cast<std::uint32_t>(i));
      }
      EXPECT_EQ(std::vector<std::uint32_t>(missed.begin(), missed.begin() + static_cast<std::ptrdiff_t>(m)), want_missed);
    }
  }
}

// The memo hands back the number first given to a text, whatever its length: texts of 1 to 20
// bytes that share their first or last eight, four or single bytes and the empty text, met again
// while the memo keeps short texts by their words, and again after a stretch of texts nearly all
// new has made it keep them by their bytes alone.
TEST(TextKeyMemo, AGivenTextKeepsItsFirstNumber) {
  std::vector<std::string> texts = {""};
  for (std::size_t size = 1; size <= 20; ++size) {
    for (const char middle : {'m', 'n'}) {
      for (const char last : {'y', 'z'}) {
        std::string text(size, 'a');
        text[size / 2] = middle;
        text[size - 1] = last;
        texts.push_back(text);
        text.front() = 'b';
        texts.push_back(std::move(text));
      }
    }
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  const std::size_t tricky = texts.size();
  TextKeyMemo memo;
  std::uint32_t given = 0;
  const auto number = [&] { return given++ * 3 + 1; };
  const auto meet = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(memo.of(texts[i], number), static_cast<std::uint32_t>(i) * 3 + 1) << texts[i];
    }
  };
  for (int round = 0; round < 3; ++round) meet(tricky);
  ASSERT_EQ(given, tricky);
  for (std::size_t i = 0; i < 70'000; ++i) texts.push_back("t" + std::to_string(i));
  for (int round = 0; round < 2; ++round) meet(texts.size());
  EXPECT_EQ(given, texts.size());
}

// Over runs of values, texts looked at and fetched ahead, the numbers are those of `of` one text at
// a time: numbers among the texts go to the caller's number, and a run may span the memo giving up
// its short texts (a stretch of texts nearly all new) between a text's look and its lookup.
TEST(TextKeyMemo, RunsOfValuesGetTheNumbersOfOneTextAtATime) {
  std::vector<formula::FormulaValue> values;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < 40; ++i) values.push_back(formula::FormulaValue::text(std::string(1 + i % 20, 'a' + i % 3)));
    values.push_back(formula::FormulaValue::number(round));
    values.push_back(formula::FormulaValue::text(""));
  }
  for (std::size_t i = 0; i < 70'000; ++i) values.push_back(formula::FormulaValue::text("t" + std::to_string(i % 50'000)));
  for (const std::size_t run : {std::size_t{7}, std::size_t{1'000}, values.size()}) {
    SCOPED_TRACE(run);
    TextKeyMemo alone;
    TextKeyMemo runs;
    std::uint32_t given_alone = 0;
    std::uint32_t given_runs = 0;
    std::vector<std::uint32_t> want;
    for (const formula::FormulaValue& v : values) {
      want.push_back(v.is_text() ? alone.of(v.as_text(), [&] { return given_alone++; }) : 900'000'000);
    }
    std::vector<TextKeyMemo::Look> looks;
    std::vector<std::uint32_t> got(values.size());
    for (std::size_t at = 0; at < values.size(); at += run) {
      const std::size_t n = std::min(run, values.size() - at);
      text_keys_over(runs, values.data() + at, n, looks, got.data() + at, [&](const formula::FormulaValue& v) {
        return v.is_text() ? given_runs++ : std::uint32_t{900'000'000};
      });
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(given_runs, given_alone);
  }
}

}  // namespace join_key_filter_test
}  // namespace tabrix::query
