// A canned answer of 1,000,000 rows (int, nvarchar(50), decimal(18,2), datetime2) in 4,096-byte
// packets, read from memory by the message layer the way a connection reads a socket: once as
// tokens through `TokenStream`, once as rows through `ResultStream` under the default 30 s
// command deadline, each the way a reader that keeps up takes them (as the SQL Server driver
// does): the rows that have arrived by the batch without a wait (`try_next_rows`,
// `try_next_result_rows`, each row written over the one in its place), any other token or item
// that has arrived one at a time (`try_next`, `try_next_result_item`), awaiting only when the
// next part is still on the wire. The floor, in the same run, walks the same packets
// and copies their payloads and nothing else. Prints rows/s and each path's ratio to the floor
// (goal: at most 4), and beside them what the row form costs by itself: the same rows written by a
// loop made for these four columns alone.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "tds/codec/utf16.hpp"
#include "tesmark/tds/stream/message_transport.hpp"
#include "tesmark/tds/stream/transport_packet_reader.hpp"
#include "tesmark/tds/stream/result_stream.hpp"
#include "tesmark/tds/stream/token_stream.hpp"

namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kPacketSize = 4096;
constexpr int kRounds = 3;

void put_le(Bytes& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_units(Bytes& out, std::string_view ascii) {
  for (const char c : ascii) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
}
void put_name(Bytes& out, std::string_view ascii) {
  out.push_back(static_cast<std::uint8_t>(ascii.size()));
  put_units(out, ascii);
}

// The answer's token bytes, written from the wire layouts; `rows_at` is where its first row starts.
Bytes answer_tokens(std::size_t& rows_at) {
  Bytes out;
  out.push_back(0x81);
  put_le(out, 4, 2);
  const auto column = [&out](std::initializer_list<std::uint8_t> type, std::string_view name) {
    put_le(out, 0, 4);  // user type
    put_le(out, 1, 2);  // nullable
    out.insert(out.end(), type);
    put_name(out, name);
  };
  column({0x26, 0x04}, "id");
  column({0xE7, 100, 0, 0x09, 0x04, 0xD0, 0x00, 0x34}, "name");
  column({0x6A, 0x09, 18, 2}, "amount");
  column({0x2A, 0x07}, "stamp");
  char name[32];
  rows_at = out.size();
  for (std::size_t i = 0; i < kRows; ++i) {
    out.push_back(0xD1);
    out.push_back(4);
    put_le(out, i, 4);
    const int n = std::snprintf(name, sizeof name, "customer %07zu", i);
    put_le(out, static_cast<std::uint64_t>(n) * 2, 2);
    put_units(out, std::string_view(name, static_cast<std::size_t>(n)));
    out.push_back(9);
    out.push_back(1);
    put_le(out, i * 101 + 12345, 8);
    out.push_back(8);
    put_le(out, (i % 864'000'000'000ULL) * 7, 5);
    put_le(out, 737'000 + i % 3650, 3);
  }
  out.push_back(0xFD);
  put_le(out, 0x10, 2);
  put_le(out, 0xC1, 2);
  put_le(out, kRows, 8);
  return out;
}

Bytes in_packets(const Bytes& payload) {
  Bytes out;
  const std::size_t room = kPacketSize - 8;
  for (std::size_t at = 0; at < payload.size(); at += room) {
    const std::size_t n = std::min(room, payload.size() - at);
    out.insert(out.end(), {0x04, static_cast<std::uint8_t>(at + n == payload.size() ? 1 : 0),
                           static_cast<std::uint8_t>((n + 8) >> 8), static_cast<std::uint8_t>(n + 8), 0, 0, 1, 0});
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
               payload.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return out;
}

// A stream over bytes in memory: reads take what is left, each completing through the executor as
// a socket's would; writes are taken whole and dropped.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;
  MemoryStream(executor_type executor, std::span<const std::uint8_t> bytes) : executor_(std::move(executor)), bytes_(bytes) {}
  [[nodiscard]] executor_type get_executor() const { return executor_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          const std::size_t n = asio::buffer_copy(into, asio::buffer(bytes_.data() + at_, bytes_.size() - at_));
          at_ += n;
          const boost::system::error_code ec = n == 0 ? asio::error::eof : boost::system::error_code{};
          auto executor = asio::get_associated_executor(handler, executor_);
          asio::post(executor, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& from) {
          const std::size_t n = asio::buffer_size(from);
          auto executor = asio::get_associated_executor(handler, executor_);
          asio::post(executor, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
        },
        token, buffers);
  }

 private:
  executor_type executor_;
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

using Transport = tesmark::MessageTransport<MemoryStream>;

struct Tally {
  std::size_t rows = 0;
  std::uint64_t ids = 0;
  std::uint64_t text_bytes = 0;
  std::string failure;
};

// Rows taken at once, as the SQL Server driver takes them.
constexpr std::size_t kRowsAtOnce = 32;

void tally_row(Tally& tally, const std::vector<tesmark::ColumnValue>& data) {
  ++tally.rows;
  if (const auto* id = data[0].get_if<std::int32_t>(); id && *id) tally.ids += static_cast<std::uint64_t>(**id);
  if (const auto* name = data[1].get_if<std::string>(); name && *name) tally.text_bytes += (*name)->size();
}

// The row form's own cost: the same rows written into the same values by a loop that knows these
// four columns and checks nothing but their layout, over the token bytes as one run (no packets,
// no transport, no plan). No general decoder can be faster than this; it shows how much of the
// ratio is the values themselves (a `ColumnValue` a cell, a `std::string` a text).
double row_form_time(std::span<const std::uint8_t> rows_bytes, Tally& tally) {
  const auto le = [](const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, width);
    return v;
  };
  std::vector<tesmark::TokenRow> rows(kRowsAtOnce);
  for (tesmark::TokenRow& row : rows) row.data.resize(4);
  tally = Tally{};
  const auto start = std::chrono::steady_clock::now();
  const std::uint8_t* p = rows_bytes.data();
  const std::uint8_t* const end = p + rows_bytes.size();
  while (p != end && tally.failure.empty()) {
    std::size_t count = 0;
    for (; count < kRowsAtOnce && p != end; ++count) {
      std::vector<tesmark::ColumnValue>& data = rows[count].data;
      if (p[0] != 0xD1 || p[1] != 4) break;
      data[0].reuse_as<std::int32_t>() = static_cast<std::int32_t>(le(p + 2, 4));
      p += 6;
      const std::size_t units = le(p, 2);
      std::optional<std::string>& text = data[1].reuse_as<std::string>();
      if (!text) text.emplace();
      if (!tesmark::assign_utf16le_as_utf8(std::span<const std::uint8_t>(p + 2, units), *text)) break;
      p += 2 + units;
      if (p[0] != 9) break;
      std::optional<tesmark::Numeric>& amount = data[2].reuse_as<tesmark::Numeric>();
      if (!amount) amount.emplace();
      const auto magnitude = static_cast<__int128>(le(p + 2, 8));
      amount->value = p[1] == 1 ? magnitude : -magnitude;
      amount->scale = 2;
      p += 10;
      if (p[0] != 8) break;
      std::optional<tesmark::DateTime2>& stamp = data[3].reuse_as<tesmark::DateTime2>();
      if (!stamp) stamp.emplace();
      const std::uint64_t word = le(p + 1, 8);
      stamp->time.increments = word & 0xFF'FFFF'FFFF;
      stamp->time.scale = 7;
      stamp->date.days = static_cast<std::uint32_t>(word >> 40);
      p += 9;
    }
    for (std::size_t i = 0; i < count; ++i) tally_row(tally, rows[i].data);
    if (count < kRowsAtOnce && p != end) tally.failure = "a row of another layout";
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `read` over a fresh transport that has just sent its request, as a command does.
template <class Read>
double timed(const Bytes& wire, Read read) {
  asio::io_context io;
  Transport transport(MemoryStream(io.get_executor(), wire));
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    static const std::uint8_t kBatch[] = {'s', 0, 'e', 0, 'l', 0};
    auto sent = co_await transport.send_message(tesmark::PacketHeader{}, tesmark::EncodedMessage{kBatch});
    if (!sent) std::printf("request failed: %s\n", sent.error().display().c_str());
    co_await read(transport);
  }, asio::detached);
  io.run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double best_of(const Bytes& wire, const auto& read) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) best = std::min(best, timed(wire, read));
  return best;
}

void check(const char* what, const Tally& tally, const Tally& want) {
  if (!tally.failure.empty()) std::printf("%s failed: %s\n", what, tally.failure.c_str());
  if (tally.rows != want.rows || tally.ids != want.ids || tally.text_bytes != want.text_bytes) {
    std::printf("%s read %zu rows, ids %llu, text %llu bytes; want %zu, %llu, %llu\n", what, tally.rows,
                static_cast<unsigned long long>(tally.ids), static_cast<unsigned long long>(tally.text_bytes),
                want.rows, static_cast<unsigned long long>(want.ids),
                static_cast<unsigned long long>(want.text_bytes));
  }
}

}  // namespace

int main() {
  std::size_t rows_at = 0;
  const Bytes tokens = answer_tokens(rows_at);
  const Bytes wire = in_packets(tokens);
  Tally want;
  want.rows = kRows;
  for (std::size_t i = 0; i < kRows; ++i) want.ids += i;
  want.text_bytes = kRows * 16;
  std::printf("answer: %zu rows, %.1f MB in %zu-byte packets\n", kRows, static_cast<double>(wire.size()) / 1e6,
              kPacketSize);

  // The floor: the packets walked and their payloads copied out, nothing decoded.
  std::uint64_t copied = 0;
  double floor = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::uint8_t> payload(kPacketSize);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at < wire.size();) {
      const std::size_t length = (std::size_t{wire[at + 2]} << 8) | wire[at + 3];
      std::memcpy(payload.data(), wire.data() + at + 8, length - 8);
      sum += payload[(length - 8) / 2];
      at += length;
    }
    floor = std::min(floor, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    copied += sum;
  }
  std::printf("floor (walk the packets, copy payloads): %.1f M rows/s (%.1f ms; checksum %llu)\n",
              static_cast<double>(kRows) / floor / 1e6, floor * 1e3, static_cast<unsigned long long>(copied % 1000));

  // The rows alone: the metadata before them and the DONE after them (13 bytes) left out.
  const std::span<const std::uint8_t> rows_bytes(tokens.data() + rows_at, tokens.size() - rows_at - 13);
  Tally by_form;
  double form_time = 1e9;
  for (int round = 0; round < kRounds; ++round) form_time = std::min(form_time, row_form_time(rows_bytes, by_form));
  check("the row form", by_form, want);
  std::printf("the row form alone (a loop for these four columns, no packets): %.2f M rows/s (%.1f ms), ratio %.2f\n",
              static_cast<double>(kRows) / form_time / 1e6, form_time * 1e3, form_time / floor);

  Tally by_tokens;
  const double token_time = best_of(wire, [&](Transport& transport) -> asio::awaitable<void> {
    by_tokens = Tally{};
    tesmark::TransportPacketReader<MemoryStream> reader(transport);
    tesmark::ConnectionContext context;
    tesmark::TokenStream stream(reader, context);
    // Tokens already received are taken without a wait, each row decoded over the one before.
    tesmark::TokenStream::Item item;
    std::vector<tesmark::TokenRow> rows(kRowsAtOnce);
    for (;;) {
      if (const std::size_t count = stream.try_next_rows(rows)) {
        for (std::size_t i = 0; i < count; ++i) tally_row(by_tokens, rows[i].data);
        continue;
      }
      if (!stream.try_next(item)) {
        tesmark::TokenStream::Item next = co_await stream.next();
        item = std::move(next);
      }
      if (!item) break;
      if (!*item) {
        by_tokens.failure = item->error().display();
        break;
      }
      if (const auto* row = (*item)->get_if<tesmark::StreamToken::Kind::Row>()) tally_row(by_tokens, row->data);
    }
  });
  check("TokenStream", by_tokens, want);
  std::printf("TokenStream: %.2f M rows/s (%.1f ms), ratio %.2f to the floor (goal <= 4)\n",
              static_cast<double>(kRows) / token_time / 1e6, token_time * 1e3, token_time / floor);

  const auto clock = qvr::platform::real_clock();
  const auto rows_through = [&](std::optional<std::chrono::nanoseconds> bound, const char* what) {
    Tally by_rows;
    const double row_time = best_of(wire, [&](Transport& transport) -> asio::awaitable<void> {
      by_rows = Tally{};
      tesmark::TransportPacketReader<MemoryStream> reader(transport);
      tesmark::ConnectionContext context;
      tesmark::ResultStream stream(
          tesmark::deadline_token_stream(reader, context, bound, clock, transport.guards().out_of_sync));
      tesmark::ResultRead item(std::nullopt);
      tesmark::ResultRowBatch batch;
      for (;;) {
        if (tesmark::try_next_result_rows(stream, batch, kRowsAtOnce) != 0) {
          for (const tesmark::TokenRow& row : batch.taken()) tally_row(by_rows, row.data);
          continue;
        }
        if (!tesmark::try_next_result_item(stream, item)) {
          tesmark::ResultRead next = co_await tesmark::next_result_item(stream);
          item = std::move(next);
        }
        if (!item) {
          by_rows.failure = item.error().display();
          break;
        }
        if (!*item) break;
        if (const auto* row = std::get_if<tesmark::ResultRow>(&**item)) tally_row(by_rows, row->data);
      }
    });
    check(what, by_rows, want);
    std::printf("%s: %.2f M rows/s (%.1f ms), ratio %.2f to the floor (goal <= 4)\n", what,
                static_cast<double>(kRows) / row_time / 1e6, row_time * 1e3, row_time / floor);
  };
  // The default bound is the user's path; without one, what the deadline costs shows.
  rows_through(std::chrono::seconds(30), "ResultStream, 30 s command deadline");
  rows_through(std::nullopt, "ResultStream, no command deadline");
  return 0;
}
