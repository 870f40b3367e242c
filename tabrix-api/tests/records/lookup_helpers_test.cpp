// The look-up helpers over their edge cases: exact-byte names with the first entry winning and
// nothing returned past a refusal, null members dropped in order, later records of a key winning,
// and the examples object keeping a repeated name's first place.
#include "tabrix-api/records/lookup_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::api::lookup_helpers_test {
namespace {

namespace json = core::json;

// Runs four look-up helpers over small fixed inputs and compares whole results, mostly as tables
// of cases. Both name resolvers share this table and the same cases, so they must accept and
// refuse alike though their error types differ. "Amount" stands here twice with different numbers,
// which lets a result show which entry was taken. The JSON helpers are compared as compact text,
// which also pins member order.
const std::vector<NameTableEntry> kTable = {
    {"Amount", 3, 1}, {"Region", 0, 0}, {"Amount", 9, 2}, {"When", 5, 2}};

TEST(LookupHelpers, NamesResolveByExactBytesAndTheFirstEntryWins) {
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
    // Refusal is derived from the lists because `refused` cannot tell: it is "" both for success
    // and for the refused empty name. {"Region", ""} has two names and no columns, so it refuses;
    // no names at all is a success with an empty result.
    const bool refuses = c.columns.empty() && !c.names.empty();
    // Fatal, because the code below dereferences the result or reads its error according to
    // `refuses`.
    ASSERT_EQ(columns.has_value(), !refuses);
    ASSERT_EQ(keys.has_value(), !refuses);
    if (refuses) {
      EXPECT_EQ(columns.error(), query::ScriptError::make(std::string("unknown column ") + c.refused, 50007));
      EXPECT_EQ(keys.error().to_string(), std::string("invalid: the reload names '") + c.refused +
                                            "', which is not a field of the dataset or of its rows");
      continue;
    }
    EXPECT_EQ(*columns, c.columns);
    // The sizes must agree before the loop uses the keys' positions to index the case's names and
    // columns.
    ASSERT_EQ(keys->size(), c.names.size());
    for (std::size_t i = 0; i < keys->size(); ++i) {
      // A reload key is the asked name joined to the column found for it, so "When" gives {"When",
      // 5, 2}.
      EXPECT_EQ((*keys)[i], (ResolvedReloadKey{c.names[i], c.columns[i].index, c.columns[i].value_type}));
    }
  }
}

TEST(LookupHelpers, CopyingLeavesOutNullMembersOnly) {
  struct Case {
    const char* source;
    const char* copy;
  };
  const Case cases[] = {
      {R"({"a":1,"b":null,"c":"x"})", R"({"a":1,"c":"x"})"},
      {R"({"a":null,"b":null})", "{}"},
      {"{}", "{}"},
      // Only null itself goes: false, 0, "" and empty containers, and nulls inside members, stay.
      {R"({"z":false,"y":0,"x":"","w":[],"v":{},"u":[null],"t":{"s":null}})",
       R"({"z":false,"y":0,"x":"","w":[],"v":{},"u":[null],"t":{"s":null}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const auto source = json::read_json_text<json::Object>(c.source);
    ASSERT_TRUE(source.has_value());
    // Comparing text rather than members catches a changed order as well as a lost or extra
    // member.
    EXPECT_EQ(json::to_compact(json::Value(copy_non_null_members(*source))), c.copy);
  }
}

struct Receipt {
  std::string key;
  int seq = 0;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// Equality covers seq too, so the expected map fails if "k" keeps its first record, seq 1, instead
// of seq 3.
TEST(LookupHelpers, IndexingSkipsAbsentEntriesAndKeepsTheLaterRecordOfAKey) {
  const std::vector<std::optional<Receipt>> records = {Receipt{"k", 1}, std::nullopt, Receipt{"j", 2},
                                                       Receipt{"k", 3}};
  const auto index =
      index_records_by_key(std::span<const std::optional<Receipt>>(records), [](const Receipt& r) { return r.key; });
  EXPECT_EQ(index, (std::map<std::string, Receipt>{{"j", {"j", 2}}, {"k", {"k", 3}}}));
  EXPECT_TRUE(index_records_by_key(std::span<const std::optional<Receipt>>{}, [](const Receipt& r) {
                return r.key;
              }).empty());
}

TEST(LookupHelpers, ExamplesKeepEachNameAtItsFirstPlaceWithItsLastTexts) {
  using Field = std::vector<std::string>;  // a field whose examples are these texts
  // The field is its own list of texts, so the output shows exactly what the helper does with the
  // collected values.
  const auto collect = [](const Field& field) { return field; };
  const std::vector<std::pair<std::string, Field>> none;
  EXPECT_EQ(json::to_compact(json::Value(examples_object(std::span(none), collect))), "{}");
  // The second "Region" replaces North and South with East but stays ahead of "Amount", whose
  // empty list is still written as [].
  const std::vector<std::pair<std::string, Field>> fields = {
      {"Region", {"North", "South"}}, {"Amount", {}}, {"Region", {"East"}}};
  EXPECT_EQ(json::to_compact(json::Value(examples_object(std::span(fields), collect))),
            R"({"Region":["East"],"Amount":[]})");
}

}  // namespace
}  // namespace tabrix::api::lookup_helpers_test
