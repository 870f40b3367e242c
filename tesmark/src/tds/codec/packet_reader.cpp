/*
 * Reads exact amounts, little-endian integers and counted text from a `PacketReader`, on
 * coroutines that wait only when the buffer runs dry. `take_into` does the copying for the others,
 * which differ in where the bytes go and in what remains after a failure.
 * `buffer_at_least_cancelled_by` adds cancellation to the reader's own wait.
 */
#include "tesmark/tds/codec/packet_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <tuple>

#include "tds/codec/utf16.hpp"

namespace tesmark {

namespace asio = boost::asio;

namespace {

// Fills `destination`, taking whatever is buffered at once and waiting only for the rest;
// `filled` counts the bytes in place, also when it fails.
asio::awaitable<std::expected<void, TdsError>> take_into(PacketReader& reader, std::span<std::uint8_t> destination,
                                                         std::size_t& filled) {
  for (;;) {
    const std::span<const std::uint8_t> have = reader.buffered();
    const std::size_t n = std::min(have.size(), destination.size() - filled);
    if (n > 0) std::memcpy(destination.data() + filled, have.data(), n);
    // Consumed only after the copy, because `have` points into the reader's buffer.
    reader.consume(n);
    filled += n;
    // Tested before any wait, so an empty destination succeeds without reading from the
    // connection.
    if (filled == destination.size()) co_return std::expected<void, TdsError>{};
    // One byte is enough to go on; asking for the whole rest would leave bytes that arrived before
    // a failure uncounted.
    auto more = co_await reader.buffer_at_least(1);
    if (!more) co_return std::unexpected(tds_error_from_io(more.error()));
  }
}

}  // namespace

asio::awaitable<std::expected<void, IoFailure>> PacketReader::buffer_at_least_cancelled_by(std::size_t n,
                                                                                          ReadCancellation cancel) {
  const auto aborted = [] { return std::unexpected(IoFailure::from_error_code(asio::error::operation_aborted)); };
  // A signal sent before the slot is bound would go unseen, so the flag is checked first.
  if (*cancel.cancelled) co_return aborted();
  // The wait runs as a task of its own, bound to the slot from its start: the task's cancellation
  // stays, so a signal that comes between two of its reads still ends it (by an exception).
  const auto executor = co_await asio::this_coro::executor;
  std::tuple<std::exception_ptr, std::expected<void, IoFailure>> done = co_await asio::co_spawn(
      executor, buffer_at_least(n), asio::bind_cancellation_slot(cancel.slot, asio::as_tuple(asio::use_awaitable)));
  // An exception counts as the abort only when the flag is set; others go on to the caller. A wait
  // that ended normally keeps its result even if the flag was set meanwhile.
  if (std::get<0>(done)) {
    if (*cancel.cancelled) co_return aborted();
    std::rethrow_exception(std::get<0>(done));
  }
  co_return std::move(std::get<1>(done));
}

asio::awaitable<std::expected<void, TdsError>> read_exact(PacketReader& reader, std::span<std::uint8_t> destination) {
  std::size_t filled = 0;
  auto read = co_await take_into(reader, destination, filled);
  co_return read;
}

// `width` must be at most 8, the size of the local array.
asio::awaitable<std::expected<std::uint64_t, TdsError>> read_uint_le(PacketReader& reader, std::size_t width) {
  std::array<std::uint8_t, 8> bytes{};
  const std::span<std::uint8_t> field(bytes.data(), width);
  auto read = co_await read_exact(reader, field);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::uint64_t v = 0;
  // Starts at the highest byte: 34 12 gives 0x1234.
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | bytes[i];
  co_return v;
}

// Appends `n` bytes to `out`, growing it by one step at a time, so a large announced length takes
// memory only as data arrives. For 10000 bytes the steps are 8192 and 1808.
asio::awaitable<std::expected<void, TdsError>> read_bytes_stepwise(PacketReader& reader, std::vector<std::uint8_t>& out,
                                                                   std::uint64_t n) {
  constexpr std::uint64_t kStep = 8192;
  while (n > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min(kStep, n));
    const std::size_t at = out.size();
    out.resize(at + step);
    std::size_t filled = 0;
    auto read = co_await take_into(reader, std::span<std::uint8_t>(out.data() + at, step), filled);
    if (!read) {
      // Drops the part of the step that was not filled, so `out` ends with the last byte received.
      out.resize(at + filled);
      co_return read;
    }
    n -= step;
  }
  co_return std::expected<void, TdsError>{};
}

asio::awaitable<std::expected<std::string, TdsError>> read_counted_text(PacketReader& reader, std::size_t count_width) {
  auto units = co_await read_uint_le(reader, count_width);
  if (!units) co_return std::unexpected(std::move(units.error()));
  std::vector<std::uint8_t> bytes;
  // The count is in UTF-16 units, two bytes each; a count of 0 gives an empty string.
  auto read = co_await read_bytes_stepwise(reader, bytes, 2 * *units);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::string text;
  if (!append_utf16le_as_utf8(bytes, text)) {
    co_return std::unexpected(tds_error_from_io({IoErrorKind::InvalidData, std::string(kInvalidUtf16Data)}));
  }
  co_return text;
}

}  // namespace tesmark
