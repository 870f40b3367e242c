// The batches an import's body becomes: the NDJSON reader over the body metered in the tenant's
// byte pool, one batch per chunk and one for the body's end, each with the permits held while the
// batch is in hand.
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "routes/datasets/handlers.hpp"
#include "tabrix-api/state/limits.hpp"
#include "tabrix-api/state/server_settings.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace tabrix::api::upload_batches_test {
namespace {

constexpr std::uint64_t kTenant = 7;

/// A request body handing out the given chunks, then its end.
class ChunkBody final : public http::RequestBody {
 public:
  explicit ChunkBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<std::expected<std::string, BodyRejection>> read_whole(std::uint64_t) override {
    co_return std::unexpected(http::body_too_large());
  }
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override {
    if (next_ == chunks_.size()) co_return std::nullopt;
    co_return chunks_[next_++];
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

/// Each batch of `chunks` as "[rows] permits", the permits those the body holds while the batch
/// is in hand, then the failure's body when reading fails; the free permits at the end last.
std::vector<std::string> batches_of(std::vector<std::string> chunks) {
  ServerSettings settings = default_server_settings();
  settings.tenant_byte_pool_kib = 4;
  const std::shared_ptr<Limits> limits = new_limits(settings, qvr::platform::real_clock());
  boost::asio::io_context io;
  ChunkBody request(std::move(chunks));
  std::vector<std::string> out;
  {
    MeteredImportBody body(request, *limits, kTenant);
    NdjsonRowReader reader(body);
    for (;;) {
      auto batch = store::test::run_on(io, reader.next_batch());
      if (!batch) {
        out.push_back(batch.error().body_text());
        break;
      }
      if (!*batch) break;
      core::json::Array rows;
      for (core::json::Object& row : **batch) rows.push_back(core::json::Value(std::move(row)));
      out.push_back(core::json::to_compact(core::json::Value(std::move(rows))) + " " +
                    std::to_string(body.permits_held()));
    }
  }
  out.push_back("free " + std::to_string(limits->limit_entry(kTenant)->byte_pool.available()));
  return out;
}

/// A line of `bytes` bytes with its line feed: {"a":n} padded with spaces.
std::string line_of(std::size_t bytes, int n) {
  std::string line = "{\"a\":" + std::to_string(n) + "}";
  line.append(bytes - line.size() - 1, ' ');
  return line + "\n";
}

TEST(UploadRowBatches, EachChunkIsOneBatchOfItsCompletedLinesAndTheEndOneMore) {
  using Batches = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    Batches batches;
  };
  const Case cases[] = {
      {"a chunk ending mid-line keeps the rest for the next",
       {"{\"a\":1}\n{\"a\"", ":2}\n{\"a\":3}\n"},
       {"[{\"a\":1}] 1", "[{\"a\":2},{\"a\":3}] 1", "[] 0", "free 4"}},
      {"a chunk without a line feed is an empty batch holding its permits",
       {"{\"a\":", "1}", "\n"},
       {"[] 1", "[] 1", "[{\"a\":1}] 1", "[] 0", "free 4"}},
      {"blank lines are counted",
       {"{}\n\n \t\r\n{\"a\":1}\n", "\n[1]\n{\"a\":2}\n"},
       {"[{},{\"a\":1}] 1", R"({"error":"invalid","message":"line 6: not a JSON object"})", "free 4"}},
      {"a last line without a line feed is the end's batch",
       {"{\"a\":1}\n{\"a\":2}"},
       {"[{\"a\":1}] 1", "[{\"a\":2}] 0", "free 4"}},
      {"an empty body is one empty batch", {}, {"[] 0", "free 4"}},
      {"1,024 bytes take one permit, 1,025 two",
       {line_of(1024, 1), line_of(1025, 2)},
       {"[{\"a\":1}] 1", "[{\"a\":2}] 2", "[] 0", "free 4"}},
  };
  for (const Case& c : cases) EXPECT_EQ(batches_of(c.chunks), c.batches) << c.what;
}

}  // namespace
}  // namespace tabrix::api::upload_batches_test
