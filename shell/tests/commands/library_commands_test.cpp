// Opening a workspace's library and dropping a staging tenant, through the dispatcher: the
// location record in its order, the desktop state's refusal, a tenant outside the staging range
// left alone, and a store that refuses a delete half way, after which a second drop finishes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ipc/shell_world.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-testing/server_process.hpp"

namespace qvr::shell {
namespace {

namespace fs = std::filesystem;
namespace json = tabrix::core::json;
using test::failure;
using test::ShellWorld;
using test::success;

// The first number `staging_new` answers in a fresh world. The JSON arguments and the
// "u9000000000001/" keys below spell the same number out, so they have to change together with it.
constexpr std::uint64_t kLibraryStaging = 9'000'000'000'001;

/// Runs a store operation on the world's runtime and waits for it.
template <class T>
T library_store_run(ShellWorld& world, boost::asio::awaitable<T> work) {
  // `get()` blocks the calling thread until the work is done and rethrows what it threw. Call it
  // from the test's own thread: a thread that runs `world.io()` would be held up by the wait.
  return boost::asio::co_spawn(world.io(), std::move(work), boost::asio::use_future).get();
}

/// The tenants the launch key's principal is a member of.
std::vector<std::uint64_t> library_served_tenants(ShellWorld& world) {
  auto& server = world.api().server();
  // The principal is matched anew on each call, so the list is not one taken before a drop.
  const auto principal = server.api().desktop->match_desktop_launch_key(server.launch_key());
  std::vector<std::uint64_t> tenants;
  for (const auto& membership : principal->memberships) tenants.push_back(membership.tenant_id);
  return tenants;
}

/// The stored keys under `prefix`, as the store lists them.
std::vector<std::string> library_stored_keys(ShellWorld& world, std::string prefix) {
  // `value()` throws when the listing failed, so a failure can't pass for an empty folder. Callers
  // end the prefix with "/", which keeps a longer tenant number with the same first digits out.
  auto listed = library_store_run(world, world.api().engine()->store().list_objects(std::move(prefix)));
  std::vector<std::string> keys;
  for (const auto& entry : listed.value()) keys.push_back(entry.path);
  // Sorted, so that the comparisons below don't rest on the order the store lists in.
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(LibraryCommands, OpenAnswersTheLocationInItsOrderAndRefusesAWorkspaceOutsideTheProfile) {
  ShellWorld world;
  (void)world.call("identity_set",
                   R"({"identity":{"userId":7,"name":"Ann","workspaces":[{"workspaceId":7,"name":"Sales","role":"viewer"}]}})");
  const IpcAnswer opened = world.call("library_open", R"({"workspaceId":7})");
  const fs::path folder = world.data() / "libraries" / "7";
  // The marker is read back from disk, so the answer is held against the file the open left there.
  const auto marker = json::parse_value(tabrix::core::test::file_text(folder / "library.json"));
  ASSERT_TRUE(marker && marker->if_object());
  EXPECT_EQ(marker->if_object()->find_text("workspaceName"), "Sales");
  // The answers are compared as text, so the members are appended in the exact order expected.
  // `write_string` quotes and escapes the folder, whose path may hold backslashes.
  std::string expected = R"({"workspaceId":7,"folder":)";
  json::write_string(expected, folder.string());
  expected += R"(,"marker":)";
  json::write_compact(expected, *marker);
  expected += R"(,"shared":false})";
  EXPECT_EQ(opened, success(expected));
  EXPECT_EQ(world.api().library_folder(7), folder) << "the local API serves the library";

  // Workspace 8 is not in the identity set above. The refusal must leave nothing behind: no
  // library served and no folder made.
  EXPECT_EQ(world.call("library_open", R"({"workspaceId":8})"),
            failure(fmt::format(R"({{"code":"noLibrary","message":"{}"}})", desktop::kNoLibraryMessage)));
  EXPECT_FALSE(world.api().library_folder(8));
  EXPECT_FALSE(fs::exists(world.data() / "libraries" / "8"));
}

TEST(LibraryCommands, DropRefusesATenantBelowTheStagingRangeAndAnswersNullForOneNeverHandedOut) {
  ShellWorld world;
  ASSERT_EQ(world.call("staging_new", "{}"), success("9000000000001"));
  const auto& store = world.api().engine()->store();
  ASSERT_TRUE(library_store_run(world, store.put_object("u9000000000000/a.json", "{}")));
  ASSERT_TRUE(library_store_run(world, store.put_object("u9000000000001/b.json", "{}")));

  // 9000000000000 is one below the first staging tenant, the nearest number that must be refused.
  // Both tenants' keys must outlive the refusal.
  EXPECT_EQ(world.call("staging_drop", R"({"tenant":9000000000000})"),
            failure(R"({"code":"failed","message":"tenant 9000000000000 is not a staging tenant"})"));
  EXPECT_EQ(world.api().staging_tenants(), std::vector<std::uint64_t>{kLibraryStaging});
  EXPECT_EQ(library_stored_keys(world, "u9000000000000/"), std::vector<std::string>{"u9000000000000/a.json"});
  EXPECT_EQ(library_stored_keys(world, "u9000000000001/"), std::vector<std::string>{"u9000000000001/b.json"});

  // 9000000000007 lies in the staging range but was never handed out: the drop succeeds and leaves
  // tenant 9000000000001 listed.
  EXPECT_EQ(world.call("staging_drop", R"({"tenant":9000000000007})"), success("null"));
  EXPECT_EQ(world.api().staging_tenants(), std::vector<std::uint64_t>{kLibraryStaging});
  EXPECT_EQ(world.call("staging_drop", R"({"tenant":9000000000001})"), success("null"));
  EXPECT_TRUE(world.api().staging_tenants().empty());
  EXPECT_TRUE(library_stored_keys(world, "u9000000000001/").empty());
}

TEST(LibraryCommands, AStoreThatRefusesTheSecondDeleteFailsTheDropAndASecondDropFinishesIt) {
  ShellWorld world;
  ASSERT_EQ(world.call("staging_new", "{}"), success("9000000000001"));
  // The tenant's paths go through a store that counts down its writes, over the same folder.
  auto faults = std::make_shared<tabrix::store::FaultInjectingStore>(
      tabrix::store::SharedFileStore::open(world.data() / "documents").value());
  // Mounted before the keys are put, so that the puts and the drop's deletes for this tenant go
  // through `faults`.
  world.api().server().router()->mount(kLibraryStaging, faults);
  const auto& store = world.api().engine()->store();
  for (const char* name : {"a.json", "b.json", "datasets/1/c.json"})
    ASSERT_TRUE(library_store_run(world, store.put_object(std::string("u9000000000001/") + name, "{}")));
  ASSERT_EQ(library_stored_keys(world, "u9000000000001/").size(), 3u);

  // Set only after the three puts, so they don't use it up. The delete of a.json spends the one
  // write, b.json is refused and datasets/1/c.json stays too, which leaves two keys.
  faults->set_write_budget(1);
  const IpcAnswer refused = world.call("staging_drop", R"({"tenant":9000000000001})");
  // The store lists in name order, so the refused second delete is b.json's.
  EXPECT_EQ(refused, failure(R"({"code":"failed","message":"injected fault on write to u9000000000001/b.json"})"));
  EXPECT_EQ(library_stored_keys(world, "u9000000000001/").size(), 2u) << "the first delete stays done";
  EXPECT_TRUE(world.api().staging_tenants().empty()) << "the tenant stays withdrawn";
  EXPECT_EQ(library_served_tenants(world), std::vector<std::uint64_t>{tabrix::core::kComputerTenant});

  // With no budget the deletes go through again. The tenant is already withdrawn, so this drop has
  // to find the two remaining keys without its being listed.
  faults->set_write_budget(std::nullopt);
  EXPECT_EQ(world.call("staging_drop", R"({"tenant":9000000000001})"), success("null"));
  EXPECT_TRUE(library_stored_keys(world, "u9000000000001/").empty());
  world.api().server().router()->unmount(kLibraryStaging);
}

}  // namespace
}  // namespace qvr::shell
