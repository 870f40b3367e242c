/*
 * Decodes a server response into StreamToken items and applies the effects tokens have on the
 * connection context. TokenStream::next first lets try_next decode bytes already received, waits
 * for more when a row was cut short, and otherwise hands a partly received token to read_body,
 * which waits as it parses. try_next_rows is a further way in, for runs of rows only. They share
 * context_, whose latest metadata, compute columns and protocol version decide how later bytes are
 * read, so tokens must be taken in wire order. Server errors are handed out as tokens, and the
 * first is raised again at the end.
 */
#include "tesmark/tds/stream/token_stream.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "tabrix-core/trace.hpp"
#include "tds/codec/tokens/counted_body.hpp"
#include "tds/codec/tokens/server_message.hpp"
#include "tesmark/tds/codec/packet_reader.hpp"

namespace tesmark {

namespace asio = boost::asio;
namespace trace = tabrix::core::trace;

namespace {

using Kind = StreamToken::Kind;
using TokenResult = std::expected<StreamToken, TdsError>;

constexpr std::string_view kTokenTarget = "tesmark::tds::stream::token";

constexpr std::array<std::string_view, 1> kTokenMetaFields{"meta"};
constexpr std::array<std::string_view, 1> kTokenDumpFields{"token"};
constexpr std::array<std::string_view, 1> kTokenTextFields{"text"};
constexpr std::array<std::string_view, 3> kTokenSessionFields{"seq_no", "recoverable", "states"};
constexpr std::array<std::string_view, 2> kTokenLoginFields{"program", "version"};
constexpr std::array<std::string_view, 1> kTokenFeatureFields{"features"};
constexpr std::array<std::string_view, 2> kTokenErrorFields{"message", "code"};

constexpr trace::EventDef kTokenMetaEvent{trace::Level::Trace, kTokenTarget, "column metadata", kTokenMetaFields,
                                          __FILE__, __LINE__};
constexpr trace::EventDef kTokenDumpEvent{trace::Level::Trace, kTokenTarget, "token", kTokenDumpFields, __FILE__,
                                          __LINE__};
constexpr trace::EventDef kTokenDoneEvent{trace::Level::Trace, kTokenTarget, "done", kTokenTextFields, __FILE__,
                                          __LINE__};
constexpr trace::EventDef kTokenSessionEvent{trace::Level::Trace, kTokenTarget, "SessionState", kTokenSessionFields,
                                             __FILE__, __LINE__};
constexpr trace::EventDef kTokenSspiEvent{trace::Level::Trace, kTokenTarget, "SSPI response", {}, __FILE__, __LINE__};
constexpr trace::EventDef kTokenEnvEvent{trace::Level::Debug, kTokenTarget, "environment change", kTokenTextFields,
                                         __FILE__, __LINE__};
constexpr trace::EventDef kTokenInfoEvent{trace::Level::Debug, kTokenTarget, "server message", kTokenTextFields,
                                          __FILE__, __LINE__};
constexpr trace::EventDef kTokenLoginEvent{trace::Level::Debug, kTokenTarget, "login acknowledged", kTokenLoginFields,
                                           __FILE__, __LINE__};
constexpr trace::EventDef kTokenFeatureEvent{trace::Level::Debug, kTokenTarget, "FeatureExtAck", kTokenFeatureFields,
                                             __FILE__, __LINE__};
constexpr trace::EventDef kTokenErrorEvent{trace::Level::Error, kTokenTarget, "server error", kTokenErrorFields,
                                           __FILE__, __LINE__};

// Indexed by the numeric value of StreamToken::Kind, so the order must follow the enumeration and
// a new kind needs its name at the matching place.
constexpr std::array<std::string_view, 20> kStreamTokenKindNames{
    "ColMetaData", "AltMetaData", "Row",     "AltRow",   "Done",      "DoneInProc",    "DoneProc",
    "ReturnStatus", "ReturnValue", "Order",  "ColInfo",  "TabName",   "EnvChange",     "Info",
    "LoginAck",    "Sspi",        "FeatureExtAck", "SessionState", "FedAuthInfo", "Error"};

// Checked before a body is read, because read_body sends every type it has no case for to
// read_fed_auth_info. A type added here therefore needs a case there, or its bytes would be parsed
// as FedAuthInfo.
bool is_token_type(std::uint8_t type) noexcept {
  switch (type) {
    case 0x79: case 0x81: case 0x88: case 0xA4: case 0xA5: case 0xA9: case 0xAA: case 0xAB: case 0xAC:
    case 0xAD: case 0xAE: case 0xD1: case 0xD2: case 0xD3: case 0xE3: case 0xE4: case 0xED: case 0xEE:
    case 0xFD: case 0xFE: case 0xFF: return true;
    default: return false;
  }
}

// The refusals of a token's first byte, built out of line: every token passes their checks.
[[gnu::cold, gnu::noinline]] TdsError invalid_token_type(std::uint8_t type) {
  return TdsError::protocol(fmt::format("invalid token type {:x}", type));
}
[[gnu::cold, gnu::noinline]] TdsError row_before_metadata(std::uint8_t type) {
  return TdsError::protocol(fmt::format("{} token arrived before any COLMETADATA", type == 0xD1 ? "ROW" : "NBCROW"));
}

// Used by both the buffered and the waiting decoder, so the two agree on how an SSPI body is
// framed.
constexpr CountedBody kSspiBody{2, std::nullopt};

// The longest a row cut short may still need for `TokenStream::next` to wait for it whole.
constexpr std::size_t kCutRowWait = 16384;
// How far past a cut row's start the row batch gathers it from the packets received after it:
// rows longer than that are left to the token path.
constexpr std::size_t kCutRowGather = 256;

std::expected<TokenSspi, TdsError> parse_sspi(std::span<const std::uint8_t> body) {
  return TokenSspi{std::vector<std::uint8_t>(body.begin(), body.end())};
}

// A body decoded over buffered bytes as the token of kind `K`; nothing when it is not all there.
template <Kind K, class T>
std::optional<TokenResult> token_from_step(DecodeStep<T> step, std::size_t prefix, std::size_t& consumed) {
  // prefix counts body bytes the caller parsed before the step: an ALTROW has its two-byte id
  // ahead, so a step that took 10 bytes gives consumed = 12. consumed is written on success only.
  if (step.done()) {
    consumed = prefix + step.consumed();
    return TokenResult(StreamToken::make<K>(std::move(step).value()));
  }
  // A malformed body is a result, not a reason to wait; the empty return below is kept for a body
  // that still lacks bytes.
  if (const TdsError* error = step.error()) return TokenResult(std::unexpected(*error));
  return std::nullopt;
}

// The body after `type` over the bytes buffered after it, when they hold it all: the fast path
// that decodes a token without a wait. Nothing when the body is not all there, or for the
// metadata tokens, which are read once per result and only from the reader, or for rows, which
// `TokenStream::try_next` decodes in place.
std::optional<TokenResult> decode_buffered_body(std::uint8_t type, std::span<const std::uint8_t> body,
                                                const ConnectionContext& context, std::size_t& consumed) {
  switch (type) {
    case 0xD3: {
      if (body.size() < 2) return std::nullopt;
      const auto id = static_cast<std::uint16_t>(body[0] | body[1] << 8);
      const auto found = context.alt_meta.find(id);
      // An unknown id is left to read_body, which reads the same id again and refuses it with its
      // message.
      if (found == context.alt_meta.end()) return std::nullopt;
      DecodeStep<std::vector<ColumnValue>> values =
          decode_alt_row_values(body.subspan(2), found->second->columns, context.value_options);
      return token_from_step<Kind::AltRow>(
          std::move(values).map<TokenAltRow>([id](std::vector<ColumnValue> v) { return TokenAltRow{id, std::move(v)}; }),
          2, consumed);
    }
    case 0xFD: return token_from_step<Kind::Done>(decode_done(body, context.tds_version), 0, consumed);
    case 0xFF: return token_from_step<Kind::DoneInProc>(decode_done(body, context.tds_version), 0, consumed);
    case 0xFE: return token_from_step<Kind::DoneProc>(decode_done(body, context.tds_version), 0, consumed);
    case 0x79:
      if (body.size() < 4) return std::nullopt;
      consumed = 4;
      // The top byte is widened to unsigned before its shift, so a byte of 0x80 or more does not
      // land in an int's sign bit.
      return TokenResult(StreamToken::make<Kind::ReturnStatus>(
          static_cast<std::uint32_t>(body[0] | body[1] << 8 | body[2] << 16 | static_cast<std::uint32_t>(body[3]) << 24)));
    case 0xA9: return token_from_step<Kind::Order>(decode_order(body), 0, consumed);
    case 0xA5: return token_from_step<Kind::ColInfo>(decode_col_info(body), 0, consumed);
    case 0xA4: return token_from_step<Kind::TabName>(decode_tab_name(body), 0, consumed);
    case 0xE3: return token_from_step<Kind::EnvChange>(decode_env_change(body), 0, consumed);
    case 0xAB: return token_from_step<Kind::Info>(decode_token_error(body, context.tds_version), 0, consumed);
    case 0xAA: return token_from_step<Kind::Error>(decode_token_error(body, context.tds_version), 0, consumed);
    case 0xAD: return token_from_step<Kind::LoginAck>(decode_login_ack(body), 0, consumed);
    case 0xED:
      return token_from_step<Kind::Sspi>(decode_counted_body<TokenSspi>(body, kSspiBody, parse_sspi), 0, consumed);
    case 0xAE: return token_from_step<Kind::FeatureExtAck>(decode_feature_ext_ack(body), 0, consumed);
    case 0xE4: return token_from_step<Kind::SessionState>(decode_session_state(body), 0, consumed);
    case 0xEE: return token_from_step<Kind::FedAuthInfo>(decode_fed_auth_info(body), 0, consumed);
    // Reached by column and compute metadata, by both row types and by 0xAC, whose body is decoded
    // only by read_body.
    default: return std::nullopt;
  }
}

// Counterpart of token_from_step for bodies that were awaited: such a read ends in a whole value
// or an error, so there is no third outcome, and no byte count, the reader having consumed the
// bytes itself.
template <Kind K, class T>
TokenResult token_from(std::expected<T, TdsError> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return StreamToken::make<K>(std::move(*read));
}

// The body after `type` from the reader, waiting for its bytes as they arrive.
asio::awaitable<TokenResult> read_body(std::uint8_t type, PacketReader& reader, const ConnectionContext& context) {
  // Both settings are copied before the first wait, so one body is decoded under the same version
  // and options from start to end.
  const std::uint32_t version = context.tds_version;
  const ValueOptions options = context.value_options;
  switch (type) {
    case 0x81: {
      // The metadata goes behind a shared const handle because the token, last_meta and rows in
      // progress may all refer to it at once.
      auto meta = co_await read_col_metadata(reader);
      if (!meta) co_return std::unexpected(std::move(meta.error()));
      co_return StreamToken::make<Kind::ColMetaData>(std::make_shared<const TokenColMetaData>(std::move(*meta)));
    }
    case 0x88: {
      auto meta = co_await read_alt_metadata(reader);
      if (!meta) co_return std::unexpected(std::move(meta.error()));
      co_return StreamToken::make<Kind::AltMetaData>(std::make_shared<const TokenAltMetaData>(std::move(*meta)));
    }
    case 0xD1:
    case 0xD2: {
      // The row holds its own handle, so a metadata change cannot pull the columns from under it.
      const std::shared_ptr<const TokenColMetaData> meta = context.last_meta;
      // meta is not null here: try_next refuses a row with no metadata before next() gets this
      // far. The type == 0xD2 argument selects the NBCROW form.
      auto row = co_await read_row_values(reader, meta->columns, type == 0xD2, options);
      co_return token_from<Kind::Row>(std::move(row));
    }
    case 0xD3: {
      auto id = co_await read_uint_le(reader, 2);
      if (!id) co_return std::unexpected(std::move(id.error()));
      const auto found = context.alt_meta.find(static_cast<std::uint16_t>(*id));
      if (found == context.alt_meta.end()) {
        co_return std::unexpected(TdsError::protocol(fmt::format("ALTROW for unknown compute id {}", *id)));
      }
      // Held across the waits below, so that replacing the map entry cannot free the columns in
      // use.
      const std::shared_ptr<const TokenAltMetaData> meta = found->second;
      auto values = co_await read_alt_row_values(reader, meta->columns, options);
      if (!values) co_return std::unexpected(std::move(values.error()));
      co_return StreamToken::make<Kind::AltRow>(TokenAltRow{static_cast<std::uint16_t>(*id), std::move(*values)});
    }
    case 0xFD: {
      auto read = co_await read_done(reader, version);
      co_return token_from<Kind::Done>(std::move(read));
    }
    case 0xFF: {
      auto read = co_await read_done(reader, version);
      co_return token_from<Kind::DoneInProc>(std::move(read));
    }
    case 0xFE: {
      auto read = co_await read_done(reader, version);
      co_return token_from<Kind::DoneProc>(std::move(read));
    }
    case 0x79: {
      auto status = co_await read_uint_le(reader, 4);
      if (!status) co_return std::unexpected(std::move(status.error()));
      co_return StreamToken::make<Kind::ReturnStatus>(static_cast<std::uint32_t>(*status));
    }
    case 0xAC: {
      // A return value always takes this route, even when it lies whole in the buffer, since
      // decode_buffered_body passes over 0xAC.
      auto read = co_await read_return_value(reader, options);
      co_return token_from<Kind::ReturnValue>(std::move(read));
    }
    case 0xA9: {
      auto read = co_await read_order(reader);
      co_return token_from<Kind::Order>(std::move(read));
    }
    case 0xA5: {
      auto read = co_await read_col_info(reader);
      co_return token_from<Kind::ColInfo>(std::move(read));
    }
    case 0xA4: {
      auto read = co_await read_tab_name(reader);
      co_return token_from<Kind::TabName>(std::move(read));
    }
    case 0xE3: {
      auto read = co_await read_env_change(reader);
      co_return token_from<Kind::EnvChange>(std::move(read));
    }
    case 0xAB: {
      auto read = co_await read_token_error(reader, version);
      co_return token_from<Kind::Info>(std::move(read));
    }
    case 0xAA: {
      auto read = co_await read_token_error(reader, version);
      co_return token_from<Kind::Error>(std::move(read));
    }
    case 0xAD: {
      auto read = co_await read_login_ack(reader);
      co_return token_from<Kind::LoginAck>(std::move(read));
    }
    case 0xED: {
      auto read = co_await read_counted_body<TokenSspi>(reader, kSspiBody, parse_sspi);
      co_return token_from<Kind::Sspi>(std::move(read));
    }
    case 0xAE: {
      auto read = co_await read_feature_ext_ack(reader);
      co_return token_from<Kind::FeatureExtAck>(std::move(read));
    }
    case 0xE4: {
      auto read = co_await read_session_state(reader);
      co_return token_from<Kind::SessionState>(std::move(read));
    }
    // Only 0xEE gets here, since is_token_type has turned away bytes with no case above.
    default: {
      auto read = co_await read_fed_auth_info(reader);
      co_return token_from<Kind::FedAuthInfo>(std::move(read));
    }
  }
}

// ---- diagnostic text ----

std::string token_quoted(std::string_view text) { return fmt::format("{:?}", text); }

// Strings are quoted and escaped, other values printed plainly: Some("dbo"), Some(5), or None when
// empty.
template <class T>
std::string token_optional_text(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some({})", token_quoted(*v));
  } else {
    return fmt::format("Some({})", *v);
  }
}

std::string column_type_debug_text(const ColumnType& type) {
  if (const auto* fixed = std::get_if<FixedLenCode>(&type)) return fmt::format("FixedLen({})", fixed_len_code_name(*fixed));
  if (const auto* v = std::get_if<VarLenContext>(&type)) {
    return fmt::format("VarLenSized(VarLenContext {{ type: {}, len: {}, collation: {} }})", var_len_code_name(v->type),
                       v->len, token_optional_text(v->collation));
  }
  if (const auto* p = std::get_if<VarLenSizedPrecision>(&type)) {
    return fmt::format("VarLenSizedPrecision {{ ty: {}, size: {}, precision: {}, scale: {} }}",
                       var_len_code_name(p->ty), p->size, p->precision, p->scale);
  }
  if (const auto* xml = std::get_if<XmlType>(&type)) {
    std::string schema = "None";
    if (xml->schema) {
      schema = fmt::format("Some(XmlSchema {{ db_name: {}, owner: {}, collection: {} }})",
                           token_quoted(xml->schema->db_name), token_quoted(xml->schema->owner),
                           token_quoted(xml->schema->collection));
    }
    return fmt::format("Xml {{ schema: {}, size: {} }}", schema, xml->size);
  }
  // The last alternative is taken without a test, and std::get throws for any other, so a new
  // member of ColumnType needs its own branch above.
  const auto& udt = std::get<UdtInfo>(type);
  return fmt::format(
      "Udt(UdtInfo {{ max_byte_size: {}, db_name: {}, schema_name: {}, type_name: {}, assembly_qualified_name: {} }})",
      udt.max_byte_size, token_quoted(udt.db_name), token_quoted(udt.schema_name), token_quoted(udt.type_name),
      token_quoted(udt.assembly_qualified_name));
}

std::string base_column_debug_text(const BaseMetaDataColumn& base) {
  return fmt::format("BaseMetaDataColumn {{ flags: {:#06x}, ty: {} }}", base.flags, column_type_debug_text(base.ty));
}

std::string values_debug_text(const std::vector<ColumnValue>& values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

std::string token_error_debug_text(const TokenError& e) {
  return fmt::format("TokenError {{ code: {}, state: {}, class: {}, message: {}, server: {}, procedure: {}, line: {} }}",
                     e.code, e.state, e.class_, token_quoted(e.message), token_quoted(e.server),
                     token_quoted(e.procedure), e.line);
}

std::string done_status_text(std::uint16_t status) {
  static constexpr std::array<std::pair<std::uint16_t, std::string_view>, 7> kNames{{
      {done_status::kMore, "More"},
      {done_status::kError, "Error"},
      {done_status::kInexact, "Inexact"},
      {done_status::kCount, "Count"},
      {done_status::kAttention, "Attention"},
      {done_status::kRpcInBatch, "RpcInBatch"},
      {done_status::kSrvError, "SrvError"},
  }};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((status & bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  // Named bits are joined in table order, as in "More | Count". A status with none of them set,
  // whether zero or only unknown bits, reads as "Final".
  return out.empty() ? "Final" : out;
}

std::string done_debug_text(const DoneToken& done) {
  return fmt::format("DoneToken {{ status: {}, cur_cmd: {}, done_row_count: {} }}", done_status_text(done.status),
                     done.current_command, done.row_count);
}

// The DONE display text of the trace event.
std::string done_event_text(const DoneToken& done) {
  const std::string status = done_status_text(done.status);
  if (done.row_count == 0) return fmt::format("Done with status {}", status);
  if (done.row_count == 1) return fmt::format("Done with status {} (1 row left)", status);
  return fmt::format("Done with status {} ({} rows left)", status, done.row_count);
}

// Each case asks get_if for the kind it has just matched, so the pointer it dereferences is not
// null. Metadata tokens need a second dereference, through their shared handle, which must hold an
// object.
std::string payload_debug_text(const StreamToken& token) {
  switch (token.kind()) {
    case Kind::ColMetaData: {
      const auto& meta = **token.get_if<Kind::ColMetaData>();
      std::vector<std::string> columns;
      for (const auto& c : meta.columns) {
        columns.push_back(fmt::format("MetaDataColumn {{ base: {}, col_name: {} }}", base_column_debug_text(c.base),
                                      token_quoted(c.col_name)));
      }
      return fmt::format("TokenColMetaData {{ columns: [{}] }}", fmt::join(columns, ", "));
    }
    case Kind::AltMetaData: {
      const auto& meta = **token.get_if<Kind::AltMetaData>();
      std::vector<std::string> columns;
      for (const auto& c : meta.columns) {
        columns.push_back(fmt::format("AltMetaDataColumn {{ op: {}, operand: {}, base: {}, col_name: {} }}", c.op,
                                      c.operand, base_column_debug_text(c.base), token_quoted(c.col_name)));
      }
      return fmt::format("TokenAltMetaData {{ id: {}, by_columns: [{}], columns: [{}] }}", meta.id,
                         fmt::join(meta.by_columns, ", "), fmt::join(columns, ", "));
    }
    case Kind::Row: return fmt::format("TokenRow {{ data: {} }}", values_debug_text(token.get_if<Kind::Row>()->data));
    case Kind::AltRow: {
      const auto& row = *token.get_if<Kind::AltRow>();
      return fmt::format("TokenAltRow {{ id: {}, data: {} }}", row.id, values_debug_text(row.data));
    }
    case Kind::Done: return done_debug_text(*token.get_if<Kind::Done>());
    case Kind::DoneInProc: return done_debug_text(*token.get_if<Kind::DoneInProc>());
    case Kind::DoneProc: return done_debug_text(*token.get_if<Kind::DoneProc>());
    case Kind::ReturnStatus: return fmt::format("{}", *token.get_if<Kind::ReturnStatus>());
    case Kind::ReturnValue: {
      const auto& r = *token.get_if<Kind::ReturnValue>();
      return fmt::format("TokenReturnValue {{ param_ordinal: {}, param_name: {}, udf: {}, meta: {}, value: {} }}",
                         r.param_ordinal, token_quoted(r.param_name), r.udf, base_column_debug_text(r.meta), r.value);
    }
    case Kind::Order:
      return fmt::format("TokenOrder {{ column_indexes: [{}] }}",
                         fmt::join(token.get_if<Kind::Order>()->column_indexes, ", "));
    case Kind::ColInfo: {
      std::vector<std::string> columns;
      for (const auto& c : token.get_if<Kind::ColInfo>()->columns) {
        columns.push_back(fmt::format("ColInfo {{ col_num: {}, table_num: {}, status: {}, col_name: {} }}", c.col_num,
                                      c.table_num, c.status, token_optional_text(c.col_name)));
      }
      return fmt::format("TokenColInfo {{ columns: [{}] }}", fmt::join(columns, ", "));
    }
    case Kind::TabName: {
      std::vector<std::string> tables;
      for (const auto& t : token.get_if<Kind::TabName>()->tables) {
        std::vector<std::string> parts;
        for (const auto& p : t.parts) parts.push_back(token_quoted(p));
        tables.push_back(fmt::format("TableName {{ parts: [{}] }}", fmt::join(parts, ", ")));
      }
      return fmt::format("TokenTabName {{ tables: [{}] }}", fmt::join(tables, ", "));
    }
    case Kind::EnvChange: return token_quoted(fmt_env_change(*token.get_if<Kind::EnvChange>()));
    case Kind::Info: return token_error_debug_text(*token.get_if<Kind::Info>());
    case Kind::LoginAck: {
      const auto& ack = *token.get_if<Kind::LoginAck>();
      return fmt::format("TokenLoginAck {{ interface: {}, tds_version: {:#010x}, prog_name: {}, version: {} }}",
                         ack.interface, ack.tds_version, token_quoted(ack.prog_name), ack.version);
    }
    case Kind::Sspi: return fmt::format("TokenSspi([{}])", fmt::join(token.get_if<Kind::Sspi>()->bytes, ", "));
    case Kind::FeatureExtAck: {
      std::vector<std::string> features;
      for (const auto& f : token.get_if<Kind::FeatureExtAck>()->features) {
        features.push_back(f.fed_auth_nonce ? fmt::format("FedAuth {{ nonce: Some([{}]) }}", fmt::join(*f.fed_auth_nonce, ", "))
                                            : std::string("FedAuth { nonce: None }"));
      }
      return fmt::format("TokenFeatureExtAck {{ features: [{}] }}", fmt::join(features, ", "));
    }
    case Kind::SessionState: {
      const auto& s = *token.get_if<Kind::SessionState>();
      std::vector<std::string> states;
      for (const auto& e : s.states) {
        states.push_back(fmt::format("SessionStateEntry {{ state_id: {}, value: [{}] }}", e.state_id, fmt::join(e.value, ", ")));
      }
      return fmt::format("TokenSessionState {{ seq_no: {}, status: {}, states: [{}] }}", s.seq_no, s.status,
                         fmt::join(states, ", "));
    }
    case Kind::FedAuthInfo: {
      const auto& f = *token.get_if<Kind::FedAuthInfo>();
      return fmt::format("TokenFedAuthInfo {{ sts_url: {}, spn: {} }}", token_optional_text(f.sts_url),
                         token_optional_text(f.spn));
    }
    case Kind::Error: return token_error_debug_text(*token.get_if<Kind::Error>());
  }
  return {};
}

// ---- effects and events ----

void trace_token(const StreamToken& token) {
  // Where an event needs text built for it, trace::enabled is asked first, so that no formatting
  // is done while no one listens. Events made of plain fields go straight to emit_if_enabled.
  switch (token.kind()) {
    case Kind::ColMetaData:
    case Kind::AltMetaData:
      if (trace::enabled(kTokenMetaEvent)) trace::emit_values(kTokenMetaEvent, payload_debug_text(token));
      return;
    case Kind::Row:
    case Kind::AltRow:
    case Kind::ReturnValue:
    case Kind::Order:
    case Kind::ColInfo:
    case Kind::TabName:
    case Kind::FedAuthInfo:
      if (trace::enabled(kTokenDumpEvent)) trace::emit_values(kTokenDumpEvent, stream_token_debug_text(token));
      return;
    case Kind::Done:
    case Kind::DoneInProc:
    case Kind::DoneProc:
      if (trace::enabled(kTokenDoneEvent)) {
        // The three DONE kinds carry the same type under different tags, and get_if gives null for
        // a tag that does not match, so exactly one of these finds the token.
        const DoneToken* done = token.get_if<Kind::Done>();
        if (!done) done = token.get_if<Kind::DoneProc>();
        if (!done) done = token.get_if<Kind::DoneInProc>();
        trace::emit_values(kTokenDoneEvent, done_event_text(*done));
      }
      return;
    case Kind::SessionState: {
      const auto& s = *token.get_if<Kind::SessionState>();
      trace::emit_if_enabled(kTokenSessionEvent, static_cast<std::uint64_t>(s.seq_no),
                             std::string_view(s.recoverable() ? "true" : "false"),
                             static_cast<std::uint64_t>(s.states.size()));
      return;
    }
    // The response bytes are left out of the event, though stream_token_debug_text prints them.
    case Kind::Sspi: trace::emit_if_enabled(kTokenSspiEvent); return;
    case Kind::EnvChange:
      if (trace::enabled(kTokenEnvEvent)) trace::emit_values(kTokenEnvEvent, fmt_env_change(*token.get_if<Kind::EnvChange>()));
      return;
    case Kind::Info: trace::emit_if_enabled(kTokenInfoEvent, std::string_view(token.get_if<Kind::Info>()->message)); return;
    case Kind::LoginAck: {
      const auto& ack = *token.get_if<Kind::LoginAck>();
      trace::emit_if_enabled(kTokenLoginEvent, std::string_view(ack.prog_name), static_cast<std::uint64_t>(ack.version));
      return;
    }
    case Kind::FeatureExtAck:
      trace::emit_if_enabled(kTokenFeatureEvent,
                             static_cast<std::uint64_t>(token.get_if<Kind::FeatureExtAck>()->features.size()));
      return;
    case Kind::Error: {
      const auto& e = *token.get_if<Kind::Error>();
      trace::emit_if_enabled(kTokenErrorEvent, std::string_view(e.message), static_cast<std::uint64_t>(e.code));
      return;
    }
    case Kind::ReturnStatus: return;
  }
}

// `trace_token` of a row, without the dispatch on its kind.
void trace_row(const StreamToken& row) {
  if (trace::enabled(kTokenDumpEvent)) trace::emit_values(kTokenDumpEvent, stream_token_debug_text(row));
}

// The event of a row decoded outside a token, which is made one only for a listener.
[[gnu::cold, gnu::noinline]] void emit_row_event(const TokenRow& row) {
  // The row is copied into a token so that its text is the same as a row from try_next would give.
  trace::emit_values(kTokenDumpEvent, stream_token_debug_text(StreamToken::make<Kind::Row>(row)));
}

}  // namespace

std::string_view stream_token_kind_name(StreamToken::Kind kind) noexcept {
  return kStreamTokenKindNames[static_cast<std::size_t>(kind)];
}

std::string stream_token_debug_text(const StreamToken& token) {
  return fmt::format("{}({})", stream_token_kind_name(token.kind()), payload_debug_text(token));
}

// Metadata tokens hold shared handles, whose own comparison would only tell whether they are the
// same object. Here two lists decoded separately are equal when their contents are.
bool operator==(const StreamToken& a, const StreamToken& b) {
  if (a.kind() != b.kind()) return false;
  if (const auto* meta = a.get_if<Kind::ColMetaData>()) {
    const auto& other = *b.get_if<Kind::ColMetaData>();
    return *meta == other || (*meta && other && **meta == *other);
  }
  if (const auto* meta = a.get_if<Kind::AltMetaData>()) {
    const auto& other = *b.get_if<Kind::AltMetaData>();
    return *meta == other || (*meta && other && **meta == *other);
  }
  return a.payload() == b.payload();
}

// Ends the stream along with the failure: later calls find finished_ set and give the empty end
// item instead of reading on from an unknown position.
TokenStream::Item TokenStream::fail(TdsError error) {
  finished_ = true;
  return Item(std::unexpected(std::move(error)));
}

// Server errors do not stop the stream when they arrive; the first is kept and raised here in
// place of the end. An Error token followed by Done thus gives four items: the Error token, the
// Done token, the failure, and then the empty end, because finished_ is set by then.
TokenStream::Item TokenStream::end() {
  finished_ = true;
  if (!first_error_) return Item();
  TdsError error = std::move(*first_error_);
  first_error_.reset();
  return Item(std::unexpected(std::move(error)));
}

// Tokens come here from both the buffered and the waiting path, so their effects are the same
// either way. The effect is applied before the token is traced and handed out: by the time a
// caller sees it, the context already fits the bytes that follow.
TokenStream::Item TokenStream::finish(StreamToken token) {
  // Effects wait for the whole token, so a token that fails leaves the connection as it was.
  switch (token.kind()) {
    // Readers still holding the earlier handle keep their columns; current_row_plan notices the
    // new one by comparing handles.
    case Kind::ColMetaData: context_->last_meta = *token.get_if<Kind::ColMetaData>(); break;
    case Kind::AltMetaData: {
      const auto& meta = *token.get_if<Kind::AltMetaData>();
      context_->alt_meta[meta->id] = meta;
      break;
    }
    case Kind::EnvChange: {
      auto effect = env_change_effect(*token.get_if<Kind::EnvChange>());
      // The token decoded but its effect did not: it becomes a failure before the packet size or
      // the descriptor is touched.
      if (!effect) return fail(std::move(effect.error()));
      if (effect->packet_size) reader_->set_packet_size(*effect->packet_size);
      if (effect->transaction_descriptor) context_->transaction_descriptor = *effect->transaction_descriptor;
      break;
    }
    // DONE, Error and Info bodies are decoded according to this version, so it must be stored
    // before the next token is read.
    case Kind::LoginAck: context_->tds_version = token.get_if<Kind::LoginAck>()->tds_version; break;
    case Kind::Error:
      // Later errors are still handed out as tokens, but only the first becomes the failure raised
      // by end().
      if (!first_error_) first_error_ = TdsError::server(*token.get_if<Kind::Error>());
      break;
    default: break;
  }
  trace_token(token);
  return Item(std::move(token));
}

// True means item is settled as a token, a failure or the empty end. False means the bytes
// received do not suffice: nothing has been consumed, so the call can be repeated, but item may
// then hold a half-decoded row and must not be read. Passing the same item again lets a row reuse
// the storage of the one before.
bool TokenStream::try_next(Item& item) {
  if (finished_) {
    item.reset();
    return true;
  }
  PacketReader& reader = *buffered_reader_;
  // A reader that still holds bytes has not ended its answer, so the end is only asked about
  // once they are taken.
  std::span<const std::uint8_t> bytes = reader.buffered();
  if (bytes.empty()) {
    if (reader.response_ended()) {
      item = end();
      return true;
    }
    // Takes in packets that have arrived already, without waiting; false here is the plain case of
    // an empty buffer with the answer still open.
    if (!reader.buffer_received(1)) return false;
    bytes = reader.buffered();
  }
  const std::uint8_t type = bytes[0];
  if (!is_token_type(type)) {
    reader.consume(1);
    item = fail(invalid_token_type(type));
    return true;
  }
  const bool is_row = type == 0xD1 || type == 0xD2;
  // Checked before decoding because a row carries no description of itself: its columns and the
  // row plan both come from last_meta.
  if (is_row && !context_->last_meta) {
    reader.consume(1);
    item = fail(row_before_metadata(type));
    return true;
  }
  if (is_row) {
    // Rows are most of an answer: each is decoded over the row before it, with no effect to apply.
    TokenRow* row = item && *item ? (*item)->get_if<Kind::Row>() : nullptr;
    if (row == nullptr) {
      item.emplace(StreamToken::make<Kind::Row>(TokenRow{}));
      row = (*item)->get_if<Kind::Row>();
    }
    // Must come before plan_meta_ and row_plan_ are used below, since both may still belong to the
    // result set before.
    current_row_plan();
    // The first attempt takes only a row that is there whole, and zero means it did not; the step
    // decoder below then finds out whether bytes are lacking or the row is malformed.
    if (const std::size_t took = decode_whole_row_values_into(bytes.subspan(1), plan_meta_->columns, row_plan_,
                                                              type == 0xD2, context_->value_options, *row)) {
      reader.consume(1 + took);
      trace_row(**item);
      return true;
    }
    // Starts over from the byte after the type, as do the repeats in the loop: no position inside
    // the row is kept.
    DecodeStep<std::monostate> step = decode_row_values_into(bytes.subspan(1), plan_meta_->columns, row_plan_,
                                                             type == 0xD2, context_->value_options, *row);
    // A row that a packet cuts is finished from the packets received after it, when they are
    // there already, rather than through a wait.
    while (const NeedBytes* need = step.need()) {
      // need->total counts from after the type byte, hence the 1: a need of 300 asks for 301
      // buffered bytes. A decode repeated with more bytes may ask for still more, which is why
      // this is a loop.
      if (!reader.buffer_received(1 + need->total)) {
        // Left for next(), which decides from it whether to wait for the whole row.
        cut_row_need_ = 1 + need->total;
        return false;
      }
      // The view is fetched again because gathering a cut row may move the bytes.
      bytes = reader.buffered();
      step = decode_row_values_into(bytes.subspan(1), plan_meta_->columns, row_plan_, type == 0xD2,
                                    context_->value_options, *row);
    }
    if (const TdsError* error = step.error()) {
      // Only the type byte is taken: how far the row reaches is unknown, and fail() ends the
      // stream anyway.
      reader.consume(1);
      item = fail(*error);
      return true;
    }
    reader.consume(1 + step.consumed());
    trace_row(**item);
    return true;
  }
  std::size_t consumed = 0;
  std::optional<TokenResult> result = decode_buffered_body(type, bytes.subspan(1), *context_, consumed);
  // next() then reads the same token from its type byte, which is still in the buffer.
  if (!result) return false;
  if (!*result) {
    reader.consume(1);
    item = fail(std::move(result->error()));
    return true;
  }
  // consumed covers the body alone: a return status has 4 bytes of it, and 5 are taken.
  reader.consume(1 + consumed);
  item = finish(std::move(**result));
  return true;
}

// Rebuilds the plan only when the metadata handle has changed, so a result set costs one plan
// however many rows it has. Holding plan_meta_ keeps the columns alive and also keeps their
// address from being reused, without which a new list could compare equal to the old. last_meta
// must not be null; both callers check it first.
const RowDecodePlan& TokenStream::current_row_plan() {
  if (plan_meta_ != context_->last_meta) {
    plan_meta_ = context_->last_meta;
    row_plan_ = row_decode_plan(plan_meta_->columns);
  }
  return row_plan_;
}

// Fills rows from the front and returns how many were filled. It reports neither the end nor a
// failure: zero sends the caller to try_next, which meets the same byte and says what it is. No
// token with an effect is passed, so one plan and one set of options serve the whole batch.
std::size_t TokenStream::try_next_rows(std::span<TokenRow> rows) {
  if (finished_ || !context_->last_meta) return 0;
  PacketReader& reader = *buffered_reader_;
  const RowDecodePlan& plan = current_row_plan();
  const std::span<const MetaDataColumn> columns = plan_meta_->columns;
  // A row of no columns takes no bytes, which the batch never reads.
  if (columns.empty()) return 0;
  std::size_t count = 0;
  // A row that a packet's end cuts is finished from the packets received after it, when they are
  // there: its rest is gathered behind it (copied, with the bytes after it up to `kCutRowGather`)
  // and the batch goes on, where that row, one a packet, took the path of a token of its own. A
  // gather that brings no whole row ends the batch; the row is then the token path's, as any row
  // the batch stops at.
  bool gathered = false;
  // With room for 10 rows and a packet holding 3 whole rows and 40 bytes of a fourth, the first
  // pass takes 3 and leaves 40; the loop then asks for 40 + 256 = 296 bytes and decodes again from
  // the fourth row.
  while (count < rows.size()) {
    const std::span<const std::uint8_t> bytes = reader.buffered();
    std::size_t got = 0;
    // The bytes are taken once for a run of rows: no row of it can fail after it is decoded.
    const std::size_t taken =
        decode_whole_rows_into(bytes, columns, plan, context_->value_options, rows.subspan(count), got);
    // Gives up exactly the bytes of the rows just decoded; a cut or malformed row stays in the
    // buffer from its type byte on.
    if (taken != 0) reader.consume(taken);
    count += got;
    // Stops when the span is full, or when a pass after a gather found no whole row and would
    // otherwise repeat without progress.
    if (count == rows.size() || (got == 0 && gathered)) break;
    const std::size_t left = bytes.size() - taken;
    // The consume may hand out the bytes from elsewhere (a gather's copy goes back to the
    // packet's own bytes), so the next byte is the reader's, not `bytes`'.
    if (left != 0) {
      const std::uint8_t type = reader.buffered()[0];
      // Any other token ends the run here and stays unread, so its effect is applied by finish()
      // in its turn.
      if (type != 0xD1 && type != 0xD2) break;
    }
    // Short of that, what was gathered may still hold the row: the answer's last bytes do.
    if (!reader.buffer_received(left + kCutRowGather) && reader.buffered().size() <= left) break;
    // Stays set for the rest of the batch: from here on each pass must yield a row or be the last,
    // which bounds the loop.
    gathered = true;
  }
  // Asked once for the batch: its rows were all read at one time, with nothing run between them.
  if (count != 0 && trace::enabled(kTokenDumpEvent)) [[unlikely]] {
    // Slots from count on are skipped, as they may hold rows of an earlier batch or a partial
    // decode.
    for (std::size_t i = 0; i < count; ++i) emit_row_event(rows[i]);
  }
  return count;
}

// Waits only when try_next cannot settle an item. Each wait inside the loop is followed by a fresh
// attempt from the token's first byte, which works because a false return consumes nothing; the
// loop is left early only for a token that has to be read piece by piece.
asio::awaitable<TokenStream::Item> TokenStream::next() {
  Item item;
  PacketReader& reader = *reader_;
  for (;;) {
    // Cleared on each pass because try_next sets it only for a cut row; a value left from an
    // earlier row would make another token look like one.
    cut_row_need_ = 0;
    if (try_next(item)) co_return item;
    std::size_t wanted = 1;
    if (!reader.buffered().empty()) {
      // A row cut short that is not long waits for the bytes it lacks and is then read whole, as
      // the rows received are; a long one is read as it arrives, below.
      if (cut_row_need_ == 0 || cut_row_need_ > kCutRowWait) break;
      // Zero has left the loop above as a token other than a row, and 20000 would leave it as more
      // than 16384; a need of 301 is waited for in full.
      wanted = cut_row_need_;
    }
    auto more = co_await reader.buffer_at_least(wanted);
    // The last packet of an answer may carry no bytes at all.
    if (!more) co_return reader.response_ended() ? end() : fail(tds_error_from_io(more.error()));
  }
  // The token's first byte is a token whose body is not all there yet: it is read as it arrives.
  const std::uint8_t type = reader.buffered()[0];
  // The byte exists and is a known type: the loop is left only with bytes buffered, and try_next
  // has turned unknown types into failures.
  reader.consume(1);
  TokenResult read = co_await read_body(type, reader, *context_);
  // Bytes of a body that failed midway may already be consumed, so the stream cannot resume and
  // fail() closes it.
  if (!read) co_return fail(std::move(read.error()));
  co_return finish(std::move(*read));
}

}  // namespace tesmark
