#pragma once
// One server answer (to a login step, a SQL batch or a procedure call), token by token.
//
// The stream reads each token straight from the connection's packet reader, decodes it, applies
// what it changes on the connection (the metadata later rows are read with, the packet size, the
// transaction descriptor, the TDS version), writes a trace event under
// "tesmark::tds::stream::token", and hands the token on. Every token is handed on, including
// those whose effect was applied; a server ERROR is handed on as a token too, and the first one of
// the answer comes back once more as the stream's final `Server` error, after every other token of
// the answer, in place of the end. Any other failure (a malformed token, the transport ending) is
// handed out once, and then the stream yields nothing more: the answer is only partly read, and
// draining or dropping the connection is the caller's business.
//
// A stream lives for one answer and borrows its reader and its connection context for that time;
// a consumer may stop pulling at any point, and the unread tokens stay with the reader. One task
// reads a stream at a time.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/column_data/plp.hpp"
#include "tesmark/tds/codec/tokens/column_description.hpp"
#include "tesmark/tds/codec/tokens/done.hpp"
#include "tesmark/tds/codec/tokens/env_change.hpp"
#include "tesmark/tds/codec/tokens/login_tokens.hpp"
#include "tesmark/tds/codec/tokens/result_tokens.hpp"

namespace tesmark {

class PacketReader;

/// The TDS version a connection assumes until the server's login acknowledgement names its own.
inline constexpr std::uint32_t kTdsVersion74 = 0x74000004;

/// What the token stream reads and changes of its connection, kept across answers. The packet
/// size is not here: it goes to the reader's transport, which cuts the requests that follow
/// (`PacketReader::set_packet_size`).
struct ConnectionContext {
  /// Widths of DONE row counts and message line numbers follow it; a LOGINACK sets it.
  std::uint32_t tds_version = kTdsVersion74;
  /// The 8 bytes a request carries, little-endian; begin and enlist set it, commit, rollback and
  /// defect zero it.
  std::uint64_t transaction_descriptor = 0;
  ValueOptions value_options;
  /// The metadata ROW and NBCROW are read with; each COLMETADATA replaces it, an empty one too.
  std::shared_ptr<const TokenColMetaData> last_meta;
  /// ALTMETADATA by compute id; a second one with the same id replaces the first.
  std::map<std::uint16_t, std::shared_ptr<const TokenAltMetaData>> alt_meta;
};

/// SSPI: the server's security blob, as sent.
struct TokenSspi {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const TokenSspi&, const TokenSspi&) = default;
};

/// INFO carries the fields of ERROR.
using TokenInfo = TokenError;

/// One token of an answer. NBCROW has no kind of its own: it is a `Row` like ROW.
class StreamToken {
 public:
  enum class Kind : std::uint8_t {
    ColMetaData,    ///< 0x81
    AltMetaData,    ///< 0x88
    Row,            ///< 0xD1 ROW and 0xD2 NBCROW
    AltRow,         ///< 0xD3
    Done,           ///< 0xFD
    DoneInProc,     ///< 0xFF
    DoneProc,       ///< 0xFE
    ReturnStatus,   ///< 0x79
    ReturnValue,    ///< 0xAC
    Order,          ///< 0xA9
    ColInfo,        ///< 0xA5
    TabName,        ///< 0xA4
    EnvChange,      ///< 0xE3
    Info,           ///< 0xAB
    LoginAck,       ///< 0xAD
    Sspi,           ///< 0xED
    FeatureExtAck,  ///< 0xAE
    SessionState,   ///< 0xE4
    FedAuthInfo,    ///< 0xEE
    Error,          ///< 0xAA
  };

  /// In the order of `Kind`; several kinds share a payload type, so a payload is reached by kind.
  using Payload = std::variant<std::shared_ptr<const TokenColMetaData>, std::shared_ptr<const TokenAltMetaData>,
                               TokenRow, TokenAltRow, DoneToken, DoneToken, DoneToken, std::uint32_t,
                               TokenReturnValue, TokenOrder, TokenColInfo, TokenTabName, TokenEnvChange, TokenInfo,
                               TokenLoginAck, TokenSspi, TokenFeatureExtAck, TokenSessionState, TokenFedAuthInfo,
                               TokenError>;
  template <Kind K>
  using PayloadOf = std::variant_alternative_t<static_cast<std::size_t>(K), Payload>;

  template <Kind K>
  [[nodiscard]] static StreamToken make(PayloadOf<K> payload) {
    return StreamToken(Payload(std::in_place_index<static_cast<std::size_t>(K)>, std::move(payload)));
  }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  /// The payload when the token is of kind `K`, else null.
  template <Kind K>
  [[nodiscard]] const PayloadOf<K>* get_if() const noexcept {
    return std::get_if<static_cast<std::size_t>(K)>(&payload_);
  }
  template <Kind K>
  [[nodiscard]] PayloadOf<K>* get_if() noexcept {
    return std::get_if<static_cast<std::size_t>(K)>(&payload_);
  }
  [[nodiscard]] const Payload& payload() const noexcept { return payload_; }

  /// Same kind and same content; shared metadata is compared by what it holds.
  friend bool operator==(const StreamToken& a, const StreamToken& b);

 private:
  explicit StreamToken(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

/// The kind's name ("DoneInProc").
[[nodiscard]] std::string_view stream_token_kind_name(StreamToken::Kind kind) noexcept;

/// The kind and its fields by name, values in their debug forms, on one line: what trace events
/// and test failures show.
[[nodiscard]] std::string stream_token_debug_text(const StreamToken& token);

class TokenStream {
 public:
  /// A token, the end of the answer (nothing), or an error.
  using Item = std::optional<std::expected<StreamToken, TdsError>>;

  /// Reads nothing yet. `reader` and `context` must outlive the stream.
  TokenStream(PacketReader& reader, ConnectionContext& context) noexcept
      : reader_(&reader), buffered_reader_(&reader.unwrapped()), context_(&context) {}

  /// The next token. At the end of the answer (`PacketReader::response_ended`) it is nothing, or
  /// the answer's first server ERROR as a `Server` error, without reading. A type byte that is no
  /// token is `Protocol` "invalid token type {lowercase hex}" (the bytes after it stay unread);
  /// body errors are their decoders'; a packet size outside 512..32767 is refused before it is
  /// applied and the token is not handed on. After the end or an error every call gives nothing.
  boost::asio::awaitable<Item> next();

  /// `next()` without a wait, for a consumer that loops over the tokens already received before
  /// it awaits: true with the next token (or the end, or the error) in `item` when its bytes are
  /// all buffered, false when it needs a wait (nothing is taken then; `next()` reads it). A row
  /// already in `item` lends its storage to the next row, whose values are written over it in
  /// place (a text keeps its buffer), so reading one row after another into the same item
  /// allocates nothing. After false `item` holds a token of no meaning.
  bool try_next(Item& item);

  /// The rows that come next and are all received, decoded in one go for a consumer that takes
  /// rows by the batch: up to `rows.size()` of them, each written over the row in its place as
  /// `try_next` writes one over the row before (each with its trace event). A row that packets
  /// cut is taken when the packets after it are received. Answers how many; 0 when the next token
  /// is no row, is a row not all received or a malformed one, or the stream is finished:
  /// `try_next` or `next()` reads it then. The rows after those
  /// counted hold values of no meaning.
  std::size_t try_next_rows(std::span<TokenRow> rows);

  /// The first server ERROR of the answer so far, as the final error will give it.
  [[nodiscard]] const std::optional<TdsError>& first_error() const noexcept { return first_error_; }
  [[nodiscard]] bool finished() const noexcept { return finished_; }

 private:
  Item fail(TdsError error);
  Item end();
  /// The token read whole: its effects applied, its trace event written.
  Item finish(StreamToken token);
  /// The row plan of the connection's current metadata, made again when the metadata changed.
  const RowDecodePlan& current_row_plan();

  PacketReader* reader_;
  // What `try_next` reads through: it never waits, so a wrapper's calls would only add a hop.
  PacketReader* buffered_reader_;
  ConnectionContext* context_;
  // The plan of the metadata that rows are read with, made again when that metadata changes; the
  // handle keeps the metadata it was made for alive, so a new one never shares its address.
  std::shared_ptr<const TokenColMetaData> plan_meta_;
  RowDecodePlan row_plan_;
  // What the row `try_next` found cut short needs from its type byte on; 0 when it found none.
  std::size_t cut_row_need_ = 0;
  std::optional<TdsError> first_error_;
  bool finished_ = false;
};

}  // namespace tesmark

template <>
struct fmt::formatter<tesmark::StreamToken> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const tesmark::StreamToken& token, fmt::format_context& ctx) const {
    return fmt::formatter<fmt::string_view>::format(tesmark::stream_token_debug_text(token), ctx);
  }
};
