/*
 * Turns decoded tokens into compact JSON text without spaces, one string per token. `peer_token`
 * picks the layout by the token's kind and fills it from the value, column and type writers, which
 * pass their texts and bytes through the small JSON helpers at the top. Nothing is shared between
 * calls, so they may come in any order. Some helpers return only members without the enclosing
 * braces, and their callers must close the object. Because results are compared as text, a change
 * in member order, spacing or number form is a change in the result.
 */
#pragma once
// A client's tokens in the scripted peer's words: the JSON the peer logs for each answer, with its
// members in the peer's order and its numbers and texts as Python writes them, so that a test
// compares what the client decoded with what the peer sent as one text. Written from the peer's
// documented log form (the header of tools/tds-peer/tds_peer.py), never from its code.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tesmark/tds/stream/token_stream.hpp"

namespace tds_peer_words {
using namespace tesmark;

// ---------------------------------------------------------------- the peer's JSON, written here

// Text as Python's json.dumps writes it with ensure_ascii off.
inline void json_text(std::string& out, std::string_view text) {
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
inline std::string json_float(double value) {
  // -0.0 compares equal to 0, so only the sign bit tells them apart. The value must be finite: the
  // text for infinity or NaN has no exponent, and `std::stoi` below would throw on it.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // Without a precision, `to_chars` gives the shortest digits that read back. The scientific form
  // separates digits from exponent, whatever the size: 1234.5 becomes "1.2345e+03", hence digits
  // "12345" and exponent 3.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string sci(buffer, end);
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  const int exponent = std::stoi(sci.substr(e + 1));
  const bool negative = digits[0] == '-';
  if (negative) digits.erase(0, 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string out = negative ? "-" : "";
  // The exponent gets a sign and at least two digits, and a single digit gets no point: 1e16 gives
  // "1e+16" and 0.000015 gives "1.5e-05".
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  // 0.0015 has digits "15" and exponent -3, so two zeros go after the point before the digits.
  if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const auto whole = static_cast<std::size_t>(exponent + 1);
  // Where the digits end before the point, zeros fill the gap and ".0" keeps the number a float:
  // 1200 has digits "12" and four whole places, giving "1200.0". Otherwise the point falls inside
  // the digits, as in 1234.5.
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

inline std::string json_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

inline std::string json_quoted(std::string_view text) {
  std::string out;
  json_text(out, text);
  return out;
}

// Five bytes: `info` with its low byte first, then the sort id. An `info` of 0x00D00409 with sort
// id 0x34 gives "0904d00034".
inline std::string json_collation(const Collation& c) {
  const std::uint8_t bytes[5] = {static_cast<std::uint8_t>(c.info), static_cast<std::uint8_t>(c.info >> 8),
                                 static_cast<std::uint8_t>(c.info >> 16), static_cast<std::uint8_t>(c.info >> 24),
                                 c.sort_id};
  return json_quoted(json_hex(bytes));
}

// Writes the low `width` bytes, lowest first, so 1 in eight bytes is "0100000000000000". `width`
// must not exceed 8, as shifting a 64-bit value by 64 or more is undefined.
inline std::string json_le_hex(std::uint64_t value, std::size_t width) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return json_quoted(json_hex(bytes));
}

// ---------------------------------------------------------------- values as the peer writes them

inline std::string peer_date(std::int64_t days_from_year_one) {
  using namespace std::chrono;
  // Day 0 is 0001-01-01, and 365 gives 0002-01-01. The calendar is chrono's, so leap years need no
  // handling here.
  const year_month_day day{sys_days{year{1} / January / 1} + days{days_from_year_one}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// `increments` counts units of 10^-scale seconds since midnight: 45296789 at scale 3 is
// 12:34:56.789. The fraction is padded to `scale` digits, since a remainder of 7 has to read
// ".007", and scale 0 writes no point at all.
inline std::string peer_time(std::uint64_t increments, std::uint8_t scale) {
  std::uint64_t unit = 1;
  for (std::uint8_t i = 0; i < scale; ++i) unit *= 10;
  const std::uint64_t seconds = increments / unit;
  std::string out = fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (scale > 0) out += fmt::format(".{:0{}}", increments % unit, scale);
  return out;
}

// The digits are taken off one by one because `std::to_string` has no 128-bit overload. The loop
// tests at its end so that zero still yields one digit.
inline std::string peer_numeric(const Numeric& n) {
  const bool negative = n.value < 0;
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-n.value) : static_cast<unsigned __int128>(n.value);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  // Pads until one digit stands before the point: 5 at scale 2 becomes "005" and then "0.05".
  // Without it the insert position would fall at or before the start of the digits.
  if (digits.size() <= n.scale) digits.insert(0, n.scale + 1 - digits.size(), '0');
  if (n.scale > 0) digits.insert(digits.size() - n.scale, ".");
  return (negative ? "-" : "") + digits;
}

// The visitor dereferences whatever alternative it gets, so null has to return before the visit.
inline std::string peer_value(const ColumnValue& value) {
  if (value.is_null()) return "null";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = typename std::decay_t<decltype(v)>::value_type;
        const T& x = *v;
        // `bool` is itself an integral type, so it must be tested before the integral branch,
        // which would print 1 or 0.
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          // A `float` is widened first and shows the digits of the double it becomes: 0.1f reads
          // 0.10000000149011612, not 0.1.
          return json_float(static_cast<double>(x));
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return json_quoted(x);
        } else if constexpr (std::is_same_v<T, Guid>) {
          // The bytes are written in the order they are stored, without swapping any group. Only
          // the hyphens and the upper case are added.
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
          // The days count from 1900 and are moved to the year-one base that `peer_date` expects.
          // The time stays a bare count over 300, so no rounding can hide a difference.
          return json_quoted(fmt::format("{} {}/300", peer_date(Date::kDay1900 + x.days), x.seconds_fragments));
        } else if constexpr (std::is_same_v<T, SmallDateTime>) {
          // Here `seconds_fragments` is split as minutes of the day: 754 gives 12:34.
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
          // This last branch takes whatever type is left, so a new alternative in the variant
          // needs its own branch above unless it also has `datetime2` and `offset`. `unit` is the
          // number of increments in a second, needed to bring the offset, in minutes, to the scale
          // of the time.
          for (std::uint8_t i = 0; i < x.datetime2.time.scale; ++i) unit *= 10;
          const std::int64_t day = 86'400 * static_cast<std::int64_t>(unit);
          const std::int64_t local = static_cast<std::int64_t>(x.datetime2.time.increments) + x.offset * 60 *
                                                                                                static_cast<std::int64_t>(unit);
          // Division rounded down, since plain integer division rounds towards zero and would
          // leave a negative time. At scale 0, 01:00 with offset -120 gives local = -3600 and
          // shift = -1, so the time is 82800, 23:00 on the day before. 23:00 with offset +120
          // gives 90000, shift 1 and 01:00 on the next day.
          const std::int64_t shift = local >= 0 ? local / day : -((-local + day - 1) / day);
          // The sign is printed once, from `x.offset`. Dividing a negative offset would put a
          // minus in both fields, while -90 has to read "-01:30".
          const int minutes = std::abs(x.offset);
          return json_quoted(fmt::format("{} {} {}{:02}:{:02}", peer_date(x.datetime2.date.days + shift),
                                         peer_time(static_cast<std::uint64_t>(local - shift * day), x.datetime2.time.scale),
                                         x.offset < 0 ? '-' : '+', minutes / 60, minutes % 60));
        }
      },
      value.payload());
}

inline std::string peer_values(const std::vector<ColumnValue>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + peer_value(values[i]);
  return out + "]";
}

// A column's type as the peer describes it: code, length, precision, scale, collation.
inline std::string peer_type(const ColumnType& type) {
  // Writes the same five members for whatever type it is given, with null for those that do not
  // apply. The text has no braces; `peer_column` puts it inside its object.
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
      // A date's `len` is left out and its length reads null, unlike the default case. The code
      // prints in decimal, 0x28 as 40.
      case VarLenCode::Daten: return fields(0x28, std::nullopt, std::nullopt, std::nullopt, v->collation);
      // For these types `len` carries the scale, not a byte count, so a `len` of 7 gives
      // "length":null and "scale":7.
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
  // Last alternative of the type: `std::get` throws `bad_variant_access` if the variant holds
  // something the tests above did not handle.
  return fields(0xF0, std::get<UdtInfo>(type).max_byte_size, std::nullopt, std::nullopt, std::nullopt);
}

// A null `name` leaves the member out altogether instead of writing null, for a caller that puts
// the name elsewhere.
inline std::string peer_column(const BaseMetaDataColumn& base, const std::string* name) {
  std::string out = "{";
  if (name) out += R"("name":)" + json_quoted(*name) + ",";
  return out + fmt::format(R"("flags":{},)", base.flags) + peer_type(base.ty) + "}";
}

// Returns the members only; `peer_token` writes the opening brace, the token name and the closing
// brace around them.
inline std::string peer_env_change(const TokenEnvChange& change) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, EnvDatabase>) {
          return R"("kind":"database","new":)" + json_quoted(c.new_name) + R"(,"old":)" + json_quoted(c.old_name);
        } else if constexpr (std::is_same_v<T, EnvPacketSize>) {
          // The sizes are numbers in the client but quoted texts in this form, so the quotes are
          // part of the comparison.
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

// INFO and ERROR share one structure and one layout, so only `kind` tells them apart. It is
// inserted without escaping and must therefore be a plain word.
inline std::string peer_message(std::string_view kind, const TokenError& m) {
  return fmt::format(R"({{"token":"{}","number":{},"state":{},"class":{},"message":{},"server":{},"procedure":{},)"
                     R"("line":{}}})",
                     kind, m.code, m.state, m.class_, json_quoted(m.message), json_quoted(m.server),
                     json_quoted(m.procedure), m.line);
}

inline std::string peer_done(std::string_view kind, const DoneToken& d) {
  return fmt::format(R"({{"token":"{}","status":{},"curcmd":{},"rows":{}}})", kind, d.status, d.current_command,
                     d.row_count);
}

// One token in the peer's words.
inline std::string peer_token(const StreamToken& token) {
  using K = StreamToken::Kind;
  // Each case returns its complete object, so none falls through to the next.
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
        // "op" and "operand" come before the column's own members in one object. The opening brace
        // is therefore written here, and `substr(1)` cuts off the one `peer_column` begins with.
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
    // A status of 0xFFFFFFFF reads -1 here.
    case K::ReturnStatus:
      // A procedure's status is signed; the wire's four bytes are the same.
      return fmt::format(R"({{"token":"RETURNSTATUS","value":{}}})",
                         static_cast<std::int32_t>(*token.get_if<K::ReturnStatus>()));
    // The parameter's name stands beside "column" and not inside it, which is why `peer_column`
    // gets a null name.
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
      // A table name is a list of parts, so the result is a list of lists: a table with parts a
      // and b and one with part c give [["a","b"],["c"]].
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
    // The two versions differ in form: `tds_version` is a decimal number, while `version` is four
    // bytes of hex with the lowest first.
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
        // The id is fixed text, and only the nonce is taken from the feature. An absent nonce
        // reads null, as against "" for an empty one.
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
      // The first literal is made a `std::string` because `+` cannot join two C strings, which is
      // what the "null" branch could otherwise lead to.
      return std::string(R"({"token":"FEDAUTHINFO","sts_url":)") + (f.sts_url ? json_quoted(*f.sts_url) : "null") +
             R"(,"spn":)" + (f.spn ? json_quoted(*f.spn) : "null") + "}";
    }
  }
  // Reached only by a kind without a case above. The text is not JSON, so it cannot equal a token
  // the peer logged.
  return "?";
}

}  // namespace tds_peer_words
