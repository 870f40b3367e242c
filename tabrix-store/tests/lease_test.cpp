// Leases: taking, holding off others, expiry and takeover, release, renewal and its loss, and the
// holder's own check of validity (also for a holder frozen past its expiry).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>
#include <regex>
#include <thread>

#include "platform/clock.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "platform/blocking_pool.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/store_test_support.hpp"
#include "tabrix-core/storage/lease_doc.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/lease.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::store {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qvr::platform::ManualClock;
using core::LeaseDoc;
using test::run_on;

// A whole second, 2024-03-05T14:07:09Z, from which the expected expiries are counted.
const std::chrono::system_clock::time_point t0{std::chrono::seconds(1'709'647'629)};

core::UtcDateTime utc(std::chrono::system_clock::time_point t) {
  return core::UtcDateTime::from_sys_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

DocumentStore routed_store(const std::filesystem::path& root, std::shared_ptr<qvr::platform::BlockingPool> pool) {
  return DocumentStore::routed(std::make_shared<TenantRouter>(SharedFileStore::open(root).value()), std::move(pool));
}

// Leases here read a manual clock, so expiries can be compared exactly. Renewals go forward only
// while io runs, which is why tests that wait for one use run_until.
class LeaseTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    return run_on(io, std::move(a));
  }
  LeaseOptions options(std::chrono::nanoseconds margin = -1ns) {
    return LeaseOptions{clock, margin};
  }
  // With the default wait of zero a held lease is reported at once instead of being waited for.
  std::expected<Lease, LeaseError> acquire(std::chrono::nanoseconds lease_time = 30s,
                                           std::chrono::nanoseconds wait = 0s) {
    return run(acquire_lease(store, path, lease_time, wait, options()));
  }
  // Reads the document from the store rather than asking a Lease, so it shows what other acquirers
  // see. Nothing is returned when there is no document, and one that does not read throws from
  // value().
  std::optional<LeaseDoc> stored() {
    auto got = run(get_json<LeaseDoc>(store, path)).value();
    return got ? std::optional(got->document) : std::nullopt;
  }
  // Lets the io_context (and so renewals) run until `done` holds, for at most about 5 s.
  bool run_until(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      // A context that ran out of work stays stopped, and without this each later run_for would
      // return at once.
      io.restart();
      io.run_for(10ms);
    }
    return done();
  }

  test::TempFolder folder;
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  DocumentStore store = routed_store(folder.path(), pool);
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(t0);
  // The lease's log events, as the tracing facility hands them out.
  std::vector<core::trace::test::CapturedEvent> records() const {
    std::vector<core::trace::test::CapturedEvent> out;
    for (auto& e : capture.events())
      if (e.target == "tabrix_store::lease") out.push_back(std::move(e));
    return out;
  }
  core::trace::test::CaptureEvents capture;
  const std::string path = "u1/datasets/7/lease";
};

TEST_F(LeaseTest, TheFirstAcquireCreatesTheDocumentAndHoldsOthersOff) {
  auto lease = acquire();
  ASSERT_TRUE(lease.has_value());
  // A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  EXPECT_TRUE(std::regex_match(lease->holder(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(stored(), (LeaseDoc{lease->holder(), utc(t0 + 30s)}));
  EXPECT_FALSE(lease->is_lost());
  EXPECT_TRUE(lease->is_valid());

  auto second = acquire();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), (LeaseError{LeaseError::Held{path}}));
  // The refused acquire has not touched the holder's document.
  EXPECT_EQ(stored()->holder, lease->holder());
}

TEST_F(LeaseTest, ADocumentExpiredAtOrBeforeNowIsTakenOver) {
  struct Case {
    std::chrono::nanoseconds expires_in;
    bool taken;
  };
  // The bound is inclusive: a document expiring exactly now is free, while one with a millisecond
  // left still holds others off.
  for (auto c : {Case{-1s, true}, Case{0ns, true}, Case{1ms, false}}) {
    // An unconditional put, as from the second round on the path holds what the round before left
    // there.
    run(put_json(store, path, LeaseDoc{"someone", utc(clock->wall_now() + c.expires_in)})).value();
    auto lease = acquire();
    EXPECT_EQ(lease.has_value(), c.taken) << c.expires_in.count();
    EXPECT_EQ(stored()->holder != "someone", c.taken);
  }
}

TEST_F(LeaseTest, AReleasedLeaseIsTakenOverAtOnceAndEveryAcquireHasItsOwnHolder) {
  auto first = acquire().value();
  // Copied now, because the release below takes the lease away by move.
  auto first_holder = first.holder();
  clock->advance(5s);
  run(release_lease(std::move(first)));
  // A release keeps the document and its holder but sets the expiry one second into the past. Here
  // that is t0 + 4 s in place of t0 + 30 s, which the rule of expiry at or before now lets anyone
  // take.
  EXPECT_EQ(stored(), (LeaseDoc{first_holder, utc(clock->wall_now() - 1s)}));

  auto second = acquire();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->holder(), first_holder);
  EXPECT_TRUE(records().empty());
}

TEST(HolderId, IsAVersion4UuidWhoseFirstSixteenDigitsAreTheRunTagWhenOneIsGiven) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string tag = new_run_tag();
  // 8, 4 and 4 digits with two hyphens make a tag of 18 characters, already fixing the version
  // digit but not yet the variant.
  EXPECT_TRUE(std::regex_match(tag, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}"))) << tag;
  EXPECT_TRUE(is_run_tag(tag));
  EXPECT_NE(new_run_tag(), tag);
  // Many draws, so that a version or variant digit left to chance shows.
  for (int i = 0; i < 64; ++i) {
    const std::string own = new_holder_id(tag);
    EXPECT_TRUE(std::regex_match(own, uuid)) << own;
    EXPECT_TRUE(own.starts_with(tag)) << own;
    EXPECT_NE(new_holder_id(tag), own);
    // No tag and a text that is not a tag are treated alike: the id is still a well-formed UUID,
    // random throughout.
    for (const std::string_view none : {std::string_view(), std::string_view("not a tag")}) {
      const std::string random = new_holder_id(none);
      EXPECT_TRUE(std::regex_match(random, uuid)) << random;
      EXPECT_FALSE(random.starts_with(tag));
    }
  }
  std::string upper = tag;
  upper[0] = 'A';
  std::string version_5 = tag;
  // Index 14 is the version digit: 8 digits, a hyphen, 4 digits and a hyphen come before it.
  version_5[14] = '5';
  // Near misses: an upper-case digit, a wrong version, one character too few or too many, a whole
  // holder id, and a text of the right length with the wrong separators.
  for (const std::string& not_a_tag : {std::string(), upper, version_5, tag.substr(1), tag + "0",
                                       new_holder_id(tag), std::string("00000000_0000_4000")})
    EXPECT_FALSE(is_run_tag(not_a_tag)) << not_a_tag;
}

TEST_F(LeaseTest, TheNextRunGivesBackOnlyTheUnexpiredLeasesOfItsRunTag) {
  const std::string tag = new_run_tag();
  {
    // The inner scope destroys the lease without releasing it, so its document stays unexpired for
    // the rest of the test.
    LeaseOptions tagged = options();
    tagged.run_tag = tag;
    auto killed = run(acquire_lease(store, path, 30s, 0s, tagged)).value();
    EXPECT_TRUE(killed.holder().starts_with(tag)) << killed.holder();
    // Dropped, not released: what a killed run leaves.
  }
  const LeaseDoc left = stored().value();
  // The last text is a true prefix of the holder but one character short of a tag, so matching by
  // prefix alone would wrongly give the lease back.
  for (const std::string& other : {new_run_tag(), std::string(), left.holder.substr(0, 17)}) {
    // A result of false is a success that found nothing to give back; the document must then be
    // unchanged.
    EXPECT_EQ(run(release_lease_of_run(store, path, other, *clock)), false) << other;
    EXPECT_EQ(stored(), left) << other;
  }
  EXPECT_EQ(run(release_lease_of_run(store, "u1/datasets/8/lease", tag, *clock)), false) << "no document";

  clock->advance(1s);
  EXPECT_EQ(run(release_lease_of_run(store, path, tag, *clock)), true);
  // The clock stands at t0 + 1 s, so the expiry written is t0, with the killed run's holder kept.
  EXPECT_EQ(stored(), (LeaseDoc{left.holder, utc(clock->wall_now() - 1s)}));
  EXPECT_EQ(run(release_lease_of_run(store, path, tag, *clock)), false) << "expired already: nothing to give back";
  EXPECT_TRUE(acquire().has_value()) << "taken at once";

  run(store.put_object(path, "{\"holder\":1}")).value();
  // A document that does not read is an error, not the false of an absent one.
  EXPECT_FALSE(run(release_lease_of_run(store, path, tag, *clock)).has_value());
}

TEST_F(LeaseTest, AnAcquirerWaitingOnAHeldLeaseGetsItWhenReleased) {
  auto held = acquire().value();
  // This timer runs in real time, while the manual clock stands still. The first lease therefore
  // cannot expire, and only its release can let the waiter in.
  asio::steady_timer later(io, 50ms);
  later.async_wait([&](auto) { asio::co_spawn(io, release_lease(std::move(held)), asio::detached); });
  auto waiter = run(acquire_lease(store, path, 30s, 10s, options()));
  EXPECT_TRUE(waiter.has_value());
}

TEST_F(LeaseTest, ADocumentThatDoesNotReadFailsAtOnce) {
  // The holder is a number instead of a string. Such a document is neither held nor free, so
  // acquiring reports the store's error and does not overwrite it.
  run(store.put_object(path, "{\"holder\":1}")).value();
  auto lease = acquire();
  ASSERT_FALSE(lease.has_value());
  ASSERT_TRUE(std::holds_alternative<StoreError>(lease.error().kind));
  EXPECT_TRUE(std::get<StoreError>(lease.error().kind).to_string().starts_with("corrupt json at " + path + ": "));
}

TEST_F(LeaseTest, ALeaseIsValidOnlyUntilItsExpiryLessTheMarginByTheHoldersClock) {
  auto lease = run(acquire_lease(store, path, 30s, 0s, options(2s))).value();
  // 30 s of lease less the 2 s margin.
  EXPECT_EQ(lease.valid_until(), clock->now() + 28s);
  // Stops one nanosecond short of the limit; the step after it lands on the limit, where the lease
  // is already invalid.
  clock->advance(28s - 1ns);
  EXPECT_TRUE(lease.is_valid());
  clock->advance(1ns);
  // No renewal has failed, so the lease is not lost; it is no longer safe to act on either.
  EXPECT_FALSE(lease.is_lost());
  EXPECT_FALSE(lease.is_valid());
}

TEST_F(LeaseTest, RenewalsMoveTheExpiryAndTheValidity) {
  auto lease = acquire(90ms).value();
  auto first_valid_until = lease.valid_until();
  // By this clock the 90 ms lease has long run out, yet the renewal succeeds, as nobody has
  // written the document in between.
  clock->advance(5s);
  // The document is seen before the renewal has recorded its write, so wait for both.
  ASSERT_TRUE(run_until([&] { return lease.valid_until() > first_valid_until; }));
  EXPECT_TRUE(lease.is_valid());
  EXPECT_EQ(stored(), (LeaseDoc{lease.holder(), utc(t0 + 5s + 90ms)}));
  run(release_lease(std::move(lease)));
  // The release counts from the clock, not from the renewed expiry: t0 + 5 s less one second.
  EXPECT_EQ(stored()->expires_at, utc(t0 + 5s - 1s));
  EXPECT_TRUE(records().empty());
}

TEST_F(LeaseTest, ARefusedRenewalLosesTheLeaseAndItsReleaseOnlyLogs) {
  auto lease = acquire(90ms).value();
  clock->advance(1s);
  LeaseDoc other{"another-holder", utc(t0 + 1h)};
  // Replaces the document behind the lease's back. The version the lease holds is now stale, so
  // its next renewal is refused.
  run(put_json(store, path, other)).value();
  ASSERT_TRUE(run_until([&] { return lease.is_lost(); }));
  EXPECT_FALSE(lease.is_valid());
  using Values = std::vector<std::variant<std::uint64_t, std::string>>;
  const std::vector<std::string> fields{"path", "error"};
  const Values values{path, "conditional write conflict at " + path};
  auto logged = records();
  // Exactly one event: the loss is not logged again.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, core::trace::Level::Warn);
  EXPECT_EQ(logged[0].message, "lease renewal failed; treating the lease as lost");
  EXPECT_EQ(logged[0].fields, fields);
  EXPECT_EQ(logged[0].values, values);

  // Releasing a lost lease reports nothing to the caller. Its write is refused just as the renewal
  // was, leaving only a debug event.
  run(release_lease(std::move(lease)));
  logged = records();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].level, core::trace::Level::Debug);
  EXPECT_EQ(logged[1].message, "lease release failed; it will expire");
  EXPECT_EQ(logged[1].fields, fields);
  EXPECT_EQ(logged[1].values, values);
  EXPECT_EQ(stored(), other);
}

TEST_F(LeaseTest, AReleaseDuringARenewalWriteReleasesAgainstThatWrite) {
  // A store whose conditional puts stop, once armed, until the test lets them go on.
  std::atomic<bool> armed{false}, entered{false};
  std::promise<void> go_on;
  auto gate = go_on.get_future().share();
  SharedFileStoreOptions gated;
  gated.hooks.after_lock_created = [&](const std::filesystem::path&) {
    // The exchange lets only the first put after arming stop here; later ones pass.
    if (!armed.exchange(false)) return;
    entered = true;
    // Blocks the thread doing the file work. The test's own thread must stay free, since it still
    // has to drive io and open the gate.
    gate.wait();
  };
  store = DocumentStore::routed(
      std::make_shared<TenantRouter>(SharedFileStore::open(folder.path(), std::move(gated)).value()), pool);

  auto lease = acquire(90ms).value();
  clock->advance(1s);
  // Armed only after the acquire, so the next conditional put is the renewal's.
  armed = true;
  ASSERT_TRUE(run_until([&] { return entered.load(); }));
  bool released = false;
  // Spawned rather than run to its end, because the release cannot finish before the gate opens
  // and the test would hang.
  asio::co_spawn(io, release_lease(std::move(lease)), [&](std::exception_ptr) { released = true; });
  io.restart();
  io.run_for(30ms);
  // The release must wait for the write in flight, whose version it does not know yet.
  EXPECT_FALSE(released);
  go_on.set_value();
  ASSERT_TRUE(run_until([&] { return released; }));
  // A release against the version from before the renewal would be refused and would leave a debug
  // event here.
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(stored()->expires_at, utc(t0 + 1s - 1s));
}

// The holder takes the lease, says so, and waits for word to go on; then tells by its exit status
// whether it still takes its lease for valid (3) or not (0).
int frozen_holder(const std::filesystem::path& root, core::test::BytePipe& ready, core::test::BytePipe& go) {
  ::alarm(20);  // never outlive a parent that went away
  asio::io_context io;
  // Keeps run() from returning while there is nothing to do, so the runner thread stays available
  // for the lease's work.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto store = routed_store(root, std::make_shared<qvr::platform::BlockingPool>(1));
  std::promise<std::expected<Lease, LeaseError>> taken;
  // Valid for 270 ms of real time: 300 ms less the 30 ms margin.
  asio::co_spawn(io, acquire_lease(store, "u1/lease", 300ms, 0s, LeaseOptions{nullptr, 30ms}),
                 [&](std::exception_ptr, std::expected<Lease, LeaseError> r) { taken.set_value(std::move(r)); });
  auto lease = taken.get_future().get();
  // Leaves through _exit, with status 1 for a failed set-up. An ordinary return would destroy the
  // joinable runner thread, which terminates the process.
  if (!lease) ::_exit(1);
  if (!ready.send('A')) ::_exit(1);
  if (!go.receive()) ::_exit(1);
  // Asked straight after waking, when no renewal need have failed yet, so the answer has to come
  // from the clock.
  bool valid = lease->is_valid();
  ::_exit(valid ? 3 : 0);
}

TEST(FrozenLeaseHolder, FindsItsLeaseInvalidWhenItResumesPastTheExpiry) {
  test::TempFolder folder;
  core::test::BytePipe ready, go;
  core::test::ChildProcess child([&] {
    // Each process closes the pipe ends it does not use; otherwise a reader would not see the end
    // of the stream when the other process dies.
    ready.close_reading();
    go.close_writing();
    return frozen_holder(folder.path(), ready, go);
  });
  ready.close_writing();
  go.close_reading();
  // Waits until the child has its lease, so that the freeze falls while it is held.
  ASSERT_TRUE(ready.receive());
  ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(500ms);  // past the child's 300 ms lease

  // Another writer takes the lapsed lease while the holder is frozen.
  asio::io_context io;
  auto store = routed_store(folder.path(), std::make_shared<qvr::platform::BlockingPool>(1));
  // With no time to wait, this succeeds only if the child's lease has already lapsed.
  auto mine = run_on(io, acquire_lease(store, "u1/lease", 30s, 0s, LeaseOptions{nullptr, -1ns}));
  ASSERT_TRUE(mine.has_value());

  // Sent while the child is still stopped, so the byte is waiting when it resumes.
  ASSERT_TRUE(go.send('g'));
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  EXPECT_EQ(child.wait(), 0);
  auto doc = run_on(io, get_json<LeaseDoc>(store, "u1/lease")).value();
  // The resumed holder has not written over the document of the one that took the lease.
  EXPECT_EQ(doc->document.holder, mine->holder());
}

}  // namespace
}  // namespace tabrix::store
