// The desktop core's records in the web view's command answers, byte for byte, and read back:
// recent documents, recovery copies, background settings, a document added, a dataset's refresh
// status and a library's location.

#include <gtest/gtest.h>

#include "qvr-desktop-core/desktop/background_settings.hpp"
#include "qvr-desktop-core/desktop/library_location.hpp"
#include "qvr-desktop-core/desktop/recovery_copies.hpp"
#include "qvr-desktop-core/documents/document_add.hpp"
#include "qvr-desktop-core/refresh/refresh_runner.hpp"
#include "qvr-desktop-core/settings/settings.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/json_form_tables.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using namespace qvr::desktop;
using qvr::connect::LibraryMarker;

using test::utc;

// Compares whole strings, so member order, spacing and escaping are all fixed here. A time on a
// whole second carries no fraction, while 250,000,000 nanoseconds comes out as .250, and the
// single backslash in the path is doubled by JSON escaping.
TEST(DesktopCommandAnswers, WrittenByteForByte) {
  EXPECT_EQ(json::write_json_text(std::vector<RecentFile>{}), "[]");
  EXPECT_EQ(json::write_json_text(std::vector<Recovery>{}), "[]");
  EXPECT_EQ(json::write_json_text(std::vector<RecentFile>{{"D:\\a.tbx", "a", utc(2024, 5, 1, 9, 30)},
                                                          {"b", "b", utc(2024, 5, 1, 9, 30, 0, 250'000'000)}}),
            R"([{"path":"D:\\a.tbx","name":"a","openedAt":"2024-05-01T09:30:00Z"},)"
            R"({"path":"b","name":"b","openedAt":"2024-05-01T09:30:00.250Z"}])");

  // The values are given by position, and the three written as true or false before the count
  // differ from each other only in the middle one. The count 3 sits between startAtSignInAsked and
  // staysInTray both in the record and in the text.
  EXPECT_EQ(json::write_json_text(BackgroundSettings{true, false, true, 3, false}),
            R"({"keepRunning":true,"startAtSignIn":false,"startAtSignInAsked":true,"scheduledLibraries":3,)"
            R"("staysInTray":false})");

  // Each dataset is a name and id pair and goes out as a two-element array, ["Sales",7], not as an
  // object with named members.
  EXPECT_EQ(json::write_json_text(DocumentAddResult{12, {{"Sales", 7}, {"Stock", 8}}, {"kept 2 datasets"}}),
            R"({"reportId":12,"datasets":[["Sales",7],["Stock",8]],"notes":["kept 2 datasets"]})");
}

// The same state is written two ways: directly, where unset members are left out, and through
// dataset_refresh_status, where an unset time or claim becomes null and an unset message an empty
// string. A reader of the answer can therefore count on every member being present.
TEST(DesktopCommandAnswers, RefreshStatusWritesAllSevenMembersWhereTheStoredStateLeavesThemOut) {
  RefreshState never;
  EXPECT_EQ(json::write_json_text(never), R"({"lastStatus":"never","lastRows":0})");
  EXPECT_EQ(json::write_json_text(dataset_refresh_status(never)),
            R"({"lastRunAt":null,"lastStatus":"never","lastMessage":"","lastRows":0,"nextDueAt":null,)"
            R"("reloadSinceAt":null,"claim":null})");

  // Every member the status shows now has a value, so each null of the first half is replaced by
  // real text. The source_changed_at set below must leave no trace in the answer.
  RefreshState ran;
  ran.last_run_at = utc(2024, 5, 1, 9, 30);
  ran.last_status = RefreshStatus::Failed;
  ran.last_message = "timeout";
  ran.last_rows = 40;
  ran.source_changed_at = utc(2024, 5, 1, 8);  // not shown
  ran.next_due_at = utc(2024, 5, 1, 10);
  // This time keeps the offset it was parsed with: it is written back as +02:00, not turned into
  // 2024-04-29T22:00:00Z. The members built with utc end in Z.
  ran.reload_since_at = parse_rfc3339("2024-04-30T00:00:00+02:00").value();
  ran.claim = RefreshClaim{"pc/0123456789ab", utc(2024, 5, 1, 11)};
  EXPECT_EQ(json::write_json_text(dataset_refresh_status(ran)),
            R"({"lastRunAt":"2024-05-01T09:30:00Z","lastStatus":"failed","lastMessage":"timeout","lastRows":40,)"
            R"("nextDueAt":"2024-05-01T10:00:00Z","reloadSinceAt":"2024-04-30T00:00:00+02:00",)"
            R"("claim":{"claimedBy":"pc/0123456789ab","claimedUntil":"2024-05-01T11:00:00Z"}})");
}

// The writer returns either the text or an error, because a folder path may hold bytes that JSON
// text cannot carry. The marker is nested as an object of its own and repeats the workspace id.
TEST(DesktopCommandAnswers, LibraryLocationRefusesAFolderThatIsNotUnicode) {
  LibraryLocation location{3, "D:\\Libraries\\Sales", LibraryMarker{1, 3, "Sales", utc(2024, 3, 5, 14, 7, 9)}, true};
  EXPECT_EQ(write_library_location(location).value(),
            R"({"workspaceId":3,"folder":"D:\\Libraries\\Sales","marker":{"formatVersion":1,"workspaceId":3,)"
            R"("workspaceName":"Sales","createdAt":"2024-03-05T14:07:09Z"},"shared":true})");

  // The byte 0xFF occurs nowhere in valid UTF-8, so this one byte is enough to have the whole
  // record refused. The caller gets an error value, not text with a replacement character in it.
  location.folder = "D:\\Libr\xff";
  auto refused = write_library_location(location);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "path contains invalid UTF-8 characters");
}

// Each case reads a record and compares one string, which is either the record written out again
// or the reader's error. Reading straight from text adds a line and column to the error; reading
// from an already parsed value has no position to give.
TEST(DesktopCommandRecords, RecentFilesAndRecoveriesRead) {
  using test::from_parsed;
  using test::from_text;
  struct Case {
    // Chooses the reader and the record type for the case; both kinds of reader share this
    // signature, so they fit in one table.
    std::string (*read)(std::string_view);
    const char* in;
    const char* out;
  };
  // The first case puts members out of order, adds an unknown nested member that is skipped, and
  // turns 11:30 at +02:00 into 09:30Z. A record may also come as an array in member order, but
  // then it needs all three elements. A missing field is reported at the closing brace (column
  // 23), a duplicate at the end of the repeated name (column 18). Recovery does without a path and
  // reads it as an empty string.
  const Case cases[] = {
      {&from_text<RecentFile>, R"({"name":"a","openedAt":"2024-05-01T11:30:00+02:00","x":{"y":[1]},"path":"p"})",
       R"({"path":"p","name":"a","openedAt":"2024-05-01T09:30:00Z"})"},
      {&from_parsed<RecentFile>, R"(["p","a","2024-05-01T09:30:00Z"])",
       R"({"path":"p","name":"a","openedAt":"2024-05-01T09:30:00Z"})"},
      {&from_parsed<RecentFile>, R"(["p","a"])", "invalid length 2, expected struct RecentFile with 3 elements"},
      {&from_text<RecentFile>, R"({"path":"p","name":"a"})", "missing field `openedAt` at line 1 column 23"},
      {&from_text<RecentFile>, R"({"path":"p","path":"p"})", "duplicate field `path` at line 1 column 18"},
      {&from_text<Recovery>, R"({"id":"r1","savedAt":"2024-05-01T09:30:00Z"})",
       R"({"id":"r1","path":"","savedAt":"2024-05-01T09:30:00Z"})"},
      {&from_text<Recovery>, R"({"id":"r1","path":"p"})", "missing field `savedAt` at line 1 column 22"},
      {&from_parsed<Recovery>, R"(["r1","p"])", "invalid length 2, expected struct Recovery with 3 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.in), c.out) << c.in;
}

// Column 33 is the closing quote of the second name: the first member and its comma end at column
// 20, and the quoted name takes 13 more. The refusal comes before the second value is read, so it
// makes no difference that both values agree.
TEST(DesktopCommandArgs, ABackgroundSettingsChangeNamingAMemberTwiceIsRefused) {
  // A member named twice can only come from text; the change's reader refuses it there.
  EXPECT_EQ(test::read_error<BackgroundSettingsChange>(R"({"keepRunning":true,"keepRunning":true})"),
            "duplicate field `keepRunning` at line 1 column 33");
}

TEST(DesktopFormsTable, RecentRecoveryAndTypedApprovals) {
  using test::from_parsed;
  // A Recovery's path may be absent but not null. Times move to UTC even across a year's end:
  // 00:30 at +01:00 on the first day of year 0000 becomes 23:30 on the last day of year -0001.
  // Years outside four digits carry a sign. Fractions are written in groups of three digits, so
  // .25 becomes .250, while six and nine digits stay as they are.
  const test::TextRow rows[] = {
      {from_parsed<RecentFile>, R"({"path":"/r/a.qvrr","name":"a","openedAt":"2024-03-01T10:00:00+02:00"})",
       R"({"path":"/r/a.qvrr","name":"a","openedAt":"2024-03-01T08:00:00Z"})"},
      {from_parsed<RecentFile>, R"({"path":"/r/a.qvrr","openedAt":"2024-03-01T10:00:00Z"})", "missing field `name`"},
      {from_parsed<Recovery>, R"({"id":"r1","savedAt":"2024-03-01T10:00:00.25Z"})",
       R"({"id":"r1","path":"","savedAt":"2024-03-01T10:00:00.250Z"})"},
      {from_parsed<Recovery>, R"({"id":"r1","path":null,"savedAt":"2024-03-01T10:00:00Z"})",
       "invalid type: null, expected a string"},
      {from_parsed<Recovery>, R"({"id":"r1","savedAt":"+10000-01-01T00:00:00.000001-00:30"})",
       R"({"id":"r1","path":"","savedAt":"+10000-01-01T00:30:00.000001Z"})"},
      {from_parsed<Recovery>, R"({"id":"r1","savedAt":"0000-01-01T00:30:00.000000001+01:00"})",
       R"({"id":"r1","path":"","savedAt":"-0001-12-31T23:30:00.000000001Z"})"},
      {from_parsed<TypedTextApproval>, R"({"userId":0,"textHash":"AB","target":"db · x","approvedAt":"2024-03-01T10:00:00-01:30"})",
       R"({"userId":0,"textHash":"AB","target":"db · x","approvedAt":"2024-03-01T11:30:00Z"})"},
      {from_parsed<TypedTextApproval>, R"({"userId":0,"textHash":"AB","target":"t"})", "missing field `approvedAt`"},
      {from_parsed<TypedTextApproval>, R"({"userId":0,"textHash":null,"target":"t","approvedAt":"2024-03-01T10:00:00Z"})",
       "invalid type: null, expected a string"},
  };
  test::expect_text_rows(rows);
}

}  // namespace
}  // namespace tabrix::core
