// Bodies streamed as they are produced, over a real loopback listener: the chunks on the wire as
// the producer sent them (read by Python's own sockets and http.client, and by curl), the first
// chunk arriving while the producer still runs, keep-alive after the stream, HTTP/1.0, HEAD and
// 304 answers that drop the stream, and a client that goes away mid-stream closing the queue so
// that the producer can stop. An error item cuts the body short after the chunks queued before
// it: no last chunk, the connection closed, curl exits 18. A ZIP writer into the channel waits in
// a send once the channel is full while its client does not read, and fails "the download was
// closed" when the client then goes away.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/app_test_support.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "zip/zip_channel.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/http_client.hpp"

namespace tabrix::api::streamed_body_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Sender = http::ChunkSender;

/// What the streaming handler does, and where it leaves its sender for the test.
struct Plan {
  /// Sent before the answer goes back.
  std::vector<std::string> chunks;
  /// Whether the sender stays in `sender` (the body goes on until the test drops it); otherwise it
  /// goes with the handler and the body ends after `chunks`.
  bool keep_sender = false;
  std::uint16_t status = 200;
  std::optional<Sender> sender{};
  /// Sent after `chunks`, as the error that cuts the body short.
  std::optional<std::string> error{};
};

/// Queues `chunk` without waiting; false when the receiver is gone.
bool streamed_put(const Sender& sender, std::string chunk) {
  return sender.send_now(http::DownloadItem{std::move(chunk), std::nullopt}).has_value();
}

/// Drops the plan's kept sender when it goes: declared after the loop, it goes first, so the queue
/// never outlives the io_context its waker belongs to.
struct SenderDrop {
  std::shared_ptr<Plan> run;
  ~SenderDrop() { run->sender.reset(); }
};

/// POST "/query" and GET "/query/catalog" answer with a body streamed as `run` says.
RouteHandlers streaming_handlers(std::shared_ptr<Plan> run) {
  RouteHandlers handlers;
  RouteHandler handler = [run](RouteRequest&) -> asio::awaitable<http::Response> {
    const auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = http::make_download_channel(executor);
    for (const std::string& chunk : run->chunks) EXPECT_TRUE(streamed_put(sender, chunk));
    if (run->error) {
      EXPECT_TRUE(sender.send_now(http::DownloadItem{{}, run->error}).has_value());
    }
    if (run->keep_sender) run->sender.emplace(std::move(sender));
    co_return http::streamed_response(run->status, "application/x-ndjson", std::move(receiver));
  };
  handlers[RouteKey{Method::Post, "/query"}] = handler;
  handlers[RouteKey{Method::Get, "/query/catalog"}] = handler;
  return handlers;
}

const std::string kAuthorization = "Authorization: Bearer " + std::string(test::kLaunchKey) + "\r\n";

std::string post_query(std::string_view version = "HTTP/1.1") {
  return "POST /v1/query " + std::string(version) + "\r\nHost: x\r\n" + kAuthorization + "Content-Length: 0\r\n\r\n";
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
/// The whole answer to `kHealth` after its head.
constexpr std::string_view kHealthBody = "ok";

std::string lowered(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

/// A chunk as the wire carries it.
std::string framed(const std::string& chunk) {
  std::ostringstream size;
  size << std::hex << chunk.size();
  return size.str() + "\r\n" + chunk + "\r\n";
}

/// A server on an io_context that the test thread runs itself, so that it can wait on a condition
/// of the server's side without sleeping; clients run on threads of their own and report through
/// `post`.
class OwnLoop {
 public:
  explicit OwnLoop(std::shared_ptr<const App> app) {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    server_ = http::HttpServer::start(std::move(acceptor), std::move(app));
  }
  ~OwnLoop() {
    server_->stop();
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
  }
  OwnLoop(const OwnLoop&) = delete;
  OwnLoop& operator=(const OwnLoop&) = delete;

  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  /// Runs `fn` on the test thread, inside the loop.
  void post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }
  /// Runs what is ready until nothing is: every task waits on the network or on another.
  void settle() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  /// Runs the loop until `done` holds; false when it still does not after 10 s.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    io_.restart();
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      io_.run_one_for(deadline - now);
    }
    return true;
  }

 private:
  asio::io_context io_;
  std::shared_ptr<http::HttpServer> server_;
};

/// A client of `HttpClient`s on a thread of its own; `finished` turns true inside the loop once it
/// has ended, and `failure` then holds what it threw.
class ClientThread {
 public:
  ClientThread(OwnLoop& loop, std::function<void()> body)
      : thread_([this, &loop, body = std::move(body)] {
          try {
            body();
          } catch (const std::exception& e) {
            failure_ = e.what();
          }
          loop.post([this] { finished_ = true; });
        }) {}
  ~ClientThread() { join(); }
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;

  [[nodiscard]] bool finished() const { return finished_; }
  /// Waits for the thread; what it threw, empty when nothing.
  const std::string& join() {
    if (thread_.joinable()) thread_.join();
    return failure_;
  }

 private:
  bool finished_ = false;
  std::string failure_;
  std::thread thread_;
};

std::shared_ptr<const App> streaming_app(std::shared_ptr<Plan> run, ServerSettings settings = default_server_settings()) {
  return test::make_app(std::move(settings), streaming_handlers(std::move(run)), test::keyed_desktop());
}

TEST(StreamedBody, ChunksLeaveAsTheyAreSentAndTheConnectionCarriesOn) {
  auto run = std::make_shared<Plan>(Plan{{std::string(5000, 'a')}, true});
  OwnLoop loop(streaming_app(run));
  const SenderDrop drop{run};
  bool first_read = false;
  std::string head, first, rest, health_head, health_body;
  ClientThread client(loop, [&] {
    core::test::HttpClient c(loop.port());
    c.send(post_query());
    head = lowered(c.head().value());
    first = c.take(framed(std::string(5000, 'a')).size()).value();
    // The next request, sent while the body still streams, waits for its turn.
    c.send(kHealth);
    loop.post([&] { first_read = true; });
    rest = c.take(framed("tail").size() + framed("x").size() + 5).value();
    health_head = c.head().value();
    health_body = c.take(kHealthBody.size()).value();
  });
  // The first chunk reaches the client while its producer is still running.
  EXPECT_TRUE(loop.run_until([&] { return first_read || client.finished(); }));
  EXPECT_TRUE(first_read);
  if (run->sender) {
    EXPECT_FALSE(run->sender->is_closed());
    EXPECT_TRUE(streamed_put(*run->sender, "tail"));
    EXPECT_TRUE(streamed_put(*run->sender, ""));
    EXPECT_TRUE(streamed_put(*run->sender, "x"));
    run->sender.reset();
  }
  EXPECT_TRUE(loop.run_until([&] { return client.finished(); }));
  EXPECT_EQ(client.join(), "");
  EXPECT_EQ(head.substr(0, 17), "http/1.1 200 ok\r\n") << head;
  EXPECT_NE(head.find("\r\ntransfer-encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\ncontent-type: application/x-ndjson\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
  EXPECT_EQ(head.find("connection"), std::string::npos) << head;
  EXPECT_EQ(first, framed(std::string(5000, 'a')));
  // The empty chunk is skipped: sent as it is, it would end the body early.
  EXPECT_EQ(rest, framed("tail") + framed("x") + "0\r\n\r\n");
  EXPECT_EQ(health_head.substr(0, 17), "HTTP/1.1 200 OK\r\n") << health_head;
  EXPECT_EQ(health_body, kHealthBody);
}

/// How a client leaves in the middle of a stream.
struct Leaving {
  const char* name;
  std::function<void(core::test::HttpClient&)> leave;
};

TEST(StreamedBody, AClientThatGoesAwayClosesTheQueue) {
  const std::vector<Leaving> cases = {
      {"closes its socket", [](core::test::HttpClient& c) { c.close(); }},
      {"ends its sending side", [](core::test::HttpClient& c) { c.shutdown_send(); }},
  };
  for (const Leaving& entry : cases) {
    SCOPED_TRACE(entry.name);
    auto run = std::make_shared<Plan>(Plan{{"{\"kind\":\"resultStart\"}\n"}, true});
    OwnLoop loop(streaming_app(run));
    const SenderDrop drop{run};
    boost::system::error_code after;
    ClientThread client(loop, [&] {
      core::test::HttpClient c(loop.port());
      c.send(post_query());
      c.head().value();
      c.take(framed("{\"kind\":\"resultStart\"}\n").size()).value();
      entry.leave(c);
      if (c.connected()) {
        // The server closes the connection rather than go on with the stream.
        after = c.next_read_error();
      }
    });
    EXPECT_TRUE(loop.run_until([&] { return run->sender && run->sender->is_closed(); }));
    EXPECT_TRUE(loop.run_until([&] { return client.finished(); }));
    EXPECT_EQ(client.join(), "");
    if (run->sender) {
      EXPECT_FALSE(streamed_put(*run->sender, "late"));
    }
    if (after) {
      EXPECT_EQ(after, asio::error::eof);
    }
  }
}

TEST(StreamedBody, HeadAndBodilessAnswersDropTheStream) {
  struct Case {
    const char* name;
    std::uint16_t status;
    const char* request;
    const char* status_line;
    /// The framing field the head carries, and the one it must not.
    const char* framing;
    const char* absent;
  };
  const std::string head_request = "HEAD /v1/query/catalog HTTP/1.1\r\nHost: x\r\n" + kAuthorization + "\r\n";
  const std::string post = post_query();
  // HEAD says how a GET's body would come; the bodiless statuses answer as empty whole ones.
  const std::vector<Case> cases = {
      {"HEAD", 200, head_request.c_str(), "http/1.1 200 ok\r\n", "\r\ntransfer-encoding: chunked\r\n",
       "content-length"},
      {"304", 304, post.c_str(), "http/1.1 304 not modified\r\n", "\r\ncontent-length: 0\r\n",
       "transfer-encoding"},
      {"204", 204, post.c_str(), "http/1.1 204 no content\r\n", "\r\ncontent-length: 0\r\n",
       "transfer-encoding"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    auto run = std::make_shared<Plan>(Plan{{"never sent"}, true, entry.status});
    OwnLoop loop(streaming_app(run));
    const SenderDrop drop{run};
    std::string head, health_head, health_body;
    ClientThread client(loop, [&] {
      core::test::HttpClient c(loop.port());
      c.send(entry.request);
      head = lowered(c.head().value());
      // Nothing of the stream follows the head: the next answer on the connection comes next.
      c.send(kHealth);
      health_head = c.head().value();
      health_body = c.take(kHealthBody.size()).value();
    });
    EXPECT_TRUE(loop.run_until([&] { return client.finished(); }));
    EXPECT_EQ(client.join(), "");
    EXPECT_EQ(head.substr(0, std::string_view(entry.status_line).size()), entry.status_line) << head;
    EXPECT_NE(head.find(entry.framing), std::string::npos) << head;
    EXPECT_EQ(head.find(entry.absent), std::string::npos) << head;
    EXPECT_EQ(health_head.substr(0, 17), "HTTP/1.1 200 OK\r\n") << health_head;
    EXPECT_EQ(health_body, kHealthBody);
    ASSERT_TRUE(run->sender);
    EXPECT_TRUE(run->sender->is_closed());
  }
}

/// The chunks of the wire tests: more than one read's worth, exactly 64 KiB, an empty one, a few
/// bytes.
std::shared_ptr<Plan> wire_run() {
  return std::make_shared<Plan>(Plan{{std::string(70000, 'a'), std::string(65536, 'b'), "", std::string(10, 'c')}});
}

const std::string kWholeBody = std::string(70000, 'a') + std::string(65536, 'b') + std::string(10, 'c');

TEST(StreamedBody, PythonReadsTheChunksAsSent) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  ServerSettings settings = default_server_settings();
  settings.allowed_origins = std::vector<std::string>{"http://127.0.0.1:9"};
  test::LoopbackServer server(streaming_app(wire_run(), settings));
  // Raw sockets see the framing itself; http.client decodes it with Python's own reader.
  static constexpr std::string_view kClient = R"(
import http.client, json, socket, sys
lines = open(sys.argv[1]).read().splitlines()
port, key = int(lines[0]), lines[1]
expected = "a" * 70000 + "b" * 65536 + "c" * 10
request = ("POST /v1/query HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key +
           "\r\nOrigin: http://127.0.0.1:9\r\nX-Requested-With: qzd\r\nContent-Length: 0\r\n\r\n")

def head(f):
    status = f.readline().decode().rstrip("\r\n")
    fields = []
    while True:
        line = f.readline().decode().rstrip("\r\n")
        if not line:
            return status, fields
        name, value = line.split(":", 1)
        fields.append([name.lower(), value.strip()])

s = socket.create_connection(("127.0.0.1", port))
f = s.makefile("rb")
s.sendall(request.encode())
status, fields = head(f)
sizes, body = [], b""
while True:
    size = int(f.readline().split(b";")[0], 16)
    sizes.append(size)
    if size == 0:
        break
    body += f.read(size)
    assert f.read(2) == b"\r\n"
assert f.readline() == b"\r\n"
s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
again, again_fields = head(f)
print(json.dumps([status, fields, sizes, body.decode() == expected, again, f.read(2).decode()]))

s = socket.create_connection(("127.0.0.1", port))
f = s.makefile("rb")
s.sendall(request.replace("HTTP/1.1", "HTTP/1.0").encode())
status, fields = head(f)
body = f.read()
print(json.dumps([status, [n for n, v in fields], len(body), body.decode() == expected]))

conn = http.client.HTTPConnection("127.0.0.1", port)
conn.request("POST", "/v1/query", body=b"", headers={"Authorization": "Bearer " + key,
             "Origin": "http://127.0.0.1:9", "X-Requested-With": "qzd"})
resp = conn.getresponse()
print(json.dumps([resp.status, resp.read().decode() == expected, resp.will_close]))
)";
  const std::vector<std::string> input = {std::to_string(server.port()), std::string(test::kLaunchKey)};
  const auto printed = core::test::python_output(kClient, input);
  ASSERT_TRUE(printed);
  const std::string fields =
      R"([["content-type", "application/x-ndjson"], )"
      R"(["access-control-allow-origin", "http://127.0.0.1:9"], ["access-control-allow-credentials", "true"], )"
      R"(["access-control-expose-headers", "etag,x-next-cursor"], )"
      R"(["vary", "origin, access-control-request-method, access-control-request-headers"], )"
      R"(["x-content-type-options", "nosniff"], ["referrer-policy", "no-referrer"], )"
      R"(["transfer-encoding", "chunked"]])";
  // HTTP/1.0 gets the body until the connection closes, with neither framing field.
  const std::string expected = R"(["HTTP/1.1 200 OK", )" + fields + R"(, [70000, 65536, 10, 0], true, )"
                               R"("HTTP/1.1 200 OK", "ok"])"
                               "\n"
                               R"(["HTTP/1.0 200 OK", ["content-type", "access-control-allow-origin", )"
                               R"("access-control-allow-credentials", "access-control-expose-headers", "vary", )"
                               R"("x-content-type-options", "referrer-policy"], 135546, true])"
                               "\n"
                               R"([200, true, false])"
                               "\n";
  EXPECT_EQ(*printed, expected);
}

TEST(StreamedBody, CurlReadsTheWholeStream) {
  if (!core::test::has_program("curl")) GTEST_SKIP() << "curl is missing";
  test::LoopbackServer server(streaming_app(wire_run()));
  const auto printed =
      core::test::run_program("curl -sSN --fail -X POST --data-binary '' -H 'Authorization: Bearer " +
                              std::string(test::kLaunchKey) + "' http://127.0.0.1:" + std::to_string(server.port()) +
                              "/v1/query");
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->size(), kWholeBody.size());
  EXPECT_TRUE(*printed == kWholeBody);
}

TEST(StreamedBody, AnErrorItemCutsTheBodyShortAfterTheQueuedChunks) {
  auto run = std::make_shared<Plan>(
      Plan{{std::string(70000, 'a'), "tail"}, false, 200, std::nullopt, std::string("the export failed")});
  test::LoopbackServer server(streaming_app(run));
  core::test::HttpClient c(server.port());
  ASSERT_TRUE(c.send(post_query()));
  const std::string head = lowered(c.head().value_or(""));
  EXPECT_EQ(head.substr(0, 17), "http/1.1 200 ok\r\n") << head;
  EXPECT_EQ(c.take(framed(std::string(70000, 'a')).size()), framed(std::string(70000, 'a')));
  EXPECT_EQ(c.take(framed("tail").size()), framed("tail"));
  // No last chunk: the connection ends right after the chunks queued before the error.
  EXPECT_TRUE(c.closed_within());
  EXPECT_EQ(c.data, "");

  if (!core::test::has_program("curl")) GTEST_SKIP() << "curl is missing";
  const auto printed = core::test::run_program(
      "(curl -sN -X POST --data-binary '' -H 'Authorization: Bearer " + std::string(test::kLaunchKey) +
      "' http://127.0.0.1:" + std::to_string(server.port()) + "/v1/query; echo \" exit $?\")");
  ASSERT_TRUE(printed);
  // 18: "partial file", the transfer ended before the body did.
  EXPECT_TRUE(*printed == std::string(70000, 'a') + "tail exit 18\n") << printed->substr(printed->size() - 20);
}

TEST(StreamedBody, ADownloadChannelTakesEightItemsThenItsSenderWaits) {
  asio::io_context io;
  auto [sender, receiver] = http::make_download_channel(io.get_executor());
  int sent = 0;
  std::optional<bool> last;
  asio::co_spawn(io, [&, s = std::move(sender)]() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      const bool taken = co_await http::send_download_chunk(s, std::to_string(i));
      last = taken;
      if (!taken) co_return;
      ++sent;
    }
  }, asio::detached);
  store::test::settle(io);
  EXPECT_EQ(sent, 8);
  EXPECT_FALSE(last.has_value() && !*last);
  auto first = store::test::run_on(io, receiver.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->chunk, "0");
  store::test::settle(io);
  EXPECT_EQ(sent, 9);
  { auto gone = std::move(receiver); }
  store::test::settle(io);
  EXPECT_EQ(sent, 9);
  EXPECT_EQ(last, false) << "the waiting send fails once the receiver is gone";
}

/// What the ZIP producer of the next test did: the chunks it offered to the channel, those the
/// channel took, and how the archive ended.
struct ZipProbe {
  ZipChunkSink inner;
  int offered = 0;
  int taken = 0;
  bool finished = false;
  std::optional<ZipError> failure;
};

asio::awaitable<bool> zip_probe_send(std::shared_ptr<ZipProbe> probe, std::string chunk) {
  ++probe->offered;
  auto sending = probe->inner(std::move(chunk));
  const bool taken = co_await std::move(sending);
  if (taken) ++probe->taken;
  co_return taken;
}

constexpr int kZipProbePieces = 16 * 1024;  // 1 GiB of 64 KiB writes

asio::awaitable<void> zip_probe_archive(std::shared_ptr<ZipProbe> probe) {
  ZipStreamWriter writer([probe](std::string chunk) { return zip_probe_send(probe, std::move(chunk)); },
                         std::chrono::system_clock::time_point{});
  auto started = co_await writer.start_entry("big.bin");
  const std::string piece(64 * 1024, 'z');
  for (int i = 0; started && i < kZipProbePieces; ++i) {
    auto wrote = co_await writer.write(piece);
    if (!wrote) {
      probe->failure = std::move(wrote.error());
      break;
    }
  }
  if (!probe->failure) {
    auto done = co_await writer.finish();
    if (!done) probe->failure = std::move(done.error());
  }
  probe->finished = true;
}

TEST(StreamedBody, AZipWriterWaitsForAClientThatDoesNotReadAndFailsOnceItGoes) {
  auto probe = std::make_shared<ZipProbe>();
  RouteHandlers handlers;
  handlers[RouteKey{Method::Post, "/query"}] = [probe](RouteRequest&) -> asio::awaitable<http::Response> {
    const auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = http::make_download_channel(executor);
    probe->inner = zip_channel_sink(std::move(sender));
    asio::co_spawn(executor, zip_probe_archive(probe), asio::detached);
    co_return http::streamed_response(200, "application/zip", std::move(receiver));
  };
  OwnLoop loop(test::make_app(default_server_settings(), std::move(handlers), test::keyed_desktop()));
  std::promise<void> leave;
  bool first_read = false;
  ClientThread client(loop, [&] {
    core::test::HttpClient c(loop.port());
    c.send(post_query());
    c.head().value();
    c.take(4096).value();
    loop.post([&] { first_read = true; });
    leave.get_future().wait();
    c.close();
  });
  EXPECT_TRUE(loop.run_until([&] { return first_read || client.finished(); }));
  // The client reads no more: the socket fills, then the channel, and the writer waits in a send.
  loop.settle();
  EXPECT_FALSE(probe->finished);
  EXPECT_EQ(probe->offered, probe->taken + 1) << "one send waits for room";
  EXPECT_GE(probe->taken, 8);
  EXPECT_LT(probe->taken, kZipProbePieces / 2) << "the writer went on without its reader";
  leave.set_value();
  EXPECT_TRUE(loop.run_until([&] { return probe->finished; }));
  EXPECT_TRUE(loop.run_until([&] { return client.finished(); }));
  EXPECT_EQ(client.join(), "");
  EXPECT_EQ(probe->failure, (ZipError{ZipErrorKind::BrokenPipe, "the download was closed"}));
  probe->inner = nullptr;
}

}  // namespace
}  // namespace tabrix::api::streamed_body_test
