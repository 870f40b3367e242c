// The desktop commands' answers as the web view receives them, byte for byte, and the typed
// arguments the commands read, with the exact failure texts of a missing or unreadable argument.

#include <gtest/gtest.h>

#include "tabrix-testing/json_test_support.hpp"
#include "qvr-connect/desktop/command_records.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::core {
namespace {

using namespace qvr::connect;

using test::parsed;
using test::utc;

// max_length and is_nullable keep their defaults, which the view's text shows as null and false.
ColumnDescription id_column() {
  ColumnDescription c;
  c.name = "id";
  c.ordinal = 1;
  c.data_type = "int";
  c.precision = 10;
  c.scale = 0;
  c.kind = ColumnKind::Integer;
  c.tabrix_type = FieldType::Number;
  return c;
}

// Whole texts are compared, so a renamed key, a changed order or a null member left out makes the
// test fail.
TEST(DesktopCommandAnswers, WrittenByteForByte) {
  // The quote in the launch key and the backslash in the folder must come out escaped. The
  // expected side is a raw literal and shows the written bytes as they are.
  HostInfo host{"http://127.0.0.1:5100/v1/", "ws://127.0.0.1:5100/v1/ws", "k\"1", "http://127.0.0.1:5200",
                CloudBases{"https://api", "https://reports", "wss://reports/ws", "https://site"},
                "0.1.0", "dev", "windows", "C:\\Data", false, true};
  EXPECT_EQ(json::write_json_text(host),
            R"({"localApi":"http://127.0.0.1:5100/v1/","localWs":"ws://127.0.0.1:5100/v1/ws","launchKey":"k\"1",)"
            R"("cloudProxy":"http://127.0.0.1:5200","cloud":{"apiBase":"https://api","reportBase":"https://reports",)"
            R"("reportWs":"wss://reports/ws","siteOrigin":"https://site"},"version":"0.1.0","commit":"dev",)"
            R"("platform":"windows","appData":"C:\\Data","updatesConfigured":false,"localOnly":true})");

  EXPECT_EQ(json::write_json_text(std::vector<RecentFile>{}), "[]");
  EXPECT_EQ(json::write_json_text(std::vector<Recovery>{}), "[]");
  // A time on a whole second has no fraction, while 250'000'000 nanoseconds are written as .250,
  // so the length of the text varies.
  EXPECT_EQ(json::write_json_text(std::vector<RecentFile>{{"D:\\a.tbx", "a", utc(2024, 5, 1, 9, 30)},
                                                          {"b", "b", utc(2024, 5, 1, 9, 30, 0, 250'000'000)}}),
            R"([{"path":"D:\\a.tbx","name":"a","openedAt":"2024-05-01T09:30:00Z"},)"
            R"({"path":"b","name":"b","openedAt":"2024-05-01T09:30:00.250Z"}])");

  EXPECT_EQ(json::write_json_text(BackgroundSettings{true, false, true, 3, false}),
            R"({"keepRunning":true,"startAtSignIn":false,"startAtSignInAsked":true,"scheduledLibraries":3,)"
            R"("staysInTray":false})");

  // An absent offer is a bare null; an offer without notes is still an object, with notes as null.
  EXPECT_EQ(json::write_json_text(std::optional<UpdateOffer>{}), "null");
  EXPECT_EQ(json::write_json_text(std::optional<UpdateOffer>{UpdateOffer{"0.2.0", std::nullopt}}),
            R"({"version":"0.2.0","notes":null})");

  // Each dataset is written as a two-item array of name and number, not as an object with keys.
  EXPECT_EQ(json::write_json_text(DocumentAddResult{12, {{"Sales", 7}, {"Stock", 8}}, {"kept 2 datasets"}}),
            R"({"reportId":12,"datasets":[["Sales",7],["Stock",8]],"notes":["kept 2 datasets"]})");

  ObjectDescription view{"dbo.Sales", ObjectKind::View, {id_column()}, {}, std::nullopt};
  EXPECT_EQ(json::write_json_text(view),
            R"({"name":"dbo.Sales","type":"view","columns":[{"name":"id","ordinal":1,"dataType":"int",)"
            R"("maxLength":null,"precision":10,"scale":0,"isNullable":false,"kind":"integer","tabrixType":"number"}],)"
            R"("parameters":[],"notSelectableReason":null})");
}

// The two ports become loopback addresses: 5100 serves both the HTTP and the WebSocket base, 5200
// the cloud proxy. Version, commit and platform are not passed in, so the test passes only in a
// build that has 0.1.0, dev and linux.
TEST(DesktopCommandAnswers, HostInfoOfThisBuild) {
  // The mode is left out here, which gives localOnly true; an empty mode passed explicitly gives
  // false, as a case below shows.
  const HostInfo host = make_host_info(5100, 5200, "key", CloudBases{"a", "r", "w", "s"}, "/data");
  EXPECT_EQ(json::write_json_text(host),
            R"({"localApi":"http://127.0.0.1:5100/v1/","localWs":"ws://127.0.0.1:5100/v1/ws","launchKey":"key",)"
            R"("cloudProxy":"http://127.0.0.1:5200","cloud":{"apiBase":"a","reportBase":"r","reportWs":"w",)"
            R"("siteOrigin":"s"},"version":"0.1.0","commit":"dev","platform":"linux","appData":"/data",)"
            R"("updatesConfigured":false,"localOnly":true})");
  // local_only is true when the mode reads off, whatever its case and with white space around it
  // ignored. So " OFF\n" counts, but "of f" does not, because the space is inside the word.
  struct Case {
    const char* mode;
    bool local_only;
  } cases[] = {{" OFF\n", true}, {"Off", true}, {"on", false}, {"", false}, {"of f", false}};
  for (const Case& c : cases) EXPECT_EQ(make_host_info(1, 2, "", {}, "", c.mode).local_only, c.local_only) << c.mode;
}

// One state has two written forms. The stored form drops what is unset, so a state that never ran
// is just lastStatus and lastRows. dataset_refresh_status makes a record that writes its members
// even when unset, with null for a missing time or claim and an empty text for a missing message.
TEST(DesktopCommandAnswers, RefreshStatusWritesAllSevenMembersWhereTheStoredStateLeavesThemOut) {
  RefreshState never;
  EXPECT_EQ(json::write_json_text(never), R"({"lastStatus":"never","lastRows":0})");
  EXPECT_EQ(json::write_json_text(dataset_refresh_status(never)),
            R"({"lastRunAt":null,"lastStatus":"never","lastMessage":"","lastRows":0,"nextDueAt":null,)"
            R"("reloadSinceAt":null,"claim":null})");

  RefreshState ran;
  ran.last_run_at = utc(2024, 5, 1, 9, 30);
  ran.last_status = RefreshStatus::Failed;
  ran.last_message = "timeout";
  ran.last_rows = 40;
  ran.source_changed_at = utc(2024, 5, 1, 8);  // not shown
  ran.next_due_at = utc(2024, 5, 1, 10);
  // The offset survives: this time is written back with +02:00 and is not converted to UTC, unlike
  // the recent files read further down.
  ran.reload_since_at = parse_rfc3339("2024-04-30T00:00:00+02:00").value();
  ran.claim = RefreshClaim{"pc/0123456789ab", utc(2024, 5, 1, 11)};
  EXPECT_EQ(json::write_json_text(dataset_refresh_status(ran)),
            R"({"lastRunAt":"2024-05-01T09:30:00Z","lastStatus":"failed","lastMessage":"timeout","lastRows":40,)"
            R"("nextDueAt":"2024-05-01T10:00:00Z","reloadSinceAt":"2024-04-30T00:00:00+02:00",)"
            R"("claim":{"claimedBy":"pc/0123456789ab","claimedUntil":"2024-05-01T11:00:00Z"}})");
}

// Writing a location can fail, so the answer is a result that must be checked before its text is
// used. A folder that is not valid UTF-8 refuses the whole location; the bad byte is not replaced.
TEST(DesktopCommandAnswers, LibraryLocationRefusesAFolderThatIsNotUnicode) {
  LibraryLocation location{3, "D:\\Libraries\\Sales", LibraryMarker{1, 3, "Sales", utc(2024, 3, 5, 14, 7, 9)}, true};
  EXPECT_EQ(write_library_location(location).value(),
            R"({"workspaceId":3,"folder":"D:\\Libraries\\Sales","marker":{"formatVersion":1,"workspaceId":3,)"
            R"("workspaceName":"Sales","createdAt":"2024-03-05T14:07:09Z"},"shared":true})");

  // The byte 0xff occurs nowhere in valid UTF-8, so this one byte is enough to cause the refusal.
  location.folder = "D:\\Libr\xff";
  auto refused = write_library_location(location);
  // Stops here if the folder was accepted, since there would be no error to read below.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "path contains invalid UTF-8 characters");
}

// Quotes, backslashes and line feeds within an item are escaped, so such an item stays a single
// string.
TEST(DesktopCommandAnswers, StringListsAreOneArrayInListOrder) {
  EXPECT_EQ(write_string_list({}), "[]");
  EXPECT_EQ(write_string_list({"sales", "a \"b\"\\c", "z\n"}), R"(["sales","a \"b\"\\c","z\n"])");
}

// The direct text and the compacted json::Value must be the same bytes, which ties the two writers
// to one member order.
TEST(DesktopCommandRecords, FindingsAsTextAndAsValue) {
  const Finding f{"p1", "high", 3, "drop table"};
  const std::string text = R"({"patternId":"p1","severity":"high","line":3,"excerpt":"drop table"})";
  EXPECT_EQ(json::write_json_text(f), text);
  EXPECT_EQ(json::to_compact(json::write_json_value(f)), text);
  EXPECT_EQ(json::write_json_value(f), parsed(text));
}

// Each case names its reader and gets back one text, the record written again or the failure.
// Failures from from_text end in a line and column, those from from_parsed have none. For the
// missing openedAt, column 23 is the closing brace, where the absence is first certain; for the
// duplicate, column 18 is the end of the second path key.
TEST(DesktopCommandRecords, RecentFilesAndRecoveriesRead) {
  using test::from_parsed;
  using test::from_text;
  struct Case {
    std::string (*read)(std::string_view);
    const char* in;
    const char* out;
  };
  // A record may be an object, with members in any order and unknown ones skipped, or an array in
  // field order that must have all 3 items. A RecentFile's time is brought to UTC, so 11:30 at
  // +02:00 comes back as 09:30Z. In a Recovery object path may be missing and becomes an empty
  // text, but savedAt may not.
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

// A setting that is missing or null is read as absent and written back as null, which keeps "not
// given" apart from false.
TEST(DesktopCommandArgs, BackgroundSettingsChangeTakesOnlyTheGivenSettings) {
  struct Case {
    const char* args;
    const char* out;  // the change written back, or the failure text
  };
  // The change may also be an array, which may be shorter than the three settings but not longer:
  // [true] gives keepRunning alone, four items are refused. The arguments themselves must be an
  // object, so an array at the top gets the same missing-key text as {}.
  const Case cases[] = {
      {R"({"change":{"keepRunning":false}})",
       R"({"keepRunning":false,"startAtSignIn":null,"startAtSignInAsked":null})"},
      {R"({"change":{"keepRunning":null,"startAtSignIn":true,"other":1}})",
       R"({"keepRunning":null,"startAtSignIn":true,"startAtSignInAsked":null})"},
      {R"({"change":[true]})", R"({"keepRunning":true,"startAtSignIn":null,"startAtSignInAsked":null})"},
      {R"({"change":[true,true,true,true]})",
       "invalid args `change` for command `background_settings_set`: invalid length 4, expected fewer elements in "
       "array"},
      {R"({"change":{"keepRunning":"yes"}})",
       "invalid args `change` for command `background_settings_set`: invalid type: string \"yes\", expected a "
       "boolean"},
      {R"({"change":"on"})",
       "invalid args `change` for command `background_settings_set`: invalid type: string \"on\", expected struct "
       "BackgroundSettingsChange"},
      {R"({})",
       "invalid args `change` for command `background_settings_set`: command background_settings_set missing "
       "required key change"},
      {R"([{"keepRunning":true}])",
       "invalid args `change` for command `background_settings_set`: command background_settings_set missing "
       "required key change"},
  };
  for (const Case& c : cases) {
    auto r = read_background_settings_change_arg(parsed(c.args));
    // Success and failure are folded into one text, so a case that wrongly succeeds shows what was
    // read.
    EXPECT_EQ(r ? json::write_json_text(*r) : r.error(), c.out) << c.args;
  }

  // A member named twice can only come from text; the change's reader refuses it there.
  EXPECT_EQ(test::read_error<BackgroundSettingsChange>(R"({"keepRunning":true,"keepRunning":true})"),
            "duplicate field `keepRunning` at line 1 column 33");
}

// Each reader has its own command and key built in and names both in its failure, so an empty
// object is enough to show a mixed-up name.
TEST(DesktopCommandArgs, EachCommandNamesItsOwnKey) {
  const json::Value none = parsed("{}");
  EXPECT_EQ(read_identity_arg(none).error(),
            "invalid args `identity` for command `identity_set`: command identity_set missing required key identity");
  EXPECT_EQ(read_import_job_arg(none).error(),
            "invalid args `job` for command `import_run`: command import_run missing required key job");
  EXPECT_EQ(read_query_read_arg(none).error(),
            "invalid args `read` for command `query_read`: command query_read missing required key read");
  // Here the key is present and the record under it is at fault. The failure keeps the same prefix
  // but has no line and column, because the reader works on a parsed value.
  EXPECT_EQ(read_query_read_arg(parsed(R"({"read":{"query":{}}})")).error(),
            "invalid args `read` for command `query_read`: missing field `connection`");

  // The text is used both ways: the writer must produce it, and the reader, given it under the key
  // identity, must return an equal record. The absent owner is written as null and read back as
  // absent.
  const Identity ann{7, "Ann", {WorkspaceAccess{3, "Sales", AccountRole::Editor, std::nullopt, true}}};
  const std::string text =
      R"({"userId":7,"name":"Ann","workspaces":[{"workspaceId":3,"name":"Sales","role":"editor","ownerId":null,)"
      R"("saveAsDataset":true}]})";
  EXPECT_EQ(json::write_json_text(ann), text);
  EXPECT_EQ(read_identity_arg(parsed(std::string(R"({"identity":)") + text + "}")).value(), ann);
}

}  // namespace
}  // namespace tabrix::core
