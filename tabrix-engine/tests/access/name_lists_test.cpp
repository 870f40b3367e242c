/*
 * Checks merge_name_lists through a table of cases: the first list's order is kept, then come the
 * second list's new names, and a repeat is dropped wherever it occurs.
 */
#include "access/name_lists.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tabrix::engine {
namespace {

using Names = std::vector<std::string>;

TEST(MergeNameLists, KeepsEachNameOnceAtItsFirstPlace) {
  struct Case {
    const char* what;
    std::optional<Names> first;
    Names second;
    Names merged;
  };
  // The explicit length 3 keeps the bytes after the zero; built from a plain C string, both names
  // would shrink to "a" and merge into one.
  const Case cases[] = {
      {"repeats in and across the lists", Names{"a", "b", "a"}, {"b", "c"}, {"a", "b", "c"}},
      {"no first list", std::nullopt, {"c", "c"}, {"c"}},
      {"two empty lists", Names{}, {}, {}},
      {"letter case makes another name", Names{"a"}, {"A", "a"}, {"a", "A"}},
      {"the second list's order after the first's", Names{"z"}, {"y", "z", "x"}, {"z", "y", "x"}},
      {"names differing past an embedded zero byte", Names{std::string("a\0b", 3)}, {std::string("a\0c", 3), "a"},
       {std::string("a\0b", 3), std::string("a\0c", 3), "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_name_lists(c.first.value_or(Names{}), c.second), c.merged) << c.what;
}

}  // namespace
}  // namespace tabrix::engine
