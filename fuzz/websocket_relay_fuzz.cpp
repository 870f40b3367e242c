// Any frames one side of the cloud proxy's WebSocket bridge (shell/cloud/bridge.hpp, relay.hpp)
// sends, over real loopback connections: a page opens "/ws/report" through the proxy's routes, the
// proxy opens the cloud's report socket on a fake cloud of the target's, and the bridge relays. The
// first byte picks the sending side (bit 0x01: the cloud, else the page), how the page presents
// the launch key (bits 0x06: in the query, in "x-qvr-key", a wrong one, none) and its origin (bits
// 0x18: none, one of the web view's two, a foreign one); the rest are the sender's frames. The
// page always sends a cookie of its own. The other side sends nothing and answers the close it
// gets.
//
// What must hold: only a caller that the check lets in gets a 101, and only then is the cloud
// reached; the cloud's handshake is its own socket's path with the site's origin and the jar's
// cookie, and carries neither the launch key nor the page's cookie nor any other header of the
// page's. Every message the strict reader (websocket_rules.hpp) finds in the sender's frames
// reaches the other side as one frame of its kind with its bytes, in order, and then a close
// without a code; the sender's own end answers it as the frames target holds an end to.

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/host_resolver.hpp"
#include "scratch_folder.hpp"
#include "cloud/cloud_proxy.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "tabrix-api/http/handler.hpp"
#include "tabrix-api/http/upgrade.hpp"
#include "websocket_loopback.hpp"
#include "websocket_rules.hpp"

namespace {
namespace relay_target {

namespace asio = boost::asio;
namespace cloud = qvr::shell::cloud;
namespace platform = qvr::platform;
namespace web = tabrix::api::http;
namespace ws = tabrix::fuzz::ws;
using tabrix::fuzz::check;
using ws::tcp;

constexpr std::string_view kRelayKey = "QvRzTwMxNyPaLbHcJdGeFsVuWtXoYqZr";
constexpr std::string_view kRelaySite = "https://www.quorvia.localhost";
constexpr std::array<std::string_view, 2> kRelayOrigins = {"http://qvr.localhost", "qvr://localhost"};
constexpr unsigned char kPageMask[4] = {0x5a, 0x01, 0xc3, 0x7e};

/// Every name is 127.0.0.1, so that the cloud's socket reaches the fake.
class EveryNameLoopback final : public platform::HostResolver {
 public:
  asio::awaitable<std::expected<platform::ResolvedAddresses, platform::HostLookupError>> resolve(
      std::string, std::uint16_t port) override {
    co_return platform::ResolvedAddresses{tcp::endpoint(asio::ip::address_v4::loopback(), port)};
  }
};

/// The proxy as the program starts it, a listener for the page's connections and the fake cloud's
/// listener (the loopback one); one for the process.
struct RelayWorld {
  ws::Loopback& cloud = ws::loopback();
  tcp::acceptor page{cloud.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<platform::BlockingPool> pool = std::make_shared<platform::BlockingPool>(1);
  tabrix::fuzz::ScratchFolder folder;
  cloud::CloudProxy proxy;
  std::shared_ptr<const web::Handler> handler;
};

RelayWorld& relay_world() {
  static RelayWorld* one = [] {
    auto* w = new RelayWorld();
    const std::string port = std::to_string(w->cloud.port);
    cloud::CloudProxyOptions options;
    options.launch_key = std::string(kRelayKey);
    options.data_folder = w->folder.fresh();
    options.allowed_origins.assign(kRelayOrigins.begin(), kRelayOrigins.end());
    options.bases = {"http://api.quorvia.localhost:" + port + "/api/",
                     "http://api.reports.quorvia.localhost:" + port + "/v1/",
                     "ws://api.reports.quorvia.localhost:" + port + "/v1/ws", std::string(kRelaySite)};
    options.cloud_mode = "on";
    options.executor = w->cloud.io.get_executor();
    options.pool = w->pool;
    options.resolver = std::make_shared<EveryNameLoopback>();
    std::optional<std::expected<cloud::CloudProxy, std::string>> started;
    ws::run_both(
        w->cloud, [&]() -> asio::awaitable<void> { started = co_await cloud::start_cloud_proxy(std::move(options)); },
        []() -> asio::awaitable<void> { co_return; });
    check(started && started->has_value());
    w->proxy = std::move(**started);
    check(w->proxy.state->cookie_jar->store("jar=1; Path=/",
                                            platform::CookieUrl{"http", "api.reports.quorvia.localhost", w->cloud.port, "/"}));
    w->handler = cloud::make_cloud_proxy_handler(w->proxy.state);
    return w;
  }();
  return *one;
}

/// Reads `socket` into `got` until a whole close frame follows its first `from` bytes, then answers
/// it with a close of its own (masked when `as_client`), ends its side and reads to the end.
asio::awaitable<void> answer_the_close(tcp::socket& socket, std::string& got, std::size_t from, bool as_client) {
  std::array<char, 4096> piece;
  for (;;) {
    std::string_view rest = std::string_view(got).substr(from);
    bool closed = false;
    while (const auto head = ws::frame_head(rest)) {
      if (rest.size() - head->size < head->length) break;
      if (head->opcode == 8) closed = true;
      rest.remove_prefix(head->size + static_cast<std::size_t>(head->length));
    }
    if (closed) break;
    auto [error, n] = co_await socket.async_read_some(asio::buffer(piece), ws::kPeerTuple);
    got.append(piece.data(), n);
    if (error) co_return;
  }
  co_await ws::send_then_read(socket, ws::frame_of(8, {}, as_client ? kPageMask : nullptr), got);
}

struct Exchange {
  std::string page_got;   ///< the page's 101 head and what followed it
  std::string cloud_got;  ///< the cloud's handshake request and what followed it
  bool cloud_reached = false;
};

void relay(RelayWorld& w, web::Response& answer, const web::Request& request, std::string_view frames,
           bool cloud_sends, Exchange& x) {
  ws::run_both(
      w.cloud,
      [&]() -> asio::awaitable<void> {
        tcp::socket page(w.cloud.io);
        auto [error] = co_await page.async_connect(w.page.local_endpoint(), ws::kPeerTuple);
        check(!error);
        auto [accept_error, server_side] = co_await w.page.async_accept(ws::kPeerTuple);
        check(!accept_error);
        answer.upgrade(web::UpgradedConnection{std::move(server_side), request, answer.fields, {}, std::make_shared<int>()});
        const auto end = co_await ws::read_head(page, x.page_got);
        check(end.has_value());
        if (cloud_sends) {
          co_await answer_the_close(page, x.page_got, *end, true);
        } else {
          co_await ws::send_then_read(page, frames, x.page_got);
        }
      },
      [&]() -> asio::awaitable<void> {
        auto [error, socket] = co_await w.cloud.acceptor.async_accept(ws::kPeerTuple);
        check(!error);
        x.cloud_reached = true;
        const auto end = co_await ws::read_head(socket, x.cloud_got);
        check(end.has_value());
        const auto head = ws::read_strict_head(x.cloud_got);
        check(head && head->all("sec-websocket-key").size() == 1);
        const std::string answer_head =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            ws::accept_value(head->all("sec-websocket-key")[0]) + "\r\n\r\n";
        if (cloud_sends) {
          co_await ws::send_then_read(socket, answer_head + std::string(frames), x.cloud_got);
        } else {
          (void)co_await asio::async_write(socket, asio::buffer(answer_head), ws::kPeerTuple);
          co_await answer_the_close(socket, x.cloud_got, *end, false);
        }
      });
}

/// The relayed side got exactly the sender's messages, each one frame, then a close with no code.
void check_relayed(std::string_view got, const ws::Reading& sent, bool by_client) {
  const auto frames = ws::sent_frames(got, by_client);
  check(frames && frames->size() == sent.messages.size() + 1);
  constexpr unsigned kOpcodes[] = {1, 2, 9, 10};
  for (std::size_t i = 0; i < sent.messages.size(); ++i) {
    check((*frames)[i].opcode == kOpcodes[static_cast<int>(sent.messages[i].kind)]);
    check((*frames)[i].payload == sent.messages[i].payload);
  }
  check(frames->back().opcode == 8 && frames->back().payload.empty());
}

/// The sender's own end answered its frames: each ping, then the close the reading calls for (a
/// code the protocol leaves open echoed or refused, as the answer shows).
void check_answered(std::string_view got, const ws::Reading& sent, bool by_client) {
  const auto frames = ws::sent_frames(got, by_client);
  check(frames.has_value());
  const bool echoed = !frames->empty() && frames->back().opcode == 8 &&
                      ws::close_code_of(frames->back().payload) == sent.code;
  ws::check_answers(got, sent, !echoed, by_client);
}

web::Response serve_page(RelayWorld& w, const web::Request& request) {
  web::Response answer;
  ws::run_both(
      w.cloud,
      [&]() -> asio::awaitable<void> {
        web::MemoryBody body{std::string()};
        answer = co_await w.handler->serve(request, body);
      },
      []() -> asio::awaitable<void> { co_return; });
  return answer;
}

}  // namespace relay_target
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace relay_target;
  if (size < 1) return 0;
  const bool cloud_sends = (data[0] & 0x01) != 0;
  const unsigned key_mode = (data[0] >> 1) & 0x03;
  const unsigned origin_mode = (data[0] >> 3) & 0x03;
  const std::string_view frames = tabrix::fuzz::as_text(data + 1, size - 1);
  RelayWorld& w = relay_world();

  web::Request request;
  request.method = "GET";
  request.target = key_mode == 0 ? "/ws/report?qvr_key=" + std::string(kRelayKey) + "&page=1"
                   : key_mode == 2 ? std::string("/ws/report?qvr_key=nope")
                                   : std::string("/ws/report");
  request.fields.add("host", "127.0.0.1");
  request.fields.add("upgrade", "websocket");
  request.fields.add("connection", "Upgrade");
  request.fields.add("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
  request.fields.add("sec-websocket-version", "13");
  request.fields.add("cookie", "page=1");
  if (key_mode == 1) request.fields.add("x-qvr-key", std::string(kRelayKey));
  const std::optional<std::string_view> origin =
      origin_mode == 0 ? std::nullopt : std::optional<std::string_view>(origin_mode == 3 ? "http://evil.example"
                                                                                         : kRelayOrigins[origin_mode - 1]);
  if (origin) request.fields.add("origin", std::string(*origin));

  web::Response answer = serve_page(w, request);
  const bool let_in = (key_mode == 0 || key_mode == 1) && origin_mode != 3;
  if (!let_in) {
    check(answer.status >= 400 && !answer.upgrade);
    return 0;
  }
  check(answer.status == 101 && answer.upgrade);

  Exchange x;
  relay(w, answer, request, frames, cloud_sends, x);
  check(x.cloud_reached);

  const auto cloud_head = ws::read_strict_head(x.cloud_got);
  check(cloud_head && cloud_head->start == "GET /v1/ws HTTP/1.1");
  const std::string_view cloud_request = std::string_view(x.cloud_got).substr(0, cloud_head->size);
  check(cloud_request.find(kRelayKey) == std::string_view::npos && cloud_request.find("page=1") == std::string_view::npos);
  for (const ws::HeadField& f : cloud_head->fields) {
    constexpr std::array<std::string_view, 7> kOwn = {"host", "upgrade", "connection", "sec-websocket-key",
                                                      "sec-websocket-version", "origin", "cookie"};
    check(std::ranges::find(kOwn, f.name) != kOwn.end());
  }
  check(cloud_head->all("origin") == std::vector<std::string_view>{kRelaySite});
  check(cloud_head->all("cookie") == std::vector<std::string_view>{"jar=1"});

  const auto page_head = ws::read_strict_head(x.page_got);
  check(page_head && page_head->start.starts_with("HTTP/1.1 101 "));
  const std::string_view page_frames = std::string_view(x.page_got).substr(page_head->size);
  const std::string_view cloud_frames = std::string_view(x.cloud_got).substr(cloud_head->size);
  const ws::Reading sent = ws::read_frames(frames, !cloud_sends, platform::kWebSocketMessageLimit);
  if (cloud_sends) {
    check_relayed(page_frames, sent, false);
    check_answered(cloud_frames, sent, true);
  } else {
    check_relayed(cloud_frames, sent, true);
    check_answered(page_frames, sent, false);
  }
  return 0;
}
