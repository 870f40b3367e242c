/*
 * Runs Redis commands over one shared connection and pattern subscriptions over a connection of
 * their own. A command hops onto the client's strand, takes the open connection or starts a new
 * one, and waits for its reply until a deadline. A subscription sends PSUBSCRIBE, checks one
 * confirmation for each pattern, and then yields messages from a queue that the connection fills.
 * Connections are touched on their strand only, so code outside it posts its work there. Dropping
 * the last reference to either kind of state closes its connection.
 */
#include "platform/redis_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "platform/deadline.hpp"
#include "redis_connection.hpp"

namespace qvr::platform {

namespace detail {

struct RedisClientState {
  RedisClientState(const asio::any_io_executor& executor, RedisOptions o, std::shared_ptr<Clock> c)
      : strand(asio::make_strand(executor)), options(std::move(o)), clock(std::move(c)) {}
  ~RedisClientState() {
    // The last reference may go on another thread, so the close is posted to the strand. It is
    // needed because the connection's reading task holds the connection alive by itself.
    if (connection) asio::post(strand, [c = std::move(connection)] { c->fail(RedisError::closed()); });
  }

  RedisStrand strand;
  RedisOptions options;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<RedisConnection> connection;  // on the strand only
  bool closed = false;                          // on the strand only
};

namespace {

// The connection a command goes on: the open one, or a new one in place of a failed one.
std::shared_ptr<RedisConnection> usable_connection(RedisClientState& state) {
  // A failed connection is not revived; the next command replaces it, which is how the client
  // reconnects. Nothing here suspends, so two commands on the strand cannot both make one.
  if (!state.connection || state.connection->failed()) {
    state.connection = std::make_shared<RedisConnection>(state.strand, state.options.endpoint);
    state.connection->start();
  }
  return state.connection;
}

// On the strand: the command, its reply or the end of the time limit, whichever comes first. A
// time-out fails the connection, since its next reply would be the late one of this command.
asio::awaitable<RedisResult> run_command(std::shared_ptr<RedisClientState> state, std::vector<std::string> args,
                                         Clock::time_point deadline) {
  if (state->closed) co_return std::unexpected(RedisError::closed());
  // A reference of its own: while this command waits, another may put a new connection in the
  // state, and a time-out must fail the one this command used.
  auto connection = usable_connection(*state);
  auto [sender, receiver] = make_oneshot<RedisResult>(state->strand);
  connection->send(args, std::move(sender));
  // The outer optional is empty when the deadline came first, the inner one when the sender went
  // away without a reply.
  std::optional<std::optional<RedisResult>> got = co_await with_deadline(*state->clock, deadline, receiver.receive());
  if (!got) {
    RedisError error = RedisError::timeout(state->options.reply_timeout);
    // Other commands waiting on the shared connection get this time-out error as well; the next
    // command connects anew.
    connection->fail(error);
    co_return std::unexpected(std::move(error));
  }
  if (!*got) co_return std::unexpected(RedisError::closed());
  co_return std::move(**got);
}

}  // namespace
}  // namespace detail

RedisClient::RedisClient(const asio::any_io_executor& executor, RedisOptions options, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<detail::RedisClientState>(executor, std::move(options), std::move(clock))) {}

asio::awaitable<std::expected<RedisReply, RedisError>> RedisClient::command(std::vector<std::string> args) const {
  // Set before the hop to the strand, so waiting for the strand, connecting and set-up all count
  // against reply_timeout.
  const auto deadline = state_->clock->now() + state_->options.reply_timeout;
  co_return co_await asio::co_spawn(state_->strand, detail::run_command(state_, std::move(args), deadline),
                                    asio::use_awaitable);
}

void RedisClient::close() const {
  // Posted, so it takes effect after work already queued on the strand. The closed flag is not
  // cleared again: later commands get a closed error instead of a new connection.
  asio::post(state_->strand, [state = state_] {
    state->closed = true;
    if (state->connection) state->connection->fail(RedisError::closed());
  });
}

const RedisOptions& RedisClient::options() const noexcept { return state_->options; }
const std::shared_ptr<Clock>& RedisClient::clock() const noexcept { return state_->clock; }
asio::any_io_executor RedisClient::executor() const { return state_->strand.get_inner_executor(); }

// ---- RedisSubscription ----

struct RedisSubscription::State {
  State(std::shared_ptr<detail::RedisConnection> c, UnboundedReceiver<detail::RedisResult> p)
      : connection(std::move(c)), pushes(std::move(p)) {}
  ~State() {
    // The lambda holds its own reference, since this State is gone by the time it runs. Without
    // the call the reading task would keep the socket open.
    asio::post(connection->strand(), [c = connection] { c->fail(RedisError::closed()); });
  }
  std::shared_ptr<detail::RedisConnection> connection;
  UnboundedReceiver<detail::RedisResult> pushes;
  std::optional<RedisError> failure;  // once failed, every later read gives it
};

namespace {

RedisError unexpected_reply(std::string_view what) {
  return {RedisError::Kind::Protocol, "unexpected reply to PSUBSCRIBE: " + std::string(what)};
}

// Whether `reply` is a push of `kind` with `size` elements, the first of which are bulk strings.
bool is_push(const RedisReply& reply, std::string_view kind, std::size_t size) {
  // `size` must be at least 1, because the first element is read once the sizes match.
  if (reply.type != RedisReply::Type::Array || reply.elements.size() != size) return false;
  const RedisReply& first = reply.elements[0];
  return first.type == RedisReply::Type::Bulk && first.text == kind;
}

}  // namespace

asio::awaitable<std::expected<RedisSubscription, RedisError>> RedisSubscription::open(
    const asio::any_io_executor& executor, const RedisOptions& options, std::shared_ptr<Clock> clock,
    std::vector<std::string> patterns) {
  // One deadline covers connecting, set-up and all the confirmations together, not each pattern
  // anew.
  const auto deadline = clock->now() + options.reply_timeout;
  auto strand = asio::make_strand(executor);
  auto connection = std::make_shared<detail::RedisConnection>(strand, options.endpoint);
  auto [sender, receiver] = make_unbounded<detail::RedisResult>(executor);
  std::vector<std::string> command{"PSUBSCRIBE"};
  command.insert(command.end(), patterns.begin(), patterns.end());
  asio::post(strand, [connection, command = std::move(command), sender = std::move(sender)]() mutable {
    // start comes first so that AUTH and SELECT are queued ahead of PSUBSCRIBE.
    connection->start();
    connection->send_subscribe(command, std::move(sender));
  });
  // Made before the first wait, so that each early return below destroys it and thereby closes the
  // connection.
  RedisSubscription subscription(std::make_unique<State>(connection, std::move(receiver)));
  // Redis confirms each pattern with a push of its own, in the order given: two patterns mean two
  // rounds here.
  for (const std::string& pattern : patterns) {
    auto got = co_await with_deadline(*clock, deadline, subscription.state_->pushes.recv());
    // The layers of got, from the outside: empty for a time-out, empty for a closed queue, an
    // error from the connection, and last the reply itself.
    if (!got) co_return std::unexpected(RedisError::timeout(options.reply_timeout));
    if (!*got) co_return std::unexpected(RedisError::closed());
    if (!**got) co_return std::unexpected(std::move((**got).error()));
    const RedisReply& reply = ***got;
    if (reply.type == RedisReply::Type::Error) co_return std::unexpected(unexpected_reply(reply.text));
    // The three elements are the kind, the pattern and the number of subscriptions; the number is
    // not checked.
    if (!is_push(reply, "psubscribe", 3) || reply.elements[1].text != pattern)
      co_return std::unexpected(unexpected_reply("not the confirmation of " + pattern));
  }
  co_return subscription;
}

asio::awaitable<std::expected<std::optional<RedisSubscription::Message>, RedisError>> RedisSubscription::next(
    std::stop_token stop) {
  // A default-made or moved-from subscription has no state.
  if (!state_) co_return std::unexpected(RedisError::closed());
  for (;;) {
    if (state_->failure) co_return std::unexpected(*state_->failure);
    auto got = co_await state_->pushes.recv(stop);
    if (!got) {
      // A stop is not a failure: nothing is recorded, so a later call can go on reading.
      if (stop.stop_requested()) co_return std::nullopt;
      state_->failure = RedisError::closed();
      // Back to the top of the loop, where the recorded failure is returned.
      continue;
    }
    if (!*got) {
      state_->failure = std::move(got->error());
      continue;
    }
    RedisReply& reply = **got;
    // Confirmations of later subscriptions and other pushes carry no message.
    if (!is_push(reply, "pmessage", 4)) continue;
    // Element 0 is the kind; 1 to 3 are the pattern that matched, the channel and the payload.
    co_return Message{std::move(reply.elements[1].text), std::move(reply.elements[2].text),
                      std::move(reply.elements[3].text)};
  }
}

RedisSubscription::RedisSubscription() noexcept = default;
RedisSubscription::RedisSubscription(std::unique_ptr<State> state) : state_(std::move(state)) {}
RedisSubscription::RedisSubscription(RedisSubscription&&) noexcept = default;
RedisSubscription& RedisSubscription::operator=(RedisSubscription&&) noexcept = default;
RedisSubscription::~RedisSubscription() = default;

}  // namespace qvr::platform
