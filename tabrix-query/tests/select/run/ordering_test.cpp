#include "tabrix-query/select/run/ordering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tabrix-query/select/rows/row_sink.hpp"
#include "tabrix-testing/case_random.hpp"
#include "select/fake_host.hpp"
#include "select/row_values.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

int sign(std::weak_ordering c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// A value set that covers every branch of the comparison: empties, booleans, numbers and
// numeric texts, dates, texts that differ only in case, accents or white space.
std::vector<FormulaValue> sample_values() {
  return {blank(),          txt(""),          txt(" "),          num(0),           num(-1.5),
          num(10),          num(1e21),        num(0.0 / 0.0),    num(1.0 / 0.0),   txt("9"),
          txt("10"),        txt(" 10 "),      txt("10a"),        txt("a"),         txt("A"),
          txt(" a "),       txt("b"),         txt("\xC3\xA9"),   txt("e"),         txt("2024-01-05"),
          txt("2024-01-05T00:00:00"),         txt("Jan 5, 2024"), txt("true"),     txt("0"),
          txt("false"),     boolean(true),    boolean(false),    txt("x y"),       txt("1e3")};
}

TEST(CompareForOrder, Cases) {
  struct Case {
    FormulaValue a, b;
    int expected;
  };
  const Case cases[] = {
      {blank(), txt(""), 0},           // empties equal each other
      {blank(), num(-1e300), -1},      // and come before everything
      {txt(""), boolean(false), -1},   //
      {num(5), blank(), 1},            //
      {txt(" "), txt(""), 1},          // a text of spaces is not empty
      {num(10), txt("9"), 1},          // numbers read from texts
      {txt("10a"), num(10), 1},        // otherwise as texts
      {txt("9"), txt("10a"), 1},       //
      {boolean(false), txt("x"), -1},  // by truth: the text is true
      {boolean(false), boolean(true), -1},
      {txt("a"), txt(" A "), 0},       // trimmed and lower-cased
      {txt("A"), txt("b"), -1},
      {txt("2024-01-05"), txt("2024-01-05T00:00:00"), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(compare_for_order(c.a, c.b)), c.expected)
        << formula::formula_value_text(c.a) << " vs " << formula::formula_value_text(c.b);
    EXPECT_EQ(sign(compare_for_order(c.b, c.a)), -c.expected);
  }
}

TEST(CompareForOrder, PrecomputedKeysAnswerAsTheValues) {
  const auto values = sample_values();
  for (const auto& a : values) {
    for (const auto& b : values) {
      EXPECT_EQ(sign(compare_for_order(formula::formula_sort_key(a), formula::formula_sort_key(b))),
                sign(compare_for_order(a, b)))
          << "'" << formula::formula_value_text(a) << "' vs '" << formula::formula_value_text(b) << "'";
    }
  }
}

// Tags each row with its input position in column 1 so that the tests can see the order.
std::vector<Row> tagged(const std::vector<FormulaValue>& column) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < column.size(); ++i) rows.push_back({column[i], num(static_cast<double>(i))});
  return rows;
}

std::vector<int> tags(const std::vector<Row>& rows) {
  std::vector<int> out;
  for (const Row& r : rows) out.push_back(static_cast<int>(r[1].as_number()));
  return out;
}

TEST(SortRowsByColumns, EmptiesFirstAscendingLastDescending) {
  const std::vector<FormulaValue> column = {num(3), blank(), num(1), txt(""), num(2)};
  auto rows = tagged(column);
  const OrderKey asc[] = {{0, false}};
  sort_rows_by_columns(rows, asc);
  EXPECT_EQ(tags(rows), (std::vector<int>{1, 3, 2, 4, 0}));
  rows = tagged(column);
  const OrderKey desc[] = {{0, true}};
  sort_rows_by_columns(rows, desc);
  EXPECT_EQ(tags(rows), (std::vector<int>{0, 4, 2, 1, 3}));
}

TEST(SortRowsByColumns, TextsEqualOnceFoldedKeepTheirOrder) {
  auto rows = tagged({txt("b"), txt("A"), txt("a"), txt("B"), txt(" A ")});
  const OrderKey asc[] = {{0, false}};
  sort_rows_by_columns(rows, asc);
  EXPECT_EQ(tags(rows), (std::vector<int>{1, 2, 4, 0, 3}));
}

TEST(SortRowsByColumns, EqualRowsKeepInputOrderInBothDirectionsAtEverySize) {
  for (const std::size_t n : {2u, 19u, 20u, 21u, 41u, 300u}) {
    for (const bool descending : {false, true}) {
      std::vector<FormulaValue> column;
      for (std::size_t i = 0; i < n; ++i) column.push_back(num(static_cast<double>(i % 3)));
      auto rows = tagged(column);
      const OrderKey key[] = {{0, descending}};
      sort_rows_by_columns(rows, key);
      std::vector<int> expected;
      for (int g = 0; g < 3; ++g) {
        const int group = descending ? 2 - g : g;
        for (std::size_t i = 0; i < n; ++i) {
          if (static_cast<int>(i % 3) == group) expected.push_back(static_cast<int>(i));
        }
      }
      EXPECT_EQ(tags(rows), expected) << n << (descending ? " desc" : " asc");
    }
  }
}

TEST(SortRowsByColumns, LaterKeysBreakTiesAndEmptyKeysLeaveRowsAlone) {
  std::vector<Row> rows = {{num(1), txt("b"), num(0)}, {num(2), txt("a"), num(1)},
                           {num(1), txt("c"), num(2)}, {num(2), txt("c"), num(3)}};
  const OrderKey keys[] = {{0, true}, {1, false}};
  sort_rows_by_columns(rows, keys);
  std::vector<int> order;
  for (const Row& r : rows) order.push_back(static_cast<int>(r[2].as_number()));
  EXPECT_EQ(order, (std::vector<int>{1, 3, 0, 2}));

  const auto before = rows;
  sort_rows_by_columns(rows, {});
  EXPECT_EQ(rows, before);
}

// Insertion sort straight from the definition: right for any order that is consistent.
std::vector<int> reference_order(const std::vector<FormulaValue>& column, bool descending) {
  std::vector<int> pos;
  for (std::size_t i = 0; i < column.size(); ++i) {
    std::size_t j = pos.size();
    while (j > 0) {
      std::weak_ordering c = compare_for_order(column[i], column[static_cast<std::size_t>(pos[j - 1])]);
      if (descending) c = 0 <=> c;
      if (c >= 0) break;
      --j;
    }
    pos.insert(pos.begin() + static_cast<std::ptrdiff_t>(j), static_cast<int>(i));
  }
  return pos;
}

TEST(SortRowsByColumns, MatchesTheDefinitionOnConsistentColumns) {
  core::test::CaseRandom random;
  const char* words[] = {"apple", "Apple", " pear", "\xC3\xA9t\xC3\xA9", "zoo", "Zebra", "2024-02-01", "mid"};
  for (int round = 0; round < 40; ++round) {
    const bool numbers = round % 2 == 0;
    std::vector<FormulaValue> column;
    const std::size_t n = 1 + random.below(120);
    for (std::size_t i = 0; i < n; ++i) {
      if (random.chance(6)) {
        column.push_back(random.chance(2) ? blank() : txt(""));
      } else if (numbers) {
        column.push_back(num(static_cast<double>(random.below(40)) / 4 - 3));
      } else {
        column.push_back(txt(random.pick(words)));
      }
    }
    for (const bool descending : {false, true}) {
      auto rows = tagged(column);
      const OrderKey key[] = {{0, descending}};
      sort_rows_by_columns(rows, key);
      EXPECT_EQ(tags(rows), reference_order(column, descending)) << "round " << round;
    }
  }
}

TEST(SortRowsByColumns, MixedKindsStillFinishWithEveryRow) {
  core::test::CaseRandom random;
  std::vector<FormulaValue> column;
  for (int i = 0; i < 2000; ++i) {
    switch (random.below(4)) {
      case 0: column.push_back(num(static_cast<double>(random.below(30)))); break;
      case 1: column.push_back(txt(std::to_string(random.below(30)))); break;
      case 2: column.push_back(txt(std::to_string(random.below(30)) + "a")); break;
      default: column.push_back(boolean(random.chance(2))); break;
    }
  }
  auto rows = tagged(column);
  const OrderKey key[] = {{0, false}};
  sort_rows_by_columns(rows, key);
  auto got = tags(rows);
  std::sort(got.begin(), got.end());
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

// The merge sort that fixes the order of intransitive values, written out over the values
// themselves: split in halves (the left the smaller), the right-hand row first only when it is
// strictly before the left-hand one under the directed `compare_for_order`.
void ordering_merge_reference(std::vector<int>& pos, std::size_t from, std::size_t to,
                              const std::vector<FormulaValue>& column, bool desc) {
  if (to - from < 2) return;
  const std::size_t mid = from + (to - from) / 2;
  ordering_merge_reference(pos, from, mid, column, desc);
  ordering_merge_reference(pos, mid, to, column, desc);
  std::vector<int> merged;
  std::size_t l = from;
  std::size_t r = mid;
  while (l < mid && r < to) {
    std::weak_ordering c = compare_for_order(column[static_cast<std::size_t>(pos[r])], column[static_cast<std::size_t>(pos[l])]);
    if (desc) c = 0 <=> c;
    merged.push_back(c < 0 ? pos[r++] : pos[l++]);
  }
  while (l < mid) merged.push_back(pos[l++]);
  while (r < to) merged.push_back(pos[r++]);
  std::copy(merged.begin(), merged.end(), pos.begin() + static_cast<std::ptrdiff_t>(from));
}

TEST(SortRowsByColumns, IntransitiveValuesOrderAsTheFormulaLanguagesMergeSort) {
  // Numbers beside numeric and other texts and booleans: no stable sort is "the" answer, so the
  // query's sorts give the one the formula language's merge sort gives, by columns and by keys.
  core::test::CaseRandom random;
  const std::vector<FormulaValue> pool = sample_values();
  EnvFixture f;
  for (int round = 0; round < 200; ++round) {
    std::vector<FormulaValue> column(random.below(round < 190 ? 300 : 3000));
    for (FormulaValue& v : column) v = pool[random.below(pool.size())];
    for (const bool desc : {false, true}) {
      std::vector<int> want(column.size());
      for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int>(i);
      ordering_merge_reference(want, 0, want.size(), column, desc);
      auto rows = tagged(column);
      const OrderKey key[] = {{0, desc}};
      sort_rows_by_columns(rows, key);
      ASSERT_EQ(tags(rows), want) << "round " << round << (desc ? " descending" : "");
      rows = tagged(column);
      std::vector<BoundOrderItem> items;
      items.push_back({BoundExpr::column(0), desc});
      ASSERT_TRUE(sort_rows_by_keys(rows, items, f.env()));
      ASSERT_EQ(tags(rows), want) << "round " << round << (desc ? " descending, by keys" : " by keys");
    }
  }
}

// The stable sort by `compare_for_order` on the values themselves, each key directed: what every
// sort must give on columns whose values order consistently.
std::vector<int> definition_order(const std::vector<Row>& rows, std::span<const OrderKey> keys) {
  std::vector<int> pos(rows.size());
  for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int>(i);
  std::ranges::stable_sort(pos, [&](int a, int b) {
    for (const OrderKey& k : keys) {
      std::weak_ordering c = compare_for_order(rows[static_cast<std::size_t>(a)][k.column],
                                               rows[static_cast<std::size_t>(b)][k.column]);
      if (k.desc) c = 0 <=> c;
      if (c != 0) return c < 0;
    }
    return false;
  });
  return pos;
}

// Columns whose values order consistently but not only as numbers: the sort keys them by rank
// among their distinct values, or by the values' own keys where no single rank order exists.
struct ColumnPool {
  const char* name;
  std::vector<FormulaValue> values;
};

std::vector<ColumnPool> consistent_pools() {
  return {
      {"texts differing in case, outer white space and accents",
       {txt("apple"), txt("Apple"), txt(" apple "), txt("APPLE\t"), txt("\xC2\xA0" "apple"), txt("apple\xE2\x80\x83"),
        txt("\xC3\xA9t\xC3\xA9"), txt("\xC3\x89T\xC3\x89"), txt("ete"), txt("zoo"), txt("Zebra"), txt("10"),
        txt("9"), txt(" 9"), txt("1e3"), txt("true"), txt(" "), txt(""), blank()}},
      {"dates in several forms", {txt("2024-01-05"), txt("2024-01-05T00:00:00"), txt("Jan 4, 2024"),
                                  txt("2023-12-31"), txt(" 2024-03-01 "), blank()}},
      {"dates among texts in the same order both ways",
       {txt("2024-01-05"), txt("2024-02-01"), txt("2024-02-01T00:00:00"), txt("mid"), txt("Zoo"), txt("1999"), blank()}},
      {"dates whose dates and texts order apart", {txt("Jan 4, 2024"), txt("2024-01-05"), txt("x"), txt("ZZ"), blank()}},
      {"booleans", {boolean(true), boolean(false), blank(), txt("")}},
      {"numbers with both zeros and extremes",
       {num(0.0), num(-0.0), num(-1e-300), num(5e-324), num(1e300), num(-1e300), num(2.5), num(-2.5), blank()}},
  };
}

TEST(SortRowsByColumns, ConsistentColumnsOrderAsTheDefinitionAtEverySize) {
  core::test::CaseRandom random(23);
  std::vector<ColumnPool> pools = consistent_pools();
  // Hundreds of distinct texts: ranks past one byte.
  ColumnPool many{"many distinct words", {blank()}};
  for (int i = 0; i < 700; ++i) {
    std::string word;
    for (std::size_t j = 0, n = 1 + random.below(4); j < n; ++j) word += static_cast<char>((random.chance(2) ? 'a' : 'A') + random.below(26));
    many.values.push_back(txt(word));
  }
  pools.push_back(std::move(many));
  for (const ColumnPool& pool : pools) {
    const bool wide = pool.values.size() > 256;
    for (int round = 0; round < 8; ++round) {
      const std::size_t n = round == 0 ? 2 : wide && round % 2 == 1 ? 1500 : 1 + random.below(150);
      std::vector<Row> rows;
      for (std::size_t i = 0; i < n; ++i) {
        rows.push_back({pool.values[random.below(pool.values.size())], num(static_cast<double>(random.below(3))),
                        num(static_cast<double>(i))});
      }
      const OrderKey keys[] = {{0, random.chance(2)}, {1, random.chance(2)}};
      const std::size_t count = random.chance(3) ? 1 : 2;
      const std::vector<int> want = definition_order(rows, std::span<const OrderKey>(keys, count));

      auto sorted = rows;
      sort_rows_by_columns(sorted, std::span<const OrderKey>(keys, count));
      std::vector<int> got;
      for (const Row& r : sorted) got.push_back(static_cast<int>(r[2].as_number()));
      ASSERT_EQ(got, want) << pool.name << ", round " << round;

      // The same order through keyed rows, whose positions come shuffled and break the ties.
      std::vector<std::uint64_t> positions(n);
      for (std::size_t i = 0; i < n; ++i) positions[i] = i;
      for (std::size_t i = n; i > 1; --i) std::swap(positions[i - 1], positions[random.below(i)]);
      std::vector<KeyedRow> keyed;
      for (std::size_t i = 0; i < n; ++i) keyed.push_back({{rows[i][0], rows[i][1]}, positions[i]});
      const bool flags[] = {keys[0].desc, keys[1].desc};
      std::vector<std::uint64_t> keyed_want(n);
      std::vector<std::size_t> by_position(n);
      for (std::size_t i = 0; i < n; ++i) by_position[keyed[i].position] = i;
      std::vector<Row> in_position_order;
      for (std::size_t p = 0; p < n; ++p) in_position_order.push_back(rows[by_position[p]]);
      const OrderKey both[] = {keys[0], keys[1]};
      const std::vector<int> keyed_order = definition_order(in_position_order, both);
      for (std::size_t i = 0; i < n; ++i) keyed_want[i] = static_cast<std::uint64_t>(keyed_order[i]);
      ASSERT_EQ(order_keyed_rows(keyed, flags), keyed_want) << pool.name << ", round " << round;
    }
  }
}

TEST(CompareOrderKeys, KeysThenPosition) {
  const bool flags[] = {false, true};
  struct Case {
    KeyedRow a, b;
    int expected;
  };
  const Case cases[] = {
      {{{num(1), num(5)}, 7}, {{num(2), num(0)}, 0}, -1},
      {{{num(1), num(5)}, 7}, {{num(1), num(9)}, 0}, 1},   // second key descending
      {{{num(1), blank()}, 7}, {{num(1), num(9)}, 0}, 1},  // empty last when descending
      {{{txt("a"), num(5)}, 3}, {{txt("A"), num(5)}, 4}, -1},
      {{{txt("a")}, 9}, {{txt("A"), num(1)}, 2}, 1},  // only the keys both rows have count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(compare_order_keys(c.a, c.b, flags)), c.expected) << c.a.position << " vs " << c.b.position;
    EXPECT_EQ(sign(compare_order_keys(c.b, c.a, flags)), -c.expected);
  }
}

TEST(OrderKeyedRows, FollowsCompareOrderKeysAndBreaksTiesByPosition) {
  core::test::CaseRandom random;
  const bool flags[] = {true, false};
  std::vector<KeyedRow> rows;
  for (std::uint64_t i = 0; i < 200; ++i) {
    // Positions arrive shuffled: equal keys still come out by position.
    rows.push_back({{num(static_cast<double>(random.below(4))), random.chance(5) ? blank() : txt(random.chance(2) ? "x" : "Y")},
                    (i * 37) % 200});
  }
  const auto got = order_keyed_rows(rows, flags);
  auto expected = rows;
  std::vector<KeyedRow> sorted;
  for (auto& r : expected) {
    auto at = std::find_if(sorted.begin(), sorted.end(),
                           [&](const KeyedRow& s) { return compare_order_keys(r, s, flags) < 0; });
    sorted.insert(at, r);
  }
  std::vector<std::uint64_t> want;
  for (const auto& r : sorted) want.push_back(r.position);
  EXPECT_EQ(got, want);
}

// Columns whose words take every bit of a double, columns that grow or fall with the rows, and
// ranks past one and two bytes: the radix sort cuts each key's words to the bits in which the
// rows differ, lays several keys into one word (or several), carries the row in the word where
// there is room, and leaves out keys in whose order the rows already stand.
TEST(SortRowsByColumns, WordSortsOrderAsTheDefinitionWhateverTheKeysBits) {
  core::test::CaseRandom random(41);
  using Maker = FormulaValue (*)(core::test::CaseRandom&, std::size_t);
  struct Kind {
    const char* name;
    Maker value;
  };
  const Kind kinds[] = {
      {"any finite double", [](core::test::CaseRandom& r, std::size_t) {
         double x = std::bit_cast<double>(r.next());
         return num(std::isfinite(x) ? x : -0.0);
       }},
      {"few small numbers", [](core::test::CaseRandom& r, std::size_t) { return num(double(r.below(4))); }},
      {"growing with the rows", [](core::test::CaseRandom&, std::size_t i) { return num(double(i) * 0.5 - 100); }},
      {"growing with ties and blanks", [](core::test::CaseRandom& r, std::size_t i) {
         return i % 5 == 0 && r.chance(2) ? blank() : num(double(i / 3));
       }},
      {"falling with the rows", [](core::test::CaseRandom&, std::size_t i) { return num(-double(i)); }},
      {"the same number", [](core::test::CaseRandom&, std::size_t) { return num(7); }},
      {"hundreds of words", [](core::test::CaseRandom& r, std::size_t) {
         return txt(std::string(1, char('a' + r.below(26))) + char('A' + r.below(26)) + std::to_string(r.below(3)));
       }},
      {"words alike at either end", [](core::test::CaseRandom& r, std::size_t) {
         // Up to past the 16 bytes that are looked up by their bytes: alike in their first or last
         // eight, four or one bytes, in case, or but for white space.
         const char* words[] = {"abcdefgh", "abcdefgi", "zbcdefgh", "abcdefghi", "abcdefghz", "zbcdefghi",
                                "abcdXXXXefgh", "abcdYYYYefgh", "0123456789abcdef", "0123456789abcdeg",
                                "9123456789abcdef", "0123456789zbcdef", "abcde", "abzde", "zbcde", "abcd", "abce",
                                "zbcd", "abc", "abd", "ab", "ac", "bb", "a", "b", "ABCDEFGH", "abcdefgh ", " abcdefgh",
                                "abcdefghijklmnopq", "abcdefghijklmnopz", "zbcdefghijklmnopq"};
         return txt(r.pick(words));
       }},
      {"words in row order", [](core::test::CaseRandom&, std::size_t i) {
         std::string w = std::to_string(100000 + i / 2);
         return txt("w" + w);
       }},
  };
  constexpr std::size_t kKinds = std::size(kinds);
  for (int round = 0; round < 60; ++round) {
    const std::size_t sizes[] = {2, 255, 256, 257, 3000, 70000};
    const std::size_t n = sizes[round % (round < 54 ? 5 : 6)];
    const std::size_t count = 1 + random.below(3);
    std::vector<std::size_t> chosen;
    std::string what;
    OrderKey keys[3];
    for (std::size_t k = 0; k < count; ++k) {
      chosen.push_back(random.below(kKinds));
      keys[k] = {k, random.chance(3)};
      what += std::string(kinds[chosen[k]].name) + (keys[k].desc ? " desc, " : ", ");
    }
    std::vector<Row> rows;
    for (std::size_t i = 0; i < n; ++i) {
      Row row;
      for (std::size_t k = 0; k < count; ++k) row.push_back(kinds[chosen[k]].value(random, i));
      row.push_back(num(double(i)));
      rows.push_back(std::move(row));
    }
    const auto keys_used = std::span<const OrderKey>(keys, count);
    const std::vector<int> want = definition_order(rows, keys_used);
    auto sorted = rows;
    sort_rows_by_columns(sorted, keys_used);
    std::vector<int> got;
    for (const Row& r : sorted) got.push_back(static_cast<int>(r.back().as_number()));
    ASSERT_EQ(got, want) << what << n << " rows";

    // Keyed rows whose positions grow with the rows, or fall: the position is one more key.
    std::vector<KeyedRow> keyed;
    const bool falling = round % 2 == 1;
    for (std::size_t i = 0; i < n; ++i) {
      keyed.push_back({Row(rows[i].begin(), rows[i].begin() + static_cast<std::ptrdiff_t>(count)), falling ? n - 1 - i : i});
    }
    const bool flags[] = {keys[0].desc, keys[1].desc, keys[2].desc};
    std::vector<std::uint64_t> keyed_want;
    if (falling) {
      std::vector<Row> reversed(rows.rbegin(), rows.rend());
      for (const int p : definition_order(reversed, keys_used)) keyed_want.push_back(static_cast<std::uint64_t>(p));
    } else {
      for (const int p : want) keyed_want.push_back(static_cast<std::uint64_t>(p));
    }
    ASSERT_EQ(order_keyed_rows(keyed, std::span<const bool>(flags, count)), keyed_want) << what << n << " keyed rows";
  }
}

// ---- ORDER BY with the rows taken as they are made ----

BoundExpr negated(BoundExpr e) {
  return BoundExpr(bound::Unary{formula::UnaryOp::Negate, std::make_unique<BoundExpr>(std::move(e))});
}

// What `order_rows_by_keys` and `project_rows_in_order` make of `rows`: the general sort.
std::expected<std::vector<Row>, QueryError> listed_sort(std::vector<Row> rows, std::span<const BoundOrderItem> order_by,
                                                        std::span<const BoundExpr> items, const QueryEnv& env) {
  auto order = order_rows_by_keys(rows, order_by, env);
  if (!order) return std::unexpected(order.error());
  if (auto done = project_rows_in_order(rows, *order, items, env.eval_context()); !done) {
    return std::unexpected(done.error());
  }
  return rows;
}

enum class Feed { ByRows, ByColumns, ByColumnsWithNumbers };

// `rows` handed to an `OrderForming` row by row, or as runs of `run_rows` given column by column
// (a column of numbers alone as doubles, with `ByColumnsWithNumbers`), and what it then makes.
std::expected<std::vector<Row>, QueryError> fed_sort(const std::vector<Row>& rows, std::span<const BoundOrderItem> order_by,
                                                     std::span<const BoundExpr> items, const QueryEnv& env, Feed feed,
                                                     std::size_t run_rows) {
  OrderForming forming(env, order_by, items);
  const std::size_t width = rows.empty() ? 0 : rows.front().size();
  if (feed == Feed::ByRows) {
    for (const Row& row : rows) {
      if (auto ok = forming.add(row); !ok) return std::unexpected(ok.error());
    }
    return forming.finish();
  }
  std::vector<std::vector<FormulaValue>> columns(width);
  std::vector<std::vector<double>> doubles(width);
  for (std::size_t c = 0; c < width; ++c) {
    const bool numbers = feed == Feed::ByColumnsWithNumbers &&
                         std::ranges::all_of(rows, [&](const Row& r) { return r[c].is_number(); });
    for (const Row& r : rows) {
      if (numbers) {
        doubles[c].push_back(r[c].as_number());
      } else {
        columns[c].push_back(r[c]);
      }
    }
  }
  std::vector<std::span<const FormulaValue>> column_spans(columns.begin(), columns.end());
  std::vector<std::span<const double>> number_spans(doubles.begin(), doubles.end());
  std::vector<std::size_t> positions(width);
  for (std::size_t c = 0; c < width; ++c) positions[c] = c;
  for (std::size_t begin = 0; begin < rows.size(); begin += run_rows) {
    const ColumnRun run{column_spans, number_spans, positions, width, begin, std::min(rows.size(), begin + run_rows)};
    if (auto ok = forming.add_columns(run); !ok) return std::unexpected(ok.error());
  }
  return forming.finish();
}

TEST(OrderForming, GivesTheRowsOfTheListedSortHoweverTheRowsCome) {
  core::test::CaseRandom random(57);
  // Texts of every length up to past the 16 bytes that are looked up by their bytes, alike at both
  // ends or in the middle, in several cases, accented, with white space; empties; numbers of every
  // kind, dates and mixed kinds that order with no single rank.
  const std::vector<FormulaValue> texts = {
      txt("a"),         txt("A"),          txt("ab"),          txt("ba"),           txt("abc"),
      txt("acb"),       txt("abcd"),       txt("abdc"),        txt("abcde"),        txt("abXde"),
      txt("abcdefg"),   txt("abcXefg"),    txt("abcdefgh"),    txt("abcdefgi"),     txt("abcdefghi"),
      txt("Abcdefghi"), txt("abcdXXXXefgh"), txt("abcdYYYYefgh"), txt("0123456789abcdef"),
      txt("0123456789abcdeF"), txt("0123456789abcdeg"), txt("0123456789zbcdef"), txt("9123456789abcdef"),
      txt("abcdefghz"), txt("zbcdefghi"), txt("abzde"), txt("ac"), txt("0123456789abcdefg"), txt("0123456789abcdefh"),
      txt(" a "),       txt("a "),         txt("\xC3\xA9t\xC3\xA9"), txt("\xC3\x89T\xC3\x89"), txt("ete"),
      txt(" "),         txt(""),           blank(),            txt("Zebra"),        txt("zoo"),
      txt("a\xC2\xA0"), txt("2024-01-05"), txt("10"),          txt("9")};
  const std::vector<FormulaValue> mixed = {num(10), txt("9"), txt("10a"), boolean(true), txt("x"), blank(), num(-1)};
  const std::vector<FormulaValue> dates = {txt("2024-01-05"), txt("2024-01-05T00:00:00"), txt("Jan 4, 2024"),
                                           txt("2023-12-31"), blank()};
  const auto make_rows = [&](std::size_t n, bool distinct_texts) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < n; ++i) {
      const double special[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), -0.0, 0.0};
      const FormulaValue any_number = random.chance(9) ? num(special[random.below(5)])
                                                       : num(double(random.below(50)) - 20);
      rows.push_back({
          distinct_texts ? txt("t" + std::to_string(i * 7919 % 100003)) : texts[random.below(texts.size())],
          num(double(random.below(30))),                                 // numbers with ties
          any_number,                                                    // NaN, the infinities and both zeros
          random.chance(7) ? blank() : num(double(random.below(9))),     // numbers and blanks
          mixed[random.below(mixed.size())],                             //
          dates[random.below(dates.size())],                             //
          num(double(i)),                                                // growing with the rows
      });
    }
    return rows;
  };
  struct Key {
    std::size_t column;
    bool desc;
    bool negate = false;  ///< an expression over the column, which takes the rows as built
  };
  struct Case {
    const char* what;
    std::vector<Key> keys;
    std::vector<std::size_t> items;  ///< the SELECT list's columns, a constant where past the row
  };
  const std::vector<Case> cases = {
      {"texts, then the growing column", {{0, false}, {6, false}}, {6}},
      {"texts descending", {{0, true}}, {0, 6, 99}},
      {"numbers with ties, texts breaking them", {{1, false}, {0, true}}, {1, 0}},
      {"NaN, the infinities and both zeros", {{2, false}}, {2, 6}},
      {"NaN, the infinities and both zeros descending", {{2, true}, {1, true}}, {6}},
      {"numbers and blanks", {{3, true}, {6, true}}, {3}},
      {"mixed kinds", {{4, false}}, {4, 6}},
      {"mixed kinds descending, then texts", {{4, true}, {0, false}}, {0, 4, 6}},
      {"dates", {{5, false}, {1, false}}, {5, 6}},
      {"an expression", {{1, false, true}, {6, false}}, {1, 6}},
      {"a constant key", {{99, false}, {0, false}}, {0}},
      {"every column", {{0, false}, {1, true}, {2, false}, {3, true}, {4, false}, {5, true}}, {6, 0}},
  };
  EnvFixture f;
  const QueryEnv env = f.env();
  for (const Case& c : cases) {
    std::vector<BoundOrderItem> order_by;
    for (const Key& k : c.keys) {
      BoundExpr e = k.column == 99 ? BoundExpr::constant(txt("k")) : BoundExpr::column(k.column);
      order_by.push_back({k.negate ? negated(std::move(e)) : std::move(e), k.desc});
    }
    std::vector<BoundExpr> items;
    for (const std::size_t p : c.items) items.push_back(p == 99 ? BoundExpr::constant(num(1)) : BoundExpr::column(p));
    for (const std::size_t n : {0u, 1u, 2u, 3000u}) {
      const std::vector<Row> rows = make_rows(n, false);
      const auto want = listed_sort(rows, order_by, items, env);
      ASSERT_TRUE(want) << want.error().message;
      for (const Feed feed : {Feed::ByRows, Feed::ByColumns, Feed::ByColumnsWithNumbers}) {
        for (const std::size_t run_rows : {1u, 100u}) {
          const auto got = fed_sort(rows, order_by, items, env, feed, run_rows);
          ASSERT_TRUE(got) << got.error().message;
          ASSERT_EQ(shown(*got), shown(*want)) << c.what << ", " << n << " rows, feed " << static_cast<int>(feed) << " in runs of "
                                 << run_rows;
        }
      }
    }
  }
  // Texts nearly all distinct: the lookup by bytes gives up after a stretch of misses and the
  // texts from then on are numbered as any other value.
  const std::vector<Row> rows = make_rows(70000, true);
  std::vector<BoundOrderItem> order_by;
  order_by.push_back({BoundExpr::column(0), false});
  const std::vector<BoundExpr> items{BoundExpr::column(6)};
  const auto want = listed_sort(rows, order_by, items, env);
  ASSERT_TRUE(want);
  const auto got = fed_sort(rows, order_by, items, env, Feed::ByColumns, 8192);
  ASSERT_TRUE(got);
  EXPECT_EQ(shown(*got), shown(*want));
  std::vector<int> positions;
  for (const Row& row : *got) positions.push_back(static_cast<int>(row[0].as_number()));
  const OrderKey by_text[] = {{0, false}};
  EXPECT_EQ(positions, definition_order(rows, by_text));
}

// IF([column] > `above`, a call that fails, [column]): fails on the rows past `above` alone.
BoundExpr failing_above(std::size_t column, double above) {
  std::vector<BoundExpr> args;
  args.push_back(BoundExpr(bound::Binary{formula::BinaryOp::Greater, std::make_unique<BoundExpr>(BoundExpr::column(column)),
                                         std::make_unique<BoundExpr>(BoundExpr::constant(num(above)))}));
  args.push_back(failing_call());
  args.push_back(BoundExpr::column(column));
  return BoundExpr(bound::Call{"IF", std::move(args), nullptr});
}

TEST(OrderForming, HoldsTheFirstErrorOfItsKeysUntilItFinishes) {
  // A key that fails from the third row on: the rows keep coming, the error comes at the end,
  // as the listed sort gives it.
  EnvFixture f;
  const QueryEnv env = f.env();
  std::vector<BoundOrderItem> order_by;
  order_by.push_back({BoundExpr::column(0), false});
  order_by.push_back({failing_above(0, 1), false});
  const std::vector<BoundExpr> items{BoundExpr::column(0)};
  std::vector<Row> rows;
  for (int i = 0; i < 10; ++i) rows.push_back({num(i)});
  const auto want = listed_sort(rows, order_by, items, env);
  ASSERT_FALSE(want);
  OrderForming forming(env, order_by, items);
  for (const Row& row : rows) ASSERT_TRUE(forming.add(row));
  EXPECT_EQ(forming.rows_in(), 3u) << "the rows after the failing one are ignored";
  const auto got = forming.finish();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), want.error());
  for (const Feed feed : {Feed::ByColumns, Feed::ByColumnsWithNumbers}) {
    const auto fed = fed_sort(rows, order_by, items, env, feed, 3);
    ASSERT_FALSE(fed) << static_cast<int>(feed);
    EXPECT_EQ(fed.error(), want.error());
  }
}

}  // namespace
}  // namespace tabrix::query
