// The token stream against the scripted peer in its raw mode: the peer sends an answer the moment
// the socket opens, and its log says, for every answer, what a client should read from it (the
// peer reads its own bytes back with code it shares with nobody). Each conversation file's tokens
// must decode to exactly that, whole, one byte per TCP write and in packets of 7 token bytes; an
// answer that is refused must be refused the same way however it is cut; and what the stream
// changes on the connection must show in the requests the peer receives after it (packet sizes,
// the transaction descriptor).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "peer_io.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/tds_peer.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tesmark/tds/codec/login.hpp"
#include "tesmark/tds/stream/message_transport.hpp"
#include "tesmark/tds/stream/packet_reader.hpp"
#include "tesmark/tds/stream/token_stream.hpp"

namespace tds_token_stream_peer {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tabrix::core::test::TdsPeer;
using tabrix::core::test::TdsPeerOptions;
using tabrix::core::test::TempFolder;
using namespace tesmark;

// ---------------------------------------------------------------- the peer's JSON, written here

// Text as Python's json.dumps writes it with ensure_ascii off.
void json_text(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// A double as Python's repr writes it: the shortest digits that read back, fixed between 1e-4
// and 1e16, else d.ddde±XX.
std::string json_float(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string sci(buffer, end);
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  const int exponent = std::stoi(sci.substr(e + 1));
  const bool negative = digits[0] == '-';
  if (negative) digits.erase(0, 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const auto whole = static_cast<std::size_t>(exponent + 1);
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string json_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string json_quoted(std::string_view text) {
  std::string out;
  json_text(out, text);
  return out;
}

template <class T>
std::string json_or_null(const std::optional<T>& value, const std::function<std::string(const T&)>& write) {
  return value ? write(*value) : "null";
}

std::string json_collation(const Collation& c) {
  const std::uint8_t bytes[5] = {static_cast<std::uint8_t>(c.info), static_cast<std::uint8_t>(c.info >> 8),
                                 static_cast<std::uint8_t>(c.info >> 16), static_cast<std::uint8_t>(c.info >> 24),
                                 c.sort_id};
  return json_quoted(json_hex(bytes));
}

std::string json_le_hex(std::uint64_t value, std::size_t width) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return json_quoted(json_hex(bytes));
}

// ---------------------------------------------------------------- values as the peer writes them

std::string peer_date(std::int64_t days_from_year_one) {
  using namespace std::chrono;
  const year_month_day day{sys_days{year{1} / January / 1} + days{days_from_year_one}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

std::string peer_time(std::uint64_t increments, std::uint8_t scale) {
  std::uint64_t unit = 1;
  for (std::uint8_t i = 0; i < scale; ++i) unit *= 10;
  const std::uint64_t seconds = increments / unit;
  std::string out = fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (scale > 0) out += fmt::format(".{:0{}}", increments % unit, scale);
  return out;
}

std::string peer_numeric(const Numeric& n) {
  const bool negative = n.value < 0;
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-n.value) : static_cast<unsigned __int128>(n.value);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (digits.size() <= n.scale) digits.insert(0, n.scale + 1 - digits.size(), '0');
  if (n.scale > 0) digits.insert(digits.size() - n.scale, ".");
  return (negative ? "-" : "") + digits;
}

std::string peer_value(const ColumnValue& value) {
  if (value.is_null()) return "null";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = typename std::decay_t<decltype(v)>::value_type;
        const T& x = *v;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return json_float(static_cast<double>(x));
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return json_quoted(x);
        } else if constexpr (std::is_same_v<T, Guid>) {
          const std::string h = json_hex(x.bytes);
          std::string upper;
          for (const char c : h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
                                  "-" + h.substr(20))
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return json_quoted(upper);
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          return json_quoted(json_hex(x));
        } else if constexpr (std::is_same_v<T, Numeric>) {
          return json_quoted(peer_numeric(x));
        } else if constexpr (std::is_same_v<T, XmlData>) {
          return json_quoted(x.data);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return json_quoted(fmt::format("{} {}/300", peer_date(Date::kDay1900 + x.days), x.seconds_fragments));
        } else if constexpr (std::is_same_v<T, SmallDateTime>) {
          return json_quoted(fmt::format("{} {:02}:{:02}", peer_date(Date::kDay1900 + x.days),
                                         x.seconds_fragments / 60, x.seconds_fragments % 60));
        } else if constexpr (std::is_same_v<T, Time>) {
          return json_quoted(peer_time(x.increments, x.scale));
        } else if constexpr (std::is_same_v<T, Date>) {
          return json_quoted(peer_date(x.days));
        } else if constexpr (std::is_same_v<T, DateTime2>) {
          return json_quoted(peer_date(x.date.days) + " " + peer_time(x.time.increments, x.time.scale));
        } else {
          // The local wall clock: UTC plus the offset.
          std::uint64_t unit = 1;
          for (std::uint8_t i = 0; i < x.datetime2.time.scale; ++i) unit *= 10;
          const std::int64_t day = 86'400 * static_cast<std::int64_t>(unit);
          const std::int64_t local = static_cast<std::int64_t>(x.datetime2.time.increments) + x.offset * 60 *
                                                                                                static_cast<std::int64_t>(unit);
          const std::int64_t shift = local >= 0 ? local / day : -((-local + day - 1) / day);
          const int minutes = std::abs(x.offset);
          return json_quoted(fmt::format("{} {} {}{:02}:{:02}", peer_date(x.datetime2.date.days + shift),
                                         peer_time(static_cast<std::uint64_t>(local - shift * day), x.datetime2.time.scale),
                                         x.offset < 0 ? '-' : '+', minutes / 60, minutes % 60));
        }
      },
      value.payload());
}

std::string peer_values(const std::vector<ColumnValue>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + peer_value(values[i]);
  return out + "]";
}

// A column's type as the peer describes it: code, length, precision, scale, collation.
std::string peer_type(const ColumnType& type) {
  const auto fields = [](int code, std::optional<std::uint64_t> length, std::optional<int> precision,
                         std::optional<int> scale, const std::optional<Collation>& collation) {
    return fmt::format(R"("code":{},"length":{},"precision":{},"scale":{},"collation":{})", code,
                       length ? std::to_string(*length) : "null", precision ? std::to_string(*precision) : "null",
                       scale ? std::to_string(*scale) : "null",
                       collation ? json_collation(*collation) : std::string("null"));
  };
  if (const auto* fixed = std::get_if<FixedLenCode>(&type)) {
    return fields(static_cast<int>(*fixed), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  }
  if (const auto* v = std::get_if<VarLenContext>(&type)) {
    switch (v->type) {
      case VarLenCode::Daten: return fields(0x28, std::nullopt, std::nullopt, std::nullopt, v->collation);
      case VarLenCode::Timen:
      case VarLenCode::Datetime2:
      case VarLenCode::DatetimeOffsetn:
        return fields(static_cast<int>(v->type), std::nullopt, std::nullopt, static_cast<int>(v->len), v->collation);
      default: return fields(static_cast<int>(v->type), v->len, std::nullopt, std::nullopt, v->collation);
    }
  }
  if (const auto* p = std::get_if<VarLenSizedPrecision>(&type)) {
    return fields(static_cast<int>(p->ty), p->size, p->precision, p->scale, std::nullopt);
  }
  if (std::holds_alternative<XmlType>(type)) return fields(0xF1, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  return fields(0xF0, std::get<UdtInfo>(type).max_byte_size, std::nullopt, std::nullopt, std::nullopt);
}

std::string peer_column(const BaseMetaDataColumn& base, const std::string* name) {
  std::string out = "{";
  if (name) out += R"("name":)" + json_quoted(*name) + ",";
  return out + fmt::format(R"("flags":{},)", base.flags) + peer_type(base.ty) + "}";
}

std::string peer_env_change(const TokenEnvChange& change) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, EnvDatabase>) {
          return R"("kind":"database","new":)" + json_quoted(c.new_name) + R"(,"old":)" + json_quoted(c.old_name);
        } else if constexpr (std::is_same_v<T, EnvPacketSize>) {
          return fmt::format(R"("kind":"packet_size","new":"{}","old":"{}")", c.new_size, c.old_size);
        } else if constexpr (std::is_same_v<T, EnvSqlCollation>) {
          return std::string(R"("kind":"collation","new":)") +
                 (c.new_collation ? json_collation(*c.new_collation) : "null") + R"(,"old":)" +
                 (c.old_collation ? json_collation(*c.old_collation) : "null");
        } else if constexpr (std::is_same_v<T, EnvBeginTransaction>) {
          return R"("kind":"begin_tran","descriptor":)" + json_le_hex(c.descriptor, 8);
        } else if constexpr (std::is_same_v<T, EnvCommitTransaction>) {
          return R"("kind":"commit_tran")";
        } else if constexpr (std::is_same_v<T, EnvRollbackTransaction>) {
          return R"("kind":"rollback_tran")";
        } else if constexpr (std::is_same_v<T, EnvDefectTransaction>) {
          return R"("kind":"defect_tran")";
        } else if constexpr (std::is_same_v<T, EnvRouting>) {
          return R"("kind":"routing","host":)" + json_quoted(c.host) + fmt::format(R"(,"port":{})", c.port);
        } else if constexpr (std::is_same_v<T, EnvChangeMirror>) {
          return R"("kind":"mirror","new":)" + json_quoted(c.server);
        } else {
          return fmt::format(R"("kind":"ignored","type":{})", static_cast<int>(c.type));
        }
      },
      change);
}

std::string peer_message(std::string_view kind, const TokenError& m) {
  return fmt::format(R"({{"token":"{}","number":{},"state":{},"class":{},"message":{},"server":{},"procedure":{},)"
                     R"("line":{}}})",
                     kind, m.code, m.state, m.class_, json_quoted(m.message), json_quoted(m.server),
                     json_quoted(m.procedure), m.line);
}

std::string peer_done(std::string_view kind, const DoneToken& d) {
  return fmt::format(R"({{"token":"{}","status":{},"curcmd":{},"rows":{}}})", kind, d.status, d.current_command,
                     d.row_count);
}

// One token in the peer's words.
std::string peer_token(const StreamToken& token) {
  using K = StreamToken::Kind;
  switch (token.kind()) {
    case K::ColMetaData: {
      const auto& meta = **token.get_if<K::ColMetaData>();
      std::string out = R"({"token":"COLMETADATA","columns":[)";
      for (std::size_t i = 0; i < meta.columns.size(); ++i)
        out += (i ? "," : "") + peer_column(meta.columns[i].base, &meta.columns[i].col_name);
      return out + "]}";
    }
    case K::AltMetaData: {
      const auto& meta = **token.get_if<K::AltMetaData>();
      std::string out = fmt::format(R"({{"token":"ALTMETADATA","id":{},"by_columns":[{}],"columns":[)", meta.id,
                                    fmt::join(meta.by_columns, ","));
      for (std::size_t i = 0; i < meta.columns.size(); ++i) {
        const AltMetaDataColumn& c = meta.columns[i];
        out += (i ? "," : "") + fmt::format(R"({{"op":{},"operand":{},)", c.op, c.operand) +
               peer_column(c.base, &c.col_name).substr(1);
      }
      return out + "]}";
    }
    case K::Row: return R"({"token":"ROW","values":)" + peer_values(token.get_if<K::Row>()->data) + "}";
    case K::AltRow: {
      const TokenAltRow& row = *token.get_if<K::AltRow>();
      return fmt::format(R"({{"token":"ALTROW","id":{},"values":{}}})", row.id, peer_values(row.data));
    }
    case K::Done: return peer_done("DONE", *token.get_if<K::Done>());
    case K::DoneInProc: return peer_done("DONEINPROC", *token.get_if<K::DoneInProc>());
    case K::DoneProc: return peer_done("DONEPROC", *token.get_if<K::DoneProc>());
    case K::ReturnStatus:
      // A procedure's status is signed; the wire's four bytes are the same.
      return fmt::format(R"({{"token":"RETURNSTATUS","value":{}}})",
                         static_cast<std::int32_t>(*token.get_if<K::ReturnStatus>()));
    case K::ReturnValue: {
      const TokenReturnValue& r = *token.get_if<K::ReturnValue>();
      return fmt::format(R"({{"token":"RETURNVALUE","ordinal":{},"name":{},"udf":{},"column":{},"value":{}}})",
                         r.param_ordinal, json_quoted(r.param_name), r.udf ? "true" : "false",
                         peer_column(r.meta, nullptr), peer_value(r.value));
    }
    case K::Order:
      return fmt::format(R"({{"token":"ORDER","columns":[{}]}})",
                         fmt::join(token.get_if<K::Order>()->column_indexes, ","));
    case K::ColInfo: {
      std::string out = R"({"token":"COLINFO","columns":[)";
      const auto& columns = token.get_if<K::ColInfo>()->columns;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const ColInfo& c = columns[i];
        out += (i ? "," : "") + fmt::format(R"({{"column":{},"table":{},"status":{},"name":{}}})", c.col_num,
                                            c.table_num, c.status,
                                            c.col_name ? json_quoted(*c.col_name) : std::string("null"));
      }
      return out + "]}";
    }
    case K::TabName: {
      std::string out = R"({"token":"TABNAME","tables":[)";
      const auto& tables = token.get_if<K::TabName>()->tables;
      for (std::size_t i = 0; i < tables.size(); ++i) {
        out += i ? ",[" : "[";
        for (std::size_t j = 0; j < tables[i].parts.size(); ++j) out += (j ? "," : "") + json_quoted(tables[i].parts[j]);
        out += "]";
      }
      return out + "]}";
    }
    case K::EnvChange: return R"({"token":"ENVCHANGE",)" + peer_env_change(*token.get_if<K::EnvChange>()) + "}";
    case K::Info: return peer_message("INFO", *token.get_if<K::Info>());
    case K::Error: return peer_message("ERROR", *token.get_if<K::Error>());
    case K::LoginAck: {
      const TokenLoginAck& a = *token.get_if<K::LoginAck>();
      return fmt::format(R"({{"token":"LOGINACK","interface":{},"tds_version":{},"prog_name":{},"version":{}}})",
                         a.interface, a.tds_version, json_quoted(a.prog_name), json_le_hex(a.version, 4));
    }
    case K::Sspi: return R"({"token":"SSPI","hex":)" + json_quoted(json_hex(token.get_if<K::Sspi>()->bytes)) + "}";
    case K::FeatureExtAck: {
      std::string out = R"({"token":"FEATUREEXTACK","features":[)";
      const auto& features = token.get_if<K::FeatureExtAck>()->features;
      for (std::size_t i = 0; i < features.size(); ++i) {
        out += (i ? "," : "") + std::string(R"({"id":2,"nonce":)") +
               (features[i].fed_auth_nonce ? json_quoted(json_hex(*features[i].fed_auth_nonce)) : "null") + "}";
      }
      return out + "]}";
    }
    case K::SessionState: {
      const TokenSessionState& s = *token.get_if<K::SessionState>();
      std::string out = fmt::format(R"({{"token":"SESSIONSTATE","seq_no":{},"status":{},"states":[)", s.seq_no, s.status);
      for (std::size_t i = 0; i < s.states.size(); ++i)
        out += (i ? "," : "") + fmt::format(R"({{"id":{},"hex":{}}})", s.states[i].state_id,
                                            json_quoted(json_hex(s.states[i].value)));
      return out + "]}";
    }
    case K::FedAuthInfo: {
      const TokenFedAuthInfo& f = *token.get_if<K::FedAuthInfo>();
      return std::string(R"({"token":"FEDAUTHINFO","sts_url":)") + (f.sts_url ? json_quoted(*f.sts_url) : "null") +
             R"(,"spn":)" + (f.spn ? json_quoted(*f.spn) : "null") + "}";
    }
  }
  return "?";
}

// ---------------------------------------------------------------- the client side

// One connection to the peer, read answer by answer.
struct StreamPeerClient {
  asio::io_context io;
  MessageTransport<tcp::socket> transport;
  TransportPacketReader<tcp::socket> reader{transport};
  ConnectionContext context;
  std::uint8_t next_id = 1;

  explicit StreamPeerClient(const TdsPeer& peer) : transport(connect(io, peer)) {
    // The raw answer comes unasked.
    transport.expect_response();
  }

  static tcp::socket connect(asio::io_context& io, const TdsPeer& peer) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), peer.port()));
    return socket;
  }

  // The answer's tokens in the peer's words, as one JSON list, and how it ended: "end", or the
  // error's debug text.
  struct Answer {
    std::string tokens;
    std::string ending;
  };

  Answer read_answer() {
    TokenStream stream(reader, context);
    Answer answer{"[", ""};
    bool done = false;
    const auto read = [&]() -> asio::awaitable<void> {
      for (bool first = true;; first = false) {
        TokenStream::Item item = co_await stream.next();
        if (!item) {
          answer.ending = "end";
          break;
        }
        if (!item->has_value()) {
          answer.ending = item->error().debug_text();
          break;
        }
        answer.tokens += (first ? "" : ",") + peer_token(**item);
      }
      done = true;
    };
    asio::co_spawn(io, read, asio::detached);
    if (!tds_peer_io::run_until(io, [&] { return done; })) answer.ending = "the stream did not end";
    answer.tokens += "]";
    return answer;
  }

  // A SQL batch with the transaction descriptor header carrying `descriptor`.
  struct Batch {
    std::string text;
    std::uint64_t descriptor = 0;
    [[nodiscard]] std::expected<void, TdsError> encode(std::vector<std::uint8_t>& out) const {
      const std::uint8_t lengths[10] = {22, 0, 0, 0, 18, 0, 0, 0, 2, 0};
      out.insert(out.end(), std::begin(lengths), std::end(lengths));
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(descriptor >> (8 * i)));
      const std::uint8_t outstanding[4] = {1, 0, 0, 0};
      out.insert(out.end(), std::begin(outstanding), std::end(outstanding));
      append_utf16le(text, out);
      return {};
    }
  };

  // Sends `text` as a SQL batch with the connection's transaction descriptor; false when the send fails.
  bool send_batch(const std::string& text) {
    PacketHeader header;
    header.ty = PacketType::SQLBatch;
    header.id = next_id++;
    std::optional<bool> sent;
    const auto send = [&]() -> asio::awaitable<void> {
      auto sending = transport.send_message(header, Batch{text, context.transaction_descriptor});
      auto result = co_await std::move(sending);
      sent = result.has_value();
    };
    asio::co_spawn(io, send, asio::detached);
    return tds_peer_io::run_until(io, [&] { return sent.has_value(); }) && *sent;
  }
};

// The statements of a conversation file, in order, as the peer has them.
std::vector<std::string> stream_statements(const std::filesystem::path& file) {
  const std::string out = tabrix::core::test::run_program(
                              "python3 -c \"import json,sys; [print(s['text']) for s in "
                              "json.load(open(sys.argv[1])).get('statements', [])]\" '" +
                              file.string() + "'")
                              .value_or("?");
  std::vector<std::string> texts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) texts.push_back(line);
  return texts;
}

// One a session, in turn.
constexpr const char* kStreamDeliveries[] = {R"({})", R"({"write_size": 1})", R"({"cut_every": 7})"};

std::string stream_delivery_list(const std::vector<std::string>& deliveries) {
  std::string out = "[";
  for (std::size_t i = 0; i < deliveries.size(); ++i) out += (i ? ", " : "") + deliveries[i];
  return out + "]";
}

struct StreamFileCase {
  const char* file;
  const char* ending;  // how the raw answer ends
};

TEST(TdsTokenStreamPeer, EachTokenKindDecodesToWhatThePeerSentHoweverTheAnswerIsCut) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  const StreamFileCase cases[] = {
      {"columns.json", "end"},
      {"rows.json", "end"},
      {"null_bitmap_rows.json", "end"},
      {"compute_rows.json", "end"},
      {"procedure_results.json", "end"},
      {"done.json", "end"},
      // The first ERROR comes back once more, after every token, as the answer's error.
      {"messages.json",
       R"(Server(TokenError { code: 208, state: 1, class: 16, message: "Invalid object name 'missing'.", )"
       R"(server: "db01", procedure: "", line: 3 }))"},
      {"environment.json", "end"},
      {"sign_in.json", "end"},
      {"column_sources.json", "end"},
      {"plp_unknown_length.json", "end"},
  };
  for (const StreamFileCase& c : cases) {
    const auto file = TdsPeer::conversation(std::string("tokens/") + c.file);
    const std::vector<std::string> statements = stream_statements(file);
    TdsPeer peer(file, TdsPeerOptions().with_delivery(stream_delivery_list(
                           std::vector<std::string>(std::begin(kStreamDeliveries), std::end(kStreamDeliveries)))));
    for (std::size_t session = 1; session <= std::size(kStreamDeliveries); ++session) {
      SCOPED_TRACE(std::string(c.file) + " delivered " + kStreamDeliveries[session - 1]);
      StreamPeerClient client(peer);
      std::vector<StreamPeerClient::Answer> answers{client.read_answer()};
      // Later answers on the same connection: rows there are read with the metadata kept from before.
      for (const std::string& text : statements) {
        ASSERT_TRUE(client.send_batch(text));
        answers.push_back(client.read_answer());
      }
      ASSERT_TRUE(peer.wait_for("answer", answers.size() * session));
      std::string decoded = "[";
      for (std::size_t i = 0; i < answers.size(); ++i) decoded += (i ? "," : "") + answers[i].tokens;
      EXPECT_EQ(decoded + "]", peer.select("[e['tokens'] for e in events if e['event'] == 'answer' and e['session'] == " +
                                           std::to_string(session) + "]"));
      EXPECT_EQ(answers[0].ending, c.ending);
      for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i].ending, "end");
    }
  }
}

struct StreamRefusalCase {
  const char* name;
  const char* raw;           // the answer's tokens (the peer's JSON)
  const char* delivery;      // more of the delivery: where the peer cuts packets and closes the socket
  std::size_t yielded;       // tokens handed out before the ending
  const char* ending;
};

// A refused answer is refused the same way whether its bytes come whole, one per TCP write or in
// packets of 7 token bytes, after the same tokens.
TEST(TdsTokenStreamPeer, ARefusedAnswerEndsWithTheSameErrorAfterTheSameTokensHoweverItIsCut) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  constexpr const char* kFirstError =
      R"(Server(TokenError { code: 8134, state: 1, class: 16, message: "Divide by zero error encountered.", )"
      R"(server: "tds-peer", procedure: "", line: 1 }))";
  const StreamRefusalCase cases[] = {
      {"an error, then the done with its error bit",
       R"([{"token": "ERROR", "number": 8134, "class": 16, "message": "Divide by zero error encountered."},
           {"token": "DONE", "status": 2}])",
       "", 2, kFirstError},
      {"two errors: the final error is the first",
       R"([{"token": "ERROR", "number": 8134, "class": 16, "message": "Divide by zero error encountered."},
           {"token": "DONE", "status": 3}, {"token": "INFO", "number": 1, "class": 16, "message": "no error"},
           {"token": "ERROR", "number": 2627, "class": 14, "message": "Violation of PRIMARY KEY constraint."},
           {"token": "DONE", "status": 2}])",
       "", 5, kFirstError},
      {"an offset token", R"([{"token": "DONE"}, {"hex": "780000"}])", "", 1, R"(Protocol("invalid token type 78"))"},
      {"a zero token", R"([{"token": "DONE"}, {"hex": "00"}])", "", 1, R"(Protocol("invalid token type 0"))"},
      {"a row before any metadata", R"([{"hex": "d10100"}])", "", 0,
       R"(Protocol("ROW token arrived before any COLMETADATA"))"},
      {"a null-bitmap row before any metadata", R"([{"hex": "d200"}])", "", 0,
       R"(Protocol("NBCROW token arrived before any COLMETADATA"))"},
      {"an unknown compute id",
       R"([{"token": "ALTMETADATA", "id": 3, "columns": [{"name": "n", "type": "int"}]}, {"hex": "d30700"}])", "", 1,
       R"(Protocol("ALTROW for unknown compute id 7"))"},
      {"a return value of status 0",
       R"([{"token": "RETURNVALUE", "status": 0, "column": {"type": "int"}, "value": 1}])", "", 0,
       R"(Protocol("ReturnValue: invalid status"))"},
      {"packet size 32768", R"([{"token": "ENVCHANGE", "type": "packet_size", "new": "32768", "old": "4096"}])", "", 0,
       R"(Protocol("server requested an invalid packet size of 32768"))"},
      {"packet size 511", R"([{"token": "ENVCHANGE", "type": "packet_size", "new": "511", "old": "4096"}])", "", 0,
       R"(Protocol("server requested an invalid packet size of 511"))"},
      {"packet size abc", R"([{"token": "ENVCHANGE", "type": "packet_size", "new": "abc", "old": "4096"}])", "", 0,
       "ParseInt(InvalidDigit)"},
      {"environment change type 14", R"([{"hex": "e302000e00"}])", "", 0, R"(Protocol("invalid envchange type e"))"},
      // The answer's last packet ends inside a token and the socket stays open: the answer is over,
      // so the reader must not wait for bytes of a next one.
      {"a token cut short by the end of the answer", R"([{"token": "DONE"}, {"hex": "fd0000"}])", "", 1,
       R"(Io { kind: UnexpectedEof, message: "No more packets in the wire" })"},
      {"a row cut short by the end of the answer",
       R"([{"token": "COLMETADATA", "columns": [{"name": "a", "type": "int"}, {"name": "b", "type": "nvarchar", "length": 8}]},
           {"hex": "d104010000000800610062"}])",
       "", 1, R"(Io { kind: UnexpectedEof, message: "No more packets in the wire" })"},
      // Two packets of a DONE each; the socket closes 5 bytes into the second DONE.
      {"a close inside a token", R"([{"token": "DONE"}, {"token": "DONE"}])", R"("cut": [13], "close_after": 34)", 1,
       R"(Io { kind: UnexpectedEof, message: "No more packets in the wire" })"},
      // A PLP value of 10 bytes, then a chunk announced past 2^31 - 1 bytes in all; the packet ends
      // with the announcement and the socket closes: the refusal must not wait for the chunk's bytes.
      {"a PLP chunk past the cap",
       R"([{"token": "COLMETADATA", "columns": [{"name": "e", "type": "nvarchar", "length": "max"}]},
           {"token": "ROW", "values": [{"hex": "fefefefefefefefe0a00000061006100610061006100faffff7f"}]},
           {"token": "DONE"}])",
       R"("cut": [47], "close_after": 55)", 1, R"(Protocol("PLP value exceeds the maximum supported size of 2147483647 bytes"))"},
  };
  for (const StreamRefusalCase& c : cases) {
    const std::string closing = c.delivery;
    std::vector<std::string> deliveries{"{" + closing + "}",
                                        R"({"write_size": 1)" + (closing.empty() ? "" : ", " + closing) + "}"};
    // Packets of 7 token bytes would move the wire offset the peer closes at.
    if (closing.empty()) deliveries.emplace_back(R"({"cut_every": 7})");
    TempFolder folder;
    TdsPeer peer(folder.write("raw.json", R"({"version": 1})"),
                 TdsPeerOptions().with_raw(c.raw).with_delivery(stream_delivery_list(deliveries)));
    for (std::size_t session = 1; session <= deliveries.size(); ++session) {
      SCOPED_TRACE(std::string(c.name) + " delivered " + deliveries[session - 1]);
      StreamPeerClient client(peer);
      const StreamPeerClient::Answer answer = client.read_answer();
      EXPECT_EQ(answer.ending, c.ending);
      ASSERT_TRUE(peer.wait_for(closing.empty() ? "answer" : "cut_off", session));
      EXPECT_EQ(answer.tokens, peer.select("[e for e in events if e['event'] in ('answer', 'cut_off') and e['session'] == " +
                                           std::to_string(session) + "][0]['tokens'][:" + std::to_string(c.yielded) +
                                           "]"));
    }
  }
}

// A packet size the server sets cuts the requests that follow; one it is refused leaves the size
// as it was. The peer logs every request packet as it arrived.
TEST(TdsTokenStreamPeer, TheNextRequestsPacketsFollowThePacketSizeTheServerSet) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  TempFolder folder;
  const auto conversation = folder.write("sizes.json", R"({"version": 1,
    "raw": [{"token": "ENVCHANGE", "type": "packet_size", "new": "512", "old": "4096"}, {"token": "DONE"}],
    "statements": [
      {"regex": "a+", "answer": [{"token": "ENVCHANGE", "type": "packet_size", "new": "32767", "old": "512"},
                                 {"token": "DONE"}]},
      {"regex": "b+", "answer": [{"token": "ENVCHANGE", "type": "packet_size", "new": "32768", "old": "32767"},
                                 {"token": "DONE"}]},
      {"regex": "c+", "answer": [{"token": "DONE"}]}]})");
  TdsPeer peer(conversation);
  StreamPeerClient client(peer);
  EXPECT_EQ(client.read_answer().ending, "end");
  // 22 header bytes and 2 bytes a character: 3,022 bytes in packets of 504.
  ASSERT_TRUE(client.send_batch(std::string(1500, 'a')));
  EXPECT_EQ(client.read_answer().ending, "end");
  // 40,022 bytes in packets of 32,759.
  ASSERT_TRUE(client.send_batch(std::string(20000, 'b')));
  EXPECT_EQ(client.read_answer().ending, R"(Protocol("server requested an invalid packet size of 32768"))");
  ASSERT_TRUE(client.send_batch(std::string(20000, 'c')));
  ASSERT_TRUE(peer.wait_for("sql_batch", 3));
  EXPECT_EQ(peer.select("[[e['length'], e['status']] for e in events if e['event'] == 'packet' and "
                        "e['direction'] == 'in']"),
            "[[512,0],[512,0],[512,0],[512,0],[512,0],[510,1],[32767,0],[7271,1],[32767,0],[7271,1]]");
  EXPECT_EQ(peer.select("[len(e['text']) for e in events if e['event'] == 'sql_batch']"), "[1500,20000,20000]");
}

// Begin sets the descriptor the next request carries; commit zeroes it. The peer logs the
// descriptor each batch's header held.
TEST(TdsTokenStreamPeer, ATransactionDescriptorSetByBeginGoesOutWithTheNextRequestAndCommitZeroesIt) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  TempFolder folder;
  const auto conversation = folder.write("transaction.json", R"({"version": 1,
    "raw": [{"token": "ENVCHANGE", "type": "begin_tran", "new": "0102030405060708"}, {"token": "DONE"}],
    "statements": [
      {"text": "COMMIT TRANSACTION", "answer": [
        {"token": "ENVCHANGE", "type": "commit_tran", "new": "", "old": "0102030405060708"}, {"token": "DONE"}]},
      {"text": "BEGIN DISTRIBUTED TRANSACTION", "answer": [
        {"token": "ENVCHANGE", "type": "enlist_tran", "new": "1112131415161718"},
        {"token": "ENVCHANGE", "type": "tran_ended", "new": "", "old": ""}, {"token": "DONE"}]},
      {"text": "ROLLBACK", "answer": [
        {"token": "ENVCHANGE", "type": "rollback_tran", "new": "", "old": "1112131415161718"}, {"token": "DONE"}]}]})");
  TdsPeer peer(conversation);
  StreamPeerClient client(peer);
  std::vector<std::uint64_t> held;
  for (const char* text : {"COMMIT TRANSACTION", "SELECT 1", "BEGIN DISTRIBUTED TRANSACTION", "ROLLBACK", "SELECT 2"}) {
    EXPECT_EQ(client.read_answer().ending, "end");
    held.push_back(client.context.transaction_descriptor);
    ASSERT_TRUE(client.send_batch(text));
  }
  EXPECT_EQ(client.read_answer().ending, "end");
  EXPECT_EQ(held, (std::vector<std::uint64_t>{0x0807060504030201, 0, 0, 0x1817161514131211, 0}));
  ASSERT_TRUE(peer.wait_for("sql_batch", 5));
  EXPECT_EQ(peer.select("[e['transaction_descriptor'] for e in events if e['event'] == 'sql_batch']"),
            "[578437695752307201,0,0,1735880461161533969,0]");
}

struct StreamTsharkCase {
  const char* file;
  const char* findings;  // frame|message of each malformed frame or warning
};

// tshark, which shares nothing with the peer or the client, reads every token of the raw answers
// without a finding, so the peer's bytes are what the protocol says before the client is judged
// by them.
TEST(TdsTokenStreamPeer, TsharkReadsThePeersTokenAnswersWithoutAFinding) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  if (!tabrix::core::test::has_program("tshark")) GTEST_SKIP() << "tshark is not installed (package tshark): skipped";
  const StreamTsharkCase cases[] = {
      {"columns.json", ""},
      // tshark reads on after a NULL text value's empty text pointer as if a timestamp and a
      // length followed it (the last row, after the rows it reads whole).
      {"rows.json", "4|Malformed Packet (Exception occurred)\n"},
      {"null_bitmap_rows.json", ""},
      {"compute_rows.json", ""},
      {"procedure_results.json", ""},
      {"done.json", ""},
      {"messages.json", ""},
      {"environment.json", ""},
      {"sign_in.json", ""},
      {"column_sources.json", ""},
      {"plp_unknown_length.json", ""},
  };
  for (const StreamTsharkCase& c : cases) {
    SCOPED_TRACE(c.file);
    TdsPeer peer(TdsPeer::conversation(std::string("tokens/") + c.file), TdsPeerOptions().with_pcap());
    {
      StreamPeerClient client(peer);
      (void)client.read_answer();
    }
    ASSERT_TRUE(peer.wait_for("close"));
    const std::string command = "tshark -r " + tabrix::core::test::shell_quoted(peer.pcap_path(1).string()) +
                                " -d tcp.port==" + std::to_string(peer.port()) +
                                ",tds -Y '_ws.malformed || _ws.expert.severity >= 0x00600000' -T fields "
                                "-E 'separator=|' -e frame.number -e _ws.expert.message 2>/dev/null";
    EXPECT_EQ(tabrix::core::test::run_program(command).value_or("(tshark failed)"), c.findings);
  }
}

}  // namespace tds_token_stream_peer
