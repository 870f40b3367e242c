/*
 * Keeps a time-limited lease as a JSON document, each write conditional on the state last seen.
 * acquire_lease creates the document or takes over an expired one, then starts renew_lease_task,
 * which rewrites it at intervals of a third of the lease time until it is stopped or a write
 * fails. The Lease handle and that task share one LeaseState. release_lease lets a running task
 * end before it writes, since the last renewal decides the version. Expiry in the document uses
 * the wall clock, local validity the steady clock.
 */
#include "tabrix-store/lease.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "file_ops.hpp"
#include "platform/clock.hpp"
#include "tabrix-core/storage/lease_doc.hpp"
#include "tabrix-store/json_document.hpp"
#include "log_events.hpp"

namespace tabrix::store {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::LeaseDoc;

namespace {

constexpr auto first_pause = 20ms;
constexpr auto max_pause = 500ms;
constexpr auto released_expiry_offset = 1s;

// `t + d`, held at the clock's last instant instead of overflowing.
template <class TimePoint>
TimePoint saturating_add(TimePoint t, std::chrono::nanoseconds d) {
  using Duration = typename TimePoint::duration;
  // Compared before adding, so a wait of nanoseconds::max() gives the last instant rather than
  // overflowing.
  auto room = TimePoint::max() - t;
  if (d >= room) return TimePoint::max();
  return t + std::chrono::duration_cast<Duration>(d);
}

core::UtcDateTime utc(std::chrono::system_clock::time_point t) {
  return core::UtcDateTime::from_sys_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

core::UtcDateTime lease_expiry(const qvr::platform::Clock& clock, std::chrono::nanoseconds lease_time) {
  return utc(saturating_add(clock.wall_now(), lease_time));
}

/// The document that gives a lease back: expired already, so the next acquirer takes it at once.
LeaseDoc released_doc(std::string holder, const qvr::platform::Clock& clock) {
  return LeaseDoc{std::move(holder), utc(clock.wall_now() - released_expiry_offset)};
}

// A run tag's length, and where in it (as in a holder id) the version digit stands.
constexpr std::size_t kRunTagSize = 18;
constexpr std::size_t kVersionAt = 14;

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

namespace detail {

using Finished = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Held by shared_ptr from the handle, the renewal task and posted cancellations, so it outlives
// whichever of them ends first.
struct LeaseState {
  LeaseState(DocumentStore store_, std::string path_, std::string holder_, std::chrono::nanoseconds lease_time_,
             std::chrono::nanoseconds margin_, std::shared_ptr<const qvr::platform::Clock> clock_, asio::any_io_executor executor)
      : store(std::move(store_)),
        path(std::move(path_)),
        holder(std::move(holder_)),
        lease_time(lease_time_),
        margin(margin_),
        clock(std::move(clock_)),
        strand(asio::make_strand(executor)),
        timer(strand),
        finished(executor, 1) {}

  const DocumentStore store;
  const std::string path;
  const std::string holder;
  const std::chrono::nanoseconds lease_time;
  const std::chrono::nanoseconds margin;
  const std::shared_ptr<const qvr::platform::Clock> clock;

  /// The version of the lease's last successful write; written only by the acquisition and the
  /// renewal task, read by the release once the task has ended.
  mutable std::mutex mutex;
  ObjectVersion version;
  /// Until when that write keeps the lease: atomic, since writers ask for every row they add.
  std::atomic<std::chrono::steady_clock::time_point> valid_until{};

  std::atomic<bool> lost{false};
  std::atomic<bool> stopping{false};
  // A plain bool is enough: it is set before the task is spawned and only read afterwards.
  bool renewing = false;
  asio::strand<asio::any_io_executor> strand;
  /// The renewal's pause; touched on the strand only.
  asio::steady_timer timer;
  /// Receives one message when the renewal task has ended.
  Finished finished;

  void record_write(ObjectVersion v, std::chrono::steady_clock::time_point began) {
    std::lock_guard lock(mutex);
    version = std::move(v);
    // Counted from before the write began, so the local view ends ahead of the stored expiry: 30 s
    // with a 3 s margin gives began + 27 s. A margin as long as the lease leaves it not valid at
    // all.
    valid_until.store(margin >= lease_time ? began : saturating_add(began, lease_time - margin));
  }
};

}  // namespace detail

namespace {

asio::awaitable<void> renew_lease_task(std::shared_ptr<detail::LeaseState> s) {
  for (;;) {
    // Checked here too: a stop that came during a renewal write cancelled no pause.
    if (s->stopping.load()) break;
    // A 30 s lease pauses 10 s between renewals, which leaves about 20 s for the write to land.
    s->timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(s->lease_time / 3));
    boost::system::error_code ec;
    co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (s->stopping.load()) break;
    ObjectVersion expected;
    {
      std::lock_guard lock(s->mutex);
      expected = s->version;
    }
    auto began = s->clock->now();
    LeaseDoc doc{s->holder, lease_expiry(*s->clock, s->lease_time)};
    auto written = co_await update_json(s->store, s->path, doc, expected);
    // There is no retry: any error, a passing one included, marks the lease lost for good and ends
    // the task.
    if (!written) {
      log_events::lease_renewal_failed(s->path, written.error());
      s->lost.store(true);
      break;
    }
    s->record_write(std::move(*written), began);
  }
  // The channel buffers one message, so this does not block and is not missed when release_lease
  // starts to wait later.
  s->finished.try_send(boost::system::error_code{});
}

}  // namespace

Lease::Lease(std::shared_ptr<detail::LeaseState> state) noexcept : state_(std::move(state)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The old lease is merely no longer renewed; its document stays and keeps others out until it
    // expires.
    stop_renewal();
    state_ = std::move(other.state_);
  }
  return *this;
}

Lease::~Lease() { stop_renewal(); }

void Lease::stop_renewal() noexcept {
  // The exchange lets only the first call go on; an empty or moved-from handle has no state.
  if (!state_ || state_->stopping.exchange(true)) return;
  // Posted because the timer may be touched only on the strand; the captured pointer keeps the
  // state alive until then.
  if (state_->renewing) asio::post(state_->strand, [s = state_] { s->timer.cancel(); });
}

const std::string& Lease::path() const noexcept {
  static const std::string none;
  return state_ ? state_->path : none;
}

const std::string& Lease::holder() const noexcept {
  static const std::string none;
  return state_ ? state_->holder : none;
}

bool Lease::is_lost() const noexcept { return state_ && state_->lost.load(); }

bool Lease::is_valid() const {
  if (!state_ || state_->lost.load()) return false;
  // Time alone can end validity, so a renewal that hangs makes this false even before the lease is
  // marked lost.
  return state_->clock->now() < valid_until();
}

std::chrono::steady_clock::time_point Lease::valid_until() const {
  if (!state_) return std::chrono::steady_clock::time_point::min();
  return state_->valid_until.load();
}

std::string new_holder_id(std::string_view run_tag) {
  // The random digits come with the version and variant digits set already.
  const std::string hex = file_ops::random_hex32();
  std::string id = fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                               hex.substr(16, 4), hex.substr(20));
  // The tag covers the first 18 of 36 characters, so holders of one run share that prefix and
  // still differ in the random rest. Text that is not a run tag is ignored.
  if (is_run_tag(run_tag)) id.replace(0, kRunTagSize, run_tag);
  return id;
}

std::string new_run_tag() { return new_holder_id().substr(0, kRunTagSize); }

bool is_run_tag(std::string_view text) noexcept {
  // In 01234567-89ab-4cde the version digit stands at 8 + 1 + 4 + 1 = 14.
  if (text.size() != kRunTagSize || text[kVersionAt] != '4') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13;
    if (hyphen ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

asio::awaitable<std::expected<Lease, LeaseError>> acquire_lease(const DocumentStore& store, std::string path,
                                                               std::chrono::nanoseconds lease_time,
                                                               std::chrono::nanoseconds wait, LeaseOptions options) {
  auto clock = options.clock ? std::move(options.clock) : qvr::platform::real_clock();
  // A negative margin asks for the default, a tenth of the lease: 3 s for 30 s.
  auto margin = options.validity_margin.count() >= 0 ? options.validity_margin : lease_time / 10;
  auto executor = co_await asio::this_coro::executor;
  std::string holder = new_holder_id(options.run_tag);
  const auto deadline = saturating_add(clock->now(), wait);
  std::chrono::milliseconds pause = first_pause;
  DocumentStore own = store;

  for (;;) {
    // Taken before the read, so time spent on storage shortens the local validity instead of
    // stretching it.
    auto began = clock->now();
    LeaseDoc doc{holder, lease_expiry(*clock, lease_time)};
    auto read = co_await get_json<LeaseDoc>(own, path);
    if (!read) co_return std::unexpected(LeaseError{std::move(read.error())});
    // Stays a conflict when the lease is held and unexpired, which leads into the same pause as a
    // lost race.
    StoreResult<ObjectVersion> written = std::unexpected(StoreError::conflict(path));
    if (!*read) {
      written = co_await create_json(own, path, doc);
    } else if ((*read)->document.expires_at <= utc(clock->wall_now())) {
      // Of several that saw the same expired version, only one write goes through. Expiry is
      // judged by this machine's wall clock, so the clocks of competing holders need to agree
      // roughly.
      written = co_await update_json(own, path, doc, (*read)->version);
    }
    if (written) {
      auto state = std::make_shared<detail::LeaseState>(std::move(own), std::move(path), std::move(holder),
                                                        lease_time, margin, std::move(clock),
                                                        executor);
      state->record_write(std::move(*written), began);
      state->renewing = true;
      asio::co_spawn(state->strand, renew_lease_task(state), asio::detached);
      co_return Lease(std::move(state));
    }
    const auto& kind = written.error().kind;
    if (!std::holds_alternative<StoreError::Conflict>(kind) && !std::holds_alternative<StoreError::AlreadyExists>(kind))
      co_return std::unexpected(LeaseError{std::move(written.error())});
    // Checked after a try, so even a zero wait makes one. The pause is not cut to the deadline and
    // can run past it.
    if (clock->now() >= deadline) co_return std::unexpected(LeaseError{LeaseError::Held{std::move(path)}});
    asio::steady_timer timer(executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min(pause * 2, std::chrono::milliseconds(max_pause));
  }
}

asio::awaitable<void> release_lease(Lease lease) {
  auto s = lease.state_;
  if (!s) co_return;
  // Read before stop_renewal sets the flag; afterwards this would come out false every time.
  bool renewing = s->renewing && !s->stopping.load();
  lease.stop_renewal();
  // A renewal write under way decides the version to release against, so wait for the task to end.
  if (renewing) {
    boost::system::error_code ec;
    co_await s->finished.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
  ObjectVersion expected;
  {
    std::lock_guard lock(s->mutex);
    expected = s->version;
  }
  // If another holder has taken the lease, the version is stale and the write fails, so the new
  // document is not overwritten. A failure is only logged, and an unreleased lease then runs out
  // by its expiry.
  auto written = co_await update_json(s->store, s->path, released_doc(s->holder, *s->clock), expected);
  if (!written) log_events::lease_release_failed(s->path, written.error());
}

asio::awaitable<StoreResult<bool>> release_lease_of_run(const DocumentStore& store, std::string path,
                                                       std::string run_tag, const qvr::platform::Clock& clock) {
  // The prefix test below relies on this: any holder starts with an empty tag.
  if (!is_run_tag(run_tag)) co_return false;
  auto read = co_await get_json<LeaseDoc>(store, path);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return false;
  LeaseDoc& doc = (*read)->document;
  if (!doc.holder.starts_with(run_tag) || doc.expires_at <= utc(clock.wall_now())) co_return false;
  auto written = co_await update_json(store, path, released_doc(std::move(doc.holder), clock), (*read)->version);
  if (written) co_return true;
  // Somebody wrote the document after the read, for instance the holder renewing it, so nothing
  // was released.
  if (std::holds_alternative<StoreError::Conflict>(written.error().kind)) co_return false;
  co_return std::unexpected(std::move(written.error()));
}

}  // namespace tabrix::store
