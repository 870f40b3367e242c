// Any bytes as one server answer, its rows taken by the batch as a driver takes them: through the
// connection's transport from packets of up to 4,096 payload bytes, every batch of a size the
// input picks, and `next()` only for what a batch leaves. The same answer read token by token with
// every byte there from the start is the reference: both must give the same rows, in order, with
// the same tokens between them, and stop the same way (the end, the first server error, or the
// same refusal). The result stream's batches are checked the same way against its own items.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/clock.hpp"
#include "tds_answer_fuzz.hpp"
#include "tabrix-core/trace.hpp"
#include "tesmark/tds/stream/message_transport.hpp"
#include "tesmark/tds/stream/transport_packet_reader.hpp"
#include "tesmark/tds/stream/result_stream.hpp"
#include "tesmark/tds/stream/token_stream.hpp"

namespace tesmark::fuzz {
namespace {

constexpr std::uint32_t kRowsFuzzVersions[] = {kTdsVersion74, 0x72090002, 0x71000001, 0x70000000};

// What the input asks for besides the answer.
struct RowsFuzzPlan {
  ValueOptions options;
  std::uint32_t version = kTdsVersion74;
  std::size_t payload = 1;  // bytes a packet carries
  std::size_t step = 1;     // bytes the wire hands over at a time
  std::array<std::size_t, 4> batches{};  // batch sizes, taken in turn
};

// What a reading gave: one text per token or result item, then how the answer ended.
struct RowsFuzzReading {
  std::vector<std::string> items;
  std::optional<TdsError> ending;
};

void rows_fuzz_check_same(const RowsFuzzReading& a, const RowsFuzzReading& b) {
  check(a.items.size() == b.items.size());
  for (std::size_t i = 0; i < a.items.size(); ++i) check(a.items[i] == b.items[i]);
  check(a.ending == b.ending);
}

std::string rows_fuzz_row_text(const TokenRow& row) {
  return stream_token_debug_text(StreamToken::make<StreamToken::Kind::Row>(row));
}

// Notes `item`; false at the end or the error, which ends the reading.
bool rows_fuzz_take(TokenStream::Item item, RowsFuzzReading& out) {
  if (!item) return false;
  if (!item->has_value()) {
    out.ending = std::move(item->error());
    return false;
  }
  out.items.push_back(stream_token_debug_text(**item));
  return true;
}

// Token by token through `next()` alone: the reference.
asio::awaitable<void> rows_fuzz_tokens(TokenStream& stream, RowsFuzzReading& out, bool& finished) {
  for (;;) {
    // Awaited into a variable of its own: g++ 12 mishandles an await inside a call's arguments.
    TokenStream::Item item = co_await stream.next();
    if (!rows_fuzz_take(std::move(item), out)) break;
  }
  finished = true;
}

// Rows by the batch wherever a batch takes them, `next()` for the rest.
asio::awaitable<void> rows_fuzz_batched_tokens(TokenStream& stream, const RowsFuzzPlan& plan, RowsFuzzReading& out,
                                               bool& finished) {
  std::vector<TokenRow> rows(256);
  std::size_t turn = 0;
  for (;;) {
    const std::size_t size = plan.batches[turn++ % plan.batches.size()];
    const std::size_t count = stream.try_next_rows(std::span<TokenRow>(rows.data(), size));
    check(count <= size);
    for (std::size_t i = 0; i < count; ++i) out.items.push_back(rows_fuzz_row_text(rows[i]));
    if (count != 0) continue;
    TokenStream::Item item = co_await stream.next();
    if (!rows_fuzz_take(std::move(item), out)) break;
  }
  // A finished stream takes no more rows.
  check(stream.try_next_rows(std::span<TokenRow>(rows.data(), 1)) == 0);
  finished = true;
}

std::string rows_fuzz_result_row_text(std::size_t result_index, std::span<const ColumnValue> data) {
  return fmt::format("{} [{}]", result_index, fmt::join(data, ", "));
}

void rows_fuzz_result_item(const ResultItem& item, RowsFuzzReading& out) {
  if (const auto* start = std::get_if<ResultSetStart>(&item)) {
    std::vector<std::string> columns;
    for (const ResultColumn& c : *start->columns) columns.push_back(fmt::format("{:?}", c.name));
    out.items.push_back(fmt::format("start {} [{}]", start->result_index, fmt::join(columns, ", ")));
    return;
  }
  const auto& row = std::get<ResultRow>(item);
  out.items.push_back(rows_fuzz_result_row_text(row.result_index, row.data));
}

// A result stream's items, with its row batches (`try_next_result_rows`) when `plan` is given.
asio::awaitable<void> rows_fuzz_results(ResultStream& stream, const RowsFuzzPlan* plan, RowsFuzzReading& out,
                                        bool& finished) {
  ResultRowBatch batch;
  std::size_t turn = 0;
  for (;;) {
    if (plan != nullptr) {
      const std::size_t max = plan->batches[turn++ % plan->batches.size()];
      const std::size_t count = try_next_result_rows(stream, batch, max);
      check(count == batch.count && count <= max);
      for (const TokenRow& row : batch.taken()) {
        check(row.data.size() == batch.columns->size());
        out.items.push_back(rows_fuzz_result_row_text(batch.result_index, row.data));
      }
      if (count != 0) continue;
    }
    ResultRead read = co_await next_result_item(stream);
    if (!read) {
      out.ending = std::move(read.error());
      break;
    }
    if (!*read) break;
    rows_fuzz_result_item(**read, out);
  }
  finished = true;
}

ResultStream rows_fuzz_result_stream(PacketReader& reader, ConnectionContext& context) {
  return ResultStream(deadline_token_stream(reader, context, std::nullopt,
                                            std::make_shared<qvr::platform::ManualClock>(),
                                            std::make_shared<bool>(false)));
}

ConnectionContext rows_fuzz_context(const RowsFuzzPlan& plan) {
  ConnectionContext context;
  context.tds_version = plan.version;
  context.value_options = plan.options;
  return context;
}

// One reading on a context of its own, over all the bytes at once (`reference`) or over packets.
template <class Read>
RowsFuzzReading rows_fuzz_read(std::span<const std::uint8_t> bytes, const RowsFuzzPlan& plan, bool over_packets,
                               Read read) {
  asio::io_context io;
  ConnectionContext context = rows_fuzz_context(plan);
  RowsFuzzReading out;
  bool finished = false;
  if (!over_packets) {
    TokenFuzzReader reader(bytes, {});
    read(io, reader, context, out, finished);
    io.run();
  } else {
    MessageTransport<TokenFuzzWire> transport(TokenFuzzWire(io, token_fuzz_packets(bytes, plan.payload), plan.step));
    transport.expect_response();
    TransportPacketReader<TokenFuzzWire> reader(transport);
    read(io, reader, context, out, finished);
    io.run();
    // An answer whose last packet has come never waits for more.
    check(!transport.stream().read_past_end());
  }
  check(finished);
  return out;
}

}  // namespace
}  // namespace tesmark::fuzz

// Input: a byte of options (bit 0 lenient UTF-16, bits 1-2 the TDS version), two bytes of packet
// payload size, two of the wire's step, four batch sizes, then the answer's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesmark;
  using namespace tesmark::fuzz;
  token_fuzz_trace_every_token();
  if (size < 9) return 0;
  RowsFuzzPlan plan;
  plan.options = ValueOptions{(data[0] & 1) != 0};
  plan.version = kRowsFuzzVersions[(data[0] >> 1) & 3];
  plan.payload = 1 + (data[1] | data[2] << 8) % 4096u;
  plan.step = 1 + (data[3] | data[4] << 8) % 4104u;
  for (std::size_t i = 0; i < plan.batches.size(); ++i) plan.batches[i] = 1 + data[5 + i];
  const std::span<const std::uint8_t> bytes(data + 9, size - 9);

  const auto tokens = [](asio::io_context& io, PacketReader& reader, ConnectionContext& context,
                         RowsFuzzReading& out, bool& finished) {
    auto stream = std::make_shared<TokenStream>(reader, context);
    asio::co_spawn(io, rows_fuzz_tokens(*stream, out, finished), [stream](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  };
  const auto batched = [&plan](asio::io_context& io, PacketReader& reader, ConnectionContext& context,
                               RowsFuzzReading& out, bool& finished) {
    auto stream = std::make_shared<TokenStream>(reader, context);
    asio::co_spawn(io, rows_fuzz_batched_tokens(*stream, plan, out, finished), [stream](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  };
  const RowsFuzzReading reference = rows_fuzz_read(bytes, plan, false, tokens);
  rows_fuzz_check_same(reference, rows_fuzz_read(bytes, plan, true, batched));

  const auto results = [](const RowsFuzzPlan* batches) {
    return [batches](asio::io_context& io, PacketReader& reader, ConnectionContext& context, RowsFuzzReading& out,
                     bool& finished) {
      auto stream = std::make_shared<ResultStream>(rows_fuzz_result_stream(reader, context));
      asio::co_spawn(io, rows_fuzz_results(*stream, batches, out, finished), [stream](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    };
  };
  const RowsFuzzReading items = rows_fuzz_read(bytes, plan, false, results(nullptr));
  rows_fuzz_check_same(items, rows_fuzz_read(bytes, plan, true, results(&plan)));
  return 0;
}
