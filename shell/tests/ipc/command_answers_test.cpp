// The shell's own command answers as the web view receives them, byte for byte (host
// information, an update offer, a list of texts), and the typed arguments the commands read, with
// the exact failure texts of a missing or unreadable argument.

#include <gtest/gtest.h>

#include "commands/host_info.hpp"
#include "commands/version_commands.hpp"
#include "ipc/command_args.hpp"
#include "ipc/frame.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/json/value_source.hpp"
#include "tabrix-testing/json_form_tables.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using namespace qvr::shell::detail;
using qvr::shell::cloud::CloudBases;
using qvr::shell::read_background_settings_change_arg;
using qvr::shell::read_identity_arg;
using qvr::shell::read_import_job_arg;
using qvr::shell::read_query_read_arg;

using test::parsed;

TEST(DesktopCommandAnswers, WrittenByteForByte) {
  // The values are given by position, so they must follow the order of the struct's fields. The
  // quote in the launch key and the backslash in the data folder are there to be escaped, and the
  // last two flags differ so that swapping them would show.
  HostInfo host{"http://127.0.0.1:5100/v1/", "ws://127.0.0.1:5100/v1/ws", "k\"1", "http://127.0.0.1:5200",
                CloudBases{"https://api", "https://reports", "wss://reports/ws", "https://site"},
                "0.1.0", "dev", "windows", "C:\\Data", false, true};
  EXPECT_EQ(json::write_json_text(host),
            R"({"localApi":"http://127.0.0.1:5100/v1/","localWs":"ws://127.0.0.1:5100/v1/ws","launchKey":"k\"1",)"
            R"("cloudProxy":"http://127.0.0.1:5200","cloud":{"apiBase":"https://api","reportBase":"https://reports",)"
            R"("reportWs":"wss://reports/ws","siteOrigin":"https://site"},"version":"0.1.0","commit":"dev",)"
            R"("platform":"windows","appData":"C:\\Data","updatesConfigured":false,"localOnly":true})");

  // An offer that isn't there is written as a bare null, while an offer without notes keeps its
  // "notes" key with null, so the page can tell the two apart.
  EXPECT_EQ(json::write_json_text(std::optional<UpdateOffer>{}), "null");
  EXPECT_EQ(json::write_json_text(std::optional<UpdateOffer>{UpdateOffer{"0.2.0", std::nullopt}}),
            R"({"version":"0.2.0","notes":null})");
}

TEST(DesktopCommandAnswers, HostInfoOfThisBuild) {
  // The first port goes into both local addresses and the second into the proxy's. Version, commit
  // and platform are not passed in, so the expected text holds for a Linux build with these
  // values. No mode is given either, and `localOnly` then comes out true.
  const HostInfo host = make_host_info(5100, 5200, "key", CloudBases{"a", "r", "w", "s"}, "/data");
  EXPECT_EQ(json::write_json_text(host),
            R"({"localApi":"http://127.0.0.1:5100/v1/","localWs":"ws://127.0.0.1:5100/v1/ws","launchKey":"key",)"
            R"("cloudProxy":"http://127.0.0.1:5200","cloud":{"apiBase":"a","reportBase":"r","reportWs":"w",)"
            R"("siteOrigin":"s"},"version":"0.1.0","commit":"dev","platform":"linux","appData":"/data",)"
            R"("updatesConfigured":false,"localOnly":true})");
  // The mode is compared with "off" after trimming the white space around it and ignoring case: "
  // OFF\n" counts, while "of f" doesn't because inner spaces stay. An empty mode gives false,
  // unlike leaving the argument out, which gave true above.
  struct Case {
    const char* mode;
    bool local_only;
  } cases[] = {{" OFF\n", true}, {"Off", true}, {"on", false}, {"", false}, {"of f", false}};
  for (const Case& c : cases) EXPECT_EQ(make_host_info(1, 2, "", {}, "", c.mode).local_only, c.local_only) << c.mode;
}

// An empty list must still be an array, not null. Quotes, backslashes and line ends inside a text
// are escaped, so the newline in the last one goes out as a backslash and an "n".
TEST(DesktopCommandAnswers, StringListsAreOneArrayInListOrder) {
  EXPECT_EQ(write_string_list({}), "[]");
  EXPECT_EQ(write_string_list({"sales", "a \"b\"\\c", "z\n"}), R"(["sales","a \"b\"\\c","z\n"])");
}

TEST(DesktopCommandArgs, BackgroundSettingsChangeTakesOnlyTheGivenSettings) {
  // One column serves both outcomes, since a row either reads and is written back or fails with a
  // text.
  struct Case {
    const char* args;
    const char* out;  // the change written back, or the failure text
  };
  // A setting that is absent and one given as null both read as not given, and an unknown key is
  // passed over. The change may also be an array filled by position: [true] sets `keepRunning` and
  // leaves the other two open, while four elements are too many for three settings. That holds
  // only inside `change`; arguments that are themselves an array have no key to find, so the last
  // row fails as a missing key.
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
    EXPECT_EQ(r ? json::write_json_text(*r) : r.error(), c.out) << c.args;
  }
}

TEST(DesktopCommandArgs, EachCommandNamesItsOwnKey) {
  // An object without any key makes each reader fail at its first step, so each text must carry
  // that reader's own key and command; a name copied from another command would show here.
  const json::Value none = parsed("{}");
  EXPECT_EQ(read_identity_arg(none).error(),
            "invalid args `identity` for command `identity_set`: command identity_set missing required key identity");
  EXPECT_EQ(read_import_job_arg(none).error(),
            "invalid args `job` for command `import_run`: command import_run missing required key job");
  EXPECT_EQ(read_query_read_arg(none).error(),
            "invalid args `read` for command `query_read`: command query_read missing required key read");
  // The key is present this time, so the front of the message stays the same and only the reason
  // after the colon changes, to one from reading the value itself.
  EXPECT_EQ(read_query_read_arg(parsed(R"({"read":{"query":{}}})")).error(),
            "invalid args `read` for command `query_read`: missing field `connection`");

  // An access without an owner must write `ownerId` as null rather than drop it, and the role goes
  // out as a lower-case word.
  const Identity ann{7, "Ann", {WorkspaceAccess{3, "Sales", AccountRole::Editor, std::nullopt, true}}};
  // The same text is expected from the writer and then fed to the reader, so the two can't drift
  // apart unnoticed. The reader gets it wrapped under "identity", the key its command requires.
  const std::string text =
      R"({"userId":7,"name":"Ann","workspaces":[{"workspaceId":3,"name":"Sales","role":"editor","ownerId":null,)"
      R"("saveAsDataset":true}]})";
  EXPECT_EQ(json::write_json_text(ann), text);
  EXPECT_EQ(read_identity_arg(parsed(std::string(R"({"identity":)") + text + "}")).value(), ann);
}

TEST(DesktopJsonRoundTrip, EveryFormReadsBackWhatItsWritersWrite) {
  using test::row;
  // The rows use values the exact-text tests above leave out, such as an offer with notes and
  // `updatesConfigured` set to true. A form added to these answers needs a row here to have its
  // reading back checked.
  const test::RoundTripRow rows[] = {
      row("HostInfo", HostInfo{"http://127.0.0.1:1/v1/", "ws://127.0.0.1:1/v1/ws", "key", "http://127.0.0.1:2",
                               CloudBases{"a", "r", "w", "s"}, "0.1.0", "dev", "windows", "C:\\Data", true, true}),
      row("UpdateOffer", UpdateOffer{"0.2.0", "fixes"}),
  };
  for (const test::RoundTripRow& r : rows) EXPECT_TRUE(r.round_trips()) << r.type;
}

}  // namespace
}  // namespace tabrix::core
