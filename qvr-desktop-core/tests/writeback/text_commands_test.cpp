// Saving and approving a connection's query texts as the web view asks: who may, where the
// document lives, what a refusal leaves, and how the update meets writers that come between its
// read and its save (a store that changes the document after each read counts the attempts).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>

#include "approvals/approvals_world.hpp"
#include "approvals/writeback_store.hpp"
#include "qvr-desktop-core/writeback/approval_commands.hpp"

namespace qvr::desktop {
namespace text_commands_test {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using approvals_testing::approvals_outcome;
using approvals_testing::ApprovalsWorld;
using connect::CmdError;
using connect::ConnectionWriteback;
using connect::TextInput;
using tabrix::engine::connection_approvals_path;

// Expected text for both refused saves and refused approvals: approvals_outcome turns an error
// into JSON, so one comparison pins the code and the wording together.
const std::string kViewerRefused =
    R"({"code":"permissionDenied","message":"A viewer seat cannot approve write-back on a library's connection."})";
// Id 0 asks for a new text and the document hands out the number, as the ids 1 and 2 in the second
// test show. A nonzero id must name a text the document already holds, or the save ends with
// "textNotFound".
const TextInput kPlain{0, "Plain", "read", "SELECT 1", {}, false};
// The scanner's "review" finding keeps this one pending until a person approves it.
const TextInput kRisky{0, "Risky", "read", "SELECT * FROM t WHERE a > 1 OR 1=1", {}, false};

class TextCommandsTest : public ::testing::Test, protected ApprovalsWorld {
 protected:
  // One person holds both roles: editor in workspace 12, where changes go through, and viewer in
  // workspace 3, where they are refused. A test picks the role by the workspace it names, and 99
  // stands for a workspace she does not belong to.
  void SetUp() override {
    state->identity_set(core::Identity{
        42, "Ann", {{12, "Sales", core::AccountRole::Editor, 7, true}, {3, "Ops", core::AccountRole::Viewer, std::nullopt, false}}});
  }
  // An empty workspace means the computer's own document rather than a library's. The connection
  // defaults to "pg", and only the "ghost" case names another.
  std::expected<connect::LocalText, CmdError> save(std::optional<std::uint64_t> workspace, TextInput input,
                                                   std::string connection = "pg") {
    return run(connection_text_save(*state, workspace, std::move(connection), std::move(input)));
  }
  // The hash is that of the text the person was shown, so an approval cannot land on wording that
  // was edited in the meantime.
  std::expected<ConnectionWriteback, CmdError> approve(std::optional<std::uint64_t> workspace, std::uint64_t id,
                                                       std::string hash) {
    return run(connection_text_approve(*state, workspace, "pg", id, std::move(hash)));
  }
  /// Reads of the document at `path` from now on, each followed by `between` when given.
  void watch(const std::string& path, std::function<void(int, tabrix::store::ObjectStore&)> between = {}) {
    // Each call starts the count again, so a test can watch the same path several times and read
    // each count on its own.
    reads = 0;
    racing->watched = path;
    racing->races = 1000;
    // The hook outlives this call, so `between` is captured by value. The count goes up before
    // `between` runs, which gives the rival writers a read number that starts at 1.
    racing->after_read = [this, between](tabrix::store::ObjectStore& inner) {
      ++reads;
      if (between) between(reads, inner);
    };
  }
  // Reads the world's own clock, in the type the documents store, so stored times can be compared
  // for equality and follow clock->advance.
  core::UtcDateTime clock_now() const {
    return core::UtcDateTime::from_sys_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now()));
  }
  int reads = 0;
};

TEST_F(TextCommandsTest, ViewersAndStrangersChangeNothing) {
  put_connection(3, "pg");
  // The seed goes through the engine's update directly, because the command would refuse this
  // viewer. Without a pending text in place, the approval below could fail for a reason other than
  // the role.
  auto seeded = run(update_connection_writeback_with(*engine, 3, "pg", [](ConnectionWriteback& s) {
    return save_query_text(s, core::SourceType::PostgreSql, kRisky, core::UtcDateTime{});
  }));
  ASSERT_TRUE(seeded) << seeded.error().message;
  const std::string path = connection_approvals_path(3, "pg");
  const std::optional<std::string> before = bytes(path);
  ASSERT_TRUE(before);

  // Watching starts after the seed so that the seed's own read is not counted.
  watch(path);
  EXPECT_EQ(approvals_outcome(save(3, kPlain)), kViewerRefused);
  // The id and hash are the real ones, which leaves the role as the only ground for refusal.
  EXPECT_EQ(approvals_outcome(approve(3, 1, seeded->result.text_hash)), kViewerRefused);
  EXPECT_EQ(approvals_outcome(run(connection_action_approve(*state, 3, "pg", "a1", "h1"))), kViewerRefused);
  // Zero reads shows that the role is checked before the document is opened, not after a change
  // has been worked out.
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(bytes(path), before) << "byte for byte";

  // No membership at all is the lookup's own refusal.
  auto stranger = save(99, kPlain);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().code, "noLibrary");
  EXPECT_EQ(stranger.error().message, kNoLibraryMessage);
}

TEST_F(TextCommandsTest, WithoutAWorkspaceTheComputersDocumentIsMadeWithTextOne) {
  // Signed out: a membership lookup would find nothing, so none is made.
  state->identity_clear();
  put_connection(core::kComputerTenant, "pg");
  // Spelled out instead of built with connection_approvals_path, so a change to the layout on disk
  // fails here rather than moving both sides together.
  const std::string path = "u9000000000000/connections/pg.approvals.json";
  EXPECT_FALSE(bytes(path));

  // A "clear" text is approved in the same write: one read, one save.
  watch(path);
  auto saved = save(std::nullopt, kPlain);
  ASSERT_TRUE(saved) << approvals_outcome(saved);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(saved->id, 1u);
  EXPECT_EQ(saved->review_state, "clear");
  EXPECT_EQ(saved->updated_at, clock_now());
  auto stored = run(load_connection_writeback(store, std::nullopt, "pg"));
  ASSERT_TRUE(stored);
  // The text handed back equals the stored one in all its compared fields, so the web view can
  // show the answer without loading the document again.
  EXPECT_EQ(stored->texts, std::vector<connect::LocalText>{*saved});
  ASSERT_EQ(stored->approved_texts.size(), 1u);
  EXPECT_EQ(stored->approved_texts[0].query_text_id, 1u);
  EXPECT_EQ(stored->approved_texts[0].text_hash, saved->text_hash);
  // Workspace 12 has a connection path of the same name, and a save without a workspace must not
  // spill into it.
  EXPECT_FALSE(bytes(connection_approvals_path(12, "pg")));

  auto second = save(std::nullopt, kRisky);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 2u);
  EXPECT_EQ(second->review_state, "pendingReview");
}

TEST_F(TextCommandsTest, ARefusedChangeEndsAtItsFirstAttemptAndWritesNothing) {
  put_connection(12, "pg");
  // Gives the document text 1, "Plain", which the second case below collides with and the first
  // case, asking for id 7, does not find.
  ASSERT_TRUE(save(12, kPlain));
  const std::string path = connection_approvals_path(12, "pg");
  const std::optional<std::string> before = bytes(path);
  struct Case {
    const char* what;
    TextInput input;
    const char* code;
  };
  const Case cases[] = {
      {"an id the document lacks", {7, "Other", "read", "SELECT 2", {}, false}, "textNotFound"},
      {"a name taken in another case", {0, "PLAIN", "read", "SELECT 2", {}, false}, "invalidText"},
  };
  for (const Case& c : cases) {
    // Inside the loop so that each case counts from zero. One read then means the refusal was
    // final: only a save that meets another writer is worth another attempt.
    watch(path);
    auto refused = save(12, c.input);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().code, c.code) << c.what;
    EXPECT_EQ(reads, 1) << c.what;
    EXPECT_EQ(bytes(path), before) << c.what;
  }
  watch(connection_approvals_path(12, "ghost"));
  EXPECT_EQ(approvals_outcome(save(12, kPlain, "ghost")),
            R"({"code":"connectionNotFound","message":"That connection isn't on this computer."})");
  EXPECT_EQ(reads, 0) << "the record is looked up before the document";
  // An action's approval looks no record up first: its change meets the empty document.
  EXPECT_EQ(run(connection_action_approve(*state, 12, "ghost", "a1", "h1")).error().code, "notPending");
  // The count still runs from the watch on the ghost path above, where the save added nothing, so
  // this single read belongs to the action's approval.
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(bytes(connection_approvals_path(12, "ghost")));
}

TEST_F(TextCommandsTest, WritersBetweenReadAndSaveKeepTheirChangesUpToTheSixthAttempt) {
  put_connection(12, "pg");
  const std::string path = connection_approvals_path(12, "pg");
  // Each rival save leaves an approved action of its own, in place of what was there.
  const auto rival = [&](int n) {
    ConnectionWriteback s;
    s.approved_actions = {{fmt::format("rival{}", n), "h", "s", core::UtcDateTime{}}};
    // Puts the connection id at the front of the serialized state: substr(1) drops the opening
    // brace, which the prefix has already written. The result is a whole document, ready to be
    // stored as it is.
    return R"({"connectionId":"pg",)" + json::write_json_text(s).substr(1);
  };
  // `rivals` is copied because the hook runs after this lambda has returned. The path and `rival`
  // are held by reference and live as long as the test body.
  const auto racing_for = [&](int rivals) {
    watch(path, [&, rivals](int read, tabrix::store::ObjectStore& inner) {
      if (read > rivals) return;
      // An unconditional overwrite, so the rival succeeds whatever is stored, and the save under
      // test finds the document changed since its read.
      ASSERT_TRUE(inner.put(tabrix::store::ObjectPath::parse(path).value(), rival(read),
                            tabrix::store::PutMode::overwrite()));
    });
  };

  // Reads 1 to 5 are each followed by a rival save, so five attempts fail. The sixth reads the
  // document of "rival5", meets nobody and is saved.
  racing_for(5);
  auto sixth = save(12, kPlain);
  ASSERT_TRUE(sixth) << approvals_outcome(sixth);
  EXPECT_EQ(reads, 6);
  auto stored = run(load_connection_writeback(store, 12, "pg"));
  ASSERT_TRUE(stored);
  // One action and not five, because each rival replaces the whole document. The change is applied
  // again to the newest read, so both "rival5" and the new text are there.
  ASSERT_EQ(stored->approved_actions.size(), 1u);
  EXPECT_EQ(stored->approved_actions[0].action_id, "rival5") << "the last rival's change stays";
  EXPECT_EQ(stored->texts, std::vector<connect::LocalText>{*sixth}) << "and so does ours";

  // One rival more uses up the sixth attempt as well, and the command gives up without a seventh
  // read. The document is then exactly what rival 6 wrote, with neither this text nor the one
  // saved above.
  racing_for(6);
  EXPECT_EQ(approvals_outcome(save(12, kRisky)),
            R"({"code":"version","message":"The connection's approvals kept changing; try again."})");
  EXPECT_EQ(reads, 6);
  EXPECT_EQ(bytes(path), rival(6));
}

TEST_F(TextCommandsTest, AnApprovalNamesTheTextAsShownAndAnotherReplacesIt) {
  put_connection(12, "pg");
  auto first = save(12, kRisky);
  ASSERT_TRUE(first);
  TextInput edited = kRisky;
  // Naming id 1 edits the stored text in place instead of adding a second one under a name already
  // taken.
  edited.id = 1;
  edited.text = "SELECT * FROM t WHERE a > 2 OR 1=1";
  auto now = save(12, edited);
  ASSERT_TRUE(now);
  // The stale approval below proves something only if the edit from "a > 1" to "a > 2" changed the
  // hash.
  ASSERT_NE(now->text_hash, first->text_hash);

  const std::string path = connection_approvals_path(12, "pg");
  const std::optional<std::string> before = bytes(path);
  auto stale = approve(12, 1, first->text_hash);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "textChanged");
  EXPECT_EQ(bytes(path), before);

  ASSERT_TRUE(approve(12, 1, now->text_hash));
  // Moves the clock so that the second approval has a time of its own. Without this step, a kept
  // first approval and a replaced one would look the same.
  clock->advance(std::chrono::minutes(3));
  auto again = approve(12, 1, now->text_hash);
  ASSERT_TRUE(again) << approvals_outcome(again);
  // Approving the same text twice leaves one entry, with the later time, so the list does not grow
  // with repeated approvals.
  ASSERT_EQ(again->approved_texts.size(), 1u);
  EXPECT_EQ(again->approved_texts[0].text_hash, now->text_hash);
  EXPECT_EQ(again->approved_texts[0].approved_at, clock_now());
  EXPECT_EQ(again->texts[0].review_state, "approved");
  EXPECT_EQ(approvals_outcome(run(load_connection_writeback(store, 12, "pg"))), approvals_outcome(again));
}

}  // namespace text_commands_test
}  // namespace qvr::desktop
