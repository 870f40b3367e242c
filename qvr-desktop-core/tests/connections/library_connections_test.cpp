// Where a library's connection record is found (its workspace, then the computer tenant), the
// command errors of the lookups, and the removal of a query text from a connection's approvals.
#include "connections/library_connections.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-testing/read_failing_store.hpp"

namespace qvr::desktop {
namespace library_connections_test {

using qvr::connect::CmdError;
using tabrix::core::kComputerTenant;
using tabrix::engine::connection_doc_path;

// The message of find_library_connection, which looks in one place only.
constexpr const char* kNotHere = "That connection isn't on this computer.";
// The message of load_library_connection when both places have been tried; the code is
// connectionNotFound for both lookups.
constexpr const char* kAddItFirst = "The connection isn't on this computer: add it under Connections first.";

// The store and run() come from StoreFixture; run() carries each store operation through to its
// result, so the tests read as plain calls.
class LibraryConnectionsTest : public ::testing::Test, protected tabrix::engine::test::StoreFixture {
 protected:
  /// Stores connection `id` under `tenant`, named `name` so that a find shows which one it read.
  void put(std::uint64_t tenant, const std::string& id, const std::string& name) {
    // The doubled braces are fmt's way of writing single ones. The id and name go in without JSON
    // escaping, so they must not contain quotes or backslashes.
    const std::string record = fmt::format(
        R"({{"connectionId":"{}","name":"{}","owner":{{"kind":"document"}},"sourceType":"postgresql"}})", id, name);
    ASSERT_TRUE(run(store.put_object(connection_doc_path(tenant, id), record)));
  }
  // nullopt asks for the computer tenant; a number asks for that workspace alone.
  std::expected<LibraryConnection, CmdError> find(std::optional<std::uint64_t> workspace, std::string id) {
    return run(find_library_connection(store, workspace, std::move(id)));
  }
  std::expected<LibraryConnection, CmdError> load(std::uint64_t workspace, std::string id) {
    return run(load_library_connection(store, workspace, std::move(id)));
  }
  // Reduces either outcome to a pair that can be compared and printed. A success gives "found" and
  // the name, so it can't be mistaken for one of the expected errors.
  static std::pair<std::string, std::string> code_and_message(const std::expected<LibraryConnection, CmdError>& got) {
    if (got) return {"found", got->stored.connection.name};
    return {got.error().code, got.error().message};
  }
};

// Each id is stored in one scope only, so the last two lookups show that find does not fall back
// from the workspace to the computer or the other way.
TEST_F(LibraryConnectionsTest, FindSearchesOneScopeAndSaysWhichItSearched) {
  put(12, "c1", "in 12");
  put(kComputerTenant, "c2", "on the computer");

  auto in_workspace = find(12, "c1");
  ASSERT_TRUE(in_workspace);
  EXPECT_EQ(in_workspace->scope, 12u);
  EXPECT_EQ(in_workspace->stored.connection.name, "in 12");
  EXPECT_EQ(in_workspace->stored.connection.connection_id, "c1");

  auto on_computer = find(std::nullopt, "c2");
  ASSERT_TRUE(on_computer);
  // The computer is reported as no scope, not as the number of its tenant.
  EXPECT_EQ(on_computer->scope, std::nullopt);
  EXPECT_EQ(on_computer->stored.connection.name, "on the computer");

  const std::pair<std::string, std::string> not_here{"connectionNotFound", kNotHere};
  EXPECT_EQ(code_and_message(find(12, "c2")), not_here);
  EXPECT_EQ(code_and_message(find(std::nullopt, "c1")), not_here);
}

// With "both" stored twice, workspace 12 must win; "shared" is reached from 12 only by falling
// through to the computer. The kComputerTenant rows and the one above it are not workspaces either
// and go straight to the computer tenant. The last row shows that another workspace's connection
// is not searched for.
TEST_F(LibraryConnectionsTest, LoadTriesTheWorkspaceThenTheComputer) {
  put(12, "both", "in 12");
  put(kComputerTenant, "both", "on the computer");
  put(kComputerTenant, "shared", "on the computer");
  put(5, "only5", "in 5");
  struct Case {
    std::uint64_t workspace;
    std::string id;
    // nullopt when the record came from the computer; the rows that expect an error leave it
    // unchecked.
    std::optional<std::uint64_t> scope;
    std::string outcome;  // the name found, or the error's code
  } cases[] = {
      {12, "both", 12, "in 12"},
      {12, "shared", std::nullopt, "on the computer"},
      {8'999'999'999'999, "shared", std::nullopt, "on the computer"},
      // Not a workspace: the computer tenant only, even where a workspace has the id.
      {0, "only5", std::nullopt, "connectionNotFound"},
      {0, "both", std::nullopt, "on the computer"},
      {kComputerTenant, "both", std::nullopt, "on the computer"},
      {kComputerTenant + 1, "shared", std::nullopt, "on the computer"},
      {5, "only5", 5, "in 5"},
      {12, "only5", std::nullopt, "connectionNotFound"},
  };
  for (const auto& c : cases) {
    auto got = load(c.workspace, c.id);
    const std::string where = fmt::format("{} {}", c.workspace, c.id);
    // The outcome column holds either a name or this code, which works because no row stores a
    // connection with that name.
    if (c.outcome == "connectionNotFound") {
      ASSERT_FALSE(got) << where;
      EXPECT_EQ(got.error().code, "connectionNotFound") << where;
      EXPECT_EQ(got.error().message, kAddItFirst) << where;
      continue;
    }
    ASSERT_TRUE(got) << where << ": " << got.error().message;
    EXPECT_EQ(got->scope, c.scope) << where;
    EXPECT_EQ(got->stored.connection.name, c.outcome) << where;
  }
}

// Only a missing record lets the search move on. If a damaged one did too, the computer's
// connection with the same id would silently take its place, which is why a good record is stored
// there.
TEST_F(LibraryConnectionsTest, AnErrorOtherThanNotFoundIsNotLookedPast) {
  ASSERT_TRUE(run(store.put_object(connection_doc_path(12, "bad"), "{")));
  put(kComputerTenant, "bad", "on the computer");
  auto got = load(12, "bad");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "failed");
  // Only the start is compared, up to the document's path; what follows is left open.
  EXPECT_TRUE(got.error().message.starts_with("store: corrupt json at u12/connections/bad.json")) << got.error().message;
}

// Every read of this store fails, so getting badRequest and not "failed" proves the id was checked
// first. Workspace 0 is tried as well because it skips the workspace lookup and must still check
// the id.
TEST_F(LibraryConnectionsTest, AMalformedIdIsABadRequestBeforeAnythingIsRead) {
  auto failing = std::make_shared<tabrix::store::test::ReadFailingStore>(faults);
  failing->fail_reads = true;
  const auto refusing = tabrix::store::DocumentStore::routed(std::make_shared<tabrix::store::TenantRouter>(failing), pool);
  const std::pair<std::string, std::string> bad_request{"badRequest", "a connection id is 1-128 of [A-Za-z0-9_-]"};
  // 129 characters is one more than the limit, and "../c1" would otherwise put path steps into the
  // document's name.
  for (const std::string& id : std::vector<std::string>{"a b", "", "../c1", std::string(129, 'c')}) {
    EXPECT_EQ(code_and_message(run(find_library_connection(refusing, 12, id))), bad_request) << id;
    EXPECT_EQ(code_and_message(run(load_library_connection(refusing, 12, id))), bad_request) << id;
    EXPECT_EQ(code_and_message(run(load_library_connection(refusing, 0, id))), bad_request) << id;
  }
  // The same store does fail a lookup that reads.
  EXPECT_EQ(code_and_message(run(find_library_connection(refusing, 12, "c1"))).first, "failed");
}

// Id 7 occurs twice among the texts and twice among the approvals, so removing only the first
// match would fail.
TEST(DeleteLocalText, TakesTheTextAndItsApprovalsAndLeavesActions) {
  using namespace tabrix::core;
  using namespace qvr::connect;
  ConnectionWriteback approvals;
  for (std::uint64_t id : {7, 8, 7}) {
    LocalText text;
    text.id = id;
    text.name = "t" + std::to_string(id);
    approvals.texts.push_back(text);
  }
  // Text 9 has an approval but no text. It must stay, since removal goes by the given id and does
  // not tidy up other entries.
  approvals.approved_texts = {ApprovedText{8, "h8", std::nullopt}, ApprovedText{7, "h7", std::nullopt},
                              ApprovedText{9, "h9", std::nullopt}, ApprovedText{7, "h7b", std::nullopt}};
  PendingAction pending;
  // The action's id mentions 7 only in words; actions are not matched against the text's id.
  pending.action_id = "uses 7";
  approvals.pending_actions = {pending};
  approvals.approved_actions = {ApprovedAction{"a1", "ha", "", std::nullopt}};
  const ConnectionWriteback before = approvals;

  delete_local_text(approvals, 7);
  ASSERT_EQ(approvals.texts.size(), 1u);
  EXPECT_EQ(approvals.texts[0].id, 8u);
  EXPECT_EQ(approvals.approved_texts,
            (std::vector<ApprovedText>{ApprovedText{8, "h8", std::nullopt}, ApprovedText{9, "h9", std::nullopt}}));
  EXPECT_EQ(approvals.pending_actions, before.pending_actions);
  EXPECT_EQ(approvals.approved_actions, before.approved_actions);

  // No text or approval has id 42, so the call must leave everything equal to the copy taken here.
  const ConnectionWriteback after = approvals;
  delete_local_text(approvals, 42);
  EXPECT_EQ(approvals, after);
}

}  // namespace library_connections_test
}  // namespace qvr::desktop
