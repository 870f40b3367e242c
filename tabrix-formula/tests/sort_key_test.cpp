#include "tabrix-formula/sort_key.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <limits>
#include <string>
#include <vector>

#include "tabrix-core/text/utf8.hpp"
#include "tabrix-formula/value.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::formula::sort_key_tests {
namespace {

using core::test::CaseRandom;
using core::test::hex_line;

// Pieces of texts from everywhere the ordering takes a different road: numbers in their many
// written forms, dates in several forms (and date digits out of range), white space of both kinds
// at the ends, letter case, accents, final sigma, ß, ignored controls, truth words and bytes that
// are not UTF-8.
const std::string_view kSortKeyPieces[] = {
    "5", "5.0", "10", "9", "-3", "1e3", "0x1F", "$", "%", ",", ".", "-", "+", "Infinity", "NaN", "nan",
    "2024-01-05", "2024-13-45", "T10:30:00", "Jan 5, 2024", "Mar 2024", "2024/01/05", " 3pm",
    " ", "\t", "\u00A0", "\u3000", "\uFEFF", "\u0085", "\u200B",
    "a", "A", "b", "B", "z", "é", "É", "e", "E", "ß", "SS", "ss", "ſ", "İ", "i", "Σ", "σ", "ς", "ΟΔΟΣ",
    "\u0001", "\u007F", "\u0090", "true", "FALSE", "0", "yes", "abc", "ABC", "Straße", "\xFF", "\xC3",
    "ǻ", "ø", "\U0001F600", "\u212A", "k",
};

FormulaValue sort_key_random_value(CaseRandom& random) {
  switch (random.below(9)) {
    case 0: return FormulaValue::blank();
    case 1: return FormulaValue::text("");
    case 2: return FormulaValue::boolean(random.chance(2));
    case 3: {
      const double special[] = {0.0, -0.0, 5, 10, 9, -3, 1000, 31, 0.5, 1e21, 1e-7,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(), 20240105};
      return FormulaValue::number(random.pick(special));
    }
    case 4: return FormulaValue::number(static_cast<double>(random.below(2001)) / 100 - 10);
    default: {
      std::string text;
      for (std::size_t n = 1 + random.below(4); n > 0; --n) text += random.pick(kSortKeyPieces);
      return FormulaValue::text(std::move(text));
    }
  }
}

std::string sort_key_describe(const FormulaValue& v) {
  switch (v.kind()) {
    case ValueKind::Blank: return "blank";
    case ValueKind::Number: return "number " + formula_value_text(v);
    case ValueKind::Text: return "text " + hex_line(v.as_text());
    case ValueKind::Boolean: return v.as_boolean() ? "TRUE" : "FALSE";
  }
  return "?";
}

TEST(FormulaSortKey, ComparesExactlyAsTheValuesCompare) {
  CaseRandom random;
  std::vector<FormulaValue> values;
  for (int i = 0; i < 700; ++i) values.push_back(sort_key_random_value(random));
  std::vector<FormulaSortKey> keys;
  for (const FormulaValue& v : values) keys.push_back(formula_sort_key(v));
  std::size_t mismatches = 0;
  std::size_t decided_by_text = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t j = 0; j < values.size(); ++j) {
      const ValueOrder direct = compare_formula_values(values[i], values[j]);
      const ValueOrder keyed = compare_sort_keys(keys[i], keys[j]);
      if (values[i].is_text() && values[j].is_text() && direct != ValueOrder::Equal) ++decided_by_text;
      if (direct == keyed) continue;
      if (++mismatches <= 10)
        ADD_FAILURE() << sort_key_describe(values[i]) << " against " << sort_key_describe(values[j]) << ": direct "
                      << int(direct) << ", keyed " << int(keyed);
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // The pairs must reach the text steps, not only the empty, boolean and number ones.
  EXPECT_GT(decided_by_text, values.size() * values.size() / 10);
}

// Texts of characters from every weight class, with accents and case on the same base letters so
// that ties on the first levels are common, and malformed bytes.
std::string sort_key_collation_text(CaseRandom& random) {
  const char32_t chars[] = {U'a', U'A', U'á', U'Á', U'à', U'ǻ', U'Ǻ', U'e', U'é', U'E', U'ê', U'z', U'ß',
                            U'0', U'9', U' ', U'\t', U'-', U'$', U'\u0001', U'\u0085', U'\u00A0', U'Ω',
                            U'\u4E00', U'\U0001F600', U'\U0010FFFF', U'ſ', U's', U'İ', U'i', U'ı'};
  std::string out;
  for (std::size_t n = random.below(6); n > 0; --n) {
    if (random.chance(20)) out.push_back(static_cast<char>(0x80 + random.below(0x80)));
    else core::utf8::append(out, random.pick(chars));
  }
  return out;
}

TEST(CollationBytes, OrderAsTheTextsCollate) {
  CaseRandom random;
  std::vector<std::string> texts;
  for (int i = 0; i < 800; ++i) texts.push_back(sort_key_collation_text(random));
  std::vector<std::string> bytes;
  for (const std::string& t : texts) bytes.push_back(collation_bytes(t));
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = 0; j < texts.size(); ++j) {
      const std::weak_ordering want = collate_texts(texts[i], texts[j]);
      const int got = bytes[i].compare(bytes[j]);
      if ((want < 0) == (got < 0) && (want > 0) == (got > 0)) continue;
      if (++mismatches <= 10)
        ADD_FAILURE() << hex_line(texts[i]) << " against " << hex_line(texts[j]) << ": bytes " << hex_line(bytes[i])
                      << " and " << hex_line(bytes[j]);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(CollationBytes, EndEachLevelSoThatShorterSortsFirst) {
  // Pairs where a level of one text is a prefix of the other's, or where only the trimmed zero
  // weights at a level's end tell them apart.
  struct Case {
    std::string_view left;
    std::string_view right;
  };
  const Case less[] = {
      {"", "a"},       {"a", "ab"},     {"a", "á"},     {"á", "áa"},   {"áa", "áá"}, {"éa", "eé"},
      {"a", "A"},      {"aA", "Aa"},   {"á", "Aa"},   {"ÁA", "áá"}, {"a\U0001F600", "b"},
      {"\u00FF", "\U0001F600"},        {"z", "ß"},    {"a\u0100", "ab"},
      {"Áaa", "áaá"},  // an accent level that ends in a zero weight, before a case level
  };
  for (const Case& c : less) {
    EXPECT_LT(collation_bytes(c.left), collation_bytes(c.right)) << "'" << c.left << "' before '" << c.right << "'";
    EXPECT_TRUE(collate_texts(c.left, c.right) < 0) << "'" << c.left << "' before '" << c.right << "'";
  }
  EXPECT_EQ(collation_bytes("a\u0001b"), collation_bytes("ab"));
  EXPECT_EQ(collation_bytes("\u0001"), "");
}

// Equality tests settle plain texts by their folds alone: for every pair of such texts that are
// not both dates, equal folds must be exactly what the values' own comparison calls equal.
TEST(PlainTextFold, EqualFoldsAreEqualTextsForPlainTexts) {
  const std::string_view pieces[] = {"a", "A", "z", "Z", "0", "9", " ", "\t", "\r", "_", "-", ".", "$", "%", ",",
                                     "~", "'", "5", "1e3", "0x1F", "true", "FALSE", "Jan 5, 2024", "2024-01-05",
                                     "abc", "ABC", "North", "NORTH"};
  CaseRandom random;
  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) {
    std::string text;
    for (std::size_t n = 1 + random.below(3); n > 0; --n) text += random.pick(pieces);
    texts.push_back(std::move(text));
  }
  std::size_t mismatches = 0;
  for (const std::string& a : texts) {
    ASSERT_TRUE(is_plain_collation_text(a)) << hex_line(a);
    for (const std::string& b : texts) {
      if (to_date_text(a) && to_date_text(b)) continue;
      const bool want = compare_formula_values(FormulaValue::text(a), FormulaValue::text(b)) == ValueOrder::Equal;
      if ((plain_text_fold(a) == plain_text_fold(b)) == want) continue;
      if (++mismatches <= 10) ADD_FAILURE() << hex_line(a) << " against " << hex_line(b) << ": equal " << want;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(PlainTextFold, OnlyCharactersWithAWeightOfTheirOwnArePlain) {
  struct Case {
    std::string_view text;
    bool plain;
  };
  const Case cases[] = {
      {"", true},          {"North 5", true},   {"\t\n\v\f\r", true}, {" !\"#~", true},
      {"No\x01rth", false}, {"\x08", false},    {"\x0E", false},      {"\x1F", false},
      {"\x7F", false},     {"caf\xC3\xA9", false}, {"\xC2\x85", false}, {"\xE2\x84\xAA", false},  // a Kelvin sign lowers to k
      {"\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_plain_collation_text(c.text), c.plain) << hex_line(c.text);
  EXPECT_EQ(plain_text_fold("  NoRTH 5\t"), "north 5");
}

}  // namespace
}  // namespace tabrix::formula::sort_key_tests
