// The filter hash picks cache buckets: equal filters must land in one bucket, and filters whose
// texts merely run together alike (the faults a plain concatenation would have) must not.
#include "tabrix-core/dataset/row_filter_hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tabrix::core {
namespace {

// Both filters are built separately, so a hash that took in addresses instead of contents would
// differ here.
TEST(RowFilterHash, EqualFiltersHashEqual) {
  const auto build = [] {
    // The literals are broken after \x1F because b and d are hex digits and would otherwise be
    // read as part of the escape.
    return RowFilter(
        AllOf{{RowFilter(ValueRules{{{{"Region", {"North", "South"}}}, {}}}), RowFilter(KeySet{{"Code", "Day"},
                                                                                               {"a\x1F"
                                                                                                "b",
                                                                                                "c\x1F"
                                                                                                "d"}})}});
  };
  const RowFilter a = build();
  const RowFilter b = build();
  ASSERT_EQ(a, b);
  EXPECT_EQ(row_filter_hash(a), row_filter_hash(b));
  EXPECT_EQ(RowFilterHash{}(a), RowFilterHash{}(b));
}

// Several pairs give the same text when their parts are simply strung together: "ab" + "c" and "a"
// + "bc" both make "abc", and "Ra" + "b" and "R" + "ab" both make "Rab". Others differ only in
// variant, nesting or order, so the hash has to take in structure and sequence too.
TEST(RowFilterHash, FiltersThatRunTogetherAlikeHashApart) {
  struct Case {
    const char* name;
    RowFilter one;
    RowFilter other;
  } cases[] = {
      {"the variant", AllRows{}, NoRows{}},
      {"no rules against no filter", ValueRules{}, AllOf{}},
      {"no rules against one empty rule", ValueRules{}, ValueRules{{ValueRule{}}}},
      {"a text split across two values", ValueRules{{{{"R", {"ab", "c"}}}}}, ValueRules{{{{"R", {"a", "bc"}}}}}},
      {"a field name running into its value", ValueRules{{{{"Ra", {"b"}}}}}, ValueRules{{{{"R", {"ab"}}}}}},
      {"one rule of two entries against two rules", ValueRules{{{{"A", {"x"}}, {"B", {"y"}}}}},
       ValueRules{{{{"A", {"x"}}}, {{"B", {"y"}}}}}},
      {"a key field running into a key", KeySet{{"ab"}, {"c"}}, KeySet{{"a"}, {"bc"}}},
      {"key fields against keys", KeySet{{"a", "b"}, {}}, KeySet{{"a"}, {"b"}}},
      {"nesting", AllOf{{RowFilter(AllOf{{RowFilter(NoRows{})}})}}, AllOf{{RowFilter(NoRows{})}}},
      {"order of the parts", AllOf{{RowFilter(AllRows{}), RowFilter(NoRows{})}},
       AllOf{{RowFilter(NoRows{}), RowFilter(AllRows{})}}},
  };
  for (const Case& c : cases) {
    // Equal filters would have to hash equal, so the pair is first shown to be unequal; otherwise
    // the hash check below would blame the wrong code.
    ASSERT_NE(c.one, c.other) << c.name;
    EXPECT_NE(row_filter_hash(c.one), row_filter_hash(c.other)) << c.name;
  }
}

// Strung together, the first two lists both read "ab" and the last two both read as nothing, so
// only the number of texts and their bounds tell them apart.
TEST(RowFilterHash, TextListsAreCountedBeforeTheirTexts) {
  const std::vector<std::string> one = {"a", "b"};
  const std::vector<std::string> joined = {"ab"};
  const std::vector<std::string> none;
  const std::vector<std::string> blank = {""};
  std::set<std::uint64_t> hashes;
  // A fresh StableHash for each list keeps one list's state out of the next value.
  for (const auto* list : {&one, &joined, &none, &blank})
    hashes.insert(StableHash().add(std::span<const std::string>(*list)).value());
  // Four lists in and four distinct values left in the set means that no two of them collided.
  EXPECT_EQ(hashes.size(), 4u);
}

}  // namespace
}  // namespace tabrix::core
