// The tolerant reader of question records: ids written as numbers or texts, the two readings of
// `createdAt`, sources and filters element by element, and the defaults of everything else.
#include <gtest/gtest.h>

#include <string>

#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/live/zororuds.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::engine {
namespace {

using core::json::Value;

// The text must be valid JSON, since `value()` is taken unchecked. The cases below are therefore
// about records of the wrong shape, not about broken JSON.
Value json(std::string_view text) { return core::json::read_json_text<Value>(text).value(); }

std::expected<core::IndexEntry, std::string> parse(std::string_view text) { return parse_question_record(json(text)); }

// A record with the given members after valid ids and time.
std::expected<core::IndexEntry, std::string> parse_with(std::string_view members) {
  // `members` comes without a comma at its start. The comma is added only when there is something
  // to follow, because one before the closing brace would not be valid JSON.
  return parse(std::string(R"({"zororudId":1,"userId":3,"createdAt":"2025-03-01T10:15:00Z")") +
               (members.empty() ? "" : ",") + std::string(members) + "}");
}

TEST(QuestionRecordIds, NumbersAndDecimalTextsOnly) {
  // A number must be written as a plain integer, so 42.0 and 4e1 are refused although their values
  // are whole. A text may have white space around it, the no-break space included, and a plus
  // sign. The largest 64-bit value reads, and one more gives nothing instead of wrapping to 0.
  // Zero does read at this level; it is the record parser that refuses it for required ids.
  const struct {
    const char* json;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"42", 42},
      {"0", 0},
      {R"("42")", 42},
      {R"("  42 ")", 42},
      {R"("+42")", 42},
      {R"("\u00a042\t")", 42},
      {R"("18446744073709551615")", 18446744073709551615u},
      {"18446744073709551615", 18446744073709551615u},
      {R"("18446744073709551616")", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-42", std::nullopt},
      {"42.0", std::nullopt},
      {"42.5", std::nullopt},
      {"4e1", std::nullopt},
      {R"("-42")", std::nullopt},
      {R"("4 2")", std::nullopt},
      {R"("42a")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("   ")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("-")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[42]", std::nullopt},
      {R"({"id":42})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_record_id(json(c.json)), c.id) << c.json;
}

TEST(QuestionRecord, RefusalsComeInTheOrderOfTheSteps) {
  // The steps are object, `zororudId`, `userId`, `createdAt`, and the first one that fails gives
  // the message. An empty object lacks all three members but reports only `zororudId`. An id that
  // is present but zero or unreadable gets the same message as an absent one.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([1])", "an zororud is a JSON object"},
      {R"("record")", "an zororud is a JSON object"},
      {R"({})", "zororudId is missing"},
      {R"({"zororudId":0,"userId":3,"createdAt":"2025-03-01T10:15:00Z"})", "zororudId is missing"},
      {R"({"zororudId":"0","userId":3,"createdAt":"2025-03-01T10:15:00Z"})", "zororudId is missing"},
      {R"({"zororudId":"-42","userId":3,"createdAt":"2025-03-01T10:15:00Z"})", "zororudId is missing"},
      {R"({"zororudId":42.5,"userId":3,"createdAt":"2025-03-01T10:15:00Z"})", "zororudId is missing"},
      {R"({"zororudId":"4 2","userId":3,"createdAt":"2025-03-01T10:15:00Z"})", "zororudId is missing"},
      {R"({"createdAt":"2025-03-01T10:15:00Z"})", "zororudId is missing"},
      {R"({"zororudId":1,"createdAt":"2025-03-01T10:15:00Z"})", "userId is missing"},
      {R"({"zororudId":1,"userId":0,"createdAt":"2025-03-01T10:15:00Z"})", "userId is missing"},
      {R"({"zororudId":1,"userId":3})", "createdAt is missing or not a date-time"},
      {R"({"zororudId":1,"userId":3,"createdAt":1740824100})", "createdAt is missing or not a date-time"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.json), std::unexpected(std::string(c.error))) << c.json;

  // The spellings that `read_record_id` takes must work inside a record as well, and they end up
  // as the same number 42. The user id is given as a text for the same reason.
  for (const char* id : {"42", R"(" 42 ")", R"("+42")"}) {
    auto entry = parse(std::string(R"({"zororudId":)") + id + R"(,"userId":"7","createdAt":"2025-03-01T10:15:00Z"})");
    ASSERT_TRUE(entry) << id << ": " << entry.error();
    EXPECT_EQ(entry->zororud_id, 42u) << id;
    EXPECT_EQ(entry->user_id, 7u) << id;
  }
}

TEST(QuestionRecord, CreatedAtIsRfc3339OrADateTimeWithoutOffsetTakenAsUtc) {
  using core::test::utc;
  // With an offset the time is moved to UTC: 10:15 at -05:30 becomes 15:45, and 00:30 on 1 March
  // at +01:00 becomes 23:30 on 28 February. Without an offset the digits are taken as UTC, and
  // this reading is looser, allowing single digits and white space before a separator. Seconds are
  // required in both, and a day that doesn't exist, such as 30 February, fails in both.
  const struct {
    const char* text;
    std::optional<core::UtcDateTime> at;
  } cases[] = {
      {"2025-03-01T10:15:00+02:00", utc(2025, 3, 1, 8, 15)},
      {"2025-03-01T10:15:00-05:30", utc(2025, 3, 1, 15, 45)},
      {"2025-03-01 10:15:00Z", utc(2025, 3, 1, 10, 15)},
      {"2025-03-01t10:15:00z", utc(2025, 3, 1, 10, 15)},
      {"2025-03-01T10:15:00.25Z", utc(2025, 3, 1, 10, 15, 0, 250'000'000)},
      {"2025-03-01T00:30:00+01:00", utc(2025, 2, 28, 23, 30)},
      {"2025-03-01T10:15:00", utc(2025, 3, 1, 10, 15)},
      {"2025-03-01T10:15:00.5", utc(2025, 3, 1, 10, 15, 0, 500'000'000)},
      {"2025 -03 -01 T10 :15 :00  ", utc(2025, 3, 1, 10, 15)},
      {"2025-3-1T9:5:7", utc(2025, 3, 1, 9, 5, 7)},
      {"2025-03-01T10:15", std::nullopt},
      {"2025-03-01", std::nullopt},
      {"2025-03-01 10:15:00", std::nullopt},   // a space stands for the T only before an offset
      {"2025-03-01t10:15:00", std::nullopt},   // and so does a lower-case t
      {"2025-03-01T10:15:00+02", std::nullopt},
      {"2025-03-01T10:15:00+0200", std::nullopt},
      {"2025-03-01T10:15:00 Z", std::nullopt},
      {"2025-03-01T10:15:00UTC", std::nullopt},
      {" 2025-03-01T10:15:00Z", std::nullopt},
      {"2025- 03-01T10:15:00", std::nullopt},  // white space goes before a separator, not after
      {"2025-02-30T10:15:00Z", std::nullopt},
      {"2025-02-30T10:15:00", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T10:15:00.Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The text goes between the quotes unescaped, so a case must not contain a quote or a
    // backslash.
    const std::string record = std::string(R"({"zororudId":1,"userId":3,"createdAt":")") + c.text + "\"}";
    auto entry = parse(record);
    if (c.at) {
      ASSERT_TRUE(entry) << c.text << ": " << entry.error();
      EXPECT_EQ(entry->created_at, *c.at) << c.text;
    } else {
      EXPECT_EQ(entry, std::unexpected(std::string("createdAt is missing or not a date-time"))) << c.text;
    }
  }
}

TEST(QuestionRecord, SourcesAndFiltersKeepTheElementsThatRead) {
  // An element that cannot be read is dropped by itself; neither its neighbours nor the record are
  // refused because of it.
  auto entry = parse_with(
      R"("sources":[{"id":5},{"kind":"report","id":"6","name":"Sales"},{"name":"x"},7,)"
      R"({"kind":"","id":0,"name":3},{"kind":7,"id":8}],)"
      R"("filters":["region = West",{"field":"region","op":"in","values":["West","East"]},)"
      R"({"field":"amount","op":">","values":[100]},{"field":"x"},null,)"
      R"({"field":"note","op":"contains","values":[2.5,true,null,[1,2],{"a":"b"},"y z"]},)"
      R"({"field":"flag","op":"is_empty"},{"field":"day","op":"equals","values":"2025"},)"
      R"({"op":"Eq","values":[1]},{"field":"f","op":"=  "},true,3,["a"]])");
  ASSERT_TRUE(entry) << entry.error();
  // Six elements give four sources. The one without an id and the bare 7 are dropped, while an id
  // of 0 is kept. A kind that is absent or not a text becomes "dataset", but an empty text stays
  // empty, and a name that is not a text becomes empty.
  EXPECT_EQ(entry->sources, (std::vector<core::SourceRef>{
                                {"dataset", 5, ""}, {"report", 6, "Sales"}, {"", 0, ""}, {"dataset", 8, ""}}));
  // Texts are kept as they are, and objects are turned into text. The operators "in" and "equals",
  // or none at all, give "field: values"; others stand between field and values as written, so
  // "Eq" keeps its capital. Values are joined with a comma, with texts bare and other values as
  // JSON. `values` that is not a list counts as empty, and null, true, 3 and the array are
  // dropped.
  EXPECT_EQ(entry->filters, (std::vector<std::string>{
                                "region = West",
                                "region: West, East",
                                "amount > 100",
                                "x: ",
                                R"(note contains 2.5, true, null, [1,2], {"a":"b"}, y z)",
                                "flag is_empty",
                                "day: ",
                                " Eq 1",
                                "f =",
                            }));

  // A single object or text is not taken as a list of one. The member counts as empty, and the
  // record is still accepted.
  auto not_lists = parse_with(R"("sources":{"id":5},"filters":"region = West")");
  ASSERT_TRUE(not_lists) << not_lists.error();
  EXPECT_TRUE(not_lists->sources.empty());
  EXPECT_TRUE(not_lists->filters.empty());
}

TEST(QuestionRecord, OtherMembersFallBackToTheirDefaults) {
  // Optional ids follow the same spelling rules, so " +4 " reads as 4, but unlike the required
  // ones they may be 0. The unknown member `extra` is ignored.
  auto full = parse_with(
      R"("question":"Sales by region?","workflow":"ask","type":"chart","outcome":"answered",)"
      R"("savedReportId":"12","savedQueryId":0,"pageTarget":{"reportId":"9"},"addedAsPageIndex":0,)"
      R"("parentZororudId":" +4 ","rerunOf":2,"hasError":false,"status":"failed","extra":[1])");
  ASSERT_TRUE(full) << full.error();
  core::IndexEntry expected;
  expected.zororud_id = 1;
  expected.user_id = 3;
  expected.created_at = core::test::utc(2025, 3, 1, 10, 15);
  expected.question = "Sales by region?";
  expected.workflow = "ask";
  expected.type = "chart";
  expected.outcome = "answered";
  expected.saved_report_id = 12;
  expected.saved_query_id = 0;
  // The page name was not given and is empty; the report id alone is enough for a target.
  expected.page_target = core::PageTarget{9, ""};
  expected.added_as_page_index = 0;
  expected.parent_zororud_id = 4;
  expected.rerun_of = 2;
  // `status` "failed" is sufficient by itself, even against an explicit `hasError` of false.
  expected.has_error = true;
  EXPECT_EQ(*full, expected);

  // Every member here has a wrong type or an unusable value, and the entry must equal one in which
  // none of them was given. The number 42 is not turned into a question text, and a page target
  // whose report id is 0 is dropped together with its page name.
  auto bare = parse_with(
      R"("question":42,"workflow":null,"type":["chart"],"outcome":true,"savedReportId":-1,)"
      R"("savedQueryId":"x","pageTarget":{"reportId":0,"pageName":"Overview"},"rerunOf":1.5)");
  ASSERT_TRUE(bare) << bare.error();
  core::IndexEntry defaults;
  defaults.zororud_id = 1;
  defaults.user_id = 3;
  defaults.created_at = expected.created_at;
  EXPECT_EQ(*bare, defaults);

  // Only the JSON value true or the exact text "failed" marks an error. Another case, a leading
  // space, the text "true" and the number 1 do not.
  const struct {
    const char* members;
    bool has_error;
    std::optional<core::PageTarget> page_target;
  } cases[] = {
      {R"("hasError":true)", true, std::nullopt},
      {R"("hasError":true,"status":"ok")", true, std::nullopt},
      {R"("status":"failed")", true, std::nullopt},
      {R"("status":"Failed")", false, std::nullopt},
      {R"("status":" failed")", false, std::nullopt},
      {R"("hasError":"true")", false, std::nullopt},
      {R"("hasError":1)", false, std::nullopt},
      {R"("pageTarget":{"reportId":9,"pageName":"Overview"})", false, core::PageTarget{9, "Overview"}},
      {R"("pageTarget":{"reportId":9,"pageName":5})", false, core::PageTarget{9, ""}},
      {R"("pageTarget":[9,"Overview"])", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto entry = parse_with(c.members);
    ASSERT_TRUE(entry) << c.members << ": " << entry.error();
    EXPECT_EQ(entry->has_error, c.has_error) << c.members;
    EXPECT_EQ(entry->page_target, c.page_target) << c.members;
  }
}

}  // namespace
}  // namespace tabrix::engine
