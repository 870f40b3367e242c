// The web view's commands over a connection's write-back state: who may change it, what each
// change leaves, and that reading needs no role.
#include "qvr-desktop-core/writeback/approval_commands.hpp"

#include <gtest/gtest.h>

#include "approvals/approvals_world.hpp"
#include "approvals/text_rules.hpp"
#include "approvals/writeback_store.hpp"

namespace qvr::desktop {
namespace approval_commands_test {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using approvals_testing::approvals_outcome;
using approvals_testing::ApprovalsWorld;
using core::AccountRole;
using connect::CmdError;
using connect::ConnectionWriteback;

// The workspace number picks the role under test: Ann is an editor in 12, a viewer in 5, a guest
// in 6 and unknown in 99. A changing command checks that role first, then loads, changes and saves
// the state and answers with all of it, while the status command only reads. Answers are compared
// as JSON text, so each comparison covers the whole state or the whole error. `seed` writes
// through the engine and asks for no role, which lets it fill workspace 5 too.
const core::UtcDateTime kCommandsNow = *core::parse_rfc3339_utc("2025-08-01T00:00:00Z");
// A guest gets this same sentence, although it speaks of a viewer seat.
const std::string kDenied =
    R"({"code":"permissionDenied","message":"A viewer seat cannot approve write-back on a library's connection."})";

class ApprovalCommandsTest : public ::testing::Test, protected ApprovalsWorld {
 protected:
  void SetUp() override {
    state->identity_set(core::Identity{
        42, "Ann", {{12, "Sales", AccountRole::Editor, 7, true}, {5, "Ops", AccountRole::Viewer, std::nullopt, false},
                    {6, "Guests", AccountRole::Guest, std::nullopt, false}}});
  }
  /// Seeds connection `id` of `owner`: a clear text (1) and a text with a review finding (2), both
  /// approved; an action "a1" both approved and pending, and a pending "a2".
  ConnectionWriteback seed(std::optional<std::uint64_t> owner, const std::string& id) {
    auto seeded = run(update_connection_writeback(*engine, owner, id, [](ConnectionWriteback& s) -> std::expected<void, CmdError> {
      const core::SourceType pg = core::SourceType::PostgreSql;
      (void)save_query_text(s, pg, {0, "Plain", "read", "SELECT 1", {}, false}, kCommandsNow);
      // This must stay the second save: the approval after it names id 2. Its finding keeps it
      // from being approved by the save alone, unlike "Plain".
      auto risky = save_query_text(s, pg, {0, "Risky", "read", "SELECT * FROM t WHERE a > 1 OR 1=1", {}, false},
                                   kCommandsNow);
      (void)approve_query_text(s, pg, 2, risky->text_hash, kCommandsNow);
      connect::PendingAction p;
      p.action_id = "a1";
      p.action_hash = "h1";
      s.pending_actions = {p};
      // The same object is changed and added again, so "a2" shares the hash "h1" with "a1" and
      // only the id tells them apart.
      p.action_id = "a2";
      s.pending_actions.push_back(p);
      // "A1" differs from "a1" in letter case only, to show that action ids are matched exactly.
      s.approved_actions = {{"a1", "h1", "one", kCommandsNow}, {"A1", "h1", "other case", kCommandsNow}};
      return {};
    }));
    EXPECT_TRUE(seeded) << approvals_outcome(seeded);
    // A failed seed is reported above and gives an empty state, so the caller runs on without
    // reading a missing value.
    return seeded.value_or(ConnectionWriteback{});
  }
};

TEST_F(ApprovalCommandsTest, ViewersAndStrangersAreRefusedBeforeAnythingIsRead) {
  put_connection(5, "c1");
  // A malformed id would be refused by the load: the refusal of the role comes first.
  const std::string stranger = json::to_compact(connect::cmd_error_value(state->find_workspace_membership(99).error()));
  for (auto [workspace, refused] : {std::pair{5, kDenied}, std::pair{6, kDenied}, std::pair{99, stranger}}) {
    EXPECT_EQ(approvals_outcome(run(connection_text_revoke(*state, workspace, "a.b", 1))), refused) << workspace;
    EXPECT_EQ(approvals_outcome(run(connection_text_delete(*state, workspace, "c1", 1))), refused) << workspace;
    EXPECT_EQ(approvals_outcome(run(connection_action_revoke(*state, workspace, "c1", "a1"))), refused) << workspace;
  }
  EXPECT_NE(stranger.find(R"("code":"noLibrary")"), std::string::npos) << stranger;
  EXPECT_FALSE(bytes(tabrix::engine::connection_approvals_path(5, "c1"))) << "nothing was written";

  // Without a workspace nobody is asked: the computer's connection, even while signed out.
  state->identity_clear();
  // A connection stored under `kComputerTenant` is the one a command finds when it is given no
  // workspace.
  put_connection(core::kComputerTenant, "mine");
  auto unchecked = run(connection_text_revoke(*state, std::nullopt, "mine", 1));
  EXPECT_EQ(approvals_outcome(unchecked), json::write_json_text(ConnectionWriteback{}));
}

TEST_F(ApprovalCommandsTest, StatusNeedsNoRoleAndMakesNoCheckOfTheConnection) {
  put_connection(5, "c1");
  const ConnectionWriteback seeded = seed(5, "c1");
  EXPECT_EQ(approvals_outcome(run(connection_writeback_status(*state, 5, "c1"))), json::write_json_text(seeded))
      << "a viewer reads the state";
  // This connection was never stored, yet the status is an empty state and no error; the changing
  // commands answer `connectionNotFound` in that case. The form of the id is still checked, as the
  // empty one below shows.
  EXPECT_EQ(approvals_outcome(run(connection_writeback_status(*state, std::nullopt, "nowhere"))),
            R"({"approvedActions":[],"pendingActions":[],"approvedTexts":[],"texts":[]})");
  EXPECT_EQ(approvals_outcome(run(connection_writeback_status(*state, std::nullopt, ""))),
            R"({"code":"badRequest","message":"a connection id is 1-128 of [A-Za-z0-9_-]"})");
}

TEST_F(ApprovalCommandsTest, ChangesLeaveWhatTheRulesSay) {
  put_connection(12, "c1");
  const ConnectionWriteback seeded = seed(12, "c1");

  // `want` is carried from step to step, each edit mirroring one command, so the order of the
  // steps matters and a side effect of any command shows in the next comparison.
  ConnectionWriteback want = seeded;
  want.approved_texts.erase(want.approved_texts.begin() + 1);
  // The text has a finding, so losing its approval puts it back to waiting; the text itself stays.
  want.texts[1].review_state = "pendingReview";
  auto revoked = run(connection_text_revoke(*state, 12, "c1", 2));
  EXPECT_EQ(approvals_outcome(revoked), json::write_json_text(want));

  want.texts.erase(want.texts.begin());
  // Text 2 lost its approval in the step before, so the one left is that of text 1, and the list
  // ends up empty.
  want.approved_texts.clear();
  auto deleted = run(connection_text_delete(*state, 12, "c1", 1));
  EXPECT_EQ(approvals_outcome(deleted), json::write_json_text(want)) << "the text goes with its approval";

  want.approved_actions.erase(want.approved_actions.begin());
  want.pending_actions.erase(want.pending_actions.begin());
  auto action = run(connection_action_revoke(*state, 12, "c1", "a1"));
  EXPECT_EQ(approvals_outcome(action), json::write_json_text(want))
      << "approved and pending entries of a1 both go; A1 is another action";

  // All three commands have run before the first comparison. Unknown ids are no error: each
  // answers with the state as it was.
  for (auto [what, got] : {std::pair{"revoke 9", run(connection_text_revoke(*state, 12, "c1", 9))},
                           std::pair{"delete 9", run(connection_text_delete(*state, 12, "c1", 9))},
                           std::pair{"revoke a9", run(connection_action_revoke(*state, 12, "c1", "a9"))}}) {
    EXPECT_EQ(approvals_outcome(got), json::write_json_text(want)) << what;
  }
  // Reading once more shows that the answers above were also stored.
  EXPECT_EQ(approvals_outcome(run(connection_writeback_status(*state, 12, "c1"))), json::write_json_text(want));
}

TEST_F(ApprovalCommandsTest, AnAbsentIdIsSavedUnchangedAndAMissingConnectionIsNotFound) {
  put_connection(12, "fresh");
  auto revoked = run(connection_text_revoke(*state, 12, "fresh", 3));
  EXPECT_EQ(approvals_outcome(revoked), json::write_json_text(ConnectionWriteback{}));
  // The file appears although nothing changed, so a save follows even a change that finds nothing
  // to remove.
  EXPECT_TRUE(bytes(tabrix::engine::connection_approvals_path(12, "fresh"))) << "the unchanged state was saved";

  const std::string not_here =
      R"({"code":"connectionNotFound","message":"That connection isn't on this computer."})";
  EXPECT_EQ(approvals_outcome(run(connection_text_delete(*state, 12, "ghost", 1))), not_here);
  // Without a workspace the role check is passed over, but the connection must still exist.
  EXPECT_EQ(approvals_outcome(run(connection_action_revoke(*state, std::nullopt, "ghost", "a"))), not_here);
}

}  // namespace approval_commands_test
}  // namespace qvr::desktop
