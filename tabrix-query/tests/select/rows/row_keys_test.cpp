#include "tabrix-query/select/rows/row_keys.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <string>
#include <vector>
#include "select/row_values.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

TEST(TypedKeyText, Cases) {
  struct Case {
    FormulaValue value;
    std::string key;
  };
  const Case cases[] = {
      {blank(), ""},
      {txt(""), ""},
      {num(2.50), "n2.5"},
      {num(1.0), "n1"},
      {num(-0.0), "n0"},
      {num(1e21), "n1e+21"},
      {txt(" a "), "ta"},
      {txt("A"), "tA"},
      {txt("   "), "t"},
      {txt("1"), "t1"},
      {txt("\xC2\xA0x\t"), "tx"},
      {boolean(true), "btrue"},
      {boolean(false), "bfalse"},
  };
  for (const Case& c : cases) EXPECT_EQ(typed_key_text(c.value), c.key) << formula::formula_value_text(c.value);
}

// The key texts of a row joined with U+001F: what two rows of one width are compared by.
std::string joined_key_texts(std::span<const FormulaValue> row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "\x1F" : "") + typed_key_text(row[i]);
  return out;
}

TEST(RowKeyBytes, EqualExactlyWhenTheKeyTextsAre) {
  const FormulaValue spec_row[] = {num(5), txt("x"), blank()};
  EXPECT_EQ(joined_key_texts(spec_row), "n5\x1Ftx\x1F");
  const FormulaValue values[] = {blank(),       txt(""),        txt(" "),      txt("  "),       num(0),
                                 num(-0.0),     num(1),         num(1.0 + 1e-16), num(1.5),    num(0.1 + 0.2),
                                 num(0.3),      num(1e21),      num(std::nan("")), num(-std::nan("")),
                                 num(1.0 / 0.0), txt("1"),      txt("n1"),     txt(" 1 "),      txt("a"),
                                 txt("A"),      txt("a "),      txt("\xC2\xA0" "a"), txt("\xE3\x80\x80" "a" "\xE2\x80\x83"),
                                 txt("btrue"),  txt("TRUE"),    boolean(true), boolean(false), txt("e"),
                                 txt("\x7F"),  txt("\x01x")};
  const std::size_t n = std::size(values);
  for (std::size_t a = 0; a < n * n; ++a) {
    for (std::size_t b = 0; b < n * n; ++b) {
      const FormulaValue ra[] = {values[a / n], values[a % n]};
      const FormulaValue rb[] = {values[b / n], values[b % n]};
      ASSERT_EQ(row_key_bytes(ra) == row_key_bytes(rb), joined_key_texts(ra) == joined_key_texts(rb))
          << joined_key_texts(ra) << " vs " << joined_key_texts(rb);
    }
  }
}

// Texts never run into their neighbours, whatever bytes they hold: the joined key texts of
// ("a" U+001F "tb", "c") and ("a", "b" U+001F "tc") are the same bytes, their row keys are not.
TEST(RowKeyBytes, TextsStayWithinTheirValue) {
  struct Case {
    std::vector<FormulaValue> a, b;
  };
  const Case cases[] = {
      {{txt("a\x1Ftb"), txt("c")}, {txt("a"), txt("b\x1Ftc")}},
      {{txt("atb"), txt("c")}, {txt("a"), txt("btc")}},
      {{txt("an"), num(1)}, {txt("a"), txt("n1")}},
  };
  for (const Case& c : cases) EXPECT_NE(row_key_bytes(c.a), row_key_bytes(c.b)) << joined_key_texts(c.a);
}

// The equalities that DISTINCT, GROUP BY, UNION and EXCEPT see.
TEST(RowKeyBytes, SameRowsForDuplicateRemoval) {
  struct Case {
    std::vector<FormulaValue> a, b;
    bool same;
  };
  const Case cases[] = {
      {{blank()}, {txt("")}, true},
      {{num(1)}, {txt("1")}, false},
      {{txt("Ab")}, {txt("ab")}, false},
      {{txt(" ab ")}, {txt("ab")}, true},
      {{num(1)}, {num(1.0000000000000000001)}, true},
      {{boolean(true)}, {txt("TRUE")}, false},
      // The separator keeps values apart: ("a", "") is not ("", "a").
      {{txt("a"), blank()}, {blank(), txt("a")}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(row_key_bytes(c.a) == row_key_bytes(c.b), c.same) << row_key_bytes(c.a);
}

TEST(JoinKeyText, Cases) {
  const std::string u = std::string(1, kUnconvertedKey);
  struct Case {
    FormulaValue value;
    ValueKind kind;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {blank(), ValueKind::Text, std::nullopt},
      {txt(""), ValueKind::Number, std::nullopt},
      {txt(""), ValueKind::Date, std::nullopt},
      {num(1.0), ValueKind::Text, "1"},
      {txt(" x"), ValueKind::Text, "x"},
      {txt("Ab "), ValueKind::Text, "Ab"},
      {boolean(false), ValueKind::Text, "FALSE"},
      {txt("1.50"), ValueKind::Number, "1.5"},
      {num(1.5), ValueKind::Number, "1.5"},
      {txt(" 2 "), ValueKind::Number, "2"},
      {boolean(true), ValueKind::Number, "1"},
      {boolean(false), ValueKind::Number, "0"},
      {txt("abc"), ValueKind::Number, u + "abc"},
      {num(std::nan("")), ValueKind::Number, u + "NaN"},
      {num(-1.0 / 0.0), ValueKind::Number, u + "-Infinity"},
      {txt("2024-01-05"), ValueKind::Date, "2024-01-05T00:00:00"},
      {txt("2024-01-05T10:11:12.345Z"), ValueKind::Date, "2024-01-05T10:11:12"},
      {num(5), ValueKind::Date, u + "5"},
      {boolean(true), ValueKind::Date, u + "TRUE"},
      {txt(" nope "), ValueKind::Date, u + "nope"},
      {txt("2024-01-05"), ValueKind::Mixed, "2024-01-05T00:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_key_text(c.value, c.kind), c.key)
        << formula::formula_value_text(c.value) << " as " << static_cast<int>(c.kind);
  }
}

TEST(AppendJoinKey, EqualExactlyWhenTheJoinKeyTextsAreOneByOne) {
  // Pairs of values as two keys of one join: their bytes, one key after the other, must be equal
  // exactly when both key texts are, under every kind; a value has bytes exactly when it has a
  // key text.
  const FormulaValue values[] = {blank(),           txt(""),          txt(" "),         num(0),
                                 num(-0.0),         num(1),           num(1.0 + 1e-15), num(1.5),
                                 num(1e21),         num(std::nan("")), num(1.0 / 0.0),  txt("NaN"),
                                 txt("Infinity"),   txt("1"),         txt(" 1 "),       txt("1.0"),
                                 txt("$1"),         txt("-0"),        txt("1.5"),       boolean(true),
                                 boolean(false),    txt("TRUE"),      txt("a"),         txt("a "),
                                 txt("2024-01-05"), txt("2024-01-05T00:00:00"),         txt("Jan 5, 2024"),
                                 txt("\x01" "a"),   txt("aaaaaaaaaaaaaaaaaaaaaaaaaaa")};
  const std::size_t n = std::size(values);
  for (const ValueKind kind : {ValueKind::Text, ValueKind::Number, ValueKind::Date}) {
    auto texts_of = [&](std::size_t i, std::size_t j) {
      auto a = join_key_text(values[i], kind);
      auto b = join_key_text(values[j], kind);
      return a && b ? std::optional<std::pair<std::string, std::string>>({*a, *b}) : std::nullopt;
    };
    auto bytes_of = [&](std::size_t i, std::size_t j) -> std::optional<std::string> {
      std::string out;
      if (!append_join_key(out, values[i], kind)) return std::nullopt;
      if (!append_join_key(out, values[j], kind)) return std::nullopt;
      return out;
    };
    for (std::size_t a = 0; a < n * n; ++a) {
      const auto ta = texts_of(a / n, a % n);
      const auto ba = bytes_of(a / n, a % n);
      ASSERT_EQ(ta.has_value(), ba.has_value()) << "pair " << a << " kind " << static_cast<int>(kind);
      if (!ta) continue;
      for (std::size_t b = 0; b < n * n; ++b) {
        const auto tb = texts_of(b / n, b % n);
        if (!tb) continue;
        ASSERT_EQ(*ba == *bytes_of(b / n, b % n), *ta == *tb)
            << ta->first << "|" << ta->second << " vs " << tb->first << "|" << tb->second << " kind "
            << static_cast<int>(kind);
      }
    }
  }
}

TEST(KeyTextsHash, EqualListsHashAlikeAndKeysDiffer) {
  const KeyTextsHash h(1, 2);
  const std::vector<std::string> a = {"ab", "c"};
  const std::vector<std::string> b = {"ab", "c"};
  EXPECT_EQ(h(a), h(b));
  // Lists that would run together without the closing byte and the count.
  const std::vector<std::vector<std::string>> lists = {
      {}, {""}, {"", ""}, {"a", "b"}, {"ab"}, {"ab", ""}, {"", "ab"}, {"abcdefgh"}, {"abcdefg", "h"},
      {"abcdefghi"}, {"abcdefgh", "i"}, {std::string(8, '\0')}, {std::string(7, '\0')}};
  std::set<std::uint64_t> seen;
  for (const auto& l : lists) seen.insert(h(l));
  EXPECT_EQ(seen.size(), lists.size());
  // Two maps draw different keys.
  EXPECT_NE(KeyTextsHash()(a), KeyTextsHash()(a));
  // One text hashes as the list of it alone.
  for (const std::string& t : {std::string(), std::string("abc"), std::string("abcdefghij")}) {
    EXPECT_EQ(h(t), h(std::vector<std::string>{t}));
  }
}

TEST(KeyIds, NumbersEachDistinctKeyOnceInTheOrderFirstAdded) {
  // Keys that differ only past a word, by a zero byte or by length, and enough of them that the
  // table grows many times over while holding them.
  std::vector<std::string> keys = {"", std::string(1, '\0'), std::string(2, '\0'), "abcdefgh", "abcdefgi",
                                   "abcdefgh" + std::string(1, '\0')};
  for (int i = 0; i < 5000; ++i) keys.push_back("n" + std::to_string(i * 7919));
  KeyIds ids;
  EXPECT_EQ(ids.find("abcdefgh"), std::nullopt);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(ids.add(keys[i]), std::make_pair(static_cast<std::uint32_t>(i), true)) << i;
  }
  for (std::size_t i = keys.size(); i-- > 0;) {
    EXPECT_EQ(ids.add(keys[i]), std::make_pair(static_cast<std::uint32_t>(i), false)) << i;
    EXPECT_EQ(ids.find(keys[i]), static_cast<std::uint32_t>(i)) << i;
    EXPECT_EQ(ids.key(static_cast<std::uint32_t>(i)), keys[i]);
  }
  EXPECT_EQ(ids.size(), keys.size());
  EXPECT_EQ(ids.find("abcdefg"), std::nullopt);
  EXPECT_EQ(ids.find("n7918"), std::nullopt);
}

TEST(KeyIds, KeysOfOneLengthThenAnotherAndATableStartedAgain) {
  // While every key has one length a key is found by its number alone; the first key of another
  // length must leave every earlier key where it was. A table that shares another's hash numbers
  // the same keys alike, and one cleared numbers from 0 again.
  KeyIds ids;
  KeyIds same(ids.hasher());
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back(fmt::format("{:09}", i * 31));
  keys.push_back("short");
  keys.push_back("");
  keys.push_back(std::string(40, 'x'));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(ids.add(keys[i]), std::make_pair(static_cast<std::uint32_t>(i), true)) << i;
    ASSERT_EQ(same.add(keys[i], ids.hash(keys[i])), std::make_pair(static_cast<std::uint32_t>(i), true)) << i;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(ids.key(static_cast<std::uint32_t>(i)), keys[i]) << i;
    EXPECT_EQ(ids.find(keys[i]), static_cast<std::uint32_t>(i)) << i;
    EXPECT_EQ(same.find(keys[i]), static_cast<std::uint32_t>(i)) << i;
  }
  EXPECT_EQ(ids.find("000000001"), std::nullopt);
  ids.clear();
  EXPECT_EQ(ids.size(), 0u);
  EXPECT_EQ(ids.find(keys[0]), std::nullopt);
  EXPECT_EQ(ids.add("ab"), std::make_pair(std::uint32_t{0}, true));
  EXPECT_EQ(ids.add("cd"), std::make_pair(std::uint32_t{1}, true));
  EXPECT_EQ(ids.key(1), "cd");
}

// Numbers looked up by value where they are small and whole, and by key word otherwise, number
// keys exactly as a table of their key words does: the same numbers for the same keys, in the
// same order, whatever mix of values comes.
TEST(NumberIds, NumbersKeysAsTheirKeyWords) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> tricky = {0.0, -0.0, nan, -nan, std::nan("7"), inf, -inf, 0.5, -1, 1e300,
                                      (1 << 20) - 1, 1 << 20, (1 << 20) + 0.5, 4294967296.0, 7, 7.000000000000001};
  std::mt19937 random(5);
  for (const std::size_t spread : {std::size_t{40}, std::size_t{300'000}, std::size_t{3'000'000}}) {
    NumberIds ids;
    WordIds words;
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < 200'000; ++i) {
      const double x = i % 5 == 0 ? tricky[random() % tricky.size()] : static_cast<double>(random() % spread);
      const std::uint32_t found = ids.find(x);
      const std::optional<std::uint32_t> want_found = words.find(number_key_word(x));
      ASSERT_EQ(found, want_found.value_or(NumberIds::kNone)) << x;
      const auto [id, added] = ids.add(x, next);
      const auto [want_id, want_added] = words.add(number_key_word(x), next);
      ASSERT_EQ(id, want_id) << x;
      ASSERT_EQ(added, want_added) << x;
      if (added) ++next;
      ids.prefetch(x);
    }
  }
}

// Pairs numbered by their cells while the grid holds them, then by their words, exactly as a
// table of the words `(a << 32) | b` numbers them: pairs of few numbers, of numbers that widen
// the grid again and again, of more than it holds, and of the largest numbers.
TEST(PairIds, NumbersPairsAsTheirWords) {
  struct Spread {
    std::uint32_t a;
    std::uint32_t b;
  };
  const Spread spreads[] = {{3, 5}, {26, 1000}, {8, 40'000}, {1000, 1000}, {3000, 3000}, {4'000'000'000u, 4'000'000'000u}};
  std::mt19937 random(87);
  for (const Spread spread : spreads) {
    PairIds pairs;
    WordIds words;
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < 100'000; ++i) {
      // The numbers grow as a grouping's keys do: later rows meet larger ones.
      const auto reach = [&](std::uint32_t most) {
        return static_cast<std::uint32_t>(random() % (1 + static_cast<std::uint64_t>(most) * (i + 1) / 100'000));
      };
      const std::uint32_t a = reach(spread.a);
      const std::uint32_t b = reach(spread.b);
      const auto [id, added] = pairs.add(a, b, next);
      const auto [want_id, want_added] = words.add((std::uint64_t{a} << 32) | b, next);
      ASSERT_EQ(id, want_id) << a << ", " << b;
      ASSERT_EQ(added, want_added) << a << ", " << b;
      ASSERT_EQ(pairs.size(), words.size());
      if (added) ++next;
    }
  }
}

// A grouping key's numbers are equal exactly when the values' key texts are, whether the
// values come one by one or as a column (of values, or of doubles), and number the distinct
// key texts 0, 1, 2, … in the order first met; short and long texts alike.
TEST(KeyValueIds, EqualExactlyWhenTheKeyTextsAre) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string long_text(16, 'q');
  const std::vector<FormulaValue> pool = {
      blank(),        txt(""),          txt("  "),         txt(" "),         txt("a"),
      txt("A"),       txt(" a"),        txt("a\t"),        txt("\xC2\xA0" "a"), txt("1"),
      txt(" 1"),      num(1),           num(-0.0),         num(0),           num(nan),
      num(-nan),      num(inf),         num(-inf),         num(1e21),        txt("1e+21"),
      boolean(true),  boolean(false),   txt("true"),       txt(long_text),   txt(" " + long_text + " "),
      txt(long_text + "q"), txt(std::string(15, 'q')), txt(std::string(15, 'q') + " "), num(1048576), num(1048575),
      num(0.5),       num(-3)};
  std::mt19937 random(4242);
  std::vector<FormulaValue> values;
  for (int i = 0; i < 3000; ++i) values.push_back(pool[random() % pool.size()]);
  // The numbers as the key texts give them: by first appearance.
  std::vector<std::uint32_t> want;
  std::vector<std::string> seen;
  for (const FormulaValue& v : values) {
    const std::string key = typed_key_text(v);
    const auto at = std::find(seen.begin(), seen.end(), key);
    want.push_back(static_cast<std::uint32_t>(at - seen.begin()));
    if (at == seen.end()) seen.push_back(key);
  }
  KeyValueIds one_by_one;
  std::vector<std::uint32_t> got;
  for (const FormulaValue& v : values) got.push_back(one_by_one.add(v));
  EXPECT_EQ(got, want);
  EXPECT_EQ(one_by_one.size(), seen.size());

  KeyValueIds by_column;
  std::vector<std::uint32_t> column(values.size());
  for (std::size_t begin = 0; begin < values.size(); begin += 700) {
    const std::size_t size = std::min<std::size_t>(700, values.size() - begin);
    by_column.add_values(std::span(values).subspan(begin, size), std::span(column).subspan(begin, size));
  }
  EXPECT_EQ(column, want);

  // Numbers given as doubles number as the same numbers given as values.
  std::vector<double> doubles;
  std::vector<std::uint32_t> number_want;
  KeyValueIds as_values;
  for (const FormulaValue& v : values) {
    if (!v.is_number()) continue;
    doubles.push_back(v.as_number());
    number_want.push_back(as_values.add(v));
  }
  KeyValueIds as_doubles;
  std::vector<std::uint32_t> number_got(doubles.size());
  as_doubles.add_numbers(doubles, number_got);
  EXPECT_EQ(number_got, number_want);
}

// A column of repeated texts is numbered by identity: the same number exactly for the same value
// (blank apart from the empty text, a space or a letter's case apart), and not at all where a value
// is no text or too few repeat. Keyed by those numbers, stretch after stretch with numbers of
// other columns between, a grouping key numbers the values as it numbers them one by one.
TEST(NumberRepeatedTexts, SameNumberExactlyForTheSameValue) {
  const std::string long_text(24, 'q');
  const std::vector<FormulaValue> pool = {blank(), txt(""), txt(" "), txt("a"), txt("A"), txt(" a"), txt(long_text),
                                          txt(long_text + " "), txt("2024-01-05T00:00:00"), txt("2024-01-05"),
                                          txt("2024-01-06T00:00:00"), txt("2024-01-05T10:30:00")};
  std::mt19937 random(77);
  std::vector<FormulaValue> values;
  for (int i = 0; i < 2000; ++i) values.push_back(pool[random() % pool.size()]);
  std::vector<std::uint32_t> codes;
  const std::optional<std::uint32_t> count = number_repeated_texts(values, codes);
  ASSERT_EQ(count, pool.size());
  ASSERT_EQ(codes.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_LT(codes[i], *count);
    for (std::size_t j = 0; j < i; j += 1 + j % 13) {
      ASSERT_EQ(codes[i] == codes[j], values[i] == values[j]) << i << " " << j;
    }
  }

  // One numbering's runs share what was found; another's between them must not take it.
  const std::uint64_t source = new_codes_source();
  KeyValueIds by_codes;
  KeyValueIds one_by_one;
  std::vector<std::uint32_t> other(values.size());
  for (std::size_t begin = 0; begin < values.size();) {
    const std::size_t size = std::min<std::size_t>(1 + random() % 300, values.size() - begin);
    std::vector<std::uint32_t> got(size);
    by_codes.add_coded_values(std::span(values).subspan(begin, size), codes.data() + begin, *count, source, got);
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(got[i], one_by_one.add(values[begin + i])) << begin + i;
    // Another column's numbers met between two stretches must not be taken for this one's.
    const std::uint32_t moved = (*count + 1) % static_cast<std::uint32_t>(pool.size());
    std::vector<std::uint32_t> shifted(size);
    for (std::size_t i = 0; i < size; ++i) shifted[i] = (codes[begin + i] + moved) % *count;
    by_codes.add_coded_values(std::span(values).subspan(begin, size), shifted.data(), *count, new_codes_source(),
                              other);
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(other[i], got[i]) << "renumbered " << begin + i;
    begin += size;
  }

  const std::vector<std::pair<std::vector<FormulaValue>, const char*>> uncoded = {
      {{txt("a"), txt("a"), txt("a"), num(1), txt("a"), txt("a"), txt("a"), txt("a")}, "a number among texts"},
      {{txt("a"), txt("a"), txt("a"), boolean(true), txt("a"), txt("a"), txt("a"), txt("a")}, "a boolean"},
      {{txt("a"), txt("b"), txt("c"), txt("a"), txt("b"), txt("c"), txt("a"), txt("b")}, "three texts in eight"},
      {{txt("a"), txt("a"), txt("a")}, "fewer rows than one number takes"},
      {{}, "no rows"},
  };
  for (const auto& [column, what] : uncoded) EXPECT_FALSE(number_repeated_texts(column, codes)) << what;
  EXPECT_EQ(number_repeated_texts(std::vector<FormulaValue>{txt("a"), blank(), txt("a"), blank(), txt("a"), txt("a"),
                                                            blank(), txt("a")},
                                  codes),
            2u);
}

// A column of numbers numbers as its numbers one by one do: runs of small whole numbers (over
// spreads that widen the by-value table, with -0 among them) and runs one value spoils (a NaN,
// a fraction, a negative, one past the table, infinities), between blanks and texts that take
// numbers too.
TEST(KeyValueIds, AColumnOfNumbersNumbersAsItsNumbersOneByOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> spoilers = {nan, 0.5, -1, 1 << 20, (1 << 20) - 0.5, 1e300, inf, -inf, -1e-300};
  const std::vector<std::size_t> spreads = {1, 40, 1000, 300'000, std::size_t{1} << 20};
  std::mt19937 random(31);
  KeyValueIds column;
  KeyValueIds one_by_one;
  for (int run = 0; run < 2000; ++run) {
    std::vector<double> xs(random() % 600);
    const std::size_t spread = spreads[static_cast<std::size_t>(run) * spreads.size() / 2000];
    for (double& x : xs) x = static_cast<double>(random() % spread);
    if (!xs.empty() && random() % 4 == 0) xs[random() % xs.size()] = -0.0;
    if (!xs.empty() && random() % 3 == 0) xs[random() % xs.size()] = spoilers[random() % spoilers.size()];
    std::vector<std::uint32_t> got(xs.size());
    column.add_numbers(xs, got);
    std::vector<std::uint32_t> want;
    for (const double x : xs) want.push_back(one_by_one.add_number(x));
    ASSERT_EQ(got, want) << "run " << run;
    ASSERT_EQ(column.size(), one_by_one.size());
    if (run % 7 == 0) {
      ASSERT_EQ(column.add(blank()), one_by_one.add(blank()));
    }
    if (run % 11 == 0) {
      ASSERT_EQ(column.add_text(std::to_string(run)), one_by_one.add_text(std::to_string(run)));
    }
  }
}

}  // namespace
}  // namespace tabrix::query
