// The stored form of a dataset's binding, as schemas, binding requests and import jobs carry it.

#include <gtest/gtest.h>

#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::parsed;

// A binding member as a larger record holds it: null is no binding.
std::string binding_value_error(std::string_view text) {
  // The text is parsed to a JSON value first, so a refusal here carries no line or column, unlike
  // those from text_result. Success is reported as "ok", so one table column can hold both
  // outcomes.
  auto r = json::read_json_value<std::optional<DatasetBinding>>(parsed(text));
  return r ? "ok" : r.error().to_string();
}

// Leaving a member out must mean the same as writing its default. The three spellings below are
// therefore compared with one binding that sets only its mode and home.
TEST(DatasetBindingForm, ABareBindingTakesTheDefaults) {
  DatasetBinding bare;
  bare.mode = BindingMode::Kept;
  bare.home = BindingHome::Local;
  // The first five members are written even at their defaults, with 0 for the ids and null for the
  // source. The other seven are left out while they hold theirs, and adding one to the written
  // form would change this text.
  const std::string text = R"({"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null})";
  EXPECT_EQ(json::write_json_text(bare), text);
  // The inputs are an object with just the two required members, an array that fills members by
  // position and stops after the home, and the full text written above.
  for (const char* in : {R"({"mode":"kept","home":"local"})", R"(["kept","local"])", text.c_str()}) {
    auto from_text = json::read_json_text<DatasetBinding>(in);
    ASSERT_TRUE(from_text) << in << ": " << from_text.error().to_string();
    EXPECT_EQ(*from_text, bare) << in;
    // An absent `reload` is not an empty state: the variant then holds the replace rule, so code
    // that visits it needs no case for a missing rule.
    EXPECT_TRUE(std::holds_alternative<ReplaceRule>(from_text->reload));
    auto from_value = json::read_json_value<std::optional<DatasetBinding>>(parsed(in));
    ASSERT_TRUE(from_value) << in << ": " << from_value.error().to_string();
    EXPECT_EQ(*from_value, bare) << in;
  }
  // Two layers are checked: the read itself succeeds, and the optional inside it is empty. A
  // refusal would fail the first check, and a defaulted binding the second.
  auto none = json::read_json_value<std::optional<DatasetBinding>>(parsed("null"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Each optional part gets a value here, so a member dropped by the writer or by either reader
// shows up as a difference.
TEST(DatasetBindingForm, EveryMemberRoundTrips) {
  DatasetBinding full;
  full.mode = BindingMode::ReadThrough;
  full.home = BindingHome::Web;
  full.workspace_id = 7;
  // This is the largest 64-bit unsigned value. A double cannot hold it exactly, so the round trip
  // fails if the number passes through floating point on the way.
  full.dataset_id = 18446744073709551615u;
  // The source names a dataset of its own, 12 in workspace 7, apart from the dataset id the
  // binding itself carries. The two ids must not be mixed up when read back.
  full.source = BindingSource(DatasetSource{7, 12});
  full.overwrite_on_refresh = true;
  full.refresh_on_open = true;
  full.refresh_schedule = RefreshSchedule(refresh::Interval{60});
  SnapshotOptions snapshot;
  snapshot.fill = "2024-05-01";
  // A rule other than replace is needed here, because the replace rule is left out on writing and
  // would not exercise the `reload` member.
  full.reload = snapshot;
  full.published_to = PublishedTo{3, 4, 5};
  // The last argument is in nanoseconds: 5'000'000 of them are 5 milliseconds, written as ".005"
  // in the text below.
  full.imported_at = UtcDateTime(*NaiveDateTime::from_civil(2024, 5, 1, 8, 30, 0, 5'000'000));
  // Zero rows is a known count and differs from no count at all. The optional is set, so the
  // member must be written as 0 and not left out.
  full.rows = 0;
  // The comparison is on the exact string, so it also fixes the order of the members and their
  // spelling in camel case.
  const std::string text =
      R"({"mode":"readThrough","home":"web","workspaceId":7,"datasetId":18446744073709551615,)"
      R"("source":{"kind":"dataset","workspaceId":7,"datasetId":12},"overwriteOnRefresh":true,"refreshOnOpen":true,)"
      R"("refreshSchedule":{"kind":"interval","minutes":60},"reload":{"kind":"snapshot","fill":"2024-05-01"},)"
      R"("publishedTo":{"workspaceId":3,"datasetId":4,"dataSourceId":5},"importedAt":"2024-05-01T08:30:00.005Z",)"
      R"("rows":0})";
  // Writing and reading are each checked as text and as a parsed value, four directions in all, so
  // the two paths cannot drift apart unnoticed.
  EXPECT_EQ(json::write_json_text(full), text);
  EXPECT_EQ(json::read_json_text<DatasetBinding>(text).value(), full);
  EXPECT_EQ(json::read_json_value<std::optional<DatasetBinding>>(parsed(text)).value(), full);
  EXPECT_EQ(json::write_json_value(full), parsed(text));

  // Given in another offset, the import time is held in UTC and written with "Z".
  auto moved = json::read_json_text<DatasetBinding>(
      R"({"mode":"kept","home":"local","importedAt":"2024-05-01T10:30:00.005+02:00"})");
  ASSERT_TRUE(moved) << moved.error().to_string();
  // 10:30 at two hours ahead of UTC is 08:30 UTC, the same instant as in the full binding, so the
  // two compare equal.
  EXPECT_EQ(moved->imported_at, full.imported_at);
}

// These reads go through a parsed value, so the messages have no position. Some also differ in
// wording from the text path: an array that is too long is refused by its length here, but as
// trailing characters there.
TEST(DatasetBindingForm, ReadingRules) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Null is accepted where a member may be absent, as for the schedule, the published copy, the
  // import time and the row count. The ids, the flags and `reload` may be left out but not set to
  // null. A word may also be given as an object whose one key is the word and whose value is null;
  // any other value, such as {}, is refused. For a u64, -1 is a wrong value while 5.0 is a wrong
  // type, even though it is whole.
  const Case cases[] = {
      {R"({"mode":"kept","home":"local","refreshSchedule":null,"publishedTo":null,"importedAt":null,"rows":null,"source":null})",
       "ok"},
      {R"({"mode":"kept","home":"local","unknown":{"mode":1},"reload":{"kind":"replace"}})", "ok"},
      {R"({"mode":{"kept":null},"home":"local"})", "ok"},
      {R"({"mode":{"kept":{}},"home":"local"})", "invalid type: map, expected unit"},
      {R"({"mode":"Kept","home":"local"})", "unknown variant `Kept`, expected `kept` or `readThrough`"},
      {R"({"mode":"kept"})", "missing field `home`"},
      {R"({"home":"local"})", "missing field `mode`"},
      {R"({"mode":"kept","home":"local","reload":null})", "invalid type: null, expected internally tagged enum ReloadRule"},
      {R"({"mode":"kept","home":"local","overwriteOnRefresh":null})", "invalid type: null, expected a boolean"},
      {R"({"mode":"kept","home":"local","workspaceId":null})", "invalid type: null, expected u64"},
      {R"({"mode":"kept","home":"local","datasetId":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"mode":"kept","home":"local","rows":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"mode":"kept","home":"local","publishedTo":{"datasetId":4}})", "missing field `workspaceId`"},
      {R"({"mode":"kept","home":"local","publishedTo":{"workspaceId":3,"datasetId":4,"dataSourceId":null}})", "ok"},
      {R"(["kept"])", "invalid length 1, expected struct DatasetBinding with 12 elements"},
      {R"(["kept","local",0,0,null,false,false,null,{"kind":"replace"},null,null,null,1])",
       "invalid length 13, expected fewer elements in array"},
      {R"("kept")", "invalid type: string \"kept\", expected struct DatasetBinding"},
      {"true", "invalid type: boolean `true`, expected struct DatasetBinding"},
  };
  // The input is printed with each failure, since many rows differ in a single member.
  for (const Case& c : cases) EXPECT_EQ(binding_value_error(c.json), c.error) << c.json;

  // A date-time that does not parse refuses the binding; on the text path with its position.
  EXPECT_NE(binding_value_error(R"({"mode":"kept","home":"local","importedAt":""})"), "ok");
  // The first two members take 30 characters and the key with its colon 13 more, so the empty
  // string ends at column 45, which is the column reported.
  auto empty_time = json::read_json_text<DatasetBinding>(R"({"mode":"kept","home":"local","importedAt":""})");
  ASSERT_FALSE(empty_time);
  EXPECT_EQ(empty_time.error().to_string(), "premature end of input at line 1 column 45");
  // The second `mode` repeats the same value and is still refused. Column 36 is the end of the
  // repeated key, so the refusal comes before its value is read.
  auto twice = json::read_json_text<DatasetBinding>(R"({"mode":"kept","home":"local","mode":"kept"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "duplicate field `mode` at line 1 column 36");
}

// Read from a settings document's text: refusals carry their position.
std::string text_result(std::string_view text) {
  // A successful read is written back, so a row also shows which spellings collapse into the same
  // stored form.
  auto r = json::read_json_text<DatasetBinding>(text);
  return r ? json::write_json_text(*r) : r.error().to_string();
}

TEST(DatasetBindingForm, ReadFromTheSettingsDocument) {
  struct Case {
    const char* in;
    const char* out;  // the binding written back, or the refusal
  };
  // A missing member is noticed only when the object closes, which is why `{}` reports column 2.
  // The published copy reads from two array elements because its third is optional, but one
  // element is too few, and a fourth is refused at its own column. The number 18446744073709551616
  // is one above the largest u64. It is therefore taken as floating point and refused for its
  // type, not for its range.
  const Case cases[] = {
      {R"(["kept","web"])", R"({"mode":"kept","home":"web","workspaceId":0,"datasetId":0,"source":null})"},
      {R"({"mode":{"readThrough":null},"home":"document"})",
       R"({"mode":"readThrough","home":"document","workspaceId":0,"datasetId":0,"source":null})"},
      {"{}", "missing field `mode` at line 1 column 2"},
      {R"({"mode":"ReadThrough","home":"web"})",
       "unknown variant `ReadThrough`, expected `kept` or `readThrough` at line 1 column 21"},
      {R"({"mode":"kept","home":"Web"})",
       "unknown variant `Web`, expected one of `document`, `local`, `web` at line 1 column 27"},
      // The replace rule however it is given, and written back without `reload`.
      {R"({"mode":"kept","home":"local","reload":{"keys":[1],"kind":"replace"}})",
       R"({"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null})"},
      {R"({"mode":"kept","home":"local","reload":["replace"]})",
       R"({"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null})"},
      {R"({"mode":"kept","home":"local","reload":{"fill":"x","kind":"snapshot"}})",
       R"({"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null,"reload":{"kind":"snapshot","fill":"x"}})"},
      {R"({"mode":"kept","home":"local","reload":["replace",1]})", "invalid length 1, expected 0 elements in sequence at line 1 column 52"},
      {R"({"mode":"kept","home":"local","reload":"replace"})",
       "invalid type: string \"replace\", expected internally tagged enum ReloadRule at line 1 column 48"},
      {R"({"mode":"kept","home":"local","reload":null})", "invalid type: null, expected internally tagged enum ReloadRule at line 1 column 43"},
      {R"({"mode":"kept","home":"local","reload":{}})", "missing field `kind` at line 1 column 41"},
      {R"({"mode":"kept","home":"local","reload":[]})", "missing field `kind` at line 1 column 41"},
      {R"({"mode":"kept","home":"local","reload":{"kind":"append"}})", "unknown variant `append`, expected one of `replace`, `snapshot`, `incremental` at line 1 column 55"},
      // A published copy without a data source is written back without the key.
      {R"({"mode":"kept","home":"local","publishedTo":[3,4]})",
       R"({"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null,"publishedTo":{"workspaceId":3,"datasetId":4}})"},
      {R"({"mode":"kept","home":"local","publishedTo":null,"rows":null})",
       R"({"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null})"},
      {R"({"mode":"kept","home":"local","publishedTo":{"datasetId":4}})", "missing field `workspaceId` at line 1 column 59"},
      {R"({"mode":"kept","home":"local","publishedTo":[3]})", "invalid length 1, expected struct PublishedTo with 3 elements at line 1 column 47"},
      {R"({"mode":"kept","home":"local","publishedTo":[3,4,5,6]})", "trailing characters at line 1 column 52"},
      {R"({"mode":"kept","home":"local","publishedTo":"3"})", "invalid type: string \"3\", expected struct PublishedTo at line 1 column 47"},
      {R"({"mode":"kept","home":"local","rows":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {R"({"mode":"kept","home":"local","rows":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 40"},
      {R"({"mode":"kept","home":"local","rows":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 40"},
      {R"({"mode":"kept","home":"local","workspaceId":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 64"},
      {R"({"mode":"kept","home":"local","importedAt":7})", "invalid type: integer `7`, expected an RFC 3339 formatted date and time string at line 1 column 44"},
      {R"({"mode":"kept","home":"local","importedAt":"yesterday"})", "input contains invalid characters at line 1 column 54"},
      {R"(["kept","local",0,0,null,false,false,null,{"kind":"replace"},null,null,null,1])", "trailing characters at line 1 column 77"},
      {"null", "invalid type: null, expected struct DatasetBinding at line 1 column 4"},
  };
  // Both outcomes are compared as whole strings, so a changed message or column fails the row just
  // as a changed stored form does.
  for (const Case& c : cases) EXPECT_EQ(text_result(c.in), c.out) << c.in;
}

// The kind of a source, a refresh schedule and a reload rule is a plain word of its own list,
// matched with its case; a word in an object (as other words may be given) is no kind. A refused
// kind fails the binding and tells which member of the binding holds it.
TEST(DatasetBindingForm, KindTagsAreWordsOnly) {
  struct Case {
    // Raw JSON for one member, key included, which is spliced into an otherwise valid binding.
    const char* member;
    const char* error;  ///< the refusal, or nullptr when the binding reads
    // The name of the binding's own member, not of the `kind` inside it: a bad kind in the reload
    // rule gives "reload". Rows that read leave it empty, and it is not compared for them.
    const char* path;
  };
  // An array gives the kind as its first element, so ["replace"] reads while [] lacks the kind. An
  // object such as {"daily":null} is refused here, although the binding's mode and home accept
  // that form.
  const Case cases[] = {
      {R"("reload":{"kind":"Replace"})",
       "unknown variant `Replace`, expected one of `replace`, `snapshot`, `incremental` at line 1 column 56", "reload"},
      {R"("refreshSchedule":{"kind":"hourly","minutes":5})",
       "unknown variant `hourly`, expected one of `interval`, `daily`, `weekly` at line 1 column 64",
       "refreshSchedule"},
      {R"("refreshSchedule":{"kind":{"daily":null},"at":"07:00","timeZone":"UTC"})",
       "invalid type: map, expected variant identifier at line 1 column 56", "refreshSchedule"},
      {R"("source":{"kind":"Qvql","text":"x"})",
       "unknown variant `Qvql`, expected one of `query`, `dataset`, `replay`, `qvql`, `spreadsheet` at line 1 column 53",
       "source"},
      {R"("source":{"kind":null})", "invalid type: null, expected variant identifier at line 1 column 51", "source"},
      {R"("source":{"kind":4})", "invalid type: integer `4`, expected variant identifier at line 1 column 48", "source"},
      {R"("source":[])", "missing field `kind` at line 1 column 41", "source"},
      {R"("source":{"kind":"qvql","text":"x"})", nullptr, ""},
      {R"("reload":["replace"])", nullptr, ""},
  };
  for (const Case& c : cases) {
    // The fixed part is 30 characters long, so the member starts at column 31 and the columns in
    // the table count from there. For `"source":[]` the closing bracket falls on column 41.
    // Changing this prefix shifts every expected column.
    const std::string text = std::string(R"({"mode":"kept","home":"local",)") + c.member + "}";
    auto read = json::read_json_text<DatasetBinding>(text);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(read) << text << ": " << read.error().to_string();
      continue;
    }
    // This must stop the test, because the lines below call error(), which is valid only on a
    // refused read.
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().to_string(), c.error) << text;
    EXPECT_EQ(read.error().path, c.path) << text;
  }
  auto qvql = json::read_json_text<DatasetBinding>(R"({"mode":"kept","home":"local","source":{"kind":"qvql","text":"x"}})");
  ASSERT_TRUE(qvql) << qvql.error().to_string();
  // The index counts from zero, so 3 is the fourth alternative, the same place `qvql` has in the
  // list of kinds in the refusal above. Reordering the variant's alternatives changes it.
  EXPECT_EQ(qvql->source->index(), 3u);
}

}  // namespace
}  // namespace tabrix::core
