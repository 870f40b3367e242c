// How long a sign-in's listener serves, and its serving.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <stop_token>
#include <string>
#include <utility>

#include "cloud/cloud_log.hpp"
#include "signin/browser_signin.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::shell {

namespace {

namespace asio = boost::asio;
namespace trace = tabrix::core::trace;

constexpr trace::EventDef kListenerStopped{trace::Level::Warn, "quorvia_desktop::signin",
                                           "the browser sign-in listener stopped", cloud::detail::kCloudErrorField,
                                           __FILE__, __LINE__};

/// The waits of one listener. Touched on one strand only: the marks, and the cancellation
/// signals, which are not safe across threads.
struct Race {
  /// Which waits have come true, in the order cancel, done and its grace, the time limit.
  std::array<bool, 3> ready{};
  /// Requested by each receive's wait that comes true: it ends the time limit's wait, after
  /// which the marks are read.
  std::stop_source woken;
  /// Ends the grace's wait once the race is decided.
  std::stop_source decided;
  /// End the two receives once the race is decided.
  asio::cancellation_signal end_cancel_wait;
  asio::cancellation_signal end_done_wait;

  void mark(std::size_t which) {
    ready[which] = true;
    woken.request_stop();
  }
};

// A receive ended by the race's end must not count as fired: a cancelled receive reads like a
// dropped sender.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

asio::awaitable<void> wait_cancel(platform::OneShotReceiver<bool> cancel, std::shared_ptr<Race> race) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  (void)co_await cancel.receive();
  if (!cancelled(state)) race->mark(0);
}

asio::awaitable<void> wait_done(platform::OneShotReceiver<bool> done, std::shared_ptr<platform::Clock> clock,
                                std::shared_ptr<Race> race) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  (void)co_await done.receive();
  if (cancelled(state)) co_return;
  if (co_await clock->wait_for(kSigninGrace, race->decided.get_token())) race->mark(1);
}

asio::awaitable<SigninStop> run_race(platform::OneShotReceiver<bool> cancel, platform::OneShotReceiver<bool> done,
                                     std::shared_ptr<platform::Clock> clock, platform::Clock::time_point deadline,
                                     std::shared_ptr<platform::Random> random) {
  constexpr SigninStop kStops[] = {SigninStop::cancelled, SigninStop::done, SigninStop::timedOut};
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  auto cancel_wait = wait_cancel(std::move(cancel), race);
  auto done_wait = wait_done(std::move(done), clock, race);
  asio::co_spawn(strand, std::move(cancel_wait), asio::bind_cancellation_slot(race->end_cancel_wait.slot(), asio::detached));
  asio::co_spawn(strand, std::move(done_wait), asio::bind_cancellation_slot(race->end_done_wait.slot(), asio::detached));
  // The time limit's wait ends when it is reached or when a receive's wait woke it; it is the one
  // wake-up of the race, after which every mark is looked at from a random start.
  if (co_await clock->wait_until(deadline, race->woken.get_token())) race->ready[2] = true;
  SigninStop stop = SigninStop::cancelled;
  const std::uint64_t start = platform::random_below(*random, race->ready.size());
  for (std::size_t i = 0; i < race->ready.size(); ++i) {
    const std::size_t at = (start + i) % race->ready.size();
    if (race->ready[at]) {
      stop = kStops[at];
      break;
    }
  }
  race->decided.request_stop();
  race->end_cancel_wait.emit(asio::cancellation_type::terminal);
  race->end_done_wait.emit(asio::cancellation_type::terminal);
  co_return stop;
}

}  // namespace

asio::awaitable<SigninStop> signin_listener_shutdown(platform::OneShotReceiver<bool> cancel,
                                                     platform::OneShotReceiver<bool> done,
                                                     std::shared_ptr<platform::Clock> clock,
                                                     platform::Clock::time_point began,
                                                     std::shared_ptr<platform::Random> random) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = run_race(std::move(cancel), std::move(done), std::move(clock), began + kSigninTimeLimit, std::move(random));
  const SigninStop stop = co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
  co_return stop;
}

asio::awaitable<void> run_signin_listener(asio::ip::tcp::acceptor acceptor,
                                          std::shared_ptr<const tabrix::api::http::Handler> routes,
                                          platform::OneShotReceiver<bool> cancel, platform::OneShotReceiver<bool> done,
                                          SigninSources sources) {
  std::shared_ptr<tabrix::api::http::HttpServer> server;
  // A closed listener would accept nothing and wait out its time for no browser at all.
  std::string error = "the listener is not open";
  if (acceptor.is_open()) {
    try {
      server = tabrix::api::http::HttpServer::start(std::move(acceptor), std::move(routes));
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (!server) {
    trace::emit_values(kListenerStopped, std::string_view(error));
    co_return;
  }
  const platform::Clock::time_point began = sources.clock->now();
  (void)co_await signin_listener_shutdown(std::move(cancel), std::move(done), sources.clock, began,
                                          std::move(sources.random));
  server->stop();
}

}  // namespace qvr::shell
