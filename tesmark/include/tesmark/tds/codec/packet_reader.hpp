#pragma once
// What the resumable readers of column descriptions and values see of a connection: the answer
// bytes buffered so far, taking some of them, and waiting for more. Readers try the decoders over
// buffered bytes first (the fast path, no wait); only a value that is not all there yet costs a
// wait, and a large one (PLP, TEXT, IMAGE) is then taken as it arrives, piece by piece, so no byte
// is looked at twice and memory follows what has arrived rather than what was announced.
//
// One task reads a reader at a time; the transport behind it must outlive it. The reader of a
// connection's transport is `TransportPacketReader` (stream/transport_packet_reader.hpp).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/decode_step.hpp"
#include "tesmark/tds/codec/read_cancellation.hpp"

namespace tesmark {

class PacketReader {
 public:
  virtual ~PacketReader() = default;

  /// The bytes received and not yet taken; valid until the next `consume` or wait.
  [[nodiscard]] virtual std::span<const std::uint8_t> buffered() const noexcept = 0;
  /// Takes the first `n` buffered bytes (`n` at most `buffered().size()`).
  virtual void consume(std::size_t n) noexcept = 0;
  /// Waits until at least `n` bytes are buffered. The end of the stream first is `UnexpectedEof`
  /// "No more packets in the wire".
  virtual boost::asio::awaitable<std::expected<void, IoFailure>> buffer_at_least(std::size_t n) = 0;
  /// `buffer_at_least` ended by `cancel` (which needs its flag), not by the awaiting task's own
  /// cancellation; once cancelled it fails. A reader whose reads take `cancel` themselves spares
  /// the task of its own that the others' waits are run in, so that the signal stays.
  virtual boost::asio::awaitable<std::expected<void, IoFailure>> buffer_at_least_cancelled_by(std::size_t n,
                                                                                           ReadCancellation cancel);
  /// `buffer_at_least` without a wait, from what has been received already: true when at least
  /// `n` bytes are buffered then, false when that needs a wait.
  virtual bool buffer_received(std::size_t n) { return buffered().size() >= n; }
  /// Whether the packet that ends the server's message has arrived and every byte of it is taken.
  /// A reader that knows no message bounds never says so; its answer ends at the stream's end.
  [[nodiscard]] virtual bool response_ended() const noexcept { return false; }
  /// The reader whose bytes this one hands out, for a caller that only takes bytes already
  /// buffered and so needs none of a wrapper's waits: this reader unless it wraps another.
  [[nodiscard]] virtual PacketReader& unwrapped() noexcept { return *this; }
  /// Takes the packet size the server set, for the requests that follow; a reader with no
  /// transport to send on ignores it.
  virtual void set_packet_size(std::uint32_t size) noexcept { (void)size; }
};

/// Fills `destination` with the next bytes, taking them as they arrive. A failure is the
/// client's I/O error; the bytes taken before it stay taken.
boost::asio::awaitable<std::expected<void, TdsError>> read_exact(PacketReader& reader,
                                                                 std::span<std::uint8_t> destination);

/// The next `width` bytes (1 to 8) as a little-endian unsigned integer.
boost::asio::awaitable<std::expected<std::uint64_t, TdsError>> read_uint_le(PacketReader& reader, std::size_t width);

/// Appends exactly `n` bytes to `out`, growing it by at most 8,192 bytes ahead of what has
/// arrived; on a failure `out` keeps only the bytes really read.
boost::asio::awaitable<std::expected<void, TdsError>> read_bytes_stepwise(PacketReader& reader,
                                                                          std::vector<std::uint8_t>& out,
                                                                          std::uint64_t n);

/// A B_VARCHAR (one-byte count of UTF-16 units) or, with `count_width` 2, a US_VARCHAR, as
/// UTF-8. Bad UTF-16 is `Io` `InvalidData` "Invalid UTF-16 data.", as the stream text readers
/// give it.
boost::asio::awaitable<std::expected<std::string, TdsError>> read_counted_text(PacketReader& reader,
                                                                               std::size_t count_width);

/// Runs a decoder over buffered bytes until it finishes or refuses, waiting for the bytes it
/// asks for in between, and takes the bytes of the value it finished. For values whose length
/// is known from a short prefix (the decoder then asks once for the rest).
template <class T, class Decode>
boost::asio::awaitable<std::expected<T, TdsError>> read_decoded(PacketReader& reader, Decode decode) {
  for (;;) {
    DecodeStep<T> step = decode(reader.buffered());
    if (step.done()) {
      const std::size_t consumed = step.consumed();
      T value = std::move(step).value();
      reader.consume(consumed);
      co_return value;
    }
    if (const TdsError* error = step.error()) co_return std::unexpected(*error);
    const std::size_t total = step.need()->total;
    auto filled = co_await reader.buffer_at_least(total);
    if (!filled) co_return std::unexpected(tds_error_from_io(filled.error()));
  }
}

}  // namespace tesmark
