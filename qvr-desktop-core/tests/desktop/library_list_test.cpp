// The library list of the acting principal, the removal of a library folder through the host's
// open libraries, and the recovery records read back from their folder.
#include "qvr-desktop-core/desktop/library_list.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "desktop/fake_library_host.hpp"
#include "qvr-desktop-core/desktop/library_folders.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::desktop {
namespace library_list_test {

namespace fs = std::filesystem;
using tabrix::core::AccountRole;
using tabrix::core::WorkspaceAccess;
using tabrix::core::test::TempFolder;

// Missing parent folders are created first, because an output stream does not create them. Binary
// mode writes the bytes unchanged, and the temporary stream closes at the end of the statement, so
// a following read sees the whole file.
void put_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Starts at 09:00 UTC on 1 March 2025, so sign-in ages and marker times do not depend on the day
// the tests run.
std::shared_ptr<platform::ManualClock> list_clock() {
  using namespace std::chrono;
  return std::make_shared<platform::ManualClock>(sys_days(year(2025) / 3 / 1) + hours(9));
}

// The order of the fields matters: `temp`, `host` and `clock` are initialised before the
// constructor body uses them, and on destruction `state` goes before the folder it points at.
struct ListedState {
  ListedState(std::optional<tabrix::core::Identity> identity) {
    LoadedSettings loaded;
    loaded.state = SettingsFileState::Read;
    loaded.settings.identity = std::move(identity);
    // The sign-in time comes from the same manual clock, so a sign-in is fresh until a test
    // advances the clock. Without an identity it stays unset.
    if (loaded.settings.identity)
      loaded.settings.signed_in_at = tabrix::core::UtcDateTime::from_sys_time(
          std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now()));
    // The keys are workspace ids. Workspaces without an entry here fall back to `libraries/<id>`
    // under the data folder, as the expected path of workspace 1 shows.
    loaded.settings.library_folders[4] = "//server/share/lib4";
    loaded.settings.library_folders[6] = (temp.path() / "elsewhere" / "six").string();
    // The state shares the host and the clock with this struct, so a later `put_open` or `advance`
    // in a test takes effect on the next call.
    state = std::make_shared<DesktopState>(DesktopStateOptions{temp.path(), "http://desk", host, clock},
                                           std::move(loaded));
  }
  TempFolder temp;
  std::shared_ptr<testing::FakeLibraryHost> host = std::make_shared<testing::FakeLibraryHost>();
  std::shared_ptr<platform::ManualClock> clock = list_clock();
  std::shared_ptr<DesktopState> state;
};

WorkspaceAccess member(std::uint64_t id, std::string name, AccountRole role) {
  return WorkspaceAccess{id, std::move(name), role, std::nullopt, false};
}

// The expected order 6, 4, 1 is that of the memberships, not of the ids. Viewer 2 and guest 3 drop
// out.
TEST(LibraryList, EditorsAndAboveInTheirOrderWithWhereAndHowEachLibraryIs) {
  tabrix::core::Identity ann{42, "Ann", {member(6, "Six", AccountRole::Owner), member(2, "Viewing", AccountRole::Viewer),
                                         member(4, "Shared", AccountRole::Editor), member(3, "Guest", AccountRole::Guest),
                                         member(1, "One", AccountRole::Manager)}};
  ListedState listed(ann);
  // Only libraries 1 and 6 get a marker, and with it a folder; library 4 gets none and is
  // therefore listed with `exists` false.
  ASSERT_TRUE(ensure_library_marker(listed.temp.path() / "libraries" / "1", 1, "One", *listed.clock));
  ASSERT_TRUE(ensure_library_marker(listed.temp.path() / "elsewhere" / "six", 6, "Six", *listed.clock));
  listed.host->put_open(6, listed.temp.path() / "elsewhere" / "six");
  // Library 2 is open as well, which shows that being open does not bring a viewer's workspace
  // into the list.
  listed.host->put_open(2, listed.temp.path() / "libraries" / "2");

  const std::string t = listed.temp.path().string();
  EXPECT_EQ(tabrix::core::json::write_json_text(library_list(*listed.state)),
            R"([{"workspaceId":6,"workspaceName":"Six","folder":")" + t +
                R"(/elsewhere/six","mounted":true,"shared":false,"exists":true},)"
                R"({"workspaceId":4,"workspaceName":"Shared","folder":"//server/share/lib4","mounted":false,"shared":true,"exists":false},)"
                R"({"workspaceId":1,"workspaceName":"One","folder":")" + t +
                R"(/libraries/1","mounted":false,"shared":false,"exists":true}])");
}

TEST(LibraryList, TheLocalPrincipalAndAStaleSignInListNothing) {
  ListedState nobody(std::nullopt);
  EXPECT_TRUE(library_list(*nobody.state).empty());

  ListedState stale(tabrix::core::Identity{42, "Ann", {member(1, "One", AccountRole::Owner)}});
  EXPECT_EQ(library_list(*stale.state).size(), 1u);
  // One second past 30 days empties the list, though the identity is still in the settings: the
  // age is judged at each call.
  stale.clock->advance(std::chrono::hours(24 * 30) + std::chrono::seconds(1));
  EXPECT_TRUE(library_list(*stale.state).empty());
}

TEST(LibraryList, AViewerEverywhereGetsNoEntry) {
  const WorkspaceAccess viewer = member(1, "One", AccountRole::Viewer);
  const WorkspaceAccess guest = member(2, "Two", AccountRole::Guest);
  const WorkspaceAccess admin = member(3, "Three", AccountRole::Admin);
  // Default settings name no folder and all three ids count as open, so the role alone separates
  // the results.
  const Settings settings;
  const std::vector<std::uint64_t> open = {1, 2, 3};
  EXPECT_EQ(library_entry(viewer, settings, "/data", open), std::nullopt);
  EXPECT_EQ(library_entry(guest, settings, "/data", open), std::nullopt);
  auto entry = library_entry(admin, settings, "/mnt/data", open);
  ASSERT_TRUE(entry);
  // A folder under `/mnt` counts as shared, just as the `//server` path does above.
  EXPECT_EQ(*entry, (qvr::connect::LibraryListEntry{3, "Three", "/mnt/data/libraries/3", true, true, false}));
}

TEST(LibraryRemoveFolder, AskesTheHostWhichFoldersAreOpen) {
  ListedState listed(std::nullopt);
  const fs::path library = listed.temp.path() / "libraries" / "1";
  ASSERT_TRUE(ensure_library_marker(library, 1, "One", *listed.clock));
  // The open path is spelled with a `.` inside, so the refusal depends on comparing folders rather
  // than their text.
  listed.host->put_open(1, listed.temp.path() / "libraries" / "." / "1");
  auto refused = library_remove_folder(*listed.state, library);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "inUse");
  EXPECT_TRUE(fs::exists(library / "library.json"));

  // Once the library is closed, the same call succeeds and takes the whole folder, marker
  // included.
  listed.host->close_library(1);
  EXPECT_TRUE(library_remove_folder(*listed.state, library));
  EXPECT_FALSE(fs::exists(library));
}

TEST(RecoveryFiles, OnlyLowerCaseJsonNamesThatRead) {
  TempFolder temp;
  // Most files hold this same valid record, so their names alone decide. One wrongly accepted
  // would add a second `r1` and break the count of two.
  const std::string record = R"({"id":"r1","path":"/docs/a.qvrr","savedAt":"2025-03-01T09:00:00Z"})";
  put_file(temp.path() / "r1.json", record);
  put_file(temp.path() / "r2.JSON", record);
  put_file(temp.path() / ".json", record);
  put_file(temp.path() / "r3.json.bak", record);
  put_file(temp.path() / "r4", record);
  // A missing path reads as empty text, and the half second is written back as `.500`.
  put_file(temp.path() / "r5.json", R"({"id":"r5","savedAt":"2025-03-01T09:00:01.5Z"})");
  // The text is cut off before its closing brace; it is skipped without spoiling the other
  // records.
  put_file(temp.path() / "damaged.json", R"({"id":"r6")");
  put_file(temp.path() / "not-utf8-\xff.json", record);
  fs::create_directories(temp.path() / "folder.json");

  auto records = read_recovery_files(temp.path());
  // Directory iteration has no set order, so the records are sorted by id before the comparison.
  std::ranges::sort(records, {}, &qvr::desktop::Recovery::id);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(tabrix::core::json::write_json_text(records),
            R"([{"id":"r1","path":"/docs/a.qvrr","savedAt":"2025-03-01T09:00:00Z"},)"
            R"({"id":"r5","path":"","savedAt":"2025-03-01T09:00:01.500Z"}])");

  EXPECT_TRUE(read_recovery_files(temp.path() / "missing").empty());
}

}  // namespace library_list_test
}  // namespace qvr::desktop
