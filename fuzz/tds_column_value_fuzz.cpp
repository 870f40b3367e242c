// Any bytes as one column value of a type picked by the input's first four bytes: read whole from
// buffered bytes and from a packet reader that shows the bytes a few at a time, both answers must
// agree (the same value taking the same bytes, the same refusal, or the end of the stream where
// the bytes stop short), and a cut of the bytes must ask for more or refuse as the whole does.
// Long announced lengths must not make the reader hold more than what has arrived.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz_support.hpp"
#include "tds/codec/column_data/var_len.hpp"
#include "tesmark/tds/codec/packet_reader.hpp"

namespace tesmark {
namespace {

using tabrix::fuzz::check;

namespace asio = boost::asio;

constexpr std::uint8_t kFixedBytes[] = {0x1F, 0x30, 0x32, 0x34, 0x38, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x7A, 0x7F};
constexpr std::uint8_t kVarBytes[] = {0x22, 0x23, 0x24, 0x26, 0x28, 0x29, 0x2A, 0x2B, 0x62, 0x63, 0x68, 0x6A,
                                      0x6C, 0x6D, 0x6E, 0x6F, 0xA5, 0xA7, 0xAD, 0xAF, 0xE7, 0xEF, 0xF0, 0xF1};
const std::optional<Collation> kCollations[] = {std::nullopt, Collation{0x0409, 52}, Collation{0x041E, 0},
                                                Collation{0x0411, 0}, Collation{0x0409, 1}};

ColumnType pick_type(std::uint8_t kind, std::uint8_t code, std::uint8_t len) {
  switch (kind % 5) {
    case 0: return *fixed_len_code_from_byte(kFixedBytes[code % 12]);
    case 1: {
      const VarLenCode c = *var_len_code_from_byte(kVarBytes[code % 24]);
      // Half the lengths are the PLP marker, so that both layouts of the byte types are reached.
      const std::uint64_t declared = (len & 1) != 0 ? 0xFFFF : len;
      return VarLenContext{c, declared, kCollations[(code / 24) % 5]};
    }
    case 2: return VarLenSizedPrecision{VarLenCode::Decimaln, 17, 38, static_cast<std::uint8_t>(len % 39)};
    case 3:
      return XmlType{(len & 1) != 0 ? std::make_shared<const XmlSchema>(XmlSchema{"d", "o", "c"}) : nullptr};
    default: return UdtInfo{len, "d", "s", "t", "a"};
  }
}

// Shows the bytes `slice` at a time, as packets would bring them.
class FuzzSlicedReader final : public PacketReader {
 public:
  FuzzSlicedReader(std::span<const std::uint8_t> all, std::size_t slice) : all_(all), slice_(slice) {}
  [[nodiscard]] std::span<const std::uint8_t> buffered() const noexcept override {
    return all_.subspan(taken_, shown_ - taken_);
  }
  void consume(std::size_t n) noexcept override { taken_ += n; }
  asio::awaitable<std::expected<void, IoFailure>> buffer_at_least(std::size_t n) override {
    while (shown_ - taken_ < n) {
      if (shown_ == all_.size()) {
        co_return std::unexpected(IoFailure{IoErrorKind::UnexpectedEof, "No more packets in the wire"});
      }
      shown_ = std::min(all_.size(), shown_ + slice_);
      most_held_ = std::max(most_held_, shown_ - taken_);
    }
    co_return std::expected<void, IoFailure>{};
  }
  [[nodiscard]] std::size_t taken() const { return taken_; }
  [[nodiscard]] std::size_t most_held() const { return most_held_; }

 private:
  std::span<const std::uint8_t> all_;
  std::size_t slice_;
  std::size_t taken_ = 0;
  std::size_t shown_ = 0;
  std::size_t most_held_ = 0;
};

asio::awaitable<void> fuzz_read_into(PacketReader& reader, const ColumnType& type, ValueOptions options,
                                     std::optional<std::expected<ColumnValue, TdsError>>& out) {
  auto got = co_await read_column_value(reader, type, options);
  out.emplace(std::move(got));
}

std::optional<std::expected<ColumnValue, TdsError>> fuzz_read_value(PacketReader& reader, const ColumnType& type,
                                                                    ValueOptions options) {
  std::optional<std::expected<ColumnValue, TdsError>> out;
  asio::io_context io;
  asio::co_spawn(io, fuzz_read_into(reader, type, options, out), asio::detached);
  io.run();
  return out;
}

}  // namespace
}  // namespace tesmark

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesmark;
  if (size < 4) return 0;
  const ColumnType type = pick_type(data[0], data[1], data[2]);
  const ValueOptions options{(data[0] & 0x80) != 0};
  const std::size_t slice = 1 + data[3] % 32;
  const std::span<const std::uint8_t> bytes(data + 4, size - 4);

  const DecodeStep<ColumnValue> whole = decode_column_value(bytes, type, options);
  if (const NeedBytes* need = whole.need()) check(need->total > bytes.size());
  const std::size_t end = whole.done() ? whole.consumed() : bytes.size();
  check(end <= bytes.size());
  // Every cut of a short value; a long one's cuts sampled.
  const std::size_t stride = std::max<std::size_t>(1, end / 256);
  for (std::size_t cut = 0; cut < end; cut += stride) {
    const DecodeStep<ColumnValue> part = decode_column_value(bytes.first(cut), type, options);
    if (const NeedBytes* need = part.need()) {
      check(need->total > cut);
      check(!whole.done() || need->total <= end);
    } else {
      check(part.error() != nullptr && whole.error() != nullptr && *part.error() == *whole.error());
    }
  }

  FuzzSlicedReader reader(bytes, slice);
  const std::optional<std::expected<ColumnValue, TdsError>> read = fuzz_read_value(reader, type, options);
  check(read.has_value());
  if (whole.done()) {
    check(read->has_value());
    // Compared by their diagnostic texts, which NaN payloads do not upset.
    check(fmt::format("{}", **read) == fmt::format("{}", whole.value()));
    check(reader.taken() == whole.consumed());
  } else if (const TdsError* error = whole.error()) {
    check(!read->has_value() && read->error() == *error);
  } else {
    check(!read->has_value() && read->error().kind() == TdsError::Kind::Io &&
          read->error().io_kind() == IoErrorKind::UnexpectedEof);
  }
  // The reader never waits for more than a value needs at once beyond one slice of a packet.
  check(reader.most_held() <= std::max<std::size_t>(end, 8 + 4 + 8192) + slice);
  return 0;
}
