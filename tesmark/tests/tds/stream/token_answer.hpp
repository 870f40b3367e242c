#pragma once
// Server answers for the tests of the token stream and the readers above it: the bytes of each
// token built from its fields, a reader that hands an answer over in pieces cut wherever a test
// says, and the whole outcome of reading an answer (its tokens, then its end or its error).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-testing/trace_capture.hpp"
#include "tds/codec/tokens/token_body_cases.hpp"
#include "tesmark/tds/codec/packet_reader.hpp"
#include "tesmark/tds/stream/token_stream.hpp"

namespace tesmark::test {

/// Hands `bytes` over in the pieces that `cuts` (ascending offsets) make, one piece per wait, and
/// says the answer has ended once every piece has arrived and been taken.
class AnswerPieceReader final : public PacketReader {
 public:
  AnswerPieceReader(std::vector<std::uint8_t> bytes, std::vector<std::size_t> cuts)
      : bytes_(std::move(bytes)), cuts_(std::move(cuts)) {
    cuts_.push_back(bytes_.size());
  }
  [[nodiscard]] std::span<const std::uint8_t> buffered() const noexcept override {
    return std::span<const std::uint8_t>(bytes_).subspan(taken_, arrived_ - taken_);
  }
  void consume(std::size_t n) noexcept override { taken_ += n; }
  boost::asio::awaitable<std::expected<void, IoFailure>> buffer_at_least(std::size_t n) override {
    while (arrived_ - taken_ < n) {
      if (next_cut_ == cuts_.size()) {
        co_return std::unexpected(IoFailure{IoErrorKind::UnexpectedEof, "No more packets in the wire"});
      }
      arrived_ = std::max(arrived_, std::min(cuts_[next_cut_++], bytes_.size()));
    }
    co_return std::expected<void, IoFailure>{};
  }
  [[nodiscard]] bool response_ended() const noexcept override {
    return next_cut_ == cuts_.size() && taken_ == arrived_;
  }
  void set_packet_size(std::uint32_t size) noexcept override { packet_size_ = size; }
  [[nodiscard]] std::optional<std::uint32_t> packet_size() const noexcept { return packet_size_; }
  /// Bytes taken so far.
  [[nodiscard]] std::size_t taken() const noexcept { return taken_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> cuts_;
  std::size_t next_cut_ = 0;
  std::size_t arrived_ = 0;
  std::size_t taken_ = 0;
  std::optional<std::uint32_t> packet_size_;
};

/// What a stream gave for one answer: every token, then the error it ended with (none at a
/// plain end), and whether it stayed ended when asked again.
struct AnswerOutcome {
  std::vector<StreamToken> tokens;
  std::optional<TdsError> error;
  bool stayed_ended = false;
};

inline boost::asio::awaitable<AnswerOutcome> answer_outcome(TokenStream stream) {
  AnswerOutcome out;
  for (;;) {
    TokenStream::Item item = co_await stream.next();
    if (!item) break;
    if (!*item) {
      out.error = std::move(item->error());
      break;
    }
    out.tokens.push_back(std::move(**item));
  }
  TokenStream::Item again = co_await stream.next();
  out.stayed_ended = !again.has_value();
  co_return out;
}

/// The same outcome read the way a reader that keeps up reads: each token already received taken
/// into one item without a wait (rows written over the row before), `next()` only for the rest.
/// With `batch`, the rows already received are taken first, two at a time (`try_next_rows`).
inline boost::asio::awaitable<AnswerOutcome> answer_outcome_in_place(TokenStream stream, bool batch = false) {
  AnswerOutcome out;
  TokenStream::Item item;
  std::vector<TokenRow> rows(2);
  for (;;) {
    if (const std::size_t count = batch ? stream.try_next_rows(rows) : 0) {
      for (std::size_t i = 0; i < count; ++i) out.tokens.push_back(StreamToken::make<StreamToken::Kind::Row>(rows[i]));
      continue;
    }
    if (!stream.try_next(item)) {
      TokenStream::Item next = co_await stream.next();
      item = std::move(next);
    }
    if (!item) break;
    if (!*item) {
      out.error = item->error();
      break;
    }
    out.tokens.push_back(**item);
  }
  TokenStream::Item again;
  out.stayed_ended = stream.try_next(again) && !again.has_value();
  co_return out;
}

/// Runs `work` to its end on a context of its own.
template <class T>
T run_answer_coroutine(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&out, w = std::move(work)]() mutable -> boost::asio::awaitable<void> {
        T got = co_await std::move(w);
        out.emplace(std::move(got));
      },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

/// Reads one answer over `context` with the answer cut at `cuts`.
inline AnswerOutcome read_answer(const std::vector<std::uint8_t>& bytes, ConnectionContext& context,
                                 std::vector<std::size_t> cuts = {}) {
  AnswerPieceReader reader(bytes, std::move(cuts));
  return run_answer_coroutine(answer_outcome(TokenStream(reader, context)));
}

/// `read_answer` through `answer_outcome_in_place`.
inline AnswerOutcome read_answer_in_place(const std::vector<std::uint8_t>& bytes, ConnectionContext& context,
                                          std::vector<std::size_t> cuts = {}, bool batch = false) {
  AnswerPieceReader reader(bytes, std::move(cuts));
  return run_answer_coroutine(answer_outcome_in_place(TokenStream(reader, context), batch));
}

inline std::string answer_outcome_text(const AnswerOutcome& o) {
  std::string out;
  for (const StreamToken& t : o.tokens) out += stream_token_debug_text(t) + "\n";
  out += o.error ? "error: " + o.error->debug_text() : std::string("end");
  return out;
}

/// The outcome of `bytes` read whole, after checking that the answer cut once at every byte (the
/// cut's two pieces arriving one after the other) and cut after every byte give the same
/// outcome, and leave the connection context as the whole read does. `context` is the state
/// before the answer and becomes the state after it.
inline AnswerOutcome read_answer_at_every_cut(const std::vector<std::uint8_t>& bytes, ConnectionContext& context) {
  // Thousands of reads would log each server error they meet.
  const tabrix::core::trace::test::CaptureEvents quiet;
  const ConnectionContext before = context;
  const AnswerOutcome whole = read_answer(bytes, context);
  const auto same_context = [&](const ConnectionContext& got) {
    EXPECT_EQ(got.tds_version, context.tds_version);
    EXPECT_EQ(got.transaction_descriptor, context.transaction_descriptor);
    EXPECT_EQ(got.last_meta == nullptr, context.last_meta == nullptr);
    if (got.last_meta && context.last_meta) {
      EXPECT_EQ(*got.last_meta, *context.last_meta);
    }
    EXPECT_EQ(got.alt_meta.size(), context.alt_meta.size());
  };
  const std::string want = answer_outcome_text(whole);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    ConnectionContext cut_context = before;
    const AnswerOutcome got = read_answer(bytes, cut_context, {cut});
    EXPECT_EQ(answer_outcome_text(got), want) << "cut after " << cut << " bytes";
    same_context(cut_context);
  }
  std::vector<std::size_t> every;
  for (std::size_t at = 1; at < bytes.size(); ++at) every.push_back(at);
  ConnectionContext byte_context = before;
  const AnswerOutcome bytewise = read_answer(bytes, byte_context, every);
  EXPECT_EQ(answer_outcome_text(bytewise), want) << "one byte at a time";
  same_context(byte_context);
  // Tokens taken into one item, or rows by the batch, whole and one byte at a time, are the same
  // tokens.
  for (const bool batch : {false, true}) {
    for (const bool one_byte_at_a_time : {false, true}) {
      ConnectionContext in_place_context = before;
      const AnswerOutcome in_place = read_answer_in_place(
          bytes, in_place_context, one_byte_at_a_time ? every : std::vector<std::size_t>{}, batch);
      EXPECT_EQ(answer_outcome_text(in_place), want)
          << "in place, by the batch: " << batch << ", one byte at a time: " << one_byte_at_a_time;
      EXPECT_TRUE(in_place.stayed_ended);
      same_context(in_place_context);
    }
  }
  EXPECT_TRUE(whole.stayed_ended);
  return whole;
}

// ---- token bytes ----

inline TokenBytes token_b_varchar(std::string_view ascii) {
  return token_bytes_cat({token_bytes_le(ascii.size(), 1), token_ascii_units(ascii)});
}
inline TokenBytes token_us_varchar(std::string_view ascii) {
  return token_bytes_cat({token_bytes_le(ascii.size(), 2), token_ascii_units(ascii)});
}

/// Type info bytes of a few column types.
inline TokenBytes type_int4() { return {0x38}; }
inline TokenBytes type_intn(std::uint8_t len) { return {0x26, len}; }
inline TokenBytes type_bitn() { return {0x68, 1}; }
/// nvarchar(`chars`) with the collation 09 04 D0 00 34.
inline TokenBytes type_nvarchar(std::uint16_t chars) {
  return token_bytes_cat({{0xE7}, token_bytes_le(2u * chars, 2), {0x09, 0x04, 0xD0, 0x00, 0x34}});
}
inline TokenBytes type_decimal(std::uint8_t precision, std::uint8_t scale) { return {0x6A, 9, precision, scale}; }

/// One column description: user type 0, `flags`, type info, B_VARCHAR name.
inline TokenBytes token_column(const TokenBytes& type_info, std::string_view name, std::uint16_t flags = 0x0001) {
  return token_bytes_cat({token_bytes_le(0, 4), token_bytes_le(flags, 2), type_info, token_b_varchar(name)});
}
inline TokenBytes token_colmetadata(std::initializer_list<TokenBytes> columns) {
  TokenBytes out = token_bytes_cat({{0x81}, token_bytes_le(columns.size(), 2)});
  for (const TokenBytes& c : columns) out.insert(out.end(), c.begin(), c.end());
  return out;
}
inline TokenBytes token_row(std::initializer_list<TokenBytes> values) {
  TokenBytes out{0xD1};
  for (const TokenBytes& v : values) out.insert(out.end(), v.begin(), v.end());
  return out;
}
inline TokenBytes token_nbcrow(const TokenBytes& bitmap, std::initializer_list<TokenBytes> values) {
  TokenBytes out = token_bytes_cat({{0xD2}, bitmap});
  for (const TokenBytes& v : values) out.insert(out.end(), v.begin(), v.end());
  return out;
}
/// DONE (0xFD), DONEPROC (0xFE) or DONEINPROC (0xFF) with an 8-byte row count.
inline TokenBytes token_done(std::uint16_t status, std::uint64_t rows, std::uint8_t type = 0xFD,
                             std::uint16_t command = 0xC1) {
  return token_bytes_cat({{type}, token_bytes_le(status, 2), token_bytes_le(command, 2), token_bytes_le(rows, 8)});
}
/// ERROR (0xAA) or INFO (0xAB) with a 4-byte line number.
inline TokenBytes token_message(std::uint8_t type, std::uint32_t number, std::uint8_t class_, std::string_view message,
                                std::uint32_t line = 1) {
  return token_bytes_cat({{type},
                          token_counted(2, {token_bytes_le(number, 4), {1, class_}, token_us_varchar(message),
                                            token_b_varchar("srv"), token_b_varchar(""), token_bytes_le(line, 4)})});
}
inline TokenBytes token_envchange(std::initializer_list<TokenBytes> body) {
  return token_bytes_cat({{0xE3}, token_counted(2, body)});
}
inline TokenBytes token_env_packet_size(std::string_view new_size, std::string_view old_size) {
  return token_envchange({{4}, token_b_varchar(new_size), token_b_varchar(old_size)});
}
inline TokenBytes token_return_status(std::uint32_t status) { return token_bytes_cat({{0x79}, token_bytes_le(status, 4)}); }

inline TokenError token_message_record(std::uint32_t number, std::uint8_t class_, std::string message,
                                       std::uint32_t line = 1) {
  return TokenError{number, 1, class_, std::move(message), "srv", "", line};
}

}  // namespace tesmark::test
