// The HTTP client against Node's HTTP server, an implementation of its own: Node decodes the
// chunked bodies the client streams, tells a body that broke off from one that ended, and answers
// with its own framing (chunked when it gives no length), which the client must read whole.

#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::platform::http_client_node_test {
namespace {

using tabrix::store::test::run_on;

// Prints "port N", then one line a request once its body ended or broke off:
// "<method> <url> <ended|aborted> <body in hex>". Answers an ended body with its length and the
// body again, in chunks of Node's choosing.
constexpr const char* kNodeServer = R"(
const http = require('http');
const server = http.createServer((req, res) => {
  const parts = [];
  let ended = false;
  req.on('data', (d) => parts.push(d));
  req.on('error', () => {});
  req.on('end', () => {
    ended = true;
    const body = Buffer.concat(parts);
    console.log(`${req.method} ${req.url} ended ${body.toString('hex') || '='}`);
    res.setHeader('x-seen', String(body.length));
    res.write('{"length":' + body.length + ',');
    res.write('"echo":"' + body.toString('hex') + '"}');
    res.end();
  });
  req.on('close', () => {
    if (!ended) console.log(`${req.method} ${req.url} aborted ${Buffer.concat(parts).toString('hex') || '='}`);
  });
});
server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
)";

class NodeServer {
 public:
  NodeServer() {
    const auto script = folder_.write("server.js", kNodeServer);
    process_ = std::make_unique<tabrix::core::test::ServerProcess>(std::vector<std::string>{"node", script.string()},
                                                                    folder_.path(), std::nullopt,
                                                                    std::filesystem::path(), true);
    const auto first = process_->line();
    if (!first || !first->starts_with("port ")) throw std::runtime_error("node did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
  }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::optional<std::string> line() { return process_->line(std::chrono::seconds(10)); }

 private:
  tabrix::core::test::TempFolder folder_;
  std::unique_ptr<tabrix::core::test::ServerProcess> process_;
  std::uint16_t port_ = 0;
};

ChunkSource node_source(std::vector<BodyChunk> steps) {
  auto left = std::make_shared<std::deque<BodyChunk>>(steps.begin(), steps.end());
  return [left]() -> asio::awaitable<BodyChunk> {
    BodyChunk next = std::move(left->front());
    left->pop_front();
    co_return next;
  };
}

TEST(HttpClientNode, NodeReadsStreamedBodiesWholeOrBrokenOffAndItsAnswersAreReadWhole) {
  if (!tabrix::core::test::has_program("node")) GTEST_SKIP() << "node is not installed (package nodejs)";
  NodeServer node;
  asio::io_context io;
  const HttpClient client;
  const std::string big(200'000, 'y');
  struct Case {
    std::string path;
    std::vector<BodyChunk> steps;
    std::string body;  // what Node received
    bool ended;
  };
  const std::vector<Case> cases = {
      {"/a?x=1", {BodyChunk::data("{\"a\":1}\n"), BodyChunk::data(big), BodyChunk::finished()}, "{\"a\":1}\n" + big, true},
      {"/empty", {BodyChunk::finished()}, "", true},
      {"/broken", {BodyChunk::data("abc"), BodyChunk::data("def"), BodyChunk::aborted("limit exceeded")}, "abcdef", false},
      {"/broken-at-once", {BodyChunk::aborted("read failed")}, "", false},
  };
  for (const Case& c : cases) {
    HttpRequest request("POST", node.url(c.path));
    request.header("content-type", "application/x-ndjson").chunked_body(node_source(c.steps));
    auto sent = client.send(std::move(request), HttpCallLimits{1U << 20U, std::nullopt});
    const auto reply = run_on(io, std::move(sent));
    const auto seen = node.line();
    ASSERT_TRUE(seen) << c.path;
    EXPECT_EQ(*seen, "POST " + c.path + (c.ended ? " ended " : " aborted ") +
                         (c.body.empty() ? "=" : tabrix::core::test::hex_line(c.body)));
    if (!c.ended) {
      ASSERT_FALSE(reply) << c.path;
      EXPECT_EQ(reply.error().kind, HttpErrorKind::bodyAborted);
      continue;
    }
    ASSERT_TRUE(reply) << c.path << ": " << reply.error().message;
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->header("x-seen"), std::to_string(c.body.size()));
    EXPECT_EQ(reply->header("transfer-encoding"), "chunked");
    EXPECT_EQ(reply->body, "{\"length\":" + std::to_string(c.body.size()) + ",\"echo\":\"" +
                               tabrix::core::test::hex_line(c.body) + "\"}");
  }
}

}  // namespace
}  // namespace qvr::platform::http_client_node_test
