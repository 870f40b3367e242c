#pragma once
// The message layer of a connection: a request message cut into packets of the negotiated size
// (one packet id per message, the last packet marked end of message), response payloads handed
// to the decoders by exact lengths, and the two guard flags that refuse a connection a cancelled
// write or a command time-out left out of step with the server. Only the end of a successful
// send clears `write_poisoned`; nothing clears `out_of_sync`.
//
// One task uses a transport at a time. Any wait may be abandoned (the coroutine cancelled or
// destroyed): the flags record what that leaves half-done.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/secret_bytes.hpp"
#include "tesmark/error.hpp"
#include "tesmark/tds/codec/packet.hpp"
#include "tesmark/tds/codec/read_cancellation.hpp"

namespace tesmark {

inline constexpr std::string_view kCancelledWriteRefusal =
    "connection was left in an inconsistent state by a cancelled write and can no longer be used; open a new "
    "connection";
inline constexpr std::string_view kOutOfSyncRefusal =
    "connection was left out of sync with the server by a command timeout (the previous response is only partly "
    "read) and can no longer be used; open a new connection";

/// A request message as bytes already encoded.
struct EncodedMessage {
  std::span<const std::uint8_t> bytes;
  [[nodiscard]] std::expected<void, TdsError> encode(std::vector<std::uint8_t>& out) const {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
};

/// The connection's two refusal flags; `out_of_sync` is shared with the result streams.
struct ConnectionGuards {
  bool write_poisoned = false;
  std::shared_ptr<bool> out_of_sync = std::make_shared<bool>(false);

  /// The cancelled-write refusal first, then the out-of-sync one; nothing when neither is set.
  [[nodiscard]] std::optional<TdsError> refusal() const;
};

/// The packets of one message, each as its whole bytes, in secret buffers; none for an empty
/// payload.
[[nodiscard]] std::vector<qvr::platform::SecretBytes> split_into_packets(const PacketHeader& header,
                                                                         std::string_view payload,
                                                                         std::size_t max_payload);

/// Logs the warning for one response packet thrown away unread.
void note_discarded_packet();
/// Logs "Sending a packet" with the packet's whole length.
void note_sending_packet(std::size_t length);

/// The room a socket read is offered at least: sixteen packets of the default size.
inline constexpr std::size_t kReceiveRoom = 65536;

template <typename Stream>
class MessageTransport {
 public:
  explicit MessageTransport(Stream stream) : stream_(std::move(stream)) {}

  [[nodiscard]] Stream& stream() noexcept { return stream_; }
  [[nodiscard]] ConnectionGuards& guards() noexcept { return guards_; }
  [[nodiscard]] const ConnectionGuards& guards() const noexcept { return guards_; }
  [[nodiscard]] std::uint32_t packet_size() const noexcept { return packet_size_; }
  /// Takes `size` for the packets sent from now on when it lies in 512..32767, the range a
  /// server's packet size change is held to, and returns whether it did; any other size is refused
  /// and the size stays as it was (a size up to the header's 8 bytes leaves no room for a payload,
  /// and cutting a message into such packets would never end).
  [[nodiscard]] bool set_packet_size(std::uint32_t size) noexcept {
    if (size < kMinPacketSize || size > kMaxPacketSize) return false;
    packet_size_ = size;
    return true;
  }
  [[nodiscard]] bool response_complete() const noexcept { return response_complete_; }
  /// Marks an answer as due without a request sent first: a server that speaks first, or a
  /// connection handed an answer already under way.
  void expect_response() noexcept { response_complete_ = end_received_ = false; }
  /// Payload bytes received and not yet handed out.
  [[nodiscard]] std::size_t buffered() const noexcept { return owned() + lent_.size(); }
  /// Bytes the read buffer keeps, those handed out already included.
  [[nodiscard]] std::size_t read_buffer_held() const noexcept { return read_buffer_.size(); }

  /// Encodes the whole message, then writes it as packets carrying the caller's type and id. The
  /// message is taken by value so that a temporary handed to a coroutine started later (as
  /// `co_spawn` does) still lives; an `EncodedMessage` is only a view of bytes the caller keeps.
  template <typename Message>
  boost::asio::awaitable<std::expected<void, TdsError>> send_message(PacketHeader header, Message message) {
    if (auto refused = guards_.refusal()) co_return std::unexpected(std::move(*refused));
    response_complete_ = end_received_ = false;
    const std::size_t max_payload = packet_size_ - kPacketHeaderLength;
    // Bytes encoded already are sent from where they are; anything else is encoded whole first.
    std::vector<std::uint8_t> encoded_bytes;
    std::span<const std::uint8_t> bytes;
    if constexpr (std::is_same_v<Message, EncodedMessage>) {
      bytes = message.bytes;
    } else {
      if (auto encoded = message.encode(encoded_bytes); !encoded) {
        co_return std::unexpected(std::move(encoded.error()));
      }
      bytes = encoded_bytes;
    }
    guards_.write_poisoned = true;
    // Packets go out in gathered writes of several at once, headers beside the message's own
    // bytes: the wire is the same as one write per packet, with far fewer system calls.
    constexpr std::size_t kPacketsPerWrite = 32;
    std::array<std::array<std::uint8_t, kPacketHeaderLength>, kPacketsPerWrite> heads{};
    std::vector<boost::asio::const_buffer> pieces;
    pieces.reserve(2 * kPacketsPerWrite);
    std::size_t at = 0;
    while (at < bytes.size()) {
      pieces.clear();
      for (std::size_t k = 0; k < kPacketsPerWrite && at < bytes.size(); ++k) {
        const std::size_t n = std::min(max_payload, bytes.size() - at);
        header.status = at + n == bytes.size() ? PacketStatus::EndOfMessage : PacketStatus::NormalMessage;
        header.length = static_cast<std::uint16_t>(n + kPacketHeaderLength);
        note_sending_packet(n + kPacketHeaderLength);
        writer_.clear();
        header.encode(writer_);
        std::copy(writer_.begin(), writer_.end(), heads[k].begin());
        pieces.emplace_back(heads[k].data(), heads[k].size());
        pieces.emplace_back(bytes.data() + at, n);
        at += n;
      }
      boost::system::error_code ec;
      const std::size_t wanted = boost::asio::buffer_size(pieces);
      const std::size_t written =
          co_await boost::asio::async_write(stream_, pieces, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // Asio ends a write quietly, short of its bytes, when the transport takes none.
      if (ec == boost::asio::error::eof || (!ec && written < wanted)) {
        co_return std::unexpected(tds_error_from_io({IoErrorKind::UnexpectedEof, "End of file"}));
      }
      if (ec) co_return std::unexpected(tds_error_from_io(IoFailure::from_error_code(ec)));
    }
    guards_.write_poisoned = false;
    co_return std::expected<void, TdsError>{};
  }

  /// For a message holding a secret: it is cut into packets of their own secret buffers, and every
  /// buffer that held its bytes is zeroed before it is released, on success and on failure.
  boost::asio::awaitable<std::expected<void, TdsError>> send_message_wiped(PacketHeader header,
                                                                           qvr::platform::SecretBytes payload) {
    if (auto refused = guards_.refusal()) {
      payload.clear();
      co_return std::unexpected(std::move(*refused));
    }
    response_complete_ = end_received_ = false;
    std::vector<qvr::platform::SecretBytes> packets =
        split_into_packets(header, payload.view(), packet_size_ - kPacketHeaderLength);
    payload.clear();
    guards_.write_poisoned = true;
    for (auto& packet : packets) {
      note_sending_packet(packet.size());
      const std::string_view v = packet.view();
      auto written = co_await write_all(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()),
          IoErrorKind::WriteZero);
      packet.clear();
      if (!written) co_return std::unexpected(std::move(written.error()));  // the rest go with `packets`
    }
    guards_.write_poisoned = false;
    co_return std::expected<void, TdsError>{};
  }

  /// Drops what is left of the previous response: the undecoded bytes, then packets up to the
  /// one that ends its message (or the end of the stream). A failure poisons the connection.
  boost::asio::awaitable<std::expected<void, TdsError>> discard_unread_response() {
    if (auto refused = guards_.refusal()) co_return std::unexpected(std::move(*refused));
    read_buffer_.clear();
    read_pos_ = 0;
    release_lent();
    while (!response_complete_) {
      auto packet = co_await next_packet();
      if (!packet) {
        guards_.write_poisoned = true;
        co_return std::unexpected(std::move(packet.error()));
      }
      if (!*packet) break;
      note_discarded_packet();
      if ((*packet)->header.status == PacketStatus::EndOfMessage) break;
    }
    // Nothing is under way now: what comes next belongs to the next answer.
    end_received_ = false;
    co_return std::expected<void, TdsError>{};
  }

  /// The payload bytes received and not yet taken that lie side by side, valid until the next
  /// call that reads or takes: all of them, unless a field cut by a packet was gathered for a
  /// reader, which then sees that field before the rest of the packet.
  [[nodiscard]] std::span<const std::uint8_t> buffered_bytes() const noexcept {
    if (owned() == 0) return lent_;
    return std::span<const std::uint8_t>(read_buffer_).subspan(read_pos_);
  }

  /// Takes the first `n` bytes of `buffered_bytes()` (`n` at most its size).
  void consume(std::size_t n) noexcept {
    if (owned() == 0) {
      lent_ = lent_.subspan(n);
      if (lent_.empty()) release_lent();
      return;
    }
    read_pos_ += n;
    if (gathered_ != 0 && owned() <= gathered_) {
      // What is left of the buffer is a copy of the lent packet's bytes just before its rest: they
      // are handed out from the packet again.
      lent_ = std::span<const std::uint8_t>(lent_.data() - owned(), lent_.size() + owned());
      read_buffer_.clear();
      read_pos_ = 0;
      gathered_ = 0;
      if (lent_.empty()) release_lent();
      return;
    }
    if (read_pos_ == read_buffer_.size()) {
      read_buffer_.clear();
      read_pos_ = 0;
    }
  }

  /// Reads packets until at least `n` payload bytes are buffered. The buffer grows only by what
  /// arrives, never by `n` ahead of it. The packet that ends the message ends the wait too: bytes
  /// past it belong to no answer yet, and the server sends none before the next request. A
  /// `cancel` with a flag cancels the socket reads in place of the awaiting task's cancellation.
  boost::asio::awaitable<std::expected<void, IoFailure>> buffer_at_least(std::size_t n, ReadCancellation cancel = {}) {
    while (!gather(n)) {
      // Checked before each wait, not only as a packet comes: a field that the last packet cuts
      // short would otherwise wait for the next answer's bytes, which never come unasked.
      if (end_received_) co_return std::unexpected(IoFailure{IoErrorKind::UnexpectedEof, "No more packets in the wire"});
      auto packet = co_await next_packet_view(cancel);
      if (!packet) co_return std::unexpected(IoFailure{IoErrorKind::BrokenPipe, packet.error().display()});
      if (!*packet) co_return std::unexpected(IoFailure{IoErrorKind::UnexpectedEof, "No more packets in the wire"});
      take_payload(**packet);
    }
    co_return std::expected<void, IoFailure>{};
  }

  /// `buffer_at_least` without a wait: takes the whole packets received already, up to the one
  /// that ends the message, until `n` payload bytes are buffered. False when that needs a read
  /// (or a packet received is malformed, which the read that waits then reports).
  bool buffer_received(std::size_t n) {
    while (!gather(n)) {
      if (end_received_) return false;
      auto framed = PacketCodec::peek(receive_);
      if (!framed || !*framed) return false;
      end_received_ = response_complete_ = (*framed)->header.status == PacketStatus::EndOfMessage;
      take_payload(**framed);
    }
    return true;
  }

  /// Exactly `destination.size()` payload bytes, read across packets as needed; all or nothing.
  boost::asio::awaitable<std::expected<void, IoFailure>> fill_packet_buffer(std::span<std::uint8_t> destination) {
    auto filled = co_await buffer_at_least(destination.size());
    if (!filled) co_return filled;
    std::copy_n(buffered_bytes().begin(), destination.size(), destination.begin());
    consume(destination.size());
    co_return std::expected<void, IoFailure>{};
  }

  /// `fill_packet_buffer` for a decoder: the failure as the client's error.
  boost::asio::awaitable<std::expected<void, TdsError>> read_exact_from_packets(std::span<std::uint8_t> destination) {
    auto filled = co_await fill_packet_buffer(destination);
    if (!filled) co_return std::unexpected(tds_error_from_io(filled.error()));
    co_return std::expected<void, TdsError>{};
  }

  /// The next whole packet; nothing at the end of the stream.
  boost::asio::awaitable<std::expected<std::optional<Packet>, TdsError>> next_packet() {
    auto view = co_await next_packet_view();
    if (!view) co_return std::unexpected(std::move(view.error()));
    if (!*view) co_return std::optional<Packet>{};
    Packet packet{(*view)->header, std::vector<std::uint8_t>((*view)->payload.begin(), (*view)->payload.end())};
    receive_.consume(packet.header.length);
    co_return packet;
  }

 private:
  /// The next whole packet where it was received: the view is good until `receive_` changes, and
  /// the caller takes the packet's bytes off it.
  boost::asio::awaitable<std::expected<std::optional<PacketView>, TdsError>> next_packet_view(
      ReadCancellation cancel = {}) {
    // A packet lent out lies at the front of what was received: its rest goes to the buffer first.
    keep_lent();
    for (;;) {
      auto framed = PacketCodec::peek(receive_);
      if (!framed) co_return std::unexpected(std::move(framed.error()));
      if (*framed) {
        end_received_ = response_complete_ = (*framed)->header.status == PacketStatus::EndOfMessage;
        co_return std::move(*framed);
      }
      // A read takes what the socket holds, several packets at once when they are there, so
      // that most packets are taken without a wait of their own.
      receive_.reserve_free(kReceiveRoom);
      boost::system::error_code ec;
      const std::span<std::uint8_t> room = receive_.writable();
      const auto into = boost::asio::buffer(room.data(), room.size());
      auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
      std::size_t n = 0;
      if (cancel.cancelled == nullptr) {
        n = co_await stream_.async_read_some(into, token);
      } else if (*cancel.cancelled) {
        ec = boost::asio::error::operation_aborted;
      } else {
        n = co_await stream_.async_read_some(into, boost::asio::bind_cancellation_slot(cancel.slot, token));
      }
      if (ec == boost::asio::error::eof) co_return std::optional<PacketView>{};
      if (ec) co_return std::unexpected(tds_error_from_io(IoFailure::from_error_code(ec)));
      receive_.commit(n);
    }
  }

  // A packet's payload is handed out where it was received, lent until it is all taken; only a
  // field that a packet cuts is copied, into the buffer, and only as far as a reader asks. So the
  // buffer holds a partial field, however long the response.
  [[nodiscard]] std::size_t owned() const noexcept { return read_buffer_.size() - read_pos_; }

  // Called with the packet at the front of `receive_`, none lent.
  void take_payload(const PacketView& packet) {
    if (packet.payload.empty()) {
      receive_.consume(packet.header.length);
      return;
    }
    lent_ = packet.payload;
    lent_length_ = packet.header.length;
  }

  void release_lent() noexcept {
    if (lent_length_ != 0) receive_.consume(lent_length_);
    lent_length_ = 0;
    lent_ = {};
    gathered_ = 0;
  }

  // Moves the untaken rest of the lent packet to the buffer, behind what is there.
  void keep_lent() {
    if (lent_length_ == 0) return;
    append_owned(lent_);
    release_lent();
  }

  void append_owned(std::span<const std::uint8_t> bytes) {
    read_buffer_.erase(read_buffer_.begin(), read_buffer_.begin() + static_cast<std::ptrdiff_t>(read_pos_));
    read_pos_ = 0;
    read_buffer_.insert(read_buffer_.end(), bytes.begin(), bytes.end());
  }

  // Makes `n` bytes lie side by side from what was received: true when they do, false when a
  // packet more is needed (nothing is lent then).
  // A field is gathered with some bytes after it, so that a reader that finds it still cut
  // short (it asks as far as its next decision) mostly needs no second gather; the bytes gathered
  // and not taken go back to the packet (`consume`).
  bool gather(std::size_t n) {
    constexpr std::size_t kGatherAhead = 256;
    while (buffered_bytes().size() < n) {
      if (lent_length_ == 0) return false;
      if (lent_.empty()) {
        // The next packet is read behind this one, which may move it: the copies stay.
        release_lent();
        return false;
      }
      if (owned() == 0) {
        keep_lent();
        continue;
      }
      const std::size_t k = std::min(lent_.size(), std::max(n - owned(), kGatherAhead));
      append_owned(lent_.first(k));
      lent_ = lent_.subspan(k);
      gathered_ += k;
    }
    return true;
  }

  boost::asio::awaitable<std::expected<void, TdsError>> write_all(std::span<const std::uint8_t> bytes,
                                                                  IoErrorKind zero_kind) {
    boost::system::error_code ec;
    const std::size_t written =
        co_await boost::asio::async_write(stream_, boost::asio::buffer(bytes.data(), bytes.size()),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::eof || (!ec && written < bytes.size())) co_return std::unexpected(tds_error_from_io(IoFailure::bare(zero_kind)));
    if (ec) co_return std::unexpected(tds_error_from_io(IoFailure::from_error_code(ec)));
    co_return std::expected<void, TdsError>{};
  }

  Stream stream_;
  std::uint32_t packet_size_ = 4096;
  bool response_complete_ = true;
  /// The packet ending the answer under way has come; unlike `response_complete_`, not set
  /// before the first answer, so that a reader of a stream that no request started still waits.
  bool end_received_ = false;
  ConnectionGuards guards_;
  ReceiveBuffer receive_;
  std::vector<std::uint8_t> read_buffer_;
  std::size_t read_pos_ = 0;
  // The untaken rest of the payload handed out in place, and its packet's whole length.
  std::span<const std::uint8_t> lent_;
  std::size_t lent_length_ = 0;
  // The bytes at the end of the buffer copied from the lent packet, which lie just before `lent_`.
  std::size_t gathered_ = 0;
  std::vector<std::uint8_t> writer_;
};

}  // namespace tesmark
