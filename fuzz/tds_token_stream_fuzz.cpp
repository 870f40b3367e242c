// Any bytes as one server answer, read token by token: once with every byte there from the start,
// and once shown in slices whose sizes the input picks (as packets and TCP writes would cut it), the
// two must give the same tokens and end the same way (the end, the answer's first server error, or
// the same refusal), and the trace events of every token are built. However long the lengths and
// counts the bytes announce, no single allocation may exceed what 8,192 entries or the bytes that
// arrived can explain: a reader that trusts an announced count or length before its data is there
// fails here, not only under -rss_limit_mb.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "tabrix-core/trace.hpp"
#include "tesmark/tds/stream/message_transport.hpp"
#include "tesmark/tds/stream/packet_reader.hpp"
#include "tesmark/tds/stream/token_stream.hpp"

using tabrix::fuzz::check;
using namespace tesmark;

namespace {

namespace asio = boost::asio;

// The largest single allocation made while a token is being read.
std::atomic<bool> token_alloc_watching{false};
std::atomic<std::size_t> token_alloc_largest{0};

void* token_alloc_take(std::size_t size, std::size_t alignment) {
  if (token_alloc_watching.load(std::memory_order_relaxed) &&
      size > token_alloc_largest.load(std::memory_order_relaxed)) {
    token_alloc_largest.store(size, std::memory_order_relaxed);
  }
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&p, alignment, size == 0 ? alignment : size) != 0) {
    p = nullptr;
  }
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = token_alloc_take(size, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = token_alloc_take(size, 0)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t a) {
  if (void* p = token_alloc_take(size, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t a) {
  if (void* p = token_alloc_take(size, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return token_alloc_take(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return token_alloc_take(size, 0); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

constexpr std::uint32_t kTokenFuzzVersions[] = {kTdsVersion74, 0x72090002, 0x71000001, 0x70000000};

// Shows the answer's bytes a slice at a time, the slices' sizes taken in turn from `slices`
// (all of them at once when `slices` is empty); the answer ends where the bytes do.
class TokenFuzzReader final : public PacketReader {
 public:
  TokenFuzzReader(std::span<const std::uint8_t> all, std::span<const std::size_t> slices)
      : all_(all), slices_(slices), shown_(slices.empty() ? all.size() : 0) {}
  [[nodiscard]] std::span<const std::uint8_t> buffered() const noexcept override {
    return all_.subspan(taken_, shown_ - taken_);
  }
  void consume(std::size_t n) noexcept override {
    check(n <= shown_ - taken_);
    taken_ += n;
  }
  asio::awaitable<std::expected<void, IoFailure>> buffer_at_least(std::size_t n) override {
    while (shown_ - taken_ < n) {
      if (shown_ == all_.size()) {
        co_return std::unexpected(IoFailure{IoErrorKind::UnexpectedEof, "No more packets in the wire"});
      }
      shown_ = std::min(all_.size(), shown_ + slices_[turn_++ % slices_.size()]);
    }
    co_return std::expected<void, IoFailure>{};
  }
  [[nodiscard]] bool response_ended() const noexcept override { return taken_ == all_.size(); }
  void set_packet_size(std::uint32_t size) noexcept override { packet_size_ = size; }
  [[nodiscard]] std::uint32_t packet_size() const { return packet_size_; }

 private:
  std::span<const std::uint8_t> all_;
  std::span<const std::size_t> slices_;
  std::size_t shown_;
  std::size_t taken_ = 0;
  std::size_t turn_ = 0;
  std::uint32_t packet_size_ = 4096;  // a transport's own until the server sets another
};

// Takes every trace event and drops it: the token dumps are built for every token (they must not
// fail on anything a server sends), and nothing is written.
class TokenFuzzTraceSink final : public tabrix::core::trace::Subscriber {
 public:
  void event(const tabrix::core::trace::EventDef&, std::span<const tabrix::core::trace::FieldValue>) override {}
};

// What a reading gave: the tokens, then how the answer ended (nothing: its plain end), and what it
// left on the connection.
struct TokenFuzzReading {
  std::vector<StreamToken> tokens;
  std::optional<TdsError> ending;
  std::uint32_t packet_size = 0;
  std::uint64_t transaction_descriptor = 0;
  std::uint32_t tds_version = 0;
};

asio::awaitable<void> token_fuzz_read_all(TokenStream& stream, TokenFuzzReading& out, bool& finished) {
  for (;;) {
    token_alloc_watching = true;
    TokenStream::Item item = co_await stream.next();
    token_alloc_watching = false;
    if (!item) break;
    if (!item->has_value()) {
      out.ending = std::move(item->error());
      break;
    }
    out.tokens.push_back(std::move(**item));
  }
  // Nothing after the end or the error.
  TokenStream::Item after = co_await stream.next();
  check(!after.has_value());
  finished = true;
}

// One answer through `reader`, to its end, on `io` (which the reader's waits complete on).
TokenFuzzReading token_fuzz_run(asio::io_context& io, PacketReader& reader, std::uint32_t tds_version,
                                ValueOptions options) {
  ConnectionContext context;
  context.tds_version = tds_version;
  context.value_options = options;
  TokenStream stream(reader, context);
  TokenFuzzReading out;
  bool finished = false;
  asio::co_spawn(io, token_fuzz_read_all(stream, out, finished), asio::detached);
  io.run();
  check(finished);
  out.transaction_descriptor = context.transaction_descriptor;
  out.tds_version = context.tds_version;
  return out;
}

TokenFuzzReading token_fuzz_read(std::span<const std::uint8_t> bytes, std::span<const std::size_t> slices,
                                 std::uint32_t tds_version, ValueOptions options) {
  asio::io_context io;
  TokenFuzzReader reader(bytes, slices);
  TokenFuzzReading out = token_fuzz_run(io, reader, tds_version, options);
  out.packet_size = reader.packet_size();
  return out;
}

// Both readings gave the same tokens (by their diagnostic texts, which NaN payloads do not
// upset), the same ending and the same connection state.
void token_fuzz_check_same(const TokenFuzzReading& a, const TokenFuzzReading& b) {
  check(a.tokens.size() == b.tokens.size());
  for (std::size_t i = 0; i < a.tokens.size(); ++i) {
    check(stream_token_debug_text(a.tokens[i]) == stream_token_debug_text(b.tokens[i]));
  }
  check(a.ending == b.ending);
  check(a.packet_size == b.packet_size);
  check(a.transaction_descriptor == b.transaction_descriptor);
  check(a.tds_version == b.tds_version);
}

// The answer's bytes as packets on a wire that hands them over a few at a time and then ends.
// Asking it for bytes once every packet is delivered is noted: an answer whose last packet has
// come must never wait for more, since a server sends nothing before the next request.
class TokenFuzzWire {
 public:
  using executor_type = asio::io_context::executor_type;
  TokenFuzzWire(asio::io_context& io, std::vector<std::uint8_t> wire, std::size_t step)
      : executor_(io.get_executor()), wire_(std::move(wire)), step_(step) {}
  [[nodiscard]] executor_type get_executor() const noexcept { return executor_; }
  [[nodiscard]] bool read_past_end() const noexcept { return read_past_end_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (at_ == wire_.size()) {
            read_past_end_ = true;
            ec = asio::error::eof;
          } else {
            n = asio::buffer_copy(into, asio::buffer(wire_.data() + at_, std::min(step_, wire_.size() - at_)));
            at_ += n;
          }
          asio::post(executor_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& from) {
          const std::size_t n = asio::buffer_size(from);
          asio::post(executor_, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
        },
        token, buffers);
  }

 private:
  executor_type executor_;
  std::vector<std::uint8_t> wire_;
  std::size_t step_;
  std::size_t at_ = 0;
  bool read_past_end_ = false;
};

// The answer as reply packets of `payload` bytes each (the last one marked as the message's end).
std::vector<std::uint8_t> token_fuzz_packets(std::span<const std::uint8_t> bytes, std::size_t payload) {
  std::vector<std::uint8_t> wire;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(payload, bytes.size() - at);
    PacketHeader header;
    header.ty = PacketType::TabularResult;
    header.status = at + n == bytes.size() ? PacketStatus::EndOfMessage : PacketStatus::NormalMessage;
    header.length = static_cast<std::uint16_t>(n + kPacketHeaderLength);
    header.encode(wire);
    wire.insert(wire.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < bytes.size());
  return wire;
}

// The same reading through the connection's transport, from packets on a wire.
TokenFuzzReading token_fuzz_read_packets(std::span<const std::uint8_t> bytes, std::size_t payload, std::size_t step,
                                         std::uint32_t tds_version, ValueOptions options, bool& read_past_end) {
  asio::io_context io;
  MessageTransport<TokenFuzzWire> transport(TokenFuzzWire(io, token_fuzz_packets(bytes, payload), step));
  transport.expect_response();
  TransportPacketReader<TokenFuzzWire> reader(transport);
  TokenFuzzReading out = token_fuzz_run(io, reader, tds_version, options);
  out.packet_size = transport.packet_size();
  read_past_end = transport.stream().read_past_end();
  return out;
}

// The largest entry a count on the wire may have reserved ahead of its data.
constexpr std::size_t kTokenFuzzEntry =
    std::max({sizeof(MetaDataColumn), sizeof(AltMetaDataColumn), sizeof(ColumnValue), sizeof(StreamToken),
              sizeof(std::uint16_t)});

}  // namespace

// Input: a byte of options (bit 0 lenient UTF-16, bits 1-2 the TDS version), four slice sizes,
// then the answer's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool traced = [] {
    tabrix::core::trace::set_subscriber(std::make_shared<TokenFuzzTraceSink>());
    return true;
  }();
  (void)traced;
  if (size < 5) return 0;
  const ValueOptions options{(data[0] & 1) != 0};
  const std::uint32_t version = kTokenFuzzVersions[(data[0] >> 1) & 3];
  std::array<std::size_t, 4> slices{};
  for (std::size_t i = 0; i < slices.size(); ++i) slices[i] = 1 + data[1 + i] % 48;
  const std::span<const std::uint8_t> bytes(data + 5, size - 5);

  token_alloc_largest = 0;
  const TokenFuzzReading whole = token_fuzz_read(bytes, {}, version, options);
  const TokenFuzzReading cut = token_fuzz_read(bytes, slices, version, options);
  token_fuzz_check_same(whole, cut);

  // Packets of 1 to 256 payload bytes, the wire handing over 1 to 64 bytes at a time.
  bool read_past_end = false;
  const TokenFuzzReading packets =
      token_fuzz_read_packets(bytes, 1 + (data[1] ^ data[2]) % 256u, 1 + data[3] % 64u, version,
                              options, read_past_end);
  check(!read_past_end);
  token_fuzz_check_same(whole, packets);
  // A u16 body is allocated whole (at most 65,535 bytes); anything else grows with what arrived,
  // a vector at most doubling past it, a text at most tripling in UTF-8.
  check(token_alloc_largest <= 8192 * kTokenFuzzEntry + 8 * bytes.size() + 65536 + 4096);
  return 0;
}
