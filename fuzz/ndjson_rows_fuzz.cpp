// Any bytes as an import body, read by the NDJSON row reader in chunks of a size the first byte
// picks. Where the chunks are cut changes nothing: the rows and the failure are those of the
// body handed over whole, and every failure names a line or the break. The import's records of the
// body's lines are the same whether its plain lines are read straight into records or not.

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
#include "tabrix-api/routes/datasets/import.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/row_line.hpp"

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

/// The body's lines as the import request's cutter hands them over, 256 bytes at most a line.
std::vector<api::NdjsonLines> cut_lines(std::string_view body, std::size_t chunk_size) {
  boost::asio::io_context io;
  Chunks chunks(body, chunk_size);
  std::vector<api::NdjsonLines> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        api::NdjsonLineCutter cutter(chunks, 256);
        while (auto lines = co_await cutter.next()) out.push_back(std::move(*lines));
      },
      boost::asio::detached);
  io.run();
  return out;
}

/// Each chunk's records for a dataset of the three field types, read directly where the reader takes
/// a line, are those of the general way, and so are the refusal and the failure.
void check_direct_records(std::string_view body, std::size_t chunk_size, core::DateTimeMode mode) {
  core::DatasetSchema schema;
  schema.fields = {{1, "Region", core::FieldType::Text}, {2, "Amount", core::FieldType::Number},
                   {3, "Day", core::FieldType::Date}, {4, "", core::FieldType::Text}};
  schema.rows.date_time_mode = mode;
  const core::RowLineReader reader(schema);
  for (const api::NdjsonLines& lines : cut_lines(body, chunk_size)) {
    const api::NdjsonRecords direct = api::ndjson_import_records(lines, schema, &reader);
    const api::NdjsonRecords general = api::ndjson_import_records(lines, schema, nullptr);
    check(direct.records == general.records);
    check(core::chunk_json_part(direct.records).json == core::chunk_json_part(general.records).json);
    check(direct.refusal == general.refusal);
    check(direct.failure.has_value() == general.failure.has_value());
    if (direct.failure) check(direct.failure->message == general.failure->message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = fuzz::as_text(data + 1, size - 1);
  check(read_all(body, 1 + data[0] % 17) == read_all(body, body.size() + 1));
  check_direct_records(body, 1 + data[0] % 17, data[0] % 2 == 0 ? core::DateTimeMode::WallClock : core::DateTimeMode::Zoned);
  return 0;
}
