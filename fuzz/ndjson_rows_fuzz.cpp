// Any bytes as an import body, read by the NDJSON row reader in chunks of a size the first byte
// picks. Where the chunks are cut changes nothing: the rows and the failure are those of the
// body handed over whole, and every failure names a line or the break.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tabrix-api/import_route.hpp"
#include "tabrix-core/json/write.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

class Chunks final : public api::ByteChunkSource {
 public:
  Chunks(std::string_view body, std::size_t size) : body_(body), size_(size) {}
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override {
    if (body_.empty()) co_return std::nullopt;
    const std::size_t n = std::min(size_, body_.size());
    std::string chunk(body_.substr(0, n));
    body_.remove_prefix(n);
    co_return chunk;
  }

 private:
  std::string_view body_;
  std::size_t size_;
};

/// The rows one a line, then the failure's body when there is one.
std::string read_all(std::string_view body, std::size_t chunk_size) {
  boost::asio::io_context io;
  Chunks chunks(body, chunk_size);
  std::string out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        api::NdjsonRowReader reader(chunks, 256);
        while (true) {
          auto batch = co_await reader.next_batch();
          if (!batch) {
            const std::string& message = batch.error().message;
            check(message.starts_with("line ") || message.starts_with("upload interrupted: "));
            out += "! " + batch.error().body_text();
            co_return;
          }
          if (!*batch) co_return;
          for (const auto& row : **batch) out += core::json::to_compact(core::json::Value(row)) + "\n";
        }
      },
      boost::asio::detached);
  io.run();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = fuzz::as_text(data + 1, size - 1);
  check(read_all(body, 1 + data[0] % 17) == read_all(body, body.size() + 1));
  return 0;
}
