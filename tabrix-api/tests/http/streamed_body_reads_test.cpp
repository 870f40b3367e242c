// A request body read a piece at a time over a real loopback listener, as the import reads it:
// the pieces join into the bytes sent, none passes 128 KiB (reads of up to 64 KiB gathered while
// the piece is at most 64 KiB), a large upload arrives in large pieces (a piece per few hundred
// bytes would make each row a step of the import's pipeline), and a piece is handed over as soon
// as bytes are there, never held back for more that have not arrived.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "http/app_test_support.hpp"
#include "tabrix-testing/http_client.hpp"

namespace tabrix::api::streamed_body_reads_test {
namespace {

namespace asio = boost::asio;

/// What the handler read: the size of each piece, and the pieces joined.
struct Read {
  std::vector<std::size_t> sizes;
  std::string joined;
};

/// POST "/query" reads its body a piece at a time, `pieces` of them or to its end when 0, into
/// `read`, and answers with how many bytes it read.
std::shared_ptr<const App> reading_app(std::shared_ptr<Read> read, std::size_t pieces) {
  RouteHandlers handlers;
  handlers[RouteKey{Method::Post, "/query"}] = [read, pieces](RouteRequest& request) -> asio::awaitable<http::Response> {
    while (pieces == 0 || read->sizes.size() < pieces) {
      auto piece = co_await request.body.next_chunk();
      if (!piece) co_return http::text_response(400, http::kPlainText, piece.error());
      if (!*piece) break;
      read->sizes.push_back((*piece)->size());
      read->joined += **piece;
    }
    co_return http::text_response(200, http::kPlainText, std::to_string(read->joined.size()));
  };
  return test::make_app(default_server_settings(), std::move(handlers), test::keyed_desktop());
}

std::string post_head(std::size_t length) {
  return "POST /v1/query HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(test::kLaunchKey) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(StreamedBodyReads, ALargeUploadArrivesWholeInLargePiecesOfAtMost128KiB) {
  std::string body;
  for (std::size_t i = 0; body.size() < 3'000'000; ++i) body += "{\"row\":" + std::to_string(i) + "}\n";
  auto read = std::make_shared<Read>();
  test::LoopbackServer server(reading_app(read, 0));
  core::test::HttpClient client(server.port());
  ASSERT_TRUE(client.send(post_head(body.size()) + body));
  const auto answer = client.response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, std::to_string(body.size()));
  EXPECT_TRUE(read->joined == body) << "the pieces do not join into the body sent";
  EXPECT_LE(std::ranges::max(read->sizes), std::size_t{128 * 1024});
  // Loopback hands over tens of KiB at a read; 4 KiB on average leaves room for a loaded machine.
  EXPECT_GE(body.size() / read->sizes.size(), std::size_t{4096}) << read->sizes.size() << " pieces";
}

TEST(StreamedBodyReads, APieceIsHandedOverWithoutWaitingForBytesNotYetSent) {
  auto read = std::make_shared<Read>();
  test::LoopbackServer server(reading_app(read, 1));
  core::test::HttpClient client(server.port());
  // The body declares 200 bytes and the first 100 come; the answer must not wait for the rest.
  ASSERT_TRUE(client.send(post_head(200) + std::string(100, 'a')));
  const auto answer = client.response();
  ASSERT_TRUE(answer) << "the first piece waited for bytes the client had not sent";
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "100");
  ASSERT_TRUE(client.send(std::string(100, 'b')));
}

}  // namespace
}  // namespace tabrix::api::streamed_body_reads_test
