// The connector revocation store over the memory store (with e-tags, and a decorator of it that
// reports none): the file's edge cases as one table of reloads, each with the state and the log
// lines it leaves, and the refresh task on the manual clock.
#include "tabrix-auth/connector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "tabrix-store/memory_store.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/read_failing_store.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::auth {
namespace {

namespace asio = boost::asio;
using core::trace::test::CaptureEvents;

// The name under which the fixture writes and deletes the file; the store under test must read the
// same one, or each reload would find nothing.
constexpr std::string_view kFile = "connector-revocations.json";

// A memory store that gives its objects no version.
class VersionlessStore final : public store::ForwardingStore {
 public:
  explicit VersionlessStore(std::shared_ptr<store::ObjectStore> inner)
      : ForwardingStore("VersionlessStore", std::move(inner)) {}
  using ForwardingStore::get;
  std::expected<store::GetResult, store::ObjectStoreError> get(const store::ObjectPath& path,
                                                              const store::GetOptions&) override {
    // The inner store gets default options whatever the caller asked for, so a condition in the
    // caller's options has no effect here.
    auto got = ForwardingStore::get(path, store::GetOptions{});
    // A failed read is passed on as it is; only a successful one loses its e-tag.
    if (got) got->meta.e_tag.reset();
    return got;
  }
};

// The connector events, as "LEVEL message field=value …".
std::vector<std::string> connector_lines(const CaptureEvents& capture) {
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) {
    // Events of other targets are dropped, so logging by the stores underneath cannot upset the
    // expected lines.
    if (e.target != "tabrix_auth::connector") continue;
    std::string line = std::string(core::trace::level_name(e.level)) + " " + e.message;
    // Each field value must be a string: std::get throws on another type, which fails the test.
    for (std::size_t i = 0; i < e.fields.size(); ++i) line += " " + e.fields[i] + "=" + std::get<std::string>(e.values[i]);
    lines.push_back(std::move(line));
  }
  return lines;
}

// The line a refused file logs, with the reader's own message.
std::string refused_line(std::string_view bytes) {
  // The expected message comes from parsing the same bytes again, so it follows the parser's
  // wording. The bytes must be ones the parser refuses, since error() may not be called on a
  // success.
  return "ERROR connector revocation file is not valid JSON; keeping the previous copy blob=connector-revocations.json "
         "error=" +
         parse_connector_revocation_file(bytes).error().to_string();
}

// Members are initialised in the order they are declared, not in the order of the constructor's
// list. `failing` and `pool` therefore have to stay above `objects` and `documents`, which are
// built from them, and `documents` above `revocations`.
struct RevocationFixture {
  explicit RevocationFixture(bool versionless = false)
      : objects(versionless ? std::shared_ptr<store::ObjectStore>(std::make_shared<VersionlessStore>(failing))
                            : std::shared_ptr<store::ObjectStore>(failing)),
        documents(store::DocumentStore::memory_over(objects, pool)),
        revocations(std::make_shared<ConnectorRevocationStore>(documents)) {}

  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(1);
  // Kept as a member of its own so that a test can switch read failures on and off even when the
  // versionless wrapper sits in front of it.
  std::shared_ptr<store::test::ReadFailingStore> failing =
      std::make_shared<store::test::ReadFailingStore>(std::make_shared<store::InMemoryStore>());
  std::shared_ptr<store::ObjectStore> objects;
  store::DocumentStore documents;
  std::shared_ptr<ConnectorRevocationStore> revocations;

  void write(std::string bytes) {
    // A failed write throws, so a broken set-up ends the test instead of looking like a result of
    // the reload.
    if (!store::test::run_on(io, documents.put_object(std::string(kFile), std::move(bytes))))
      throw std::runtime_error("put failed");
  }
  void remove() {
    if (!store::test::run_on(io, documents.delete_object(std::string(kFile)))) throw std::runtime_error("delete failed");
  }
  // True means a state was installed or cleared, false that the held one stays; an error comes
  // from the store.
  store::StoreResult<bool> reload() { return store::test::run_on(io, reload_connector_revocations(*revocations)); }
};

using DataSources = std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t>;

enum class Gives { Changed, Unchanged, StoreError };

// One reload and what it must leave behind. The expected state is given in full even where nothing
// changes, which is how a step proves that the earlier copy survived. Without `write` or `remove`
// the stored object stays as the step before left it.
struct Step {
  std::optional<std::string> write;  ///< put before the reload
  bool remove = false;               ///< delete before the reload
  Gives gives = Gives::Changed;
  std::set<std::uint64_t> runs;  ///< the state after the reload
  DataSources data_sources;
  // False in two situations: no file is held, or the store reports no versions.
  bool has_etag = true;
  std::vector<std::string> logs;  ///< what the reload logged
};

// The steps of a case run in order on one fixture, so each expectation builds on the steps before
// it.
struct Case {
  std::string name;
  std::vector<Step> steps;
  bool versionless = false;
  bool fail_reads_from_step_1 = false;
};

const std::string kValid = R"({"runs":[1],"dataSources":[{"tenantId":2,"dataSourceId":3,"revokedBefore":4}]})";
// The key is the pair of tenant and data source, the value its bound: tenant 2, source 3, revoked
// before 4.
const DataSources kValidSources{{{2, 3}, 4}};

// A valid copy first, then `bad`: refused at this reload and the next, the valid copy kept.
Case refused_twice(std::string name, std::string bad) {
  const std::string line = refused_line(bad);
  // The third step writes nothing and still expects the log line. The held e-tag is that of the
  // valid copy, so the bad object is read and refused again.
  return {std::move(name),
          {{kValid, false, Gives::Changed, {1}, kValidSources, true, {}},
           {bad, false, Gives::Unchanged, {1}, kValidSources, true, {line}},
           {std::nullopt, false, Gives::Unchanged, {1}, kValidSources, true, {line}}}};
}

TEST(ConnectorRevocations, EdgeCasesOfTheFileAsReloads) {
  // An empty object counts as a change although both sets stay empty, because its version is now
  // held. Of two bounds for one pair the larger wins in either order, and -3 is a legal bound
  // while a tenant id of -1 refuses the whole file. A deleted file clears the state, unlike a
  // refused one. Without versions nothing tells an old copy from a new one, so each reload
  // installs again.
  const Case cases[] = {
      {"an empty object installs an empty state",
       {{"{}", false, Gives::Changed, {}, {}, true, {}}, {std::nullopt, false, Gives::Unchanged, {}, {}, true, {}}}},
      {"an absent file with nothing held changes nothing", {{std::nullopt, false, Gives::Unchanged, {}, {}, false, {}}}},
      {"a pair listed twice keeps the larger bound, 5 then -3",
       {{R"({"dataSources":[{"tenantId":1,"dataSourceId":2,"revokedBefore":5},{"tenantId":1,"dataSourceId":2,"revokedBefore":-3}]})",
         false, Gives::Changed, {}, {{{1, 2}, 5}}, true, {}}}},
      {"a pair listed twice keeps the larger bound, -3 then 5",
       {{R"({"dataSources":[{"tenantId":1,"dataSourceId":2,"revokedBefore":-3},{"tenantId":1,"dataSourceId":2,"revokedBefore":5}]})",
         false, Gives::Changed, {}, {{{1, 2}, 5}}, true, {}}}},
      {"repeated runs collapse", {{R"({"runs":[7,7,9]})", false, Gives::Changed, {7, 9}, {}, true, {}}}},
      refused_twice("a negative tenant id rejects the file",
                    R"({"dataSources":[{"tenantId":-1,"dataSourceId":2,"revokedBefore":3}]})"),
      refused_twice("a fractional bound rejects the file",
                    R"({"dataSources":[{"tenantId":1,"dataSourceId":2,"revokedBefore":1.5}]})"),
      refused_twice("runs that are no array reject the file", R"({"runs":7})"),
      refused_twice("an entry without its bound rejects the file", R"({"dataSources":[{"tenantId":1,"dataSourceId":2}]})"),
      refused_twice("an entry of two values rejects the file", R"([0,[[1,2]]])"),
      refused_twice("a member given twice rejects the file", R"({"runs":[1],"runs":[2]})"),
      {"members of other names are skipped, in the file and in an entry",
       {{R"({"note":{"a":[1]},"dataSources":[{"x":1,"tenantId":1,"dataSourceId":2,"revokedBefore":3}],"runs":[4]})",
         false, Gives::Changed, {4}, {{{1, 2}, 3}}, true, {}}}},
      {"the positional form, its trailing values defaulted",
       {{R"([5,[[1,2,3]]])", false, Gives::Changed, {}, {{{1, 2}, 3}}, true, {}}}},
      {"a deleted file clears the state once",
       {{kValid, false, Gives::Changed, {1}, kValidSources, true, {}},
        {std::nullopt, true, Gives::Changed, {}, {}, false, {}},
        {std::nullopt, false, Gives::Unchanged, {}, {}, false, {}}}},
      {"a store without versions installs again at every reload",
       {{kValid, false, Gives::Changed, {1}, kValidSources, false, {}},
        {std::nullopt, false, Gives::Changed, {1}, kValidSources, false, {}}},
       true},
      {"a store failure changes nothing and logs nothing here",
       {{kValid, false, Gives::Changed, {1}, kValidSources, true, {}},
        {std::nullopt, false, Gives::StoreError, {1}, kValidSources, true, {}}},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RevocationFixture f(c.versionless);
    std::optional<std::string> last_etag;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      if (step.write) f.write(*step.write);
      if (step.remove) f.remove();
      // Set after the write and the delete, just before the reload that is to meet the refusal.
      // Step 0 reads normally, so there is a valid copy to keep.
      f.failing->fail_reads = c.fail_reads_from_step_1 && i >= 1;
      // Created anew for each step, after the file was prepared, so the lines compared below
      // belong to this reload alone.
      CaptureEvents capture;
      const auto reloaded = f.reload();
      switch (step.gives) {
        // Comparing the whole result with a bool also fails on a store error, so an error cannot
        // pass for "unchanged".
        case Gives::Changed: EXPECT_EQ(reloaded, true); break;
        case Gives::Unchanged: EXPECT_EQ(reloaded, false); break;
        case Gives::StoreError:
          // Fatal, because error() on the next line needs a result that holds an error.
          ASSERT_FALSE(reloaded);
          EXPECT_NE(reloaded.error().to_string().find("read refused"), std::string::npos);
          break;
      }
      const ConnectorRevocationState state = f.revocations->state();
      EXPECT_EQ(state.revoked_runs, step.runs);
      EXPECT_EQ(state.revoked_data_sources, step.data_sources);
      EXPECT_EQ(state.etag.has_value(), step.has_etag);
      // A refused or unchanged copy keeps the version in force, so the next reload reads it again.
      if (step.gives != Gives::Changed && step.has_etag) {
        EXPECT_EQ(state.etag, last_etag);
      }
      // Carried over after every step, so a later unchanged step is compared with the version held
      // just before it.
      last_etag = state.etag;
      EXPECT_EQ(connector_lines(capture), step.logs);
    }
  }
}

TEST(ConnectorRevocations, TheRefreshReloadsAtEveryTickAndOutlivesStoreFailures) {
  RevocationFixture f;
  f.write(R"({"runs":[1]})");
  auto clock = std::make_shared<qvr::platform::ManualClock>();
  std::stop_source stop;
  bool ended = false;
  CaptureEvents capture;
  // The completion handler and the task use locals of this test, so the test has to wait for
  // `ended` before it returns. Nothing runs until the context is driven.
  asio::co_spawn(f.io, refresh_connector_revocations(f.revocations, clock, std::chrono::seconds(60), stop.get_token()),
                 [&](std::exception_ptr) { ended = true; });
  // One period on: the waiting task wakes, reloads and waits for its next tick again.
  const auto next_tick = [&] {
    clock->advance(std::chrono::seconds(60));
    store::test::settle(f.io, *clock, 0);
    store::test::settle(f.io, *clock, 1);
  };
  // The clock has not moved yet, so a state that is loaded here can only come from a tick without
  // a wait.
  store::test::settle(f.io, *clock, 1);
  EXPECT_EQ(f.revocations->state().revoked_runs, std::set<std::uint64_t>{1}) << "the first tick came at once";
  f.failing->fail_reads = true;
  next_tick();
  next_tick();
  const auto lines = connector_lines(capture);
  // One line for each of the two failing ticks. The capture began before the task started, so the
  // count also shows that the successful first reload logged nothing.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines)
    EXPECT_TRUE(line.starts_with("WARN connector revocation file refresh failed; keeping the previous copy error="))
        << line;
  f.failing->fail_reads = false;
  f.write(R"({"runs":[2]})");
  // The same task picks up the new file, which shows that the failures did not end its loop.
  next_tick();
  EXPECT_EQ(f.revocations->state().revoked_runs, std::set<std::uint64_t>{2});
  stop.request_stop();
  // A context that has run out of work stays stopped and would return 0 from run_one_for at once,
  // so it is restarted before the task is driven to its end.
  f.io.restart();
  while (!ended) ASSERT_GT(f.io.run_one_for(std::chrono::seconds(10)), 0u) << "the refresh did not stop";
}

}  // namespace
}  // namespace tabrix::auth
