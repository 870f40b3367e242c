// A connection step against a real PostgreSQL 15 over TLS and the built program as the local API:
// the audit reaches the dataset while the source transaction is still open (a proxy in front of
// the API looks at the table over a second connection when the audit arrives, or refuses it), the
// limits, the time limit while a row lock holds a statement, the progress copies, the dry run,
// twenty thousand audit entries of about 1 KiB, and the secret's wipe. What a table holds is read
// with psql; "unchanged" is an md5 over its ordered rows.

#include "writeback/connection_step.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/loopback_socket.hpp"
#include "tabrix-testing/recording_proxy.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "writeback/connection_step_world.hpp"

namespace qvr::desktop {
namespace connection_step_test {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
using core::test::PostgreSqlServer;
using tabrix::store::test::run_on;
using namespace step_testing;

}  // namespace connection_step_test

// A failing comparison shows receipts and results as text.
inline void PrintTo(const StoppedStepReceipt& r, std::ostream* out) {
  *out << r.action_name << " row " << r.receipt.row_index << " " << static_cast<int>(r.receipt.outcome) << " "
       << r.receipt.affected << " " << r.receipt.message;
}
// Kept outside the test namespace because gtest finds PrintTo by argument-dependent lookup, beside
// the type it prints. A missing error is shown as "(none)", which keeps it apart from an error
// with empty text.
inline void PrintTo(const StepResult& result, std::ostream* out) {
  *out << "error " << result.error.value_or("(none)") << (result.dry_run_passed ? ", dry run passed" : "");
  for (const StepReceipt& r : result.receipts) {
    *out << "\n  ";
    // Hands each receipt to the overload above, one to an indented line, so two long lists can be
    // compared line by line.
    PrintTo(r, out);
  }
}

namespace connection_step_test {

// One request as the proxy saw it.
using StepSeenRequest = tabrix::core::test::RecordedRequest;

// Stands between the step and the program: forwards every request, but shows each audit post to
// `on_audit` first, which answers whether to pass it on (false: the proxy answers 500 itself).
class StepAuditProxy {
 public:
  // The handler's return value steers the proxy: nullopt forwards the request, a string is sent
  // back as the whole answer and the API never sees the post. on_audit is asked only for audit
  // posts, because the || stops at the first true operand; other requests pass without reaching
  // it.
  StepAuditProxy(std::uint16_t target_port, std::function<bool(const StepSeenRequest&)> on_audit)
      : proxy_(target_port, [on_audit = std::move(on_audit)](const StepSeenRequest& seen) -> std::optional<std::string> {
          if (!is_audit_post(seen) || on_audit(seen)) return std::nullopt;
          // content-length must stay equal to the two bytes of the body "{}", or the client would
          // wait for more or cut the answer short.
          return "HTTP/1.1 500 Internal Server Error\r\ncontent-type: application/json\r\n"
                 "content-length: 2\r\nconnection: close\r\n\r\n{}";
        }) {}

  [[nodiscard]] std::uint16_t port() const { return proxy_.port(); }
  /// The audit posts that came whole, in order, passed on or not.
  [[nodiscard]] std::vector<StepSeenRequest> audit_posts() const {
    std::vector<StepSeenRequest> out;
    for (StepSeenRequest& seen : proxy_.requests())
      if (seen.complete && is_audit_post(seen)) out.push_back(std::move(seen));
    return out;
  }

 private:
  // The path is searched, not compared, so neither the dataset id in front nor a query after it
  // matters. Both the constructor's handler and audit_posts use this test, so what is shown to
  // on_audit and what is listed later follow one rule.
  static bool is_audit_post(const StepSeenRequest& seen) {
    return seen.method == "POST" && seen.target.find("/writeback/audit") != std::string::npos;
  }

  tabrix::core::test::RecordingProxy proxy_;
};

// Another session on pg with a transaction left open after `statement`, as a second user holds
// one. Throws when it cannot.
std::unique_ptr<qvr::connect::SourceSession> step_holding_session(asio::io_context& io,
                                                                  const WritebackRunContext& context,
                                                                  const std::string& statement) {
  // Takes the connection as the step's own store holds it, so the holder reaches the same database
  // as the step it is meant to block.
  auto stored = run_on(io, tabrix::engine::load_desktop_connection(step_engine()->store(), kStepOwner, "pg"));
  if (!stored || !*stored) throw std::runtime_error("no connection pg");
  const std::string password = kStepPassword;
  // The span only points into `password`, which is a named local so that its bytes outlive the
  // connect below.
  const std::optional<std::span<const std::uint8_t>> secret =
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  // The session is opened on the caller's io, so callers declare that io_context before the holder
  // and it is destroyed after it.
  auto holder = run_on(io, qvr::connect::connect_source(secret, (*stored)->connection, true, context.connect));
  if (!holder) throw std::runtime_error("the holder does not open: " + holder.error().message);
  // The statement runs only if the transaction began. Nothing commits here: the row locks and the
  // uncommitted change last until the caller rolls back, or the session ends.
  if (!run_on(io, (*holder)->begin_write()) || !run_on(io, (*holder)->execute_statement(statement, {})))
    throw std::runtime_error("the holder does not write");
  return std::move(*holder);
}

// Starts the step on `io` under a manual clock and a time limit of 2 s, and runs it until its
// write waits for a lock; `result` is set once it ends. The clock, or null when it never waited.
std::shared_ptr<qvr::platform::ManualClock> step_until_lock_wait(asio::io_context& io, WritebackRunContext& context,
                                                                 const std::vector<core::WriteAction>& actions,
                                                                 StepWorld& world, std::optional<StepResult>& result) {
  // With a manual clock the 2 s limit passes only when the test advances it, so slow polling below
  // can't trip the limit by itself. The clock is shared between the context and the caller, who
  // gets it back to move it.
  auto clock = std::make_shared<qvr::platform::ManualClock>();
  context.clock = clock;
  context.step_time_limit = std::chrono::seconds(2);
  // The world's progress is cleared first, since the step writes into it and the tests read
  // failed_action_name from it afterwards.
  world.progress = core::WritebackProgress{};
  // co_spawn only queues the step; it moves when io is run, here or later by the caller. The
  // completion handler keeps a reference to `result`, so the caller's variable must live until the
  // step has ended.
  asio::co_spawn(io, run_connection_step("pg", actions, context, world.progress, world.sink),
                 [&result](std::exception_ptr e, StepResult r) {
                   // If the step throws, `result` stays empty. The callers' loops then fail once
                   // io has no more handlers to run, instead of reading a result that isn't there.
                   if (!e) result = std::move(r);
                 });
  // Asks the server through psql, outside io, whether exactly one session of the step's user waits
  // for a lock. The holder uses the same server but is idle in its transaction, so it doesn't
  // count as waiting.
  const auto waiting_for_lock = [] {
    return step_sql(fmt::format("SELECT count(*) FROM pg_stat_activity WHERE usename = '{}' AND wait_event_type = "
                                "'Lock';",
                                kStepUser)) == "1\n";
  };
  // An io_context that ran out of work in an earlier run stays stopped and would return at once
  // from run_one_for; restart clears that.
  io.restart();
  // At most 500 turns of up to 20 ms each, so about 10 s of waiting plus the time of the queries.
  // Running one handler at a time lets the step advance between two looks at the server.
  for (int i = 0; i < 500 && !waiting_for_lock(); ++i) io.run_one_for(std::chrono::milliseconds(20));
  // Looks once more, because the loop also ends when its turns are used up; null tells the test
  // that the wait never came about.
  return waiting_for_lock() ? clock : nullptr;
}

class ConnectionStep : public ::testing::Test {
 protected:
  // Missing tools skip the test, while a local program that failed to start fails it. GTEST_SKIP
  // and ASSERT both return from SetUp, so the world is built only when everything it needs is
  // there.
  void SetUp() override {
    if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
    if (!core::test::TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed";
    ASSERT_EQ(step_program().failure(), "");
    world_.emplace();
  }
  // Optional because the fixture object is made before SetUp has checked the prerequisites; in a
  // skipped test it stays empty.
  std::optional<StepWorld> world_;
};

TEST_F(ConnectionStep, TheAuditArrivesWhileTheRowsAreStillUnchangedAndThenTheyChange) {
  step_table("prices_first", 3);
  const std::uint64_t dataset = step_dataset();
  const std::vector<core::WriteAction> actions{step_update(1, "Update price", "prices_first")};
  step_approve(actions);
  std::vector<std::string> seen_prices;
  // The price query runs inside the callback, before the post is passed on. psql is a session of
  // its own and sees only committed rows, so it shows the table as others see it at the moment the
  // audit arrives.
  StepAuditProxy proxy(step_program().port(), [&](const StepSeenRequest&) {
    seen_prices.push_back(step_sql("SELECT string_agg(price::text, ',' ORDER BY id) FROM prices_first;"));
    return true;
  });
  // Routing the run through the proxy's port instead of the program's own is what makes the audit
  // visible to the callback. The two rows set id 1 to 11 and id 3 to 33.
  const WritebackRunContext context =
      world_->context(dataset, {step_row(0, 1, 11), step_row(1, 3, 33)}, proxy.port());
  const StepResult result = world_->run(context, actions);

  EXPECT_EQ(result, (StepResult{{{{0, core::WriteOutcome::Ok, 1, ""}, "Update price"},
                                 {{1, core::WriteOutcome::Ok, 1, ""}, "Update price"}},
                                std::nullopt,
                                false}));
  // One post, seen while the transaction was open: the second connection read the old prices.
  EXPECT_EQ(seen_prices, std::vector<std::string>{"10,20,30\n"});
  // Id 2 was in no row of the save and keeps 20, so the update touched exactly the keyed rows.
  EXPECT_EQ(step_sql("SELECT string_agg(price::text, ',' ORDER BY id) FROM prices_first;"), "11,20,33\n");
  // Read back from the API, not from the proxy, so these checks cover what was stored: the run,
  // the user, the action, the target in words, and each row's key and new values.
  const std::vector<core::WritebackAuditEntry> audit = step_audit(dataset);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].row_index, 0u);
  EXPECT_EQ(audit[1].row_index, 1u);
  EXPECT_EQ(audit[0].run_id, context.run_id);
  EXPECT_EQ(audit[0].invoker_user_id, 77u);
  EXPECT_EQ(audit[0].action_id, step_action_id(1));
  EXPECT_EQ(audit[0].action_name, "Update price");
  EXPECT_EQ(audit[0].target, "table public.prices_first (pg)");
  EXPECT_EQ(audit[1].key, (json::Object{{"id", 3}}));
  EXPECT_EQ(audit[1].new_, (json::Object{{"price", 33}}));
  EXPECT_EQ(audit[1].outcome, core::WriteOutcome::Ok);
  EXPECT_FALSE(audit[1].dry_run);
}

TEST_F(ConnectionStep, AnAuditThePostRefusesRollsTheWriteBack) {
  step_table("prices_refused", 3);
  const std::string before = step_digest("prices_refused");
  const std::uint64_t dataset = step_dataset();
  const std::vector<core::WriteAction> actions{step_update(2, "Update price", "prices_refused")};
  step_approve(actions);
  // The proxy answers 500 to every audit post, so the statements have succeeded in an open
  // transaction when the audit fails.
  StepAuditProxy proxy(step_program().port(), [](const StepSeenRequest&) { return false; });
  core::trace::test::CaptureEvents events;
  const StepResult result =
      world_->run(world_->context(dataset, {step_row(0, 1, 11), step_row(1, 2, 22)}, proxy.port()), actions);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "Update price — The write-back audit could not be written. Nothing on pg was changed.");
  // Nothing was written, so no row may read as written.
  EXPECT_EQ(result.receipts,
            (std::vector<StepReceipt>{
                {{0, core::WriteOutcome::Error, 0, "The write-back audit could not be written."}, "Update price"},
                {{1, core::WriteOutcome::Error, 0, "The write-back audit could not be written."}, "Update price"}}));
  EXPECT_EQ(world_->progress.failed_action_name, "Update price");
  EXPECT_EQ(step_digest("prices_refused"), before);
  // The API never saw the post, so it has no entry for this dataset. The single post counted next
  // also shows that a refused first chunk is neither retried nor followed by a correction: nothing
  // had been taken that could be wrong.
  EXPECT_TRUE(step_audit(dataset).empty());
  EXPECT_EQ(proxy.audit_posts().size(), 1u);
}

TEST_F(ConnectionStep, AnAuditRefusedAtItsSecondChunkCorrectsTheChunkAlreadyTaken) {
  // Three actions on 700 rows: 2,100 entries, posted as 1,000, 1,000 and 100.
  constexpr int kRows = 700;
  step_table("prices_chunks", kRows);
  const std::string before = step_digest("prices_chunks");
  const std::uint64_t dataset = step_dataset();
  const std::vector<core::WriteAction> actions{step_update(61, "First", "prices_chunks"),
                                               step_update(62, "Second", "prices_chunks"),
                                               step_update(63, "Third", "prices_chunks")};
  step_approve(actions);
  int posts = 0;
  // Counts the posts and refuses only the second: the first is stored by the API and the third,
  // which carries the correction, gets through.
  StepAuditProxy proxy(step_program().port(), [&](const StepSeenRequest&) { return ++posts != 2; });
  std::vector<core::ChangeRow> rows;
  for (std::uint32_t i = 0; i < kRows; ++i) rows.push_back(step_row(i, static_cast<int>(i) + 1, 5));
  const StepResult result = world_->run(world_->context(dataset, rows, proxy.port()), actions);

  ASSERT_TRUE(result.error);
  // Entries run action by action, so the refused chunk, entries 1,000 to 1,999, starts within
  // Second and ends within Third. The error names the last action, as all three statements had
  // already passed.
  EXPECT_EQ(*result.error, "Third — The write-back audit could not be written. Nothing on pg was changed.");
  EXPECT_EQ(step_digest("prices_chunks"), before);
  const std::vector<StepSeenRequest> seen = proxy.audit_posts();
  // The chunk taken, the chunk refused, and the correction. The last 100 entries are never posted,
  // since the step gives up at the refusal.
  ASSERT_EQ(seen.size(), 3u);
  // Gives an empty list for a body that doesn't parse or has no entries; the size checks below
  // then fail the test instead of a null pointer being followed.
  const auto entries_of = [](const StepSeenRequest& post) {
    auto body = json::parse_value(post.body);
    if (!body || !body->if_object() || !body->if_object()->find("entries")) return std::vector<core::WritebackAuditEntry>{};
    auto read = json::read_json_value<std::vector<core::WritebackAuditEntry>>(*body->if_object()->find("entries"));
    return read ? std::move(*read) : std::vector<core::WritebackAuditEntry>{};
  };
  const std::vector<core::WritebackAuditEntry> taken = entries_of(seen[0]);
  const std::vector<core::WritebackAuditEntry> corrected = entries_of(seen[2]);
  ASSERT_EQ(taken.size(), 1000u);
  ASSERT_EQ(corrected.size(), 1000u);
  // The correction repeats the first chunk in the same order, so entries are matched by position:
  // same action and row, but outcome Error and 0 affected in place of Ok.
  for (std::size_t i = 0; i < taken.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(taken[i].outcome, core::WriteOutcome::Ok);
    EXPECT_EQ(corrected[i].action_id, taken[i].action_id);
    EXPECT_EQ(corrected[i].row_index, taken[i].row_index);
    EXPECT_EQ(corrected[i].outcome, core::WriteOutcome::Error);
    EXPECT_EQ(corrected[i].affected, 0u);
    EXPECT_EQ(corrected[i].message, "The write-back audit could not be written.");
    // One wrong entry usually means many, so the loop stops at the first failure instead of
    // printing up to 1,000. HasFailure also counts a failed EXPECT made earlier in this test.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST_F(ConnectionStep, ACommitThatFailsAfterTheAuditIsFollowedByAnErrorEntryPerRow) {
  // A deferred unique key lets both statements pass and refuses the commit.
  step_table("prices_deferred", 2);
  // INITIALLY DEFERRED moves the uniqueness check from the statement to the commit. Both rows are
  // set to price 5, so each update succeeds and the clash shows only after the audit was posted.
  step_sql("ALTER TABLE prices_deferred ADD CONSTRAINT one_price UNIQUE (price) DEFERRABLE INITIALLY DEFERRED;");
  const std::string before = step_digest("prices_deferred");
  const std::uint64_t dataset = step_dataset();
  const std::vector<core::WriteAction> actions{step_update(3, "Update price", "prices_deferred")};
  step_approve(actions);
  const StepResult result = world_->run(world_->context(dataset, {step_row(0, 1, 5), step_row(1, 2, 5)}), actions);

  ASSERT_TRUE(result.error);
  const std::string prefix = "Update price — ";
  const std::string suffix = " Nothing on pg was changed.";
  // The database words the commit error, so the test fixes only what the step puts around it and
  // cuts out the middle. That text must then turn up unchanged in the receipts and in the audit.
  ASSERT_TRUE(result.error->starts_with(prefix) && result.error->ends_with(suffix)) << *result.error;
  const std::string commit_text =
      result.error->substr(prefix.size(), result.error->size() - prefix.size() - suffix.size());
  EXPECT_FALSE(commit_text.empty());
  EXPECT_EQ(result.receipts, (std::vector<StepReceipt>{{{0, core::WriteOutcome::Error, 0, commit_text}, "Update price"},
                                                       {{1, core::WriteOutcome::Error, 0, commit_text}, "Update price"}}));
  EXPECT_EQ(step_digest("prices_deferred"), before);
  // The audit holds the attempt as it was posted before the commit, then what became of it.
  std::vector<std::string> audit;
  for (const core::WritebackAuditEntry& e : step_audit(dataset)) {
    audit.push_back(fmt::format("{} {} {}", e.row_index, static_cast<int>(e.outcome), e.message));
  }
  // Each text is row index, outcome as a number, message. "0 0 " ends in a space because the
  // message of the first attempt is empty; the same two rows follow with the error outcome, 5, and
  // the commit's text. Entries are added, never replaced.
  EXPECT_EQ(audit, (std::vector<std::string>{"0 0 ", "1 0 ", "0 5 " + commit_text, "1 5 " + commit_text}));
}

TEST_F(ConnectionStep, TheLimitsStopTheStepBeforeTheSourceIsTouched) {
  step_table("prices_limits", 1001);
  const std::string before = step_digest("prices_limits");
  const std::uint64_t dataset = step_dataset();
  std::vector<core::WriteAction> many;
  // One action more than the 20 a run may have. They are all approved, so that a refusal can't
  // come from a missing approval.
  for (int i = 0; i < 21; ++i) many.push_back(step_update(100 + i, fmt::format("Price {}", i), "prices_limits"));
  step_approve(many);
  std::vector<core::ChangeRow> rows;
  for (std::uint32_t i = 0; i < 1001; ++i) rows.push_back(step_row(i, static_cast<int>(i) + 1, 5));
  struct Case {
    const char* name;
    std::size_t actions;
    std::size_t rows;
    const char* message;
  };
  // Each case breaks one limit and keeps well within the other: 21 actions with 2 rows, then 1
  // action with 1,001 rows. The message therefore shows which limit spoke.
  for (const Case& c : {Case{"21 actions", 21, 2, "Price 0 — A write run has at most 20 steps. Nothing on pg was changed."},
                        Case{"1,001 rows", 1, 1001, "Price 0 — A save writes at most 1000 rows. Nothing on pg was changed."}}) {
    SCOPED_TRACE(c.name);
    // Takes the first c.actions of the shared list, so every case starts with "Price 0", the
    // action that the error and the progress name.
    const std::vector<core::WriteAction> actions(many.begin(), many.begin() + static_cast<std::ptrdiff_t>(c.actions));
    const StepResult result = world_->run(
        world_->context(dataset, {rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(c.rows)}), actions);
    EXPECT_EQ(result.error, std::optional<std::string>(c.message));
    // The step stops before any write, so there is no row to report on, not even as skipped.
    EXPECT_TRUE(result.receipts.empty());
    EXPECT_EQ(world_->progress.failed_action_name, "Price 0");
    EXPECT_EQ(step_digest("prices_limits"), before);
  }
  // A thousand rows are within the limit.
  const std::vector<core::WriteAction> one(many.begin(), many.begin() + 1);
  const StepResult within =
      world_->run(world_->context(dataset, {rows.begin(), rows.begin() + 1000}), one);
  EXPECT_EQ(within.error, std::nullopt);
  EXPECT_EQ(within.receipts.size(), 1000u);
}

TEST_F(ConnectionStep, AStatementHeldByARowLockPastTheTimeLimitIsRolledBackAndNamed) {
  for (const char* table : {"lock_a", "lock_b", "lock_c"}) step_table(table, 2);
  const std::string before = step_digest("lock_a") + step_digest("lock_b") + step_digest("lock_c");
  const std::uint64_t dataset = step_dataset();
  // Each action writes a table of its own, so a lock in lock_b lets First finish, stops Second and
  // keeps Third from starting.
  const std::vector<core::WriteAction> actions{step_update(11, "First", "lock_a"), step_update(12, "Second", "lock_b"),
                                               step_update(13, "Third", "lock_c")};
  step_approve(actions);

  asio::io_context io;
  // Another connection holds row 1 of the second table.
  WritebackRunContext context = world_->context(dataset, {step_row(0, 1, 99)});
  // The update of id 1 stays uncommitted, and the step's only row has the same id, so its second
  // statement must wait for this row lock.
  auto holder = step_holding_session(io, context, "UPDATE lock_b SET note = 'held' WHERE id = 1");
  // The step comes to the second statement, which waits for the lock.
  std::optional<StepResult> result;
  const auto clock = step_until_lock_wait(io, context, actions, *world_, result);
  ASSERT_TRUE(clock);
  // Moves the clock by exactly the step's limit of 2 s. The loop after it fails the test if 30 s
  // pass without a handler to run, so a step that ignored the limit can't hang the suite.
  clock->advance(std::chrono::seconds(2));
  while (!result) ASSERT_GT(io.run_one_for(std::chrono::seconds(30)), 0u);

  ASSERT_TRUE(result->error);
  EXPECT_EQ(*result->error,
            "Second — The write run took longer than its time limit and was rolled back. Nothing on pg was changed.");
  EXPECT_EQ(world_->progress.failed_action_name, "Second");
  // What the write had recorded stays: the first statement's row, and the row of the second that
  // the limit cut off, told so.
  EXPECT_EQ(result->receipts,
            (std::vector<StepReceipt>{
                {{0, core::WriteOutcome::Ok, 1, ""}, "First"},
                {{0, core::WriteOutcome::Error, 0, "The write run took longer than its time limit and was rolled back."},
                 "Second"}}));
  ASSERT_TRUE(run_on(io, holder->rollback()));
  holder.reset();
  // Both the holder's and the step's sessions must be gone from the server, which takes a moment
  // after the client closes, so the count is polled until it is 0.
  EXPECT_TRUE(tabrix::store::test::eventually([&] {
    return step_sql(fmt::format("SELECT count(*) FROM pg_stat_activity WHERE usename = '{}';", kStepUser)) == "0\n";
  }));
  EXPECT_EQ(step_digest("lock_a") + step_digest("lock_b") + step_digest("lock_c"), before);
}

TEST_F(ConnectionStep, ACommitStillRunningWhenTheTimeLimitPassesEndsAsItsCommitDid) {
  // A deferred unique key makes the commit wait for another transaction holding the same price.
  step_table("prices_late_commit", 2);
  // The deferred check runs at commit. There it finds the holder's uncommitted row with the same
  // price and has to wait until that transaction ends, which leaves the step's commit in flight.
  step_sql("ALTER TABLE prices_late_commit ADD CONSTRAINT late_price UNIQUE (price) DEFERRABLE INITIALLY DEFERRED;");
  const std::uint64_t dataset = step_dataset();
  const std::vector<core::WriteAction> actions{step_update(14, "Update price", "prices_late_commit")};
  step_approve(actions);

  asio::io_context io;
  WritebackRunContext context = world_->context(dataset, {step_row(0, 1, 11)});
  auto holder = step_holding_session(io, context, "INSERT INTO prices_late_commit VALUES (3, 11, 'held')");
  // Asked before the step is started, when the holder is the only session of this user idle in a
  // transaction, so the result is one pid.
  const std::string holder_pid = step_sql(fmt::format(
      "SELECT pid FROM pg_stat_activity WHERE usename = '{}' AND state = 'idle in transaction';", kStepUser));
  ASSERT_FALSE(holder_pid.empty());
  std::optional<StepResult> result;
  // The update itself meets no lock, as the holder inserted a new row and locked none of the old
  // ones. The lock wait reached here is therefore that of the commit.
  const auto clock = step_until_lock_wait(io, context, actions, *world_, result);
  ASSERT_TRUE(clock);
  // The limit passes with the commit in flight; everything then ready runs before it can end.
  clock->advance(std::chrono::seconds(2));
  // poll runs whatever is ready without blocking, which gives the expired limit its chance to act.
  // The step must still have no result, because the fate of a commit that was already sent isn't
  // known yet.
  io.poll();
  // The streamed text is evaluated only when the check fails, which is exactly when `result` holds
  // a value, so it may be dereferenced there.
  EXPECT_FALSE(result) << ::testing::PrintToString(*result);
  // Ending the holder's backend rolls its insert back, so price 11 is free and the waiting commit
  // succeeds. psql's output ends in a newline, which is cut off before the pid goes into the
  // statement.
  step_sql("SELECT pg_terminate_backend(" + holder_pid.substr(0, holder_pid.find('\n')) + ");");
  while (!result) ASSERT_GT(io.run_one_for(std::chrono::seconds(30)), 0u);

  // Success in spite of the passed limit: reporting a rollback here would be untrue, since the
  // rows were changed.
  EXPECT_EQ(*result, (StepResult{{{{0, core::WriteOutcome::Ok, 1, ""}, "Update price"}}, std::nullopt, false}));
  EXPECT_EQ(step_sql("SELECT string_agg(price::text, ',' ORDER BY id) FROM prices_late_commit;"), "11,20\n");
  const std::vector<core::WritebackAuditEntry> audit = step_audit(dataset);
  // One entry only, with no correction after it, because the commit held and the audit posted
  // before it is right.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].outcome, core::WriteOutcome::Ok);
  // There is no rollback as in the test above: the server has already ended this session.
  holder.reset();
}

TEST_F(ConnectionStep, AStatementOf120RowsSendsCopiesAt50And100Rows) {
  step_table("prices_progress", 120);
  const std::uint64_t dataset = step_dataset();
  const std::vector<core::WriteAction> actions{step_update(21, "Update price", "prices_progress")};
  step_approve(actions);
  std::vector<core::ChangeRow> rows;
  for (std::uint32_t i = 0; i < 120; ++i) rows.push_back(step_row(i, static_cast<int>(i) + 1, 7));
  const StepResult result = world_->run(world_->context(dataset, rows), actions);
  EXPECT_EQ(result.error, std::nullopt);
  std::vector<std::string> names;
  for (const core::WritebackProgress& p : world_->log->records()) names.push_back(p.step_name);
  // 120 rows give copies at 50 and 100. The rest of 20 doesn't fill another fifty, so no copy is
  // sent at the end.
  EXPECT_EQ(names, (std::vector<std::string>{"the step (50 rows)", "the step (100 rows)"}));
  EXPECT_EQ(world_->log->events().size(), 2u);
  // The count is added to the copies only; the step's own progress keeps its plain name.
  EXPECT_EQ(world_->progress.step_name, "the step");
  EXPECT_EQ(step_sql("SELECT count(*) FROM prices_progress WHERE price = 7;"), "120\n");
}

TEST_F(ConnectionStep, APassedDryRunRollsBackAndTurnsTheStepsDryRunsOff) {
  step_table("prices_dry", 2);
  const std::string before = step_digest("prices_dry");
  const std::uint64_t dataset = step_dataset();
  core::WriteAction first = step_update(31, "Dry price", "prices_dry");
  // Only the first of the step's two actions asks for a dry run; the checks below show that this
  // makes the whole step one.
  first.dry_run = true;
  core::WriteAction second = step_update(32, "Wet note", "prices_dry", "note", "note");
  core::WriteAction other = step_update(33, "Elsewhere", "prices_dry");
  other.dry_run = true;
  // Resets the dataset's write-back settings to a key field and no actions, then each action is
  // added through the external route. The third is stored as well but isn't part of the step, so
  // it can show that only the step's own marks are cleared.
  step_call("PUT", fmt::format("datasets/{}/writeback?owner={}", dataset, kStepOwner),
            R"({"keyFields":["id"],"actions":[]})");
  for (const core::WriteAction& action : {first, second, other}) {
    step_call("PUT", fmt::format("datasets/{}/writeback/external?owner={}", dataset, kStepOwner),
              R"({"action":)" + json::write_json_text(action) + "}");
  }
  const std::vector<core::WriteAction> actions{first, second};
  step_approve(actions);
  core::trace::test::CaptureEvents events;
  const StepResult result =
      world_->run(world_->context(dataset, {step_row(0, 1, 11, "n1"), step_row(1, 2, 22, "n2")}), actions);

  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_TRUE(result.dry_run_passed);
  EXPECT_TRUE(world_->progress.dry_run);
  // Two actions on two rows give 4 receipts, and as many audit entries: a dry run is reported and
  // audited like a real write, with dry_run set on every entry, including those of "Wet note".
  EXPECT_EQ(result.receipts.size(), 4u);
  EXPECT_EQ(step_digest("prices_dry"), before);
  const std::vector<core::WritebackAuditEntry> audit = step_audit(dataset);
  ASSERT_EQ(audit.size(), 4u);
  for (const core::WritebackAuditEntry& entry : audit) EXPECT_TRUE(entry.dry_run);
  // Turning the marks off is a separate call after the rollback; a warning in the trace would mean
  // that something on the way went wrong although the result looks right.
  for (const auto& e : events.events()) EXPECT_NE(e.level, core::trace::Level::Warn) << e.message;

  const json::Value manifest = step_call("GET", fmt::format("datasets/{}/manifest?owner={}", dataset, kStepOwner));
  const json::Value* schema = manifest.if_object()->find("schema");
  ASSERT_TRUE(schema && schema->if_object());
  auto settings = json::read_json_value<core::WritebackSettings>(*schema->if_object()->find("writeback"));
  ASSERT_TRUE(settings);
  // Reads the stored settings back in order. "Dry price" has lost its mark, "Wet note" never had
  // one, and "Elsewhere", which didn't run, still has its own.
  std::vector<std::string> dry;
  for (const core::WriteAction& action : settings->actions) dry.push_back(action.name + (action.dry_run ? " dry" : ""));
  EXPECT_EQ(dry, (std::vector<std::string>{"Dry price", "Wet note", "Elsewhere dry"}));
}

TEST_F(ConnectionStep, TwentyThousandAuditEntriesArriveWholeInOrderAndInChunks) {
  constexpr int kRows = 1000;
  constexpr int kActions = 20;
  step_table("notes_big", kRows);
  const std::uint64_t dataset = step_dataset();
  std::vector<core::WriteAction> actions;
  for (int a = 0; a < kActions; ++a) {
    actions.push_back(step_update(200 + a, fmt::format("Note {}", a), "notes_big", "note", "note"));
  }
  step_approve(actions);
  std::vector<core::ChangeRow> rows;
  for (std::uint32_t i = 0; i < kRows; ++i) {
    // Four digits and 1,020 letters make a note of 1,024 bytes. The digits differ from row to row,
    // so an entry that carried another row's value would be noticed.
    rows.push_back(step_row(i, static_cast<int>(i) + 1, 1, fmt::format("{:04}", i) + std::string(1020, 'x')));
  }
  StepAuditProxy proxy(step_program().port(), [](const StepSeenRequest&) { return true; });
  const StepResult result = world_->run(world_->context(dataset, rows, proxy.port()), actions);
  ASSERT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.receipts.size(), static_cast<std::size_t>(kRows * kActions));

  std::vector<std::string> order;
  for (const StepSeenRequest& post : proxy.audit_posts()) {
    // Every post has to respect both limits, bytes and number of entries; which of the two ends a
    // chunk depends on how large the entries are.
    EXPECT_LT(post.body.size(), kAuditPostMaxBytes);
    auto parsed = json::parse_value(post.body);
    ASSERT_TRUE(parsed);
    const json::Value* entries = parsed->if_object()->find("entries");
    ASSERT_TRUE(entries && entries->if_array());
    EXPECT_LE(entries->if_array()->size(), kAuditChunkEntries);
    auto read = json::read_json_value<std::vector<core::WritebackAuditEntry>>(*entries);
    ASSERT_TRUE(read);
    for (const core::WritebackAuditEntry& e : *read) {
      // Reduces an entry to action, row and the note's first four characters, for example "Note
      // 3/17/0017". Comparing 20,000 such texts in one list finds lost, doubled and reordered
      // entries at once, across chunk borders too.
      order.push_back(e.action_name + "/" + std::to_string(e.row_index) + "/" +
                      std::string(e.new_ ? e.new_->find_text("note").value_or("").substr(0, 4) : ""));
    }
  }
  std::vector<std::string> expected;
  for (int a = 0; a < kActions; ++a) {
    for (int i = 0; i < kRows; ++i) expected.push_back(fmt::format("Note {}/{}/{:04}", a, i, i));
  }
  EXPECT_EQ(order, expected);
  // All 20 actions write the same value to a row, so the table ends with 1,000 full-length notes
  // whichever of them is looked at.
  EXPECT_EQ(step_sql("SELECT count(*) FROM notes_big WHERE length(note) = 1024;"), "1000\n");
}

TEST_F(ConnectionStep, EntriesTooLargeForOnePostOfAThousandAreSplitBelowTheRoutesLimit) {
  // About 20 KiB an entry: a thousand of them would pass the audit route's 16 MiB.
  constexpr int kRows = 1000;
  step_table("notes_wide", kRows);
  const std::uint64_t dataset = step_dataset();
  const std::vector<core::WriteAction> actions{step_update(260, "Wide note", "notes_wide", "note", "note")};
  step_approve(actions);
  std::vector<core::ChangeRow> rows;
  for (std::uint32_t i = 0; i < kRows; ++i) {
    // 5 digits and 20 x 1,024 letters are 20,485 bytes, so a thousand notes come to about 20.5
    // million bytes, more than the 16,777,216 of 16 MiB. The count limit alone would put them all
    // into one post.
    rows.push_back(step_row(i, static_cast<int>(i) + 1, 1, fmt::format("{:05}", i) + std::string(20 * 1024, 'w')));
  }
  StepAuditProxy proxy(step_program().port(), [](const StepSeenRequest&) { return true; });
  const StepResult result = world_->run(world_->context(dataset, rows, proxy.port()), actions);
  ASSERT_EQ(result.error, std::nullopt);
  const std::vector<StepSeenRequest> posts = proxy.audit_posts();
  ASSERT_EQ(posts.size(), 2u);
  std::vector<std::uint32_t> indexes;
  for (const StepSeenRequest& post : posts) {
    EXPECT_LT(post.body.size(), kAuditPostMaxBytes);
    // Guards against splitting too finely: each of the two posts must hold more than an eighth of
    // the byte limit.
    EXPECT_GT(post.body.size(), kAuditPostMaxBytes / 8);
    auto parsed = json::parse_value(post.body);
    ASSERT_TRUE(parsed);
    auto read = json::read_json_value<std::vector<core::WritebackAuditEntry>>(*parsed->if_object()->find("entries"));
    ASSERT_TRUE(read);
    for (const core::WritebackAuditEntry& e : *read) indexes.push_back(e.row_index);
  }
  std::vector<std::uint32_t> expected(kRows);
  for (std::uint32_t i = 0; i < kRows; ++i) expected[i] = i;
  // The indexes of both posts, joined, must be 0 to 999 in order, so the split lost, repeated and
  // swapped nothing.
  EXPECT_EQ(indexes, expected);
}

TEST_F(ConnectionStep, TheSecretIsWipedAfterTheConnectWhetherItOpensOrNot) {
  step_table("prices_secret", 1);
  const std::uint64_t dataset = step_dataset();
  // A connection to a port nothing listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address was zero-filled, so the port is 0 and the kernel picks a free one. getsockname
  // then tells which, and closing the socket leaves a port where a connect is refused.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(probe);
  // The port comes back in network byte order and has to be turned round before it is stored as a
  // number.
  step_connection("pgdown", ntohs(address.sin_port));
  std::vector<core::WriteAction> open{step_update(41, "Update price", "prices_secret")};
  step_approve(open);
  std::vector<core::WriteAction> down{step_update(42, "Update price", "prices_secret")};
  // step_update aims at the usual connection, so the target is pointed at pgdown by hand. This has
  // to happen before step_approve, which takes the action as it then stands.
  std::get<core::TableTarget>(down[0].target).connection_id = "pgdown";
  step_approve(down, "pgdown");

  // Optional so that each pass of the loop gets a fresh log. The proxy's callback reads it by
  // reference, so it has to hold a value whenever a run is under way.
  std::optional<qvr::platform::SecretReleaseLog> releases;
  // Whether the secret was already wiped when the write reached its audit, long before the step ends.
  std::optional<bool> wiped_while_writing;
  StepAuditProxy proxy(step_program().port(), [&](const StepSeenRequest&) {
    bool wiped = false;
    for (const auto& release : releases->releases()) {
      // A release counts when the memory held the watched password before and holds nothing but
      // NUL bytes after; find_first_not_of gives npos for exactly that.
      wiped = wiped || (release.held_watched && release.after.find_first_not_of('\0') == std::string::npos);
    }
    wiped_while_writing = wiped;
    return true;
  });
  for (const auto& [connection, actions] : {std::pair{std::string("pg"), open}, std::pair{std::string("pgdown"), down}}) {
    SCOPED_TRACE(connection);
    // The log must be in place before the run starts, or the release of the secret would go by
    // unseen.
    releases.emplace(std::vector<std::string>{kStepPassword});
    const StepResult result =
        world_->run(world_->context(dataset, {step_row(0, 1, 3)}, proxy.port()), actions, connection);
    // The same expectation serves both passes: an error for pgdown, none for pg.
    EXPECT_EQ(result.error.has_value(), connection == "pgdown") << result.error.value_or("");
    if (connection == "pg") {
      // Only pg gets as far as an audit; pgdown never connects, so the callback isn't called in
      // its pass.
      EXPECT_EQ(wiped_while_writing, std::optional<bool>(true));
    }
    bool wiped = false;
    for (const auto& release : releases->releases()) {
      if (release.held_watched) {
        // Every release that held the password must be wiped, not just one of them. `wiped` then
        // makes sure that there was such a release, as the loop would pass silently over an empty
        // log.
        EXPECT_EQ(release.after.find_first_not_of('\0'), std::string::npos);
        wiped = true;
      }
    }
    EXPECT_TRUE(wiped);
    releases.reset();
  }
}

// Hands reads to a memory store, noting the thread each one is made on.
class StepThreadNotingStore final : public qvr::platform::CredentialStore {
 public:
  explicit StepThreadNotingStore(std::shared_ptr<qvr::platform::CredentialStore> inner) : inner_(std::move(inner)) {}
  std::optional<qvr::platform::SecretBytes> read(std::string_view service, std::string_view entry) const override {
    {
      // The lock covers only the list and is let go before the inner store is asked, so a slow
      // read doesn't hold up readers().
      const std::lock_guard lock(mutex_);
      readers_.push_back(std::this_thread::get_id());
    }
    return inner_->read(service, entry);
  }
  std::expected<void, std::string> write(std::string_view service, std::string_view entry,
                                         const qvr::platform::SecretBytes& secret) override {
    return inner_->write(service, entry, secret);
  }
  std::expected<void, std::string> remove(std::string_view service, std::string_view entry) override {
    return inner_->remove(service, entry);
  }
  // Returns a copy made under the lock, so the caller can look through it while other threads read
  // secrets.
  std::vector<std::thread::id> readers() const {
    const std::lock_guard lock(mutex_);
    return readers_;
  }

 private:
  std::shared_ptr<qvr::platform::CredentialStore> inner_;
  // Both members are mutable because the interface makes read const, yet each read adds to the
  // list.
  mutable std::mutex mutex_;
  mutable std::vector<std::thread::id> readers_;
};

TEST_F(ConnectionStep, TheSecretIsReadOffTheThreadThatRunsTheStep) {
  // The store may wait on the session bus; the thread running coroutines must not wait with it.
  step_table("prices_secret_thread", 1);
  const std::uint64_t dataset = step_dataset();
  const std::vector<core::WriteAction> actions{step_update(43, "Update price", "prices_secret_thread")};
  step_approve(actions);
  const auto store = std::make_shared<StepThreadNotingStore>(step_credentials());
  WritebackRunContext context = world_->context(dataset, {step_row(0, 1, 3)});
  // Only the store is exchanged; it passes reads on to the usual credentials, so the step finds
  // its password and runs to the end.
  context.credentials = store;
  const StepResult result = world_->run(context, actions);
  EXPECT_EQ(result.error, std::nullopt);
  const std::vector<std::thread::id> readers = store->readers();
  // A single read is expected, which also makes sure that there is a thread id to compare below.
  ASSERT_EQ(readers.size(), 1u);
  EXPECT_NE(readers[0], std::this_thread::get_id());
}

TEST_F(ConnectionStep, AnActionNotApprovedHereIsRecordedAsPendingAndNothingRuns) {
  step_table("prices_pending", 2);
  const std::string before = step_digest("prices_pending");
  const std::uint64_t dataset = step_dataset();
  const std::vector<core::WriteAction> actions{step_update(51, "Raise A", "prices_pending"),
                                               step_update(52, "Raise B", "prices_pending")};
  // An approval of A under another fingerprint (what it was before a change) does not count.
  {
    asio::io_context io;
    // The callback edits the connection's stored state in place, and returning an empty expected
    // accepts the edit. It is moved into the call because the update takes it over.
    WritebackChange stale = [&](connect::ConnectionWriteback& state) -> std::expected<void, connect::CmdError> {
      state.approved_actions.push_back(connect::ApprovedAction{step_action_id(51), std::string(64, '0'), "", {}});
      return {};
    };
    ASSERT_TRUE(run_on(io, update_connection_writeback(*step_engine(), std::nullopt, "pg", std::move(stale))));
  }
  auto clock = std::make_shared<qvr::platform::ManualClock>(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1});
  WritebackRunContext context = world_->context(dataset, {step_row(4, 1, 3)});
  context.clock = clock;
  // Reads the state from the store again on each call. Pending actions are kept per connection and
  // other tests use pg too, so entries of other datasets are left out. If the state can't be
  // loaded the list is empty and the comparison fails.
  const auto pending_of = [&] {
    asio::io_context io;
    auto state = run_on(io, load_connection_writeback(step_engine()->store(), std::nullopt, "pg"));
    std::vector<std::string> out;
    if (!state) return out;
    for (const connect::PendingAction& p : state->pending_actions) {
      if (p.dataset_id != dataset) continue;
      out.push_back(fmt::format("{} {} {} {}", p.action_name, p.statement, core::Rfc3339Text(p.first_seen_at).view(),
                                core::Rfc3339Text(p.last_seen_at).view()));
    }
    return out;
  };
  // The same save runs twice, an hour apart, with the same context, so the second pass finds both
  // actions already pending.
  for (const char* seen : {"2026-03-01T00:00:00Z", "2026-03-01T01:00:00Z"}) {
    SCOPED_TRACE(seen);
    const StepResult result = world_->run(context, actions);
    // The error names both unapproved actions, but only the first has a receipt: the step stops
    // there, and row 4 is reported as skipped, with nothing affected.
    EXPECT_EQ(result, (StepResult{{{{4, core::WriteOutcome::Skipped, 0, "The run stopped at this step."}, "Raise A"}},
                                  std::string("'Raise A' and 'Raise B' isn't approved on this computer for pg. Open "
                                              "the connection, approve it, and save again."),
                                  false}));
    EXPECT_EQ(step_digest("prices_pending"), before);
    // Seen again unchanged, an action keeps the time it was first seen.
    const std::string statement = "UPDATE \"public\".\"prices_pending\" SET \"price\" = COALESCE(@v0, \"price\") WHERE \"id\" = @v1";
    // The first time is the same in both passes and the last one follows `seen`. There are still
    // two entries after the second run, so an action seen again updates its entry instead of
    // adding another.
    EXPECT_EQ(pending_of(), (std::vector<std::string>{
                                "Raise A " + statement + " 2026-03-01T00:00:00Z " + seen,
                                "Raise B " + statement + " 2026-03-01T00:00:00Z " + seen}));
    // Moved at the end of the pass, so that the clock agrees with the next `seen` text when the
    // step runs again.
    clock->advance(std::chrono::hours(1));
  }
}

}  // namespace connection_step_test
}  // namespace qvr::desktop
