#include "routes/ws/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "credentials/auth_error.hpp"
#include "credentials/request_readers.hpp"
#include "credentials/token_checks.hpp"
#include "platform/waker.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "tabrix-api/credentials/request_credentials.hpp"
#include "http/error_response.hpp"
#include "tabrix-api/log_events.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/limits.hpp"
#include "ws/client_msg.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-core/text/text.hpp"
#include "ws/commands.hpp"

namespace tabrix::api::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr ParamForm kSocketParams[] = {param<&SocketQuery::embed>("embed")};
constexpr QueryForm kSocketQuery{kSocketParams};

/// Whether the comma-separated list `value` holds `token`, compared without regard to case.
bool lists_token(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (http::equal_ignoring_ascii_case(http::trim_ows(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

http::Response handshake_refusal(std::uint16_t status, std::string text) {
  return http::text_response(status, http::kPlainText, std::move(text));
}

/// The session's sub-tasks, all on the socket's strand: each marks its end and wakes the session.
struct TaskEnds {
  bool reader = false;
  bool writer = false;
  std::shared_ptr<qvr::platform::Waker> wake;
};

void close_transport(WebSocket& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
}

awaitable<void> read_frames(WebSocket& ws, const SocketContext& context, std::shared_ptr<SocketHandle> socket,
                            PermitSlot& permit) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;
    if (!ws.got_text()) {
      buffer.clear();
      continue;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.clear();
    if (!is_text_message(text)) {
      // It fails the connection as the WebSocket layer does for every other text that is not
      // UTF-8, and the frames until the client's answer to the close are read and dropped.
      socket->close_socket({}, static_cast<std::uint16_t>(websocket::close_code::bad_payload));
      for (;;) {
        auto [dropped, size] = co_await ws.async_read(buffer, kTuple);
        if (dropped) co_return;
        buffer.clear();
      }
    }
    auto message = read_client_msg(text);
    if (!message) {
      socket->send_message(ServerMsg{server::Error{"unreadable message: " + message.error().to_string()}});
      continue;
    }
    if (message->tag() == ClientTag::Auth) {
      std::string token = message->get<ClientTag::Auth>();
      co_await authenticate_socket(context, *socket, permit, std::move(token));
    } else {
      co_await handle_client_command(context.state, context.hub, socket, std::move(*message));
    }
  }
}

using TimePoint = qvr::platform::Clock::time_point;

/// The instants a socket checks its deadlines at: its start, then every `kDeadlineTick`.
struct TickGrid {
  TimePoint start;
  /// The first tick after `t` (not before the start).
  [[nodiscard]] TimePoint after(TimePoint t) const {
    return start + ((t - start) / kDeadlineTick + 1) * kDeadlineTick;
  }
  /// The last tick at or before `t`, the start for an earlier instant.
  [[nodiscard]] TimePoint floor(TimePoint t) const {
    return t <= start ? start : start + ((t - start) / kDeadlineTick) * kDeadlineTick;
  }
};

/// The latest second the wall clock can show: an `exp` beyond it (the desktop principal's) is
/// never reached, however the wall clock is set.
constexpr std::int64_t kLatestWallSecond =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::time_point::max().time_since_epoch())
        .count();

/// What the deadline checks read of the socket.
struct DeadlineState {
  bool authenticated = false;
  std::int64_t expires = 0;
  bool refresh_pending = false;
  TimePoint refresh_deadline{};
  /// When it changed since the state was last taken.
  std::optional<TimePoint> changed_at;
};

/// The state as the checks read it; taking it clears the mark of a change.
DeadlineState take_deadline_state(SocketHandle& socket) {
  return socket.with_state([](SocketState& s) {
    return DeadlineState{s.credential.has_value(), s.credential ? s.credential->exp : 0, s.held_messages.has_value(),
                         s.refresh_deadline, std::exchange(s.deadlines_changed_at, std::nullopt)};
  });
}

/// The deadline checks of one tick; the close reason when the socket must end.
///
/// The authentication period is judged at the last tick passed, not at the instant the check runs:
/// a timer fires a little after its tick, and the client's own count starts a little after the
/// session's (the upgrade's answer is still on its way), so a close at the tick of the period itself
/// would reach the client a hair before the period had passed for it.
std::optional<std::string_view> check_deadlines(const SocketContext& context, SocketHandle& socket,
                                                const TickGrid& grid) {
  const DeadlineState seen = take_deadline_state(socket);
  const auto now = context.state.clock->now();
  const std::int64_t utc_second =
      std::chrono::duration_cast<std::chrono::seconds>(context.services.wall_clock->wall_now().time_since_epoch()).count();
  if (!seen.authenticated && grid.floor(now) - grid.start > context.state.settings->socket_auth_period)
    return close_reason::kAuthTimeout;
  if (seen.refresh_pending && now >= seen.refresh_deadline) return close_reason::kTokenRefreshTimeout;
  if (!seen.refresh_pending && seen.authenticated && seen.expires <= utc_second) socket.begin_token_refresh();
  return std::nullopt;
}

/// The first tick, from `next_tick` on, whose check can act on the socket as it is now; the end of
/// time when none can.
///
/// Waking every tick cost each idle socket a timer and a few thread hand-offs (futex wake-ups of
/// the server's threads) per second, so the server's idle CPU grew with its sockets; a tick whose
/// check cannot act is skipped instead. A check reads the clock when it runs, and the clock may
/// have jumped past several ticks, so a deadline is waited for from the last tick at or before
/// it. A credential whose `exp` the wall clock can reach still needs every tick: the wall clock
/// can be set forward at any time.
TimePoint next_useful_tick(const SocketContext& context, const DeadlineState& seen, const TickGrid& grid,
                           TimePoint next_tick) {
  const auto from_tick_before = [&](TimePoint first_due) { return std::max(next_tick, grid.floor(first_due)); };
  TimePoint due = TimePoint::max();
  if (!seen.authenticated)
    due = std::min(due, from_tick_before(grid.start + context.state.settings->socket_auth_period +
                                         std::chrono::nanoseconds(1)));
  if (seen.refresh_pending) due = std::min(due, from_tick_before(seen.refresh_deadline));
  if (!seen.refresh_pending && seen.authenticated && seen.expires <= kLatestWallSecond) due = std::min(due, next_tick);
  return due;
}

/// Ends the session loop's current wait (`*current`) each time the socket's deadlines change,
/// until `stop`.
awaitable<void> watch_deadline_changes(std::shared_ptr<qvr::platform::Waker> changed, std::stop_token stop,
                                       std::stop_source*& current) {
  for (;;) {
    const bool signalled = co_await qvr::platform::wait_for_signal(changed, stop);
    if (!signalled || stop.stop_requested()) co_return;
    if (current != nullptr) current->request_stop();
  }
}

}  // namespace

const QueryForm& query_form(std::type_identity<SocketQuery>) { return kSocketQuery; }

std::optional<http::Response> check_websocket_handshake(const http::Request& request) {
  if (request.version != 11) return handshake_refusal(400, "Bad HTTP version");
  if (request.method != "GET") return handshake_refusal(400, "Bad HTTP method");
  if (!request.fields.contains("host")) return handshake_refusal(400, "Missing Host");
  if (!lists_token(request.fields.first("connection"), "upgrade"))
    return handshake_refusal(400, "Missing or incorrect Connection");
  if (!lists_token(request.fields.first("upgrade"), "websocket"))
    return handshake_refusal(400, "Missing or incorrect Upgrade");
  const auto key = request.fields.first("sec-websocket-key");
  // A key is 16 bytes in base64: 24 characters.
  if (!key || key->empty() || key->size() > 24) return handshake_refusal(400, "Missing Sec-WebSocket-Key");
  const auto version = request.fields.first("sec-websocket-version");
  if (!version) return handshake_refusal(400, "Missing Sec-WebSocket-Version");
  if (*version != "13") {
    http::Response refused = handshake_refusal(426, "Unsupported Sec-WebSocket-Version");
    refused.fields.set("sec-websocket-version", "13");
    return refused;
  }
  return std::nullopt;
}

std::string new_connection_id(qvr::platform::TokenSource& tokens) { return qvr::platform::secure_uuid(tokens); }

awaitable<std::expected<http::Response, ApiError>> ws_upgrade(ApiState state, const RouteRequest& request,
                                                               const SocketQuery& query) {
  auto hub = std::dynamic_pointer_cast<WsHub>(state.hub);
  if (!hub || request.services == nullptr)
    co_return std::unexpected(ApiError{503, "unavailable", "this server has no socket hub", {}});
  const CredentialServices& services = *request.services;
  (void)co_await reload_trust_blob_on_demand(*services.trust, *services.reload_throttle, services.bus,
                                             log_events::kSocketTrustBlobReadFailed);

  std::optional<core::Principal> credential;
  auto permit = std::make_shared<PermitSlot>();
  const bool embed = query.embed && [&] {
    const std::string_view trimmed = core::trim_white_space(*query.embed);
    return trimmed == "1" || trimmed == "true";
  }();
  if (!embed) {
    const HttpRequestHead head(request.head);
    std::optional<std::string_view> token;
    if (state.settings->report_session_from_header) token = bearer_token(head);
    if (!token) token = request_cookie(head, kSessionCookie);
    if (token) {
      const TokenCheckState check{*services.trust, services.claims, *services.wall_clock};
      auto verified = verify_report_token(check, *token);
      if (verified) {
        auto taken = state.limits->take_socket_permit(verified->user_id);
        if (!taken) co_return std::unexpected(std::move(taken.error()));
        permit->emplace(std::move(*taken));
        credential = std::move(*verified);
      } else if (verified.error().kind != auth::TokenError::Kind::Missing) {
        co_return std::unexpected(token_error_response(verified.error()));
      }
    }
    const bool desktop_keyed = services.desktop && services.desktop->has_launch_key();
    if (!credential && !state.settings->report_session_from_header && !desktop_keyed)
      co_return std::unexpected(token_error_response(auth::TokenError::missing()));
  }

  http::Response answer = http::empty_response(101);
  SocketContext context{std::move(state), services, std::move(hub)};
  answer.upgrade = [context = std::move(context), credential = std::move(credential),
                    permit = std::move(permit)](http::UpgradedConnection&& connection) {
    // Every task of the socket shares one strand, so reading, writing and the deadlines never run
    // at once.
    auto strand = asio::make_strand(connection.socket.get_executor());
    beast::error_code ec;
    const auto protocol = connection.socket.local_endpoint(ec).protocol();
    if (ec) return;
    const auto native = connection.socket.release(ec);
    if (ec) return;
    connection.socket = tcp::socket(strand, protocol, native);
    asio::co_spawn(strand, run_socket_session(std::move(connection), context, credential, std::move(*permit)),
                   asio::detached);
  };
  co_return answer;
}

awaitable<void> run_socket_writer(WebSocket& socket, qvr::platform::UnboundedReceiver<OutboundItem> queue,
                                  std::stop_token stop, std::chrono::milliseconds write_timeout) {
  // A frame that does not go out within the timeout closes the transport: its client stopped
  // reading, and the queue behind it would grow for as long as the socket stays.
  asio::steady_timer stalled(co_await asio::this_coro::executor);
  const auto armed = std::make_shared<bool>(false);
  const auto arm = [&] {
    *armed = true;
    stalled.expires_after(write_timeout);
    stalled.async_wait([&socket, armed](const beast::error_code& ec) {
      if (!ec && *armed) close_transport(socket);
    });
  };
  const auto disarm = [&] {
    *armed = false;
    stalled.cancel();
  };
  for (;;) {
    std::optional<OutboundItem> item = co_await queue.recv(stop);
    if (!item) co_return;
    if (const auto* close = std::get_if<CloseItem>(&*item)) {
      const websocket::close_reason reason(static_cast<websocket::close_code>(close->status), close->reason);
      // Whether the close went out changes nothing: the writer ends either way.
      arm();
      const auto closed = co_await socket.async_close(reason, kTuple);
      disarm();
      (void)closed;
      co_return;
    }
    std::string owned;
    const std::string* text = nullptr;
    if (const auto* message = std::get_if<ServerMsg>(&*item)) {
      owned = write_server_msg(*message);
      text = &owned;
    } else {
      text = std::get<SharedText>(*item).get();
      if (text == nullptr) continue;
    }
    socket.text(true);
    arm();
    auto [ec, n] = co_await socket.async_write(asio::buffer(*text), kTuple);
    disarm();
    if (ec) co_return;
  }
}

awaitable<void> run_socket_session(http::UpgradedConnection connection, SocketContext context,
                                   std::optional<core::Principal> credential, PermitSlot permit) {
  const auto executor = co_await asio::this_coro::executor;
  beast::http::request<beast::http::empty_body> handshake{beast::http::verb::get, connection.request.target, 11};
  for (const http::Field& field : connection.request.fields) handshake.insert(field.name, field.value);
  WebSocket ws(std::move(connection.socket));
  // The connection stops a message over the limit before Beast's own count, which would answer
  // it with a close frame; this stays as Beast's guard of what it buffers.
  ws.read_message_max(kMessageLimit);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kCloseGrace;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([fields = std::move(connection.fields)](websocket::response_type& r) {
    for (const http::Field& field : fields) r.set(field.name, field.value);
  }));
  if (auto [ec] = co_await ws.async_accept(handshake, kTuple); ec) co_return;

  auto [outbound, queue] = qvr::platform::make_unbounded<OutboundItem>(executor);
  auto closing = qvr::platform::make_waker(executor);
  auto socket = std::make_shared<SocketHandle>(new_connection_id(context.state.engine->token_source()),
                                               std::move(outbound), closing, context.state.clock);
  if (credential) socket->set_socket_credential(std::move(*credential));
  context.hub->register_socket(socket);

  TaskEnds ends{false, false, qvr::platform::make_waker(executor)};
  std::stop_source writer_stop;
  asio::co_spawn(executor,
                 run_socket_writer(ws, std::move(queue), writer_stop.get_token(),
                                   context.state.settings->write_progress_timeout),
                 [&ends](std::exception_ptr) {
    ends.writer = true;
    qvr::platform::signal(*ends.wake);
  });

  // Ends the deadline loop: the reader's end, the closing notice or the server's stop.
  std::stop_source session_stop;
  bool closing_seen = false;
  asio::co_spawn(executor, read_frames(ws, context, socket, permit), [&](std::exception_ptr) {
    ends.reader = true;
    session_stop.request_stop();
    qvr::platform::signal(*ends.wake);
  });
  const std::stop_callback server_stop(connection.server_stopping, [&session_stop] { session_stop.request_stop(); });
  bool watching_closing = true;
  asio::co_spawn(
      executor,
      [](std::shared_ptr<qvr::platform::Waker> closing, std::stop_token stop, bool& seen) -> awaitable<void> {
        if (co_await qvr::platform::wait_for_signal(closing, stop) && !stop.stop_requested()) seen = true;
      }(closing, session_stop.get_token(), closing_seen),
      [&](std::exception_ptr) {
        watching_closing = false;
        session_stop.request_stop();
        qvr::platform::signal(*ends.wake);
      });

  std::stop_source* current_wait = nullptr;
  bool watching_deadlines = true;
  asio::co_spawn(executor, watch_deadline_changes(socket->deadlines_changed(), session_stop.get_token(), current_wait),
                 [&](std::exception_ptr) {
                   watching_deadlines = false;
                   qvr::platform::signal(*ends.wake);
                 });

  // The upgrade's credential is in place before the first check, which is due at once.
  (void)take_deadline_state(*socket);
  const TickGrid grid{context.state.clock->now()};
  // The first tick not yet checked, nor known to have had nothing to do.
  TimePoint next_tick = grid.start;
  while (!session_stop.stop_requested()) {
    const DeadlineState seen = take_deadline_state(*socket);
    // The ticks skipped before a change had nothing to do in the state before it; those after it
    // read the new state, as they would have on time.
    if (seen.changed_at) next_tick = std::max(next_tick, grid.after(*seen.changed_at));
    const TimePoint due = next_useful_tick(context, seen, grid, next_tick);
    std::stop_source wait_stop;
    const std::stop_callback session_ended(session_stop.get_token(), [&wait_stop] { wait_stop.request_stop(); });
    current_wait = &wait_stop;
    const std::stop_token wait_token = wait_stop.get_token();
    const bool reached = co_await context.state.clock->wait_until(due, wait_token);
    current_wait = nullptr;
    if (!reached) {
      if (wait_stop.stop_requested()) continue;
      break;
    }
    // The check reads the state as it is now for every tick passed.
    next_tick = grid.after(context.state.clock->now());
    if (const auto reason = check_deadlines(context, *socket, grid)) {
      // The stop below reaches the closing watch before it sees the notice: the close queued
      // here must still go out.
      closing_seen = true;
      socket->close_socket(std::string(*reason));
      break;
    }
  }
  session_stop.request_stop();
  while (watching_closing || watching_deadlines) (void)co_await qvr::platform::wait_for_signal(ends.wake);

  // A close the server queued goes out and is answered before the connection goes, within the
  // grace; the peer's own close, a failed read or the server's stop end it at once.
  asio::steady_timer grace(executor, kCloseGrace);
  // A grace that expired as it was cancelled still runs its handler, perhaps after this frame.
  const auto in_grace = std::make_shared<bool>(true);
  if (!ends.reader && closing_seen && !connection.server_stopping.stop_requested()) {
    grace.async_wait([&ws, in_grace](const beast::error_code& ec) {
      if (!ec && *in_grace) close_transport(ws);
    });
    while (!ends.reader) (void)co_await qvr::platform::wait_for_signal(ends.wake);
  }
  *in_grace = false;
  grace.cancel();
  if (!ends.reader) close_transport(ws);
  while (!ends.reader) (void)co_await qvr::platform::wait_for_signal(ends.wake);

  context.hub->unregister_socket(socket->connection_id());
  const std::vector<ItemKey> followed = socket->with_state([](const SocketState& s) {
    std::vector<ItemKey> keys;
    for (const auto& [key, report] : s.followed_reports) keys.push_back(key);
    return keys;
  });
  for (const auto& [workspace, report] : followed) {
    // Past the shutdown the bus is closed: other processes prune the presence themselves.
    if (context.hub->presence_publishing_stopped()) break;
    core::BusMsg gone{core::bus::Presence{workspace, report, socket->connection_id(), std::nullopt}};
    co_await bus::publish_bus_message(context.state.bus, std::move(gone));
  }
  permit.reset();
  writer_stop.request_stop();
  close_transport(ws);
  while (!ends.writer) (void)co_await qvr::platform::wait_for_signal(ends.wake);
}

}  // namespace tabrix::api::ws

namespace tabrix::api {
namespace handler {

// Steps 1 and 2 of routes/ws/session.hpp, then the upgrade.
boost::asio::awaitable<http::Response> get_socket(ApiState state, RouteRequest& request) {
  auto query = read_query_params<ws::SocketQuery>(request.head.target);
  if (!query) co_return query_rejection_response(query.error());
  if (auto refused = ws::check_websocket_handshake(request.head)) co_return std::move(*refused);
  co_return operation_response(co_await ws::ws_upgrade(std::move(state), request, *query));
}

}  // namespace handler

}  // namespace tabrix::api
