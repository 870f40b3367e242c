/*
 * Decodes three tokens that describe a result's columns and tables, each over buffered bytes or
 * from the packet reader. Two of them leave the framing to the counted-body helpers and supply a
 * parser that sees exactly the announced bytes. The order token frames itself, so that an odd
 * length is refused before its body is awaited.
 */
#include "tesmark/tds/codec/tokens/column_description.hpp"

#include <fmt/format.h>

#include "../little_endian.hpp"
#include "tds/codec/tokens/counted_body.hpp"
#include "tds/codec/utf16.hpp"

namespace tesmark {
namespace {

// The body carries no entry count: entries follow one another until the bytes run out, and an
// empty body gives an empty list.
std::expected<TokenColInfo, TdsError> parse_col_info(std::span<const std::uint8_t> body) {
  TokenColInfo info;
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 3) return std::unexpected(TdsError::protocol("COLINFO entry header extends past the token length"));
    ColInfo column{body[at], body[at + 1], body[at + 2], {}};
    at += 3;
    // Without this bit there is no name length byte, and the next byte already starts the next
    // entry.
    if ((column.status & col_info_status::kDifferentName) != 0) {
      if (at == body.size()) {
        return std::unexpected(TdsError::protocol("COLINFO ColName length byte extends past the token length"));
      }
      const std::size_t units = body[at++];
      // The length counts UTF-16 units, so 3 units need 6 bytes. Comparing against the bytes left
      // must come before subspan, which requires a range inside the body.
      if (body.size() - at < 2 * units) {
        return std::unexpected(TdsError::protocol("COLINFO ColName extends past the token length"));
      }
      // Created before the text is appended, so a name of zero units is present but empty, unlike
      // an entry without a name.
      column.col_name.emplace();
      if (!append_utf16le_as_utf8(body.subspan(at, 2 * units), *column.col_name)) {
        return std::unexpected(TdsError::protocol("COLINFO ColName is not valid UTF-16"));
      }
      at += 2 * units;
    }
    info.columns.push_back(std::move(column));
  }
  return info;
}

// Each table is a one-byte part count followed by parts, each with a two-byte unit count. The body
// 01 02 00 61 00 62 00 gives one table with the single part "ab"; a count of 0 gives a table
// without parts.
std::expected<TokenTabName, TdsError> parse_tab_name(std::span<const std::uint8_t> body) {
  TokenTabName names;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t count = body[at++];
    TableName table;
    for (std::size_t i = 0; i < count; ++i) {
      if (body.size() - at < 2) return std::unexpected(TdsError::protocol("TABNAME token truncated while reading part length"));
      const std::size_t units = detail::load_le(body.data() + at, 2);
      at += 2;
      if (body.size() - at < 2 * units) {
        return std::unexpected(TdsError::protocol("TABNAME token truncated while reading part name"));
      }
      std::string part;
      if (!append_utf16le_as_utf8(body.subspan(at, 2 * units), part)) {
        return std::unexpected(TdsError::protocol("TABNAME token part is not valid UTF-16"));
      }
      at += 2 * units;
      table.parts.push_back(std::move(part));
    }
    names.tables.push_back(std::move(table));
  }
  return names;
}

}  // namespace

// The bytes 04 00 02 00 01 00 give the indexes 2 and 1, with 6 bytes used. A zero length gives an
// empty list.
DecodeStep<TokenOrder> decode_order(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return NeedBytes{2};
  const std::size_t length = detail::load_le(bytes.data(), 2);
  if (length % 2 != 0) return TdsError::protocol(fmt::format("ORDER token length {} is not a multiple of 2", length));
  if (bytes.size() < 2 + length) return NeedBytes{2 + length};
  TokenOrder order;
  order.column_indexes.reserve(length / 2);  // the whole body has arrived
  for (std::size_t at = 2; at < 2 + length; at += 2) {
    order.column_indexes.push_back(static_cast<std::uint16_t>(detail::load_le(bytes.data() + at, 2)));
  }
  return {std::move(order), 2 + length};
}
boost::asio::awaitable<std::expected<TokenOrder, TdsError>> read_order(PacketReader& reader) {
  return read_decoded<TokenOrder>(reader, decode_order);
}

DecodeStep<TokenColInfo> decode_col_info(std::span<const std::uint8_t> bytes) {
  return decode_counted_body<TokenColInfo>(bytes, CountedBody{}, parse_col_info);
}
boost::asio::awaitable<std::expected<TokenColInfo, TdsError>> read_col_info(PacketReader& reader) {
  return read_counted_body<TokenColInfo>(reader, CountedBody{}, parse_col_info);
}

DecodeStep<TokenTabName> decode_tab_name(std::span<const std::uint8_t> bytes) {
  return decode_counted_body<TokenTabName>(bytes, CountedBody{}, parse_tab_name);
}
boost::asio::awaitable<std::expected<TokenTabName, TdsError>> read_tab_name(PacketReader& reader) {
  return read_counted_body<TokenTabName>(reader, CountedBody{}, parse_tab_name);
}

}  // namespace tesmark
