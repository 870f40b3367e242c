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
#include "tds_answer_fuzz.hpp"
#include "tabrix-core/trace.hpp"
#include "tesmark/tds/stream/message_transport.hpp"
#include "tesmark/tds/stream/transport_packet_reader.hpp"
#include "tesmark/tds/stream/token_stream.hpp"

namespace tesmark::fuzz {
namespace {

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
}  // namespace tesmark::fuzz

void* operator new(std::size_t size) {
  if (void* p = tesmark::fuzz::token_alloc_take(size, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = tesmark::fuzz::token_alloc_take(size, 0)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t a) {
  if (void* p = tesmark::fuzz::token_alloc_take(size, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t a) {
  if (void* p = tesmark::fuzz::token_alloc_take(size, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return tesmark::fuzz::token_alloc_take(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return tesmark::fuzz::token_alloc_take(size, 0);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace tesmark::fuzz {
namespace {

constexpr std::uint32_t kTokenFuzzVersions[] = {kTdsVersion74, 0x72090002, 0x71000001, 0x70000000};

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
}  // namespace tesmark::fuzz

// Input: a byte of options (bit 0 lenient UTF-16, bits 1-2 the TDS version), four slice sizes,
// then the answer's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesmark;
  using namespace tesmark::fuzz;
  token_fuzz_trace_every_token();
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
