/*
 * Checks the reader and writer of the DocumentRefresh state by passing text through them and
 * comparing text. The tables go through read_back, which gives one string for either outcome, so
 * accepted and refused inputs are compared in the same way. The first two tests cover what is
 * accepted and refused, the third how the two times are written, and the last the pretty layout,
 * the default check and the round trip. That last test also hands the written bytes to Python when
 * it is installed.
 */
#include "tabrix-qvrr/document_refresh.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::qvrr::document_refresh_test {

using core::RefreshStatus;

// What a text reads as: the state written back compactly (so that the times show as written), or
// the refusal with its position.
std::string read_back(std::string_view text) {
  // A case that expects a refusal also fails when the text is accepted, since compact JSON then
  // stands where the message should be.
  auto r = read_document_refresh(text);
  return r ? core::json::write_json_text(*r) : r.error().to_string();
}

// Members at their default are written too, so an empty document comes back with three members and
// not as an empty object.
constexpr const char* kDefault = R"({"lastRunAt":null,"lastStatus":"never","reloadSinceAt":null})";

std::string nested(std::size_t depth) {
  // The object sits inside the arrays and adds a level of its own: nested(2) gives [[{"a":1}]],
  // and nested(300) is 301 levels deep.
  return std::string(depth, '[') + "{\"a\":1}" + std::string(depth, ']');
}

TEST(DocumentRefreshTest, ReadsObjectsAndArraysWithEveryMemberOptional) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // An array gives the members by place: last run, status, reload start. Places missing at the end
  // take their defaults, so [] and [null] both read as the default state. A status may also come
  // as an object whose single key is the word and whose value is null.
  const Case cases[] = {
      {"{}", kDefault},
      {"[]", kDefault},
      {" \n{ }\t\r\n", kDefault},
      {R"({"lastStatus":"ok"})", R"({"lastRunAt":null,"lastStatus":"ok","reloadSinceAt":null})"},
      {R"({"lastStatus":{"failed":null}})", R"({"lastRunAt":null,"lastStatus":"failed","reloadSinceAt":null})"},
      {R"({"lastRunAt":null,"reloadSinceAt":null})", kDefault},
      {R"({"reloadSinceAt":"2024-01-01T00:00:00Z","lastStatus":"paused","lastRunAt":"2024-01-02T03:04:05Z"})",
       R"({"lastRunAt":"2024-01-02T03:04:05Z","lastStatus":"paused","reloadSinceAt":"2024-01-01T00:00:00Z"})"},
      {R"(["2024-01-02T03:04:05Z","ok"])", R"({"lastRunAt":"2024-01-02T03:04:05Z","lastStatus":"ok","reloadSinceAt":null})"},
      {R"([null])", kDefault},
      // Unknown members are passed over whatever they hold and however deep it nests (past the
      // reader's own limit of 128 levels for what it reads).
      {R"({"note":{"a":[1,{"b":null}]},"lastStatus":"ok","more":[[]]})",
       R"({"lastRunAt":null,"lastStatus":"ok","reloadSinceAt":null})"},
      {R"({"deep":)" + nested(300) + R"(,"lastStatus":"paused"})",
       R"({"lastRunAt":null,"lastStatus":"paused","reloadSinceAt":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_back(c.text), c.expected) << c.text;
}

TEST(DocumentRefreshTest, RefusesWhatTheDocumentDoesNotAllow) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and name the last character consumed or the one that could not start a
  // value. In the first case the n of null is column 15; in the second the closing quote of "OK"
  // is column 18, as the word is judged once it is complete. A repeated member is refused at the
  // end of its second name, column 31, before its value is read. In the four-element array, column
  // 35 is where the fourth element starts.
  const Case cases[] = {
      // A word read from text is a string or a one-member object; anything else is no value at all.
      {R"({"lastStatus":null})", "expected value at line 1 column 15"},
      {R"({"lastStatus":"OK"})",
       "unknown variant `OK`, expected one of `never`, `ok`, `paused`, `failed` at line 1 column 18"},
      {R"({"lastRunAt":0})", "invalid type: integer `0`, expected an RFC 3339 formatted date and time string at line 1 column 14"},
      {R"({"lastRunAt":"yesterday"})", "input contains invalid characters at line 1 column 24"},
      {R"({"lastStatus":"ok","lastStatus":"ok"})", "duplicate field `lastStatus` at line 1 column 31"},
      {R"(["2024-01-02T03:04:05Z","ok",null,null])", "trailing characters at line 1 column 35"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"null", "invalid type: null, expected struct DocumentRefresh at line 1 column 4"},
      {"3", "invalid type: integer `3`, expected struct DocumentRefresh at line 1 column 1"},
      {"\"ok\"", "invalid type: string \"ok\", expected struct DocumentRefresh at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct DocumentRefresh at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_back(c.text), c.error) << c.text;
}

TEST(DocumentRefreshTest, LastRunIsWrittenInUtcAndTheReloadStartWithItsOwnOffset) {
  struct Case {
    const char* given;
    const char* last_run_at;
    const char* reload_since_at;
  };
  // At 01:30 with offset +02:00 it is 23:30 UTC on the day before, so the date of the last run
  // moves as well. The fraction is written with no, three, six or nine digits, the fewest that
  // lose nothing: .12 becomes .120 and .000 disappears. A zero offset is written as Z in both
  // members.
  const Case cases[] = {
      {"2024-05-01T01:30:00+02:00", "2024-04-30T23:30:00Z", "2024-05-01T01:30:00+02:00"},
      {"2024-05-01T23:30:00-01:00", "2024-05-02T00:30:00Z", "2024-05-01T23:30:00-01:00"},
      {"2024-05-01T10:00:00.12+00:00", "2024-05-01T10:00:00.120Z", "2024-05-01T10:00:00.120Z"},
      {"2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001Z"},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
  };
  for (const Case& c : cases) {
    // Both members get the same text, so a difference in the output comes from the member and not
    // from the input.
    const std::string text =
        std::string(R"({"lastRunAt":")") + c.given + R"(","reloadSinceAt":")" + c.given + R"("})";
    EXPECT_EQ(read_back(text), std::string(R"({"lastRunAt":")") + c.last_run_at +
                                   R"(","lastStatus":"never","reloadSinceAt":")" + c.reload_since_at + R"("})")
        << c.given;
  }
}

TEST(DocumentRefreshTest, WritesAllThreeMembersPrettyAndReadsItsOwnBytesBack) {
  const DocumentRefresh empty;
  EXPECT_TRUE(empty.is_default());
  EXPECT_EQ(write_document_refresh(empty), "{\n  \"lastRunAt\": null,\n  \"lastStatus\": \"never\",\n  \"reloadSinceAt\": null\n}");

  DocumentRefresh state;
  state.last_run_at = core::parse_rfc3339_utc("2024-05-01T10:00:00.250Z").value();
  state.last_status = RefreshStatus::Failed;
  state.reload_since_at = core::parse_rfc3339("2024-05-02T00:30:00+01:00").value();
  EXPECT_FALSE(state.is_default());
  const std::string written = write_document_refresh(state);
  // The text comparison pins the +01:00 offset of the reload start, which a comparison of instants
  // alone could not show.
  EXPECT_EQ(written,
            "{\n  \"lastRunAt\": \"2024-05-01T10:00:00.250Z\",\n  \"lastStatus\": \"failed\",\n"
            "  \"reloadSinceAt\": \"2024-05-02T00:30:00+01:00\"\n}");
  auto back = read_document_refresh(written);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, state);

  // Any one member away from its default makes a state worth writing.
  DocumentRefresh only_status;
  only_status.last_status = RefreshStatus::Ok;
  EXPECT_FALSE(only_status.is_default());
  DocumentRefresh only_reload;
  only_reload.reload_since_at = state.reload_since_at;
  EXPECT_FALSE(only_reload.is_default());

  // The skip leaves the test here, so it stands after the checks that need no Python; a failure
  // recorded above still fails the test.
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  const std::vector<std::string> lines = {written};
  // Python keeps the member order it read, and the state is pure ASCII, so its default escaping
  // changes nothing. Equal bytes therefore confirm the order, the two-space indent and the missing
  // newline at the end.
  const auto out = core::test::python_output(R"(
import json, sys
value = json.loads(open(sys.argv[1], encoding='utf-8').read())
sys.stdout.write(json.dumps(value, indent=2))
)",
                                             lines);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, written);
}

}  // namespace tabrix::qvrr::document_refresh_test
