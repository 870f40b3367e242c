// A connection's write-back state read with its version and changed by conditional saves over a
// real library store: where it lives, what does not read, lost races and concurrent writers.
#include "approvals/writeback_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "approvals/approvals_world.hpp"
#include "approvals/text_rules.hpp"
#include "connections/library_connections.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/read_failing_store.hpp"

namespace qvr::desktop {
namespace writeback_store_test {

namespace core = tabrix::core;
namespace asio = boost::asio;
namespace json = tabrix::core::json;
using approvals_testing::approvals_outcome;
using approvals_testing::ApprovalsWorld;
using connect::CmdError;
using connect::ConnectionWriteback;
using tabrix::engine::connection_approvals_path;

// The state as it is written on its own, without the connectionId that the stored document puts in
// front.
constexpr const char* kEmptyState = R"({"approvedActions":[],"pendingActions":[],"approvedTexts":[],"texts":[]})";
const core::UtcDateTime kStoreNow = *core::parse_rfc3339_utc("2025-07-01T10:00:00Z");

// Hash and summary follow from the id, so a test can approve the action later knowing only its id:
// "p1" has "hash-p1".
connect::PendingAction store_pending(std::string id) {
  connect::PendingAction p;
  p.action_id = id;
  p.action_hash = "hash-" + id;
  p.summary = "summary of " + id;
  return p;
}

// Inherits the world so that its engine, store and racing store are at hand in each test under
// their plain names.
class WritebackStoreTest : public ::testing::Test, protected ApprovalsWorld {
 protected:
  // Runs the coroutine to its end and gives back its result. An owner of nullopt means the
  // computer's own tenant, a number means that workspace.
  std::expected<ConnectionWriteback, CmdError> update(std::optional<std::uint64_t> owner, std::string id,
                                                      WritebackChange change) {
    return run(update_connection_writeback(*engine, owner, std::move(id), std::move(change)));
  }
  std::expected<VersionedWriteback, CmdError> load(std::optional<std::uint64_t> owner, std::string id) {
    return run(load_connection_writeback_versioned(store, owner, std::move(id)));
  }
  // The id is captured by value, since the change outlives this call and may run once per attempt.
  // It only edits the state it is handed, so running it again on a fresh state is harmless.
  static WritebackChange add_pending(std::string action_id) {
    return [action_id](ConnectionWriteback& s) -> std::expected<void, CmdError> {
      s.pending_actions.push_back(store_pending(action_id));
      return {};
    };
  }
};

// The same connection id exists under two tenants, so a mix-up of their documents would show in
// the checks below.
TEST_F(WritebackStoreTest, ANeverChangedConnectionLoadsEmptyAndTheFirstUpdateCreatesItsDocument) {
  put_connection(core::kComputerTenant, "abc");
  put_connection(42, "abc");
  auto empty = load(std::nullopt, "abc");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::write_json_text(empty->state), kEmptyState);
  // No version means that no document exists yet, which is how an empty state differs from a
  // stored one.
  EXPECT_FALSE(empty->version);

  auto saved = update(std::nullopt, "abc", add_pending("a1"));
  ASSERT_TRUE(saved) << approvals_outcome(saved);
  const auto bytes_there = bytes("u9000000000000/connections/abc.approvals.json");
  ASSERT_TRUE(bytes_there);
  // The document is the state's JSON with connectionId put first; substr(1) drops the state's
  // opening brace so that the two pieces join into one object.
  EXPECT_EQ(*bytes_there, R"({"connectionId":"abc",)" + json::write_json_text(*saved).substr(1));
  EXPECT_EQ(saved->pending_actions.size(), 1u);
  EXPECT_FALSE(bytes("u42/connections/abc.approvals.json"));

  ASSERT_TRUE(update(42, "abc", add_pending("b1")));
  const auto in_42 = load(42, "abc");
  ASSERT_TRUE(in_42);
  ASSERT_TRUE(in_42->version);
  ASSERT_EQ(in_42->state.pending_actions.size(), 1u);
  EXPECT_EQ(in_42->state.pending_actions[0].action_id, "b1");
  // Read after the save for 42, to show that the computer's document still holds its own action.
  EXPECT_EQ(run(load_connection_writeback(store, std::nullopt, "abc"))->pending_actions[0].action_id, "a1");
}

TEST_F(WritebackStoreTest, MalformedIdsAreRefusedBeforeTheStoreIsTouched) {
  // With reads failing, a load that reached the store would answer "failed". Getting "badRequest"
  // instead proves that the id was checked first.
  auto failing = std::make_shared<tabrix::store::test::ReadFailingStore>(racing);
  failing->fail_reads = true;
  const tabrix::store::DocumentStore refusing = tabrix::store::DocumentStore::memory_over(failing, pool);
  const std::string bad_request =
      R"({"code":"badRequest","message":"a connection id is 1-128 of [A-Za-z0-9_-]"})";
  // One character too long, a dot, empty, and a space: each breaks the rule on length or on
  // allowed characters.
  for (const std::string& id : {std::string(129, 'a'), std::string("a.b"), std::string(""), std::string("a b")}) {
    EXPECT_EQ(approvals_outcome(run(load_connection_writeback(refusing, std::nullopt, id))), bad_request) << id;
    // The update runs on the fixture's own engine, where these connections have no record. The id
    // check must come before that lookup, or the answer would be "connectionNotFound".
    EXPECT_EQ(approvals_outcome(update(std::nullopt, id, add_pending("a"))), bad_request) << id;
  }
  // The longest id reads; the failing store then shows that it was asked.
  auto longest = run(load_connection_writeback(refusing, std::nullopt, std::string(128, 'a')));
  ASSERT_FALSE(longest);
  EXPECT_EQ(longest.error().code, "failed");
  EXPECT_NE(longest.error().message.find("read refused"), std::string::npos) << longest.error().message;
}

TEST_F(WritebackStoreTest, WhatDoesNotReadIsDamagedOrFailed) {
  // An object whose field has the wrong type is "damaged". Bytes that aren't JSON, or JSON that
  // isn't an object, are "failed" instead, with the document's path in the message.
  put_approvals_bytes(core::kComputerTenant, "lists", R"({"connectionId":"lists","texts":5})");
  put_approvals_bytes(core::kComputerTenant, "bytes", "not json at all");
  put_approvals_bytes(core::kComputerTenant, "shape", R"(["bytes"])");

  EXPECT_EQ(approvals_outcome(run(load_connection_writeback(store, std::nullopt, "lists"))), R"({"code":"damaged","message":"invalid type: integer `5`, expected a sequence"})");

  for (const char* id : {"bytes", "shape"}) {
    auto failed = load(std::nullopt, id);
    ASSERT_FALSE(failed) << id;
    EXPECT_EQ(failed.error().code, "failed") << id;
    EXPECT_NE(failed.error().message.find(connection_approvals_path(core::kComputerTenant, id)), std::string::npos)
        << failed.error().message;
  }
}

TEST_F(WritebackStoreTest, AConnectionWithoutARecordIsNotFoundAndNothingIsWritten) {
  auto missing = update(std::nullopt, "ghost", add_pending("a1"));
  EXPECT_EQ(approvals_outcome(missing),
            R"({"code":"connectionNotFound","message":"That connection isn't on this computer."})");
  // The record is looked for before anything is saved, so no approvals document is left behind for
  // an unknown connection.
  EXPECT_FALSE(bytes(connection_approvals_path(core::kComputerTenant, "ghost")));
  put_connection(7, "ghost");
  EXPECT_FALSE(update(std::nullopt, "ghost", add_pending("a1"))) << "a record of workspace 7 is not the computer's";
}

TEST_F(WritebackStoreTest, ARefusingChangeWritesNothingAndIsNotRetried) {
  put_connection(core::kComputerTenant, "c1");
  ASSERT_TRUE(update(std::nullopt, "c1", add_pending("a1")));
  const auto before = bytes(connection_approvals_path(core::kComputerTenant, "c1"));
  // Counts the runs of the change: only a lost race is tried again, never a refusal by the change
  // itself.
  int calls = 0;
  auto refused = update(std::nullopt, "c1", [&](ConnectionWriteback& s) -> std::expected<void, CmdError> {
    ++calls;
    // Alters the state before refusing, so the test would notice if a half-made change were saved.
    s.pending_actions.clear();
    return std::unexpected(CmdError{"notPending", "no", std::nullopt, std::nullopt, std::nullopt});
  });
  EXPECT_EQ(approvals_outcome(refused), R"({"code":"notPending","message":"no"})");
  EXPECT_EQ(calls, 1);
  // Compares the stored bytes, which also rules out a rewrite with different content.
  EXPECT_EQ(bytes(connection_approvals_path(core::kComputerTenant, "c1")), before);
}

TEST_F(WritebackStoreTest, SixLostRacesGiveVersionAndLeaveTheOtherWritersDocument) {
  put_connection(core::kComputerTenant, "c1");
  const std::string path = connection_approvals_path(core::kComputerTenant, "c1");
  // Each rival save is another document: a version is the bytes' tag, so the same bytes again
  // would not be a change.
  int rival_writes = 0;
  // Builds a document that differs only in queryTextId, so each n gives other bytes and thus
  // another version.
  const auto rival = [&](int n) {
    return fmt::format(R"({{"connectionId":"c1","pendingActions":[],"approvedActions":[],"texts":[],)"
                       R"("approvedTexts":[{{"queryTextId":{},"textHash":"rival","approvedAt":null}}]}})",
                       n);
  };
  racing->watched = path;
  // More races than the update has attempts, so each attempt loses.
  racing->races = 100;
  // Runs after the update has read the document and before it saves, so the version it read is out
  // of date by then.
  racing->after_read = [&](tabrix::store::ObjectStore& inner) {
    ++rival_writes;
    ASSERT_TRUE(inner.put(tabrix::store::ObjectPath::parse(path).value(), rival(rival_writes),
                          tabrix::store::PutMode::overwrite()));
  };
  int changes = 0;
  // The change runs again in each attempt, on the state read in that attempt; six runs therefore
  // mean six attempts.
  auto lost = update(std::nullopt, "c1", [&](ConnectionWriteback& s) -> std::expected<void, CmdError> {
    ++changes;
    s.pending_actions.push_back(store_pending("mine"));
    return {};
  });
  EXPECT_EQ(approvals_outcome(lost),
            R"({"code":"version","message":"The connection's approvals kept changing; try again."})");
  EXPECT_EQ(changes, 6);
  EXPECT_EQ(rival_writes, 6) << "one read, and so one save, per attempt";
  // Switches the rival off before the document is read back, so that this read can't set off a
  // seventh write.
  racing->races = 0;
  EXPECT_EQ(bytes(path), rival(6));

  // With one lost race the second attempt saves, the rival's approval kept.
  racing->races = 1;
  // Counting from 0 makes the rival write rival(1), which differs from the rival(6) now stored and
  // so is a real change. The first save fails, and the second attempt reads rival(1) and adds its
  // action to it.
  rival_writes = 0;
  changes = 0;
  auto second = update(std::nullopt, "c1", add_pending("mine"));
  ASSERT_TRUE(second) << approvals_outcome(second);
  EXPECT_EQ(rival_writes, 1);
  EXPECT_EQ(second->approved_texts.size(), 1u);
  EXPECT_EQ(second->pending_actions.size(), 1u);
}

TEST_F(WritebackStoreTest, ChangesReturnTheirOwnResults) {
  put_connection(core::kComputerTenant, "c1");
  connect::TextInput input{0, "Sales", "read", "SELECT 1", {}, false};
  // This form hands back what the change returned, here the saved text with its new id, along with
  // the state that was stored.
  auto saved = run(update_connection_writeback_with(
      *engine, std::nullopt, "c1",
      [&](ConnectionWriteback& s) { return save_query_text(s, core::SourceType::PostgreSql, input, kStoreNow); }));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->result.id, 1u);
  EXPECT_EQ(saved->state.texts, std::vector<connect::LocalText>{saved->result});
}

// Sixteen tasks on four threads change one connection at once through the real store: whatever
// order the saves land in, every change is in the final document. A task told "version" (six lost
// races) does what the refusal asks and tries again.
TEST_F(WritebackStoreTest, SixteenConcurrentTasksKeepEveryChange) {
  put_connection(core::kComputerTenant, "busy");
  const core::SourceType pg = core::SourceType::PostgreSql;
  constexpr const char* kRisky = "SELECT * FROM sales WHERE amount > 1 OR 1=1";
  std::vector<std::string> hashes;
  auto seeded = update(std::nullopt, "busy", [&](ConnectionWriteback& s) -> std::expected<void, CmdError> {
    // The change may run more than once, so what it collects outside the state must start afresh
    // each time.
    hashes.clear();
    for (int i = 1; i <= 8; ++i) {
      auto kept = save_query_text(s, pg, {0, "seed" + std::to_string(i), "read", kRisky, {}, false}, kStoreNow);
      if (!kept) return std::unexpected(kept.error());
      hashes.push_back(kept->text_hash);
    }
    // Seeds 3 and 4 start approved so that tasks can revoke them. Ids start at 1 and the list at
    // 0, hence id - 1.
    for (std::uint64_t id : {3, 4})
      if (auto a = approve_query_text(s, pg, id, hashes[id - 1], kStoreNow); !a) return a;
    s.pending_actions = {store_pending("p1"), store_pending("p2")};
    s.approved_actions = {{"r1", "hash-r1", "r1", kStoreNow}, {"r2", "hash-r2", "r2", kStoreNow}};
    return {};
  });
  ASSERT_TRUE(seeded) << approvals_outcome(seeded);

  // Four saves, two text approvals, two action approvals, two text revokes, two action revokes and
  // four deletes. No two touch the same seeded entry or use the same name, so each can succeed in
  // any order.
  std::vector<WritebackChange> changes;
  for (int i = 0; i < 4; ++i) {
    changes.push_back([&, i](ConnectionWriteback& s) -> std::expected<void, CmdError> {
      auto kept = save_query_text(s, pg, {0, "new" + std::to_string(i), "read", "SELECT 1", {}, false}, kStoreNow);
      if (!kept) return std::unexpected(kept.error());
      return {};
    });
  }
  // The hashes were filled by the seeding and are only read from here on, so the tasks can share
  // them across threads.
  for (std::uint64_t id : {1, 2})
    changes.push_back([&, id](ConnectionWriteback& s) { return approve_query_text(s, pg, id, hashes[id - 1], kStoreNow); });
  for (const char* action : {"p1", "p2"}) {
    changes.push_back([action](ConnectionWriteback& s) {
      return approve_write_action(s, action, std::string("hash-") + action, kStoreNow);
    });
  }
  for (std::uint64_t id : {3, 4}) {
    changes.push_back([id](ConnectionWriteback& s) -> std::expected<void, CmdError> {
      revoke_text_approval(s, id);
      return {};
    });
  }
  for (const char* action : {"r1", "r2"}) {
    changes.push_back([action](ConnectionWriteback& s) -> std::expected<void, CmdError> {
      revoke_write_action(s, action);
      return {};
    });
  }
  // Deleting seeds while others save makes the largest id move, so the number a new text gets
  // depends on the order.
  for (std::uint64_t id : {5, 6, 7, 8}) {
    changes.push_back([id](ConnectionWriteback& s) -> std::expected<void, CmdError> {
      delete_local_text(s, id);
      return {};
    });
  }
  ASSERT_EQ(changes.size(), 16u);

  asio::io_context io;
  std::atomic<int> done = 0;
  std::atomic<int> version_refusals = 0;
  // One slot per task, made before the threads start, so each task writes only its own and no lock
  // is needed.
  std::vector<std::string> failures(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Only queues the task; it starts once a thread calls io.run(). The locals it refers to stay
    // alive because the threads are joined before the test ends.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          for (int tries = 0; tries < 100; ++tries) {
            // Passes the change without moving it, so it is still there for the next try.
            auto updating = update_connection_writeback(*engine, std::nullopt, "busy", changes[i]);
            auto saved = co_await std::move(updating);
            if (saved) break;
            // Only a lost race is worth another try. Any other error is noted for the check below
            // and ends the task.
            if (saved.error().code != "version") {
              failures[i] = approvals_outcome(saved);
              break;
            }
            ++version_refusals;
          }
          // Counted on success and on failure alike, so a total of 16 shows that each task reached
          // its end.
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // Each run() returns when the context has no work left, so the joins wait for all the tasks.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(done.load(), 16);
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");

  auto final_state = run(load_connection_writeback(store, std::nullopt, "busy"));
  ASSERT_TRUE(final_state);
  const ConnectionWriteback& s = *final_state;
  // Keyed by name, because the ids of the new texts depend on the order in which the saves landed.
  std::map<std::string, std::string> review;
  std::set<std::uint64_t> new_ids;
  for (const connect::LocalText& t : s.texts) {
    review[t.name] = t.review_state;
    if (t.name.starts_with("new")) new_ids.insert(t.id);
  }
  // Seeds 5 to 8 are gone, 1 and 2 approved, and 3 and 4 back to waiting, since their review
  // finding outlasts the revoked approval.
  EXPECT_EQ(review, (std::map<std::string, std::string>{{"new0", "clear"},
                                                        {"new1", "clear"},
                                                        {"new2", "clear"},
                                                        {"new3", "clear"},
                                                        {"seed1", "approved"},
                                                        {"seed2", "approved"},
                                                        {"seed3", "pendingReview"},
                                                        {"seed4", "pendingReview"}}));
  // A new text takes the largest id present plus one, so one saved after the delete of 8 took
  // 8 again; the ids are four, apart from each other and from the seeds that stay.
  ASSERT_EQ(new_ids.size(), 4u);
  // Seeds 1 to 4 are never deleted, so the largest id is at least 4 and a new one at least 5. If
  // the deletes all land first, the new ids are 5 to 8; if they land last, 9 to 12.
  EXPECT_GT(*new_ids.begin(), 4u);
  std::set<std::uint64_t> approved;
  for (const connect::ApprovedText& a : s.approved_texts) approved.insert(a.query_text_id);
  // The new texts are clear and so approved by their save; seeds 1 and 2 were approved by tasks,
  // and 3 and 4 lost their approval.
  std::set<std::uint64_t> expected_approved = new_ids;
  expected_approved.insert({1, 2});
  EXPECT_EQ(approved, expected_approved);
  std::set<std::string> actions;
  for (const connect::ApprovedAction& a : s.approved_actions) actions.insert(a.action_id);
  // p1 and p2 moved from waiting to approved, and r1 and r2 were revoked.
  EXPECT_EQ(actions, (std::set<std::string>{"p1", "p2"}));
  EXPECT_TRUE(s.pending_actions.empty());
  // Put in the test report without a check, as the number of lost updates depends on thread
  // timing.
  RecordProperty("version_refusals", version_refusals.load());
}

}  // namespace writeback_store_test
}  // namespace qvr::desktop
