/*
 * Pins the JSON text of the index: its entries, their page target and sources, and the monthly
 * erasures. Most checks read a text and write the result back, so that a single comparison covers
 * both the reading and the member order of the writer. Reading is lenient about absent optional
 * members and unknown keys, but strict about types, repeated keys and calendar dates. The writer
 * is uneven on purpose of the format: an entry's empty optional members appear as null, while an
 * empty list of erasures is left out.
 */
#include "tabrix-core/workspace/zororud_index.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

// The members stand in the order the writer uses, and the time has its three digit fraction. The
// test below compares whole texts, so another order or a shorter fraction here would make it fail
// although the same entry was read.
constexpr std::string_view kEntry =
    R"({"zororudId":7,"userId":3,"createdAt":"2024-05-31T23:59:59.500Z","question":"q","workflow":"w","type":"t",)"
    R"("outcome":"o","sources":[{"kind":"dataset","id":4,"name":"Sales"}],"filters":["Region: North"],)"
    R"("savedReportId":null,"savedQueryId":null,"pageTarget":{"reportId":12,"pageName":"P"},)"
    R"("addedAsPageIndex":null,"parentZororudId":null,"rerunOf":2,"hasError":false})";

// February 29 is a real date in 2024, so the erasure passes. The entry mixes set and null optional
// members, which lets both kinds go through reading and writing.
TEST(ZororudIndexForm, RoundTripsAndLeavesOutEmptyErasures) {
  const std::string with = std::string(R"({"entries":[)") + std::string(kEntry) +
                           R"(],"erasures":[{"date":"2024-02-29","count":3}]})";
  auto index = json::read_json_text<ZororudIndex>(with);
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_EQ(json::write_json_text(*index), with);
  // Must stand before the two lines that index the list: without an entry, entries[0] would reach
  // past its end.
  ASSERT_EQ(index->entries.size(), 1U);
  // The member may be empty, and an empty one never equals a number, so this checks both that it
  // was set and that it is 2.
  EXPECT_EQ(index->entries[0].rerun_of, 2U);
  EXPECT_EQ(index->entries[0].page_target, (PageTarget{12, "P"}));

  auto empty = json::read_json_text<ZororudIndex>("{}");
  ASSERT_TRUE(empty);
  // An index read from {} still writes its entries, as an empty list, but no erasures member at
  // all.
  EXPECT_EQ(json::write_json_text(*empty), R"({"entries":[]})");
}

// February 30 does not exist, so a date is checked against the calendar and not just for its
// shape. The key "ZororudId" differs in case and passes as unknown, which leaves the required
// zororudId missing.
TEST(ZororudIndexForm, RefusesBadMembers) {
  const std::string_view bad[] = {
      R"({"entries":null})",
      R"({"erasures":[{"date":"2024-02-30","count":1}]})",
      R"({"entries":[{"zororudId":-1}]})",
      R"({"entries":[{"ZororudId":1}]})",
      R"({"entries":[],"entries":[]})",
  };
  for (std::string_view text : bad) {
    EXPECT_FALSE(json::read_json_text<ZororudIndex>(text)) << text;
  }
  auto missing = json::read_json_text<ZororudIndex>(R"({"entries":[{"zororudId":1}]})");
  // Ends the test if the read went through, as there would then be no error for the next line to
  // ask for.
  ASSERT_FALSE(missing);
  // Looks for the message within the text, because a position follows it. After zororudId the
  // first required member still missing is userId.
  EXPECT_NE(missing.error().to_string().find("missing field `userId`"), std::string::npos)
      << missing.error().to_string();
}

// An entry with only its required members, and as its writer gives it back: every optional member
// present as null.
constexpr std::string_view kBareEntry =
    R"({"zororudId":7,"userId":3,"createdAt":"2024-05-31T23:59:59Z","question":"q","workflow":"w","type":"t",)"
    R"("outcome":"o","sources":[],"filters":[],"hasError":false})";
// The six nulls stand between filters and hasError, in the same places the array form of an entry
// uses for them: nine elements before, one after, 16 in all.
constexpr std::string_view kBareEntryWritten =
    R"({"zororudId":7,"userId":3,"createdAt":"2024-05-31T23:59:59Z","question":"q","workflow":"w","type":"t",)"
    R"("outcome":"o","sources":[],"filters":[],"savedReportId":null,"savedQueryId":null,"pageTarget":null,)"
    R"("addedAsPageIndex":null,"parentZororudId":null,"rerunOf":null,"hasError":false})";

// `text` with the first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The `from` text must occur: otherwise find gives npos and replace throws std::out_of_range.
  // Only the first match changes, so replacing "7" touches the value of zororudId, which stands
  // before any other 7 in the entry.
  return text.replace(text.find(from), from.size(), to);
}
// Each call starts from a fresh copy of the bare entry, so a row differs from it in one place
// only, and its refusal can be put down to that change.
std::string bare_entry_with(std::string_view from, std::string_view to) {
  return replaced(std::string(kBareEntry), from, to);
}

// In an entry's array form the nullable places must be filled, if only with null: nine elements
// fail with "invalid length 9", though the object form may omit those members. Fifteen fail
// because hasError is missing at the end. A page target and a source may leave out their last
// element, the name, which is then empty; an erasure needs both of its own.
TEST(ZororudIndexForm, ReadsEveryShapeAndRefusesWithItsPosition) {
  using test::from_text;
  const std::string bare(kBareEntry);
  const std::string written(kBareEntryWritten);
  const std::string in_index = R"({"entries":[)" + written + "]}";
  // The table holds views: every text it expects is built here first.
  const std::string two_in_index = R"({"entries":[)" + written + "," + written + "]}";
  // The input for this text is 23:59:59.5 at an offset of -01:00. One hour is added to reach UTC,
  // which moves it into the next day and month, 2024-06-01T00:59:59, and the half second is
  // written with three digits, .500.
  const std::string converted = replaced(written, "2024-05-31T23:59:59Z", "2024-06-01T00:59:59.500Z");
  // Accepted rows expect the text written back, the others a refusal. A missing member is reported
  // at the closing brace: the bare entry is 159 characters long, and without the 17 of
  // ,"hasError":false the column is 142. A wrong scalar is reported at its last character, but an
  // array in place of a date at column 8, before the array is entered. A date needs two digits for
  // the month, so 2024-2-29 is refused.
  const test::Refusal cases[] = {
      {from_text<ZororudIndex>, "{}", R"({"entries":[]})"},
      {from_text<ZororudIndex>, "[]", R"({"entries":[]})"},
      {from_text<ZororudIndex>, "[[],[]]", R"({"entries":[]})"},
      {from_text<ZororudIndex>, R"({"erasures":[]})", R"({"entries":[]})"},
      {from_text<ZororudIndex>, R"({"erasures":[{"date":"2024-05-31","count":2},["2024-02-29",1]]})",
       R"({"entries":[],"erasures":[{"date":"2024-05-31","count":2},{"date":"2024-02-29","count":1}]})"},
      {from_text<ZororudIndex>, R"({"entries":[)" + bare + "]}", in_index},
      {from_text<ZororudIndex>, R"({"status":"x","entries":[)" + bare_entry_with("{", R"({"status":{"a":[1]},)") + "]}",
       in_index},
      // Neither order nor one entry per question is checked on reading.
      {from_text<ZororudIndex>, R"({"entries":[)" + bare + "," + bare + "]}",
       two_in_index},
      {from_text<ZororudIndex>, R"({"entries":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {from_text<ZororudIndex>, R"("x")", "invalid type: string \"x\", expected struct ZororudIndex at line 1 column 3"},
      {from_text<ZororudIndex>, R"({"entries":[],"entries":[]})", "duplicate field `entries` at line 1 column 23"},
      {from_text<ZororudIndex>, "{} {}", "trailing characters at line 1 column 4"},

      {from_text<IndexEntry>, bare, written},
      {from_text<IndexEntry>, bare_entry_with("2024-05-31T23:59:59Z", "2024-05-31T23:59:59.5-01:00"),
       converted},
      {from_text<IndexEntry>, bare_entry_with(R"(,"hasError":false)", ""), "missing field `hasError` at line 1 column 142"},
      {from_text<IndexEntry>, bare_entry_with("false", "null"), "invalid type: null, expected a boolean at line 1 column 157"},
      {from_text<IndexEntry>, bare_entry_with(R"("zororudId":7)", R"("ZororudId":7)"),
       "missing field `zororudId` at line 1 column 159"},
      {from_text<IndexEntry>, bare_entry_with("7", "-1"), "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {from_text<IndexEntry>, bare_entry_with("7", "1.5"), "invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
      {from_text<IndexEntry>, bare_entry_with("7", R"("7")"), "invalid type: string \"7\", expected u64 at line 1 column 16"},
      {from_text<IndexEntry>, bare_entry_with(R"("userId":3)", R"("userId":3,"userId":3)"),
       "duplicate field `userId` at line 1 column 34"},
      {from_text<IndexEntry>, R"([7,3,"2024-05-31T23:59:59Z","q","w","t","o",[],[],null,null,null,null,null,null,false])",
       written},
      {from_text<IndexEntry>, R"([7,3,"2024-05-31T23:59:59Z","q","w","t","o",[],[],null,null,null,null,null,null])",
       "invalid length 15, expected struct IndexEntry with 16 elements at line 1 column 80"},
      {from_text<IndexEntry>, R"([7,3,"2024-05-31T23:59:59Z","q","w","t","o",[],[]])",
       "invalid length 9, expected struct IndexEntry with 16 elements at line 1 column 50"},

      {from_text<PageTarget>, R"({"reportId":12})", R"({"reportId":12,"pageName":""})"},
      {from_text<PageTarget>, "[12]", R"({"reportId":12,"pageName":""})"},
      {from_text<PageTarget>, "{}", "missing field `reportId` at line 1 column 2"},
      {from_text<PageTarget>, "[]", "invalid length 0, expected struct PageTarget with 2 elements at line 1 column 2"},
      {from_text<std::optional<PageTarget>>, "null", "null"},
      {from_text<SourceRef>, R"({"id":4,"kind":"dataset"})", R"({"kind":"dataset","id":4,"name":""})"},
      {from_text<SourceRef>, R"(["report",4])", R"({"kind":"report","id":4,"name":""})"},
      {from_text<SourceRef>, R"({"id":4,"name":"Sales"})", "missing field `kind` at line 1 column 23"},
      {from_text<SourceRef>, R"(["dataset"])", "invalid length 1, expected struct SourceRef with 3 elements at line 1 column 11"},
      {from_text<MonthErasure>, R"({"date":"2024-02-29","count":1})", R"({"date":"2024-02-29","count":1})"},
      {from_text<MonthErasure>, R"({"date":"2024-02-30","count":1})",
       "invalid value: string \"2024-02-30\", expected a date YYYY-MM-DD at line 1 column 20"},
      // Whitespace may stand before the date as before any value.
      {from_text<MonthErasure>, "{\"date\": \"2024-02-29\",\n \"count\": 1}", R"({"date":"2024-02-29","count":1})"},
      {from_text<MonthErasure>, R"([ "2024-02-29" , 1 ])", R"({"date":"2024-02-29","count":1})"},
      {from_text<MonthErasure>, R"({"date":20240229,"count":1})",
       "invalid type: integer `20240229`, expected a date YYYY-MM-DD at line 1 column 16"},
      {from_text<MonthErasure>, R"({"date":null,"count":1})", "invalid type: null, expected a date YYYY-MM-DD at line 1 column 12"},
      {from_text<MonthErasure>, R"({"date":["2024-05-31"],"count":1})",
       "invalid type: sequence, expected a date YYYY-MM-DD at line 1 column 8"},
      {from_text<MonthErasure>, R"({"date":"2024-2-29","count":1})",
       "invalid value: string \"2024-2-29\", expected a date YYYY-MM-DD at line 1 column 19"},
      {from_text<MonthErasure>, R"(["2024-05-31"])", "invalid length 1, expected struct MonthErasure with 2 elements at line 1 column 14"},
      {from_text<MonthErasure>, R"({"date":"2024-05-31"})", "missing field `count` at line 1 column 21"},
  };
  test::expect_refusals(cases);
}

}  // namespace
}  // namespace tabrix::core
