// The local API record in process: the principal it publishes, staging tenants handed out and
// dropped, libraries opened, replaced and closed (with the desktop state's sign-in), moved and
// opened at start, and a shutdown that empties the libraries and staging tenants.
#include "qvr-local-api/local_api.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/desktop/library_folders.hpp"
#include "qvr-desktop-core/desktop/library_open.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::local_api {
namespace {

namespace fs = std::filesystem;
namespace core = tabrix::core;
using tabrix::store::test::run_on;

/// A local API on a fresh data folder whose syncs are counted and whose maintenance does nothing.
struct LocalApiFixture {
  // The members below are initialised before this body runs, so the lambdas may use them through
  // `this`. The fixture must stay where it is, since the API keeps those lambdas.
  LocalApiFixture() {
    LocalApiConfig config;
    config.server.data_folder = data;
    config.start_sync = [this](LocalApi&, std::uint64_t workspace, fs::path events)
        -> std::expected<platform::WatchSender<bool>, std::string> {
      // Checked before anything is recorded, so a refused start leaves neither an entry in syncs
      // nor one in stops.
      if (fail_sync) return std::unexpected(std::string("the sync did not start"));
      syncs.push_back({workspace, events});
      auto stop = std::make_shared<platform::WatchSender<bool>>(false);
      // Subscribes before the sender is moved out to the API. The receiver stays here, which lets
      // a test see whether the API later sent the stop.
      stops.push_back(stop->subscribe(io.get_executor()));
      return std::move(*stop);
    };
    config.run_maintenance = [](std::chrono::nanoseconds, platform::WatchReceiver<bool>,
                                std::weak_ptr<LocalApi>) -> boost::asio::awaitable<void> { co_return; };
    auto started = run_on(io, start_local_api(std::move(config), tabrix::api::ServerRuntime{io.get_executor(), pool, clock}));
    if (!started) throw std::runtime_error(started.error().to_string());
    api = std::move(*started);
  }
  // A test that shuts the API down itself resets `api` first, and then this does nothing.
  ~LocalApiFixture() {
    if (api) {
      (void)run_on(io, shutdown_local_api(api));
      io.restart();
      io.run();
    }
  }

  // Looks the principal up by the launch key at the time of the call, so it shows what the API
  // publishes now. The result is dereferenced unchecked: the key has to match.
  [[nodiscard]] core::Principal principal() const {
    return *api->server().api().desktop->match_desktop_launch_key(api->launch_key());
  }
  // Keeps the published order, so the expectations check order as well as content.
  [[nodiscard]] std::vector<std::uint64_t> member_tenants() const {
    std::vector<std::uint64_t> tenants;
    for (const auto& m : principal().memberships) tenants.push_back(m.tenant_id);
    return tenants;
  }
  std::expected<qvr::desktop::LibraryLocation, connect::CmdError> open(std::string name, fs::path folder, std::uint64_t id) {
    return run_on(io, api->open_library(std::move(name), std::move(folder), id));
  }
  // Opens a desktop state over the same data folder and API and signs in user 42 with the given
  // workspaces. The sign-in is what changes the published principal from user 1.
  std::shared_ptr<desktop::DesktopState> desktop_with(std::vector<core::WorkspaceAccess> workspaces) {
    auto state = desktop::DesktopState::open(desktop::DesktopStateOptions{data, "", api, clock});
    core::Identity identity;
    identity.user_id = 42;
    identity.name = "Ann";
    identity.workspaces = std::move(workspaces);
    state->identity_set(std::move(identity));
    return state;
  }

  // Declared first and so destroyed last, after the receivers and the API that use its executor.
  boost::asio::io_context io;
  std::shared_ptr<platform::BlockingPool> pool = std::make_shared<platform::BlockingPool>(2);
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  tabrix::core::test::TempFolder folder;
  // Built from `folder`, which must stay declared above it.
  fs::path data = folder.path() / "data";
  bool fail_sync = false;
  std::vector<std::pair<std::uint64_t, fs::path>> syncs;
  // One receiver for each sync that started, at the same index as its entry in syncs.
  std::vector<platform::WatchReceiver<bool>> stops;
  std::shared_ptr<LocalApi> api;
};

core::WorkspaceAccess local_api_test_workspace(std::uint64_t id, std::string name) {
  core::WorkspaceAccess access;
  access.workspace_id = id;
  access.name = std::move(name);
  access.role = core::AccountRole::Editor;
  return access;
}

TEST(LocalApi, NobodySignedInIsUserOneOwningTheComputerTenantAndStagingTenantsCountUp) {
  // Has to exist before the fixture, because the "listening" event is logged while the fixture's
  // constructor starts the API.
  tabrix::core::trace::test::CaptureEvents capture;
  LocalApiFixture f;
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "qvr_local_api");
  EXPECT_EQ(events[0].message, "local api listening");
  EXPECT_EQ(events[0].values, (std::vector<std::variant<std::uint64_t, std::string>>{std::uint64_t{f.api->port()}}));

  const core::Principal nobody = f.principal();
  EXPECT_EQ(nobody.user_id, 1u);
  EXPECT_EQ(nobody.name, "You");
  EXPECT_EQ(f.member_tenants(), std::vector<std::uint64_t>{core::kComputerTenant});

  // The computer tenant is 9000000000000, so the first staging tenant is the number right above
  // it.
  EXPECT_EQ(f.api->new_staging_tenant(), 9'000'000'000'001u);
  EXPECT_EQ(f.api->new_staging_tenant(), 9'000'000'000'002u);
  // Staging tenants come before the computer tenant in the memberships, which is why index 0 below
  // is the first staging tenant.
  EXPECT_EQ(f.member_tenants(),
            (std::vector<std::uint64_t>{9'000'000'000'001, 9'000'000'000'002, core::kComputerTenant}));
  EXPECT_TRUE(f.principal().memberships[0].save_as_dataset);
  EXPECT_EQ(f.principal().memberships[0].role, core::AccountRole::Owner);
}

TEST(LocalApi, DroppingAStagingTenantForgetsItAndDeletesItsPrefixEvenWhenNeverHandedOut) {
  LocalApiFixture f;
  const auto& store = f.api->engine()->store();
  const std::uint64_t first = f.api->new_staging_tenant();
  ASSERT_TRUE(run_on(f.io, store.put_object("u9000000000001/a.json", "{}")));
  // Tenant 9000000000009 was not handed out in this run; its file stands for one left in the store
  // under a staging number.
  ASSERT_TRUE(run_on(f.io, store.put_object("u9000000000009/b.json", "{}")));
  // This tenant's name starts with the whole of "u9000000000001" and adds a 0. Deleting by that
  // text without the closing slash would take this file too.
  ASSERT_TRUE(run_on(f.io, store.put_object("u90000000000010/c.json", "{}")));

  // The computer tenant sits directly below the staging numbers, so this is the lower edge of the
  // range that may be dropped.
  const auto computer = run_on(f.io, f.api->drop_staging_tenant(core::kComputerTenant));
  ASSERT_FALSE(computer);
  EXPECT_EQ(computer.error(), "tenant 9000000000000 is not a staging tenant");

  ASSERT_TRUE(run_on(f.io, f.api->drop_staging_tenant(first)));
  EXPECT_TRUE(f.api->staging_tenants().empty());
  EXPECT_EQ(f.member_tenants(), std::vector<std::uint64_t>{core::kComputerTenant});
  ASSERT_TRUE(run_on(f.io, f.api->drop_staging_tenant(9'000'000'000'009)));
  // The outer value() says the read itself worked; the optional inside it is empty when the object
  // is gone.
  EXPECT_FALSE(run_on(f.io, store.get_object("u9000000000001/a.json")).value());
  EXPECT_FALSE(run_on(f.io, store.get_object("u9000000000009/b.json")).value());
  EXPECT_TRUE(run_on(f.io, store.get_object("u90000000000010/c.json")).value()) << "a prefix ends at its slash";
}

TEST(LocalApi, AnIdOutsideTheWorkspacesIsRefusedBeforeTheFolderIsTouched) {
  LocalApiFixture f;
  // Zero, the computer tenant and the first staging tenant: the three kinds of number that are no
  // workspace.
  for (const std::uint64_t id : {std::uint64_t{0}, core::kComputerTenant, std::uint64_t{9'000'000'000'001}}) {
    const fs::path folder = f.folder.path() / ("lib-" + std::to_string(id));
    const auto opened = f.open("X", folder, id);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "failed");
    EXPECT_EQ(opened.error().message, std::to_string(id) + " is not a workspace id");
    // The refusal must come before any folder is made, or a wrong id would leave an empty library
    // folder behind.
    EXPECT_FALSE(fs::exists(folder));
  }
  EXPECT_TRUE(f.api->list_open_libraries().empty());
  EXPECT_TRUE(f.syncs.empty());
}

TEST(LocalApi, OpeningMountsTheFolderServesTheMembershipAndASecondOpenReplacesTheSync) {
  LocalApiFixture f;
  auto desktop = f.desktop_with({local_api_test_workspace(7, "Sales")});
  const fs::path folder = f.folder.path() / "sales";
  // No folder is given, so the library goes to libraries/7 under the data folder. The local
  // variable `desktop` does not hide the namespace here, since a name before :: is looked up among
  // namespaces and types.
  auto opened = run_on(f.io, desktop::open_workspace_library(*desktop, 7));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->folder, (f.data / "libraries" / "7").string());
  EXPECT_EQ(opened->marker.workspace_name, "Sales");
  EXPECT_FALSE(opened->shared);
  EXPECT_EQ(desktop::read_library_marker(f.data / "libraries" / "7"), opened->marker);
  // An open library comes after the computer tenant, whereas staging tenants come before it.
  EXPECT_EQ(f.member_tenants(), (std::vector<std::uint64_t>{core::kComputerTenant, 7}));
  EXPECT_EQ(f.principal().user_id, 42u);
  // The route is what sends objects under "u7/" to the library folder instead of the API's own
  // documents folder.
  EXPECT_EQ(f.api->server().router()->mounted_tenants(), std::vector<std::uint64_t>{7});
  ASSERT_EQ(f.syncs.size(), 1u);
  EXPECT_EQ(f.syncs[0].second, f.data / "libraries" / "7" / "events");

  // Written through the engine's store, the object lands in the library folder.
  ASSERT_TRUE(run_on(f.io, f.api->engine()->store().put_object("u7/probe.json", "{}")));
  EXPECT_TRUE(fs::exists(f.data / "libraries" / "7" / "u7" / "probe.json"));

  // Opens workspace 7 again in another folder without closing it first. There must still be one
  // library 7, now in the new folder, with a second sync in place of the first.
  auto again = f.open("Sales", folder, 7);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(f.api->list_open_libraries(), std::vector<std::uint64_t>{7});
  EXPECT_EQ(f.api->library_folder(7), folder);
  ASSERT_EQ(f.stops.size(), 2u);
  // Both parts matter: has_changed() shows that something happened to the handle, and the value
  // shows that it was a sent stop.
  EXPECT_TRUE(f.stops[0].has_changed() && f.stops[0].value()) << "the first sync was stopped";
  EXPECT_FALSE(f.stops[1].has_changed());

  // Signed in without workspace 7: the library is closed and its route goes.
  core::Identity other;
  // This identity has no workspaces, so signing it in takes the membership of 7 away.
  other.user_id = 43;
  other.name = "Bo";
  desktop->identity_set(other);
  // Nothing is run on the io_context between the sign-in and these checks, so the library must be
  // closed by the time identity_set returns.
  EXPECT_TRUE(f.api->list_open_libraries().empty());
  EXPECT_TRUE(f.api->server().router()->mounted_tenants().empty());
  EXPECT_TRUE(f.stops[1].has_changed() && f.stops[1].value());
  EXPECT_EQ(f.member_tenants(), std::vector<std::uint64_t>{core::kComputerTenant});
}

TEST(LocalApi, AFailedSyncStartLeavesNoEntryAndPublishesNothing) {
  LocalApiFixture f;
  // Set after the fixture is built; the start_sync lambda reads the flag at each open.
  f.fail_sync = true;
  const auto opened = f.open("Sales", f.folder.path() / "sales", 7);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "the sync did not start");
  // The failure comes after the open has begun, so it must not leave a library listed or its
  // membership published without a sync behind it.
  EXPECT_TRUE(f.api->list_open_libraries().empty());
  EXPECT_EQ(f.member_tenants(), std::vector<std::uint64_t>{core::kComputerTenant});
}

TEST(LocalApi, TheShutdownStopsEverySyncAndDeletesThisRunsStagingTenants) {
  LocalApiFixture f;
  const std::uint64_t staging = f.api->new_staging_tenant();
  // Tenant 9000000000001 has no route, so its object lands in the data folder's documents, as the
  // path checked below shows.
  ASSERT_TRUE(run_on(f.io, f.api->engine()->store().put_object("u9000000000001/a.json", "{}")));
  ASSERT_TRUE(f.open("Sales", f.folder.path() / "sales", 7));
  EXPECT_EQ(staging, 9'000'000'000'001u);
  EXPECT_TRUE(fs::exists(f.data / "documents" / "u9000000000001" / "a.json"));

  EXPECT_TRUE(run_on(f.io, shutdown_local_api(f.api))) << "no connection was open";
  EXPECT_TRUE(f.api->list_open_libraries().empty());
  EXPECT_TRUE(f.api->staging_tenants().empty());
  EXPECT_TRUE(f.stops[0].has_changed() && f.stops[0].value());
  // The shutdown deletes the stored files of the staging tenants too, besides clearing the list.
  EXPECT_FALSE(fs::exists(f.data / "documents" / "u9000000000001" / "a.json"));
  EXPECT_EQ(f.api->server().router()->mounted_tenants(), std::vector<std::uint64_t>{7}) << "routes stay";
  f.io.restart();
  f.io.run();
  // Keeps the fixture's destructor from shutting the same API down a second time.
  f.api.reset();
}

/// A desktop state signed in to workspace 7 with its library open in "old".
struct MoveFixture : LocalApiFixture {
  // Opens the library through the API directly, so the desktop settings name no folder for
  // workspace 7 yet. The tests rely on this: an entry in library_folders means that a move went
  // through.
  MoveFixture() {
    desktop = desktop_with({local_api_test_workspace(7, "Sales"), local_api_test_workspace(9, "Nine")});
    auto opened = open("Sales", old_folder, 7);
    // A constructor cannot use gtest's ASSERT macros, which return from the function, so a failed
    // setup throws.
    if (!opened) throw std::runtime_error(opened.error().message);
    marker = opened->marker;
    fs::create_directories(old_folder / "u7");
    // The temporary stream closes at the end of the statement, so the ten bytes are written before
    // a move copies them.
    std::ofstream(old_folder / "u7" / "data.bin") << "0123456789";
  }
  // With `existing` false the target is to be an empty folder that receives a copy; with true it
  // is to be taken as a library that is already there.
  std::expected<qvr::desktop::LibraryLocation, connect::CmdError> move(fs::path to, bool existing = false) {
    return run_on(io, desktop::library_move(*desktop, *pool, 7, std::move(to), existing));
  }
  std::shared_ptr<desktop::DesktopState> desktop;
  fs::path old_folder = folder.path() / "old";
  connect::LibraryMarker marker;
};

TEST(LibraryMove, TheSameFolderInAnotherSpellingIsAlreadyThereAndNothingCloses) {
  MoveFixture f;
  // The folder "x" must exist, or "x/.." in the spelling below could not be resolved on disk.
  fs::create_directories(f.folder.path() / "x");
  // Spells the old folder with a dot, a detour through "x" and a trailing slash. Comparing the
  // path texts would call it a different folder.
  const auto moved = f.move(f.folder.path() / "." / "x" / ".." / "old" / "");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, "failed");
  EXPECT_EQ(moved.error().message, "the library is already there");
  EXPECT_EQ(f.api->list_open_libraries(), std::vector<std::uint64_t>{7});
}

TEST(LibraryMove, AFolderOfDotNamesTakesTheLibraryAndTheOldFolderStaysAsItWas) {
  MoveFixture f;
  const fs::path to = f.folder.path() / "new";
  // Names that begin with a dot do not count as content, so this folder still passes as empty.
  fs::create_directories(to / ".Trash-1000");
  std::ofstream(to / ".DS_Store") << "x";
  const auto moved = f.move(to);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->folder, to.string());
  EXPECT_EQ(moved->marker, f.marker) << "the old marker, its name and creation time";
  EXPECT_EQ(f.api->library_folder(7), to);
  std::ifstream copied(to / "u7" / "data.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "0123456789");
  // A move copies and leaves the source in place, its marker included, so the old folder can still
  // be read as a library.
  EXPECT_TRUE(fs::exists(f.old_folder / "u7" / "data.bin"));
  EXPECT_EQ(desktop::read_library_marker(f.old_folder), f.marker);
  EXPECT_EQ(f.desktop->settings().library_folders, (std::map<std::uint64_t, std::string>{{7, to.string()}}));
  // Reads the settings file again: the new folder must be on disk too and not just in the running
  // state, or the next start would look in the wrong place.
  EXPECT_EQ(desktop::load_settings(f.data / "settings.json").library_folders.at(7), to.string());
}

TEST(LibraryMove, ANonEmptyFolderIsRefusedAndTheLibraryStaysOpenWhereItWas) {
  MoveFixture f;
  const fs::path to = f.folder.path() / "busy";
  fs::create_directories(to);
  // One ordinary file is enough for a refusal, unlike the dot names of the test above.
  std::ofstream(to / "notes.txt") << "mine";
  const auto moved = f.move(to);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, "failed");
  EXPECT_EQ(moved.error().message, "the library was not moved: " + to.string() +
                                       " is not empty; choose an empty folder to move the library to");
  // A refused move must leave the library usable, so it has to be open in its old folder and the
  // settings must not have changed.
  EXPECT_EQ(f.api->library_folder(7), f.old_folder);
  EXPECT_TRUE(f.desktop->settings().library_folders.empty());
}

TEST(LibraryMove, AnExistingFolderOfAnotherWorkspaceNamesBoth) {
  MoveFixture f;
  const fs::path nine = f.folder.path() / "nine";
  // Makes "nine" a real library of workspace 9. The account is a member of 9 as well, so the
  // refusal rests on the marker and not on missing access.
  ASSERT_TRUE(desktop::ensure_library_marker(nine, 9, "Nine", *f.clock));
  const auto moved = f.move(nine, true);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, "otherWorkspace");
  // "Nine" is the name in the marker found in the folder, "Sales" that of the library being moved.
  EXPECT_EQ(moved.error().message, "That folder is the library of Nine, not Sales.");
  EXPECT_EQ(f.api->library_folder(7), f.old_folder);
}

TEST(OpenScheduledLibraries, TriesInAscendingOrderLogsTheFailureAndPassesOverAMissingFolder) {
  LocalApiFixture f;
  auto desktop = f.desktop_with({local_api_test_workspace(7, "Sales"), local_api_test_workspace(3, "Three")});
  // 3's folder holds another workspace's library; 5's folder is gone; 7 is a library of its own.
  ASSERT_TRUE(desktop::ensure_library_marker(f.data / "libraries" / "3", 4, "Four", *f.clock));
  ASSERT_TRUE(desktop::ensure_library_marker(f.data / "libraries" / "7", 7, "Sales", *f.clock));
  // Scheduled as 7, 3, 5, while the settings keep them in a std::set, which is walked in ascending
  // order.
  desktop->set_scheduled_library(7, true);
  desktop->set_scheduled_library(3, true);
  desktop->set_scheduled_library(5, true);

  // Starts after the setup, so the captured events are those of the scheduled opens.
  tabrix::core::trace::test::CaptureEvents capture;
  f.syncs.clear();
  run_on(f.io, desktop::open_scheduled_libraries(*desktop));
  // Workspace 3 is tried first and fails; 7 must still open after it.
  EXPECT_EQ(f.api->list_open_libraries(), std::vector<std::uint64_t>{7});
  const auto events = capture.events();
  // The one event is for 3. The missing folder of 5 is passed over without a log line.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, tabrix::core::trace::Level::Info);
  EXPECT_EQ(events[0].target, "qvr_desktop_core::background");
  EXPECT_EQ(events[0].message, "a library with a scheduled refresh couldn't be opened at start");
  ASSERT_EQ(events[0].values.size(), 2u);
  EXPECT_EQ(events[0].values[0], (std::variant<std::uint64_t, std::string>{std::uint64_t{3}}));
  EXPECT_EQ(std::get<std::string>(events[0].values[1]),
            (f.data / "libraries" / "3").string() +
                " is the library of another workspace (Four); choose an empty folder or that workspace's own");
  // A failed or missing library stays scheduled, so it can be tried again at a later start.
  EXPECT_EQ(desktop->settings().scheduled_libraries, (std::set<std::uint64_t>{3, 5, 7})) << "nothing dropped";
}

TEST(OpenScheduledLibraries, NobodySignedInLogsEveryLibraryWithAMarkerInAscendingOrder) {
  LocalApiFixture f;
  // No identity_set follows, so nobody is signed in.
  auto desktop = desktop::DesktopState::open(desktop::DesktopStateOptions{f.data, "", f.api, f.clock});
  // Both folders get a marker because a scheduled library without its folder would be passed over
  // in silence. They are scheduled as 7 then 3, to tell sorted order from insertion order.
  for (const std::uint64_t id : {7, 3}) {
    ASSERT_TRUE(desktop::ensure_library_marker(f.data / "libraries" / std::to_string(id), id, "W", *f.clock));
    desktop->set_scheduled_library(id, true);
  }
  tabrix::core::trace::test::CaptureEvents capture;
  run_on(f.io, desktop::open_scheduled_libraries(*desktop));
  std::vector<std::variant<std::uint64_t, std::string>> tried;
  // The first value of each event is the workspace id, so this collects the order in which the
  // libraries were tried.
  for (const auto& event : capture.events()) tried.push_back(event.values.at(0));
  EXPECT_EQ(tried, (std::vector<std::variant<std::uint64_t, std::string>>{std::uint64_t{3}, std::uint64_t{7}}));
  EXPECT_EQ(std::get<std::string>(capture.events().at(0).values.at(1)), desktop::kNoLibraryMessage);
  EXPECT_TRUE(f.api->list_open_libraries().empty());
}

}  // namespace
}  // namespace qvr::local_api
