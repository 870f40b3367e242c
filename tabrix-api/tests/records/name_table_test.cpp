// Names resolved against a name table over their edge cases: exact bytes, the first entry winning
// and nothing returned past a refusal.
#include "records/name_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tabrix::api::name_table_test {
namespace {

// Resolves lists of names through two functions, one giving columns and one giving reload keys,
// against one shared table. Each case runs through both, which must succeed or refuse together,
// each with its own error form. The repeated "Amount" differs in both numbers, so taking the later
// entry would show as {9, 2} instead of {3, 1}.
const std::vector<NameTableEntry> kTable = {
    {"Amount", 3, 1}, {"Region", 0, 0}, {"Amount", 9, 2}, {"When", 5, 2}};

TEST(NameTable, NamesResolveByExactBytesAndTheFirstEntryWins) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::vector<ResolvedColumn> columns;  // empty with `refused`
    const char* refused;                  // the name the refusal names, or ""
  };
  const Case cases[] = {
      {"no names", {}, {}, ""},
      {"in the names' order, a repeated one twice", {"When", "Amount", "When"}, {{5, 2}, {3, 1}, {5, 2}}, ""},
      {"case matters; nothing resolved before is returned", {"Amount", "amount"}, {}, "amount"},
      {"a name with a trailing space is another name", {"Region "}, {}, "Region "},
      {"the empty name", {"Region", ""}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto columns = resolve_columns(c.names, kTable);
    const auto keys = resolve_reload_keys(c.names, kTable);
    // An empty expected list means refusal only when names were asked for; the case with no names
    // expects success and an empty list.
    const bool refuses = c.columns.empty() && !c.names.empty();
    ASSERT_EQ(columns.has_value(), !refuses);
    ASSERT_EQ(keys.has_value(), !refuses);
    if (refuses) {
      EXPECT_EQ(columns.error(), query::ScriptError::make(std::string("unknown column ") + c.refused, 50007));
      EXPECT_EQ(keys.error().to_string(), std::string("invalid: the reload names '") + c.refused +
                                            "', which is not a field of the dataset or of its rows");
      // A refused result holds no value, so the comparisons below must be skipped.
      continue;
    }
    EXPECT_EQ(*columns, c.columns);
    ASSERT_EQ(keys->size(), c.names.size());
    for (std::size_t i = 0; i < keys->size(); ++i) {
      // Keys follow the order of the asked names, repeats included: the third name, "When", again
      // gives index 5 and type 2.
      EXPECT_EQ((*keys)[i], (ResolvedReloadKey{c.names[i], c.columns[i].index, c.columns[i].value_type}));
    }
  }
}

}  // namespace
}  // namespace tabrix::api::name_table_test
