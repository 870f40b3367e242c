// The bridge's two directions: over scripted sockets, what each direction reads and sends and
// when it stops and closes; over real sockets on loopback (the platform's client and server ends,
// a browser of the test's on one side and a cloud of the test's on the other), each kind of message
// carried both ways and the bridge ended by a close or a drop from either side.

#include "cloud/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/waker.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/websocket_pair.hpp"

namespace qvr::shell::cloud {
namespace {

namespace asio = boost::asio;
using platform::WebSocketConnection;
using platform::WebSocketDone;
using platform::WebSocketError;
using platform::WebSocketErrorKind;
using platform::WebSocketKind;
using platform::WebSocketMessage;
using platform::WebSocketRead;
using tabrix::core::test::WebSocketListener;
using tabrix::store::test::run_on;
using Kind = WebSocketKind;

constexpr const char* kKinds[] = {"text", "binary", "ping", "pong", "close", "other"};

WebSocketMessage message(Kind kind, std::string payload, std::optional<std::uint16_t> code = std::nullopt) {
  return {kind, std::move(payload), code};
}

std::string shown(const WebSocketRead& read) {
  if (!read) return "error";
  std::string out = std::string(kKinds[static_cast<int>(read->kind)]) + " " + read->payload;
  if (read->close_code) out += " code " + std::to_string(*read->close_code);
  return out;
}

// A socket that gives its script's reads in order (then the end) and logs every call; its sends
// finish a turn of the executor later, and the one numbered `failing_send` fails. With `queued`
// the script's reads count as arrived, so a read of them would not wait.
class ScriptedSocket final : public WebSocketConnection {
 public:
  ScriptedSocket(std::string name, std::deque<WebSocketRead> reads, std::vector<std::string>& log,
                 int failing_send = 0, bool queued = false)
      : name_(std::move(name)), reads_(std::move(reads)), log_(log), failing_send_(failing_send), queued_(queued) {}

  bool has_arrived() const override { return queued_ && !reads_.empty(); }
  void hold_sends(bool held) override { log_.push_back(name_ + (held ? " hold" : " release")); }

  asio::awaitable<WebSocketRead> read() override {
    log_.push_back(name_ + " read");
    if (reads_.empty()) co_return std::unexpected(WebSocketError{WebSocketErrorKind::ended, "ended", 0});
    WebSocketRead next = std::move(reads_.front());
    reads_.pop_front();
    co_return next;
  }
  asio::awaitable<WebSocketDone> send(WebSocketMessage m) override {
    log_.push_back(name_ + " send " + shown(m));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (++sends_ == failing_send_) co_return std::unexpected(WebSocketError{WebSocketErrorKind::io, "failed", 0});
    log_.push_back(name_ + " sent");
    co_return WebSocketDone{};
  }
  asio::awaitable<WebSocketDone> close(std::optional<std::uint16_t> code, std::string_view reason) override {
    log_.push_back(name_ + " close" + (code ? " code " + std::to_string(*code) : std::string()) + std::string(reason));
    co_return WebSocketDone{};
  }

 private:
  std::string name_;
  std::deque<WebSocketRead> reads_;
  std::vector<std::string>& log_;
  int failing_send_ = 0;
  int sends_ = 0;
  bool queued_ = false;
};

TEST(RelayDirectionsTest, EachMessageIsSentWholeBeforeTheNextReadAndOtherFramesAreDropped) {
  std::vector<std::string> log;
  ScriptedSocket browser("browser",
                         {message(Kind::text, "caf\xC3\xA9"), message(Kind::binary, std::string("\0\1", 2)),
                          message(Kind::ping, "abc"), message(Kind::pong, ""), message(Kind::other, "raw"),
                          message(Kind::text, "after"), message(Kind::close, "bye", 4001), message(Kind::text, "never")},
                         log);
  ScriptedSocket cloud("cloud", {}, log);
  asio::io_context io;
  run_on(io, relay_browser_to_cloud(browser, cloud));
  const std::vector<std::string> expected = {
      "browser read", "cloud send text caf\xC3\xA9", "cloud sent", "browser read",
      "cloud send binary " + std::string("\0\1", 2), "cloud sent", "browser read", "cloud send ping abc", "cloud sent",
      "browser read", "cloud send pong ", "cloud sent", "browser read", "browser read", "cloud send text after",
      "cloud sent", "browser read", "cloud close",
  };
  EXPECT_EQ(log, expected);
}

// Messages that had already arrived go out as one run of held sends, let go as the run ends and
// before the read that would wait, or as the relay stops on a failed send.
TEST(RelayDirectionsTest, MessagesThatArrivedTogetherAreSentHeldAndLetGoBeforeAReadWaits) {
  const WebSocketRead a = message(Kind::text, "a");
  const WebSocketRead b = message(Kind::text, "b");
  const WebSocketRead c = message(Kind::text, "c");
  {
    std::vector<std::string> log;
    ScriptedSocket cloud("cloud", {a, b, c}, log, 0, true);
    ScriptedSocket browser("browser", {}, log);
    asio::io_context io;
    run_on(io, relay_cloud_to_browser(cloud, browser));
    const std::vector<std::string> expected = {
        "cloud read",        "browser hold",    "browser send text a", "browser sent",     "cloud read",
        "browser send text b", "browser sent", "cloud read",          "browser send text c", "browser sent",
        "browser release",   "cloud read",      "browser close"};
    EXPECT_EQ(log, expected);
  }
  {
    std::vector<std::string> log;
    ScriptedSocket cloud("cloud", {a, b, c}, log, 0, true);
    ScriptedSocket browser("browser", {}, log, 2);
    asio::io_context io;
    run_on(io, relay_cloud_to_browser(cloud, browser));
    const std::vector<std::string> expected = {"cloud read",          "browser hold",   "browser send text a",
                                               "browser sent",        "cloud read",     "browser send text b",
                                               "browser release",     "browser close"};
    EXPECT_EQ(log, expected) << "a failed send lets go of what is held";
  }
}

TEST(RelayDirectionsTest, AnEndAFailureOrAFailedSendClosesTheDestinationWithoutACode) {
  struct Case {
    std::string_view name;
    std::deque<WebSocketRead> reads;
    int failing_send;
    std::vector<std::string> log;
  };
  const WebSocketRead hello = message(Kind::text, "hello");
  const Case cases[] = {
      {"the source ends", {hello}, 0, {"cloud read", "browser send text hello", "browser sent", "cloud read", "browser close"}},
      {"the source fails",
       {hello, std::unexpected(WebSocketError{WebSocketErrorKind::io, "reset", 0}), hello},
       0,
       {"cloud read", "browser send text hello", "browser sent", "cloud read", "browser close"}},
      {"a close without a code", {message(Kind::close, "")}, 0, {"cloud read", "browser close"}},
      {"the second send fails",
       {hello, hello, hello},
       2,
       {"cloud read", "browser send text hello", "browser sent", "cloud read", "browser send text hello",
        "browser close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    ScriptedSocket cloud("cloud", c.reads, log);
    ScriptedSocket browser("browser", {}, log, c.failing_send);
    asio::io_context io;
    run_on(io, relay_cloud_to_browser(cloud, browser));
    EXPECT_EQ(log, c.log);
  }
}

// How a bridge over real sockets is ended.
enum class Ending { browserCloses, cloudCloses, cloudDrops, browserDrops };

TEST(RelayWebSocketsTest, CarriesEveryKindBothWaysUntilEitherSideEndsIt) {
  for (const Ending ending : {Ending::browserCloses, Ending::cloudCloses, Ending::cloudDrops, Ending::browserDrops}) {
    SCOPED_TRACE(static_cast<int>(ending));
    asio::io_context io;
    WebSocketListener browser_side(io.get_executor());
    WebSocketListener cloud_side(io.get_executor());
    run_on(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      // The browser's socket ends at the test's `browser` and at the relay's first end; the cloud's
      // at the relay's second end and the test's `cloud`.
      auto browser_pair = co_await browser_side.open();
      auto cloud_pair = co_await cloud_side.open();
      std::shared_ptr<WebSocketConnection> browser = std::move(browser_pair.client);
      std::shared_ptr<WebSocketConnection> cloud = std::move(cloud_pair.server);
      const auto executor = co_await asio::this_coro::executor;
      auto relay_ended = platform::make_waker(executor);
      bool ended = false;
      asio::co_spawn(executor, relay_websockets(std::move(browser_pair.server), std::move(cloud_pair.client)),
                     [&](std::exception_ptr) {
                       ended = true;
                       platform::signal(*relay_ended);
                     });

      const std::vector<WebSocketMessage> up = {message(Kind::text, "caf\xC3\xA9 \xE2\x80\x94"),
                                                message(Kind::binary, std::string("\0\x80\xff", 3)),
                                                message(Kind::pong, "xyz")};
      for (const auto& m : up) {
        EXPECT_TRUE(co_await browser->send(m));
        EXPECT_EQ(shown(co_await cloud->read()), shown(m));
      }
      const std::vector<WebSocketMessage> down = {message(Kind::text, "\xC3\xBC"), message(Kind::binary, "b"),
                                                  message(Kind::pong, "uvw")};
      for (const auto& m : down) {
        EXPECT_TRUE(co_await cloud->send(m));
        EXPECT_EQ(shown(co_await browser->read()), shown(m));
      }
      // A ping reaches the cloud with its bytes; the browser then hears two pongs of them, one
      // from the proxy's own library and one the cloud's answer carried back.
      EXPECT_TRUE(co_await browser->send(message(Kind::ping, "p\0q")));
      EXPECT_EQ(shown(co_await cloud->read()), shown(message(Kind::ping, "p\0q")));
      EXPECT_EQ(shown(co_await browser->read()), shown(message(Kind::pong, "p\0q")));
      EXPECT_EQ(shown(co_await browser->read()), shown(message(Kind::pong, "p\0q")));
      EXPECT_TRUE(co_await cloud->send(message(Kind::ping, "c")));
      EXPECT_EQ(shown(co_await browser->read()), "ping c");
      EXPECT_EQ(shown(co_await cloud->read()), "pong c");
      EXPECT_EQ(shown(co_await cloud->read()), "pong c");
      EXPECT_FALSE(ended);

      switch (ending) {
        case Ending::browserCloses: {
          // The cloud hears a close without the browser's code or reason; the browser's own
          // close is answered.
          auto [closed, heard] = co_await (browser->close(4001, "bye") && cloud->read());
          EXPECT_TRUE(closed);
          EXPECT_EQ(shown(heard), "close ");
          break;
        }
        case Ending::cloudCloses: {
          auto [closed, heard] = co_await (cloud->close(1000, "done") && browser->read());
          EXPECT_TRUE(closed);
          EXPECT_EQ(shown(heard), "close ");
          break;
        }
        case Ending::cloudDrops:
          cloud.reset();
          EXPECT_EQ(shown(co_await browser->read()), "close ");
          break;
        case Ending::browserDrops:
          browser.reset();
          EXPECT_EQ(shown(co_await cloud->read()), "close ");
          break;
      }
      while (!ended) (void)co_await platform::wait_for_signal(relay_ended);
    }());
  }
}

}  // namespace
}  // namespace qvr::shell::cloud
