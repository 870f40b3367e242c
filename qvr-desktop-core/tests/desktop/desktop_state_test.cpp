/*
 * Drives a real DesktopState over a temporary folder, with a fake library host and a clock moved
 * by hand, and checks three things after each call: what the state answers, what the host was
 * asked to do, and what settings.json holds. Changes go into memory first and are then saved, so a
 * test can remove or damage the file between calls to see whether a save happened. Opening a
 * second state on the same folder stands for a new run of the program. The later tests make the
 * save itself fail and check that the user's data and the change in memory both survive.
 */
#include "qvr-desktop-core/desktop/desktop_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/fake_library_host.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::desktop::desktop_state_test {
namespace {

namespace fs = std::filesystem;
namespace core = tabrix::core;
using core::AccountRole;
using core::test::TempFolder;
using testing::FakeLibraryHost;

// Binary mode keeps line ends as they are on disk, so the result can be compared byte for byte. A
// file that cannot be opened reads as an empty string.
std::string state_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Dereferences the parse result unchecked, so the text must be a valid UTC time.
core::UtcDateTime state_time(std::string_view text) { return *core::parse_rfc3339_utc(text); }

// The folder is declared first and so destroyed last, after the state that uses it. Host and clock
// are shared with the state, which lets a test move time or open libraries behind its back.
struct DesktopStateWorld {
  TempFolder folder;
  std::shared_ptr<FakeLibraryHost> host = std::make_shared<FakeLibraryHost>();
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(
      *state_time("2025-05-06T07:08:09Z").to_sys_time());
  std::shared_ptr<DesktopState> state;

  DesktopStateWorld() { reopen(); }
  // Loads the settings file afresh; host and clock carry over, so an earlier sign-in or open
  // library is still known to the fake host. The new state is opened before the old one is
  // released.
  void reopen() { state = DesktopState::open({folder.path(), "http://app.localhost", host, clock}); }
  [[nodiscard]] fs::path settings_path() const { return folder.path() / "settings.json"; }
  // Reads the file itself, not the state's memory. A missing or unreadable file fails the test
  // here but still returns settings, so the checks that follow also run.
  [[nodiscard]] Settings on_disk() const {
    const LoadedSettings loaded = read_settings_file(settings_path());
    EXPECT_EQ(loaded.state, SettingsFileState::Read);
    return loaded.settings;
  }
};

// Ann belongs to workspaces 12 and 5, Bob to 5 alone. Going from Ann to Bob must therefore close
// 12 and may leave 5 open.
const core::Identity kAnn{42, "Ann",
                          {{12, "Sales", AccountRole::Editor, 7, true}, {5, "Ops", AccountRole::Viewer, std::nullopt, false}}};
const core::Identity kBob{43, "Bob", {{5, "Ops", AccountRole::Owner, 43, true}}};

// With no identity the state acts as "You" with account number 0 and no workspaces. Asking for a
// membership then fails with a message meant for the user, and none of these questions creates the
// settings file.
TEST(DesktopStateTest, NobodySignedIn) {
  DesktopStateWorld w;
  EXPECT_EQ(w.state->current_account_number(), 0u);
  EXPECT_EQ(w.state->desktop_access_state(), (AccessState{false, "You", {}, 0, false}));
  const auto membership = w.state->find_workspace_membership(12);
  ASSERT_FALSE(membership);
  EXPECT_EQ(membership.error().code, "noLibrary");
  EXPECT_EQ(membership.error().message,
            "This library belongs to the members of its workspace: sign in as one of them to open it.");
  EXPECT_FALSE(fs::exists(w.settings_path())) << "nothing is written until something changes";
}

TEST(DesktopStateTest, IdentitySetReplacesTheIdentityWholeAndClosesWhatItLacks) {
  DesktopStateWorld w;
  w.state->identity_set(kAnn);
  w.host->put_open(12, "/libs/sales");
  w.host->put_open(5, "/libs/ops");
  ASSERT_EQ(w.state->find_workspace_membership(12).value(), kAnn.workspaces[0]);

  // Separates the two sign-ins: the clock starts at 07:08:09, so a stored 08:08:09 can only be
  // Bob's time and not one left over from Ann.
  w.clock->advance(std::chrono::hours(1));
  const AccessState bob = w.state->identity_set(kBob);
  EXPECT_EQ(bob, (AccessState{true, "Bob", kBob.workspaces, 43, true}));
  EXPECT_EQ(w.host->closed(), std::vector<std::uint64_t>{12}) << "Bob is no member of workspace 12";
  EXPECT_EQ(w.host->list_open_libraries(), std::vector<std::uint64_t>{5});
  // The host must be told of the new principal as well, since it keeps its own record of who is
  // acting.
  EXPECT_EQ(w.host->identities().back(), (core::ActingPrincipal{"Bob", kBob.workspaces, 43}));

  const Settings saved = w.on_disk();
  EXPECT_EQ(saved.identity, kBob);
  EXPECT_EQ(saved.signed_in_at, state_time("2025-05-06T08:08:09Z")) << "signed in now";
  EXPECT_FALSE(w.state->find_workspace_membership(12));
}

// Signing out leaves no workspaces, so the open library is closed just as one the next user lacks
// would be.
TEST(DesktopStateTest, IdentityClearSignsOutAndClosesEveryLibrary) {
  DesktopStateWorld w;
  w.state->identity_set(kAnn);
  w.host->put_open(12, "/libs/sales");
  const AccessState cleared = w.state->identity_clear();
  EXPECT_EQ(cleared, (AccessState{false, "You", {}, 0, false}));
  EXPECT_EQ(w.host->closed(), std::vector<std::uint64_t>{12});
  EXPECT_EQ(w.host->identities().back(), (core::ActingPrincipal{"You", {}, 0}));
  // Looks at the raw text, because a reader could not tell a null member from an absent one. Both
  // members must be written as null, next to each other and indented by two spaces.
  const std::string text = state_file_bytes(w.settings_path());
  EXPECT_NE(text.find("\"identity\": null,\n  \"signedInAt\": null,"), std::string::npos) << text;
}

// A sign-in counts for 30 days, 30 × 86,400 = 2,592,000 seconds, with the last second included: at
// exactly that age Ann is still number 42, and one second later the state answers as if nobody
// were signed in. Age alone does not erase the stored identity.
TEST(DesktopStateTest, AnOldSignInActsAsTheLocalPrincipal) {
  DesktopStateWorld w;
  w.state->identity_set(kAnn);
  w.clock->advance(std::chrono::seconds(2'592'000));
  EXPECT_EQ(w.state->current_account_number(), 42u);
  w.clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(w.state->desktop_access_state(), (AccessState{false, "You", {}, 0, false}));
  EXPECT_EQ(w.state->settings().identity, kAnn) << "the identity stays stored";
}

// The scheduled ids are set and the open libraries registered before the changes are applied in
// order. The last member says whether working out the settings needs the host's list of open
// libraries.
struct BackgroundCase {
  const char* name;
  std::vector<qvr::desktop::BackgroundSettingsChange> changes;
  std::vector<std::uint64_t> scheduled;
  std::vector<std::uint64_t> open;
  qvr::desktop::BackgroundSettings expected;
  bool asks_host;
};

TEST(DesktopStateTest, BackgroundSettings) {
  using Change = qvr::desktop::BackgroundSettingsChange;
  // Expected values run keep-running, start at sign-in, question asked, number scheduled, stays in
  // tray. In the fourth case the first change sets keep-running to false and start to true, which
  // also marks the question asked, and the empty second change alters nothing. With 3 and 7
  // scheduled, the tray is kept for open library 7 but not for open library 8.
  const BackgroundCase cases[] = {
      {"a fresh installation", {}, {}, {}, {true, false, false, 0, false}, false},
      {"startAtSignIn false marks the question asked", {Change{{}, false, {}}}, {}, {}, {true, false, true, 0, false},
       false},
      {"an explicit startAtSignInAsked wins", {Change{{}, true, false}}, {}, {}, {true, true, false, 0, false}, false},
      {"an absent member leaves its choice", {Change{false, true, {}}, Change{{}, {}, {}}}, {}, {},
       {false, true, true, 0, false}, false},
      {"a scheduled library open keeps the program in the tray", {}, {3, 7}, {7}, {true, false, false, 2, true}, true},
      {"a scheduled library closed does not", {}, {3, 7}, {8}, {true, false, false, 2, false}, true},
      {"not when keep-running is off", {Change{false, {}, {}}}, {3, 7}, {7}, {false, false, false, 2, false}, false},
  };
  for (const BackgroundCase& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopStateWorld w;
    for (const std::uint64_t id : c.scheduled) w.state->set_scheduled_library(id, true);
    for (const std::uint64_t id : c.open) w.host->put_open(id, "/libs/" + std::to_string(id));
    qvr::desktop::BackgroundSettings view = w.state->background_settings();
    for (const Change& change : c.changes) view = w.state->change_background_settings(change);
    // Counted after the calls above, which may have asked the host themselves, so that the
    // comparison covers the next call alone.
    const std::size_t asked_before = w.host->list_calls();
    EXPECT_EQ(w.state->background_settings(), c.expected);
    EXPECT_EQ(view, c.expected);
    // The host is asked when keep-running is on and at least one library is scheduled; otherwise
    // the tray answer is already false without it.
    EXPECT_EQ(w.host->list_calls() > asked_before, c.asks_host);
    // A fresh installation has written no file, so reading the disk would fail there.
    if (!c.changes.empty()) {
      const Settings saved = w.on_disk();
      EXPECT_EQ(saved.start_at_sign_in, c.expected.start_at_sign_in);
      EXPECT_EQ(saved.start_at_sign_in_asked, c.expected.start_at_sign_in_asked);
      // The stored choice may be unset, and unset counts as true, the same default the view shows.
      EXPECT_EQ(saved.keep_running.value_or(true), c.expected.keep_running);
    }
  }
}

// An empty object is a readable file with every member absent, which is a different path from
// having no file. The temporary stream closes at the end of its statement, so the bytes are on
// disk before the state loads them.
TEST(DesktopStateTest, KeepRunningOfAnEmptyDocumentCountsAsTrue) {
  DesktopStateWorld w;
  std::ofstream(w.settings_path()) << "{}";
  w.reopen();
  EXPECT_TRUE(w.state->background_settings().keep_running);
}

TEST(DesktopStateTest, ScheduledLibrariesSaveOnlyWhenTheSetChanges) {
  DesktopStateWorld w;
  w.state->set_scheduled_library(3, false);
  EXPECT_FALSE(fs::exists(w.settings_path())) << "removing an id not there changes nothing";
  w.state->set_scheduled_library(3, true);
  EXPECT_TRUE(w.state->is_scheduled_library(3));
  EXPECT_EQ(w.on_disk().scheduled_libraries, (std::set<std::uint64_t>{3}));
  // Deleting the file turns it into a probe: if the next call saved, the file would be back. The
  // set in memory still holds 3, so adding it again must write nothing.
  fs::remove(w.settings_path());
  w.state->set_scheduled_library(3, true);
  EXPECT_FALSE(fs::exists(w.settings_path())) << "adding an id already there changes nothing";
  w.state->set_scheduled_library(3, false);
  EXPECT_EQ(w.on_disk().scheduled_libraries, (std::set<std::uint64_t>{}));
  EXPECT_FALSE(w.state->is_scheduled_library(3));
}

// Keep-running has three states here, and one never chosen must act like on. The check before the
// close, the host's list after it and the tray answer all have to agree.
TEST(DesktopStateTest, LibraryCloseKeepsALibraryOpenOnlyForTheBackgroundRunner) {
  struct Case {
    const char* name;
    std::optional<bool> keep_running;
    bool scheduled;
    bool stays_open;
  };
  const Case cases[] = {
      {"scheduled, keep-running never chosen", std::nullopt, true, true},
      {"scheduled, keep-running on", true, true, true},
      {"scheduled, keep-running off", false, true, false},
      {"not scheduled", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopStateWorld w;
    if (c.keep_running) w.state->change_background_settings({c.keep_running, {}, {}});
    w.state->set_scheduled_library(7, c.scheduled);
    w.host->put_open(7, "/libs/7");
    EXPECT_EQ(w.state->background_holds_library(7), c.stays_open);
    // Closing from the window is a request, not an order: a library the background runner still
    // needs remains open in the host.
    w.state->library_close(7);
    EXPECT_EQ(w.host->list_open_libraries(), c.stays_open ? std::vector<std::uint64_t>{7} : std::vector<std::uint64_t>{});
    EXPECT_EQ(w.state->background_settings().stays_in_tray, c.stays_open);
  }
}

// The id is made on first request and saved at once. A second state must read the same id from
// disk, and with the file then deleted the id must come from memory without a new save.
TEST(DesktopStateTest, ComputerIdIsMadeOnceAndSaved) {
  DesktopStateWorld w;
  const std::string id = w.state->desktop_computer_id();
  EXPECT_EQ(w.on_disk().computer_id, id);
  w.reopen();
  EXPECT_EQ(w.state->desktop_computer_id(), id) << "a new run keeps what was saved";
  fs::remove(w.settings_path());
  EXPECT_EQ(w.state->desktop_computer_id(), id);
  EXPECT_FALSE(fs::exists(w.settings_path())) << "an id already made is not saved again";
}

// Files are kept by the end of their name, with upper and lower case alike for .qvrr. A plain
// .json and a name that merely contains .qvrr are dropped, as are switches. Each add returns just
// what that call kept, while taking returns everything gathered so far and empties the list.
TEST(DesktopStateTest, PendingFilesKeepReportFilesInOrder) {
  DesktopStateWorld w;
  const std::vector<std::string> arguments = {"C:\\docs\\a.qvrr", "--autostart", "b.package.json", "/x/REPORT.QVRR",
                                              "c.qvr-report.json", "d.json", "e.qvrr.bak"};
  const std::vector<std::string> kept = {"C:\\docs\\a.qvrr", "b.package.json", "/x/REPORT.QVRR",
                                         "c.qvr-report.json"};
  EXPECT_EQ(w.state->add_pending_files(arguments), kept);
  EXPECT_EQ(w.state->add_pending_files(std::vector<std::string>{"--autostart"}), std::vector<std::string>{});
  EXPECT_EQ(w.state->add_pending_files(std::vector<std::string>{"f.qvrr"}), std::vector<std::string>{"f.qvrr"});
  std::vector<std::string> all = kept;
  all.push_back("f.qvrr");
  EXPECT_EQ(w.state->host_take_pending_files(), all);
  EXPECT_EQ(w.state->host_take_pending_files(), std::vector<std::string>{});
}

// Files handed over at opening skip the name filter, so notes.txt and the selftest argument stay.
// Those added later are filtered, which drops b.txt, and they queue behind the first ones.
TEST(DesktopStateTest, TheFirstLaunchsFilesArePendingAsGiven) {
  DesktopStateWorld w;
  const std::vector<std::string> files = {"notes.txt", "selftest:{\"name\":\"x\"}", "a.qvrr"};
  w.state = DesktopState::open({w.folder.path(), "http://app.localhost", w.host, w.clock, files});
  w.state->add_pending_files(std::vector<std::string>{"b.txt", "c.qvrr"});
  std::vector<std::string> all = files;
  all.push_back("c.qvrr");
  EXPECT_EQ(w.state->host_take_pending_files(), all);
}

// The address and token come from the host, the origin from the options. The base ends in a slash,
// so request paths are given without a leading one.
TEST(DesktopStateTest, LocalApiClient) {
  DesktopStateWorld w;
  const connect::ApiClient client = w.state->local_api_client();
  EXPECT_EQ(client.base, "http://127.0.0.1:41234/v1/");
  EXPECT_EQ(client.token, "launch-key-1");
  EXPECT_EQ(client.origin, "http://app.localhost");
  ASSERT_TRUE(client.http);
  // Compares the pointers, not the contents: both copies must hold the very same client object.
  EXPECT_EQ(w.state->local_api_client().http, client.http) << "one HTTP client for every copy";
  const platform::HttpRequest request = connect::local_api_request(client, "PUT", "datasets/7/binding");
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.url, "http://127.0.0.1:41234/v1/datasets/7/binding");
  ASSERT_EQ(request.headers.size(), 3u);
  EXPECT_EQ(request.headers[0].value, "Bearer launch-key-1");
  EXPECT_EQ(request.headers[1].value, "http://app.localhost");
  EXPECT_EQ(request.headers[2].value, "qzd");
}

TEST(DesktopStateTest, AnUnreadableFileIsKeptAsideAtTheFirstSave) {
  DesktopStateWorld w;
  const std::string damaged = R"({"identity":{"userId":42,"name":"Ann","workspaces":[]},"signedInAt":)";
  std::ofstream(w.settings_path(), std::ios::binary) << damaged;
  // Starts capturing before the state is reopened, so a warning given while loading would be seen
  // too. None is expected until a save has to move the file.
  core::trace::test::CaptureEvents events;
  w.reopen();
  EXPECT_EQ(w.state->settings(), Settings{}) << "the defaults still load";
  EXPECT_EQ(state_file_bytes(w.settings_path()), damaged) << "nothing is touched before a save";
  EXPECT_TRUE(events.events().empty());

  w.state->set_scheduled_library(4, true);
  EXPECT_EQ(state_file_bytes(w.folder.path() / "settings.json.unreadable"), damaged);
  EXPECT_EQ(w.on_disk().scheduled_libraries, (std::set<std::uint64_t>{4}));
  // A second save must not move the good file aside over the damaged copy. The bytes kept there
  // have to be the original ones still, with no further warning.
  w.state->set_scheduled_library(5, true);
  EXPECT_EQ(state_file_bytes(w.folder.path() / "settings.json.unreadable"), damaged);
  const auto seen = events.events();
  ASSERT_EQ(seen.size(), 1u) << "one warning";
  EXPECT_EQ(seen[0].level, core::trace::Level::Warn);
  EXPECT_EQ(seen[0].target, "qvr_desktop_core::desktop");
  EXPECT_EQ(std::get<std::string>(seen[0].values.at(0)), (w.folder.path() / "settings.json.unreadable").string());
}

// When the damaged file cannot be moved aside, saving is given up so that its bytes are not lost.
// Each later change tries the move again, but the warning comes once.
TEST(DesktopStateTest, AnUnreadableFileThatCannotGoAsideIsNeverReplaced) {
  DesktopStateWorld w;
  const std::string damaged = R"({"identity":)";
  std::ofstream(w.settings_path(), std::ios::binary) << damaged;
  // A non-empty folder at the name refuses the rename.
  std::filesystem::create_directories(w.folder.path() / "settings.json.unreadable" / "x");
  core::trace::test::CaptureEvents events;
  w.reopen();
  w.state->set_scheduled_library(4, true);
  w.state->set_scheduled_library(5, true);
  EXPECT_EQ(state_file_bytes(w.settings_path()), damaged) << "the only record stays";
  EXPECT_TRUE(w.state->is_scheduled_library(5)) << "the change stays in memory";
  EXPECT_EQ(events.events().size(), 1u) << "one warning";
  // With the obstacle gone, the next change moves the file aside and then writes the settings
  // whole, so 4 and 5, which never reached the disk, arrive together with 6.
  std::filesystem::remove_all(w.folder.path() / "settings.json.unreadable");
  w.state->set_scheduled_library(6, true);
  EXPECT_EQ(state_file_bytes(w.folder.path() / "settings.json.unreadable"), damaged);
  EXPECT_EQ(w.on_disk().scheduled_libraries, (std::set<std::uint64_t>{4, 5, 6}));
}

// A failed save must neither undo the change nor throw; it shows up as one logged warning carrying
// the error as a field.
TEST(DesktopStateTest, AFailedSaveIsLoggedAndTheChangeStays) {
  DesktopStateWorld w;
  w.state->set_scheduled_library(1, true);
  const std::string before = state_file_bytes(w.settings_path());
  // A folder in the settings file's place refuses the rename over it.
  fs::remove(w.settings_path());
  // The inner folder makes the one at the settings path non-empty, so it cannot simply be replaced
  // by a file.
  fs::create_directories(w.settings_path() / "inside");
  core::trace::test::CaptureEvents events;
  w.state->set_scheduled_library(2, true);
  EXPECT_TRUE(w.state->is_scheduled_library(2)) << "the change stays in memory";
  const auto seen = events.events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, core::trace::Level::Warn);
  EXPECT_EQ(seen[0].target, "qvr_desktop_core::desktop");
  EXPECT_EQ(seen[0].message, "could not save settings");
  EXPECT_EQ(seen[0].fields, std::vector<std::string>{"error"});
  EXPECT_TRUE(fs::is_directory(w.settings_path() / "inside"));
  // The bytes go to a temporary file before the rename, and a refused rename must not leave that
  // file behind.
  EXPECT_FALSE(fs::exists(w.folder.path() / "settings.json.tmp"));

  fs::remove_all(w.settings_path());
  // A save writes the full settings from memory, not just the latest change, so the 2 whose save
  // failed is on disk now as well.
  w.state->set_scheduled_library(3, true);
  EXPECT_EQ(w.on_disk().scheduled_libraries, (std::set<std::uint64_t>{1, 2, 3})) << "the next save writes it all";
}

}  // namespace
}  // namespace qvr::desktop::desktop_state_test
