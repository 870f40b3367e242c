#pragma once
// Bodies of the tokens that describe a result's columns beyond their metadata: the columns it is
// sorted by, each column's source table and base column, and the tables they come from. Every
// field is held to the token's stated length, so a malformed token is reported by name instead of
// reading into the next one.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/decode_step.hpp"
#include "tesmark/tds/codec/packet_reader.hpp"

namespace tesmark {

struct TokenOrder {
  std::vector<std::uint16_t> column_indexes;  ///< 1-based, as sent
  friend bool operator==(const TokenOrder&, const TokenOrder&) = default;
};

namespace col_info_status {
/// The column has a name of its own in its base table.
inline constexpr std::uint8_t kDifferentName = 0x20;
}  // namespace col_info_status

struct ColInfo {
  std::uint8_t col_num = 0;
  std::uint8_t table_num = 0;  ///< into the TABNAME list
  std::uint8_t status = 0;     ///< as sent
  std::optional<std::string> col_name;  ///< only with `kDifferentName`
  friend bool operator==(const ColInfo&, const ColInfo&) = default;
};
struct TokenColInfo {
  std::vector<ColInfo> columns;
  friend bool operator==(const TokenColInfo&, const TokenColInfo&) = default;
};

struct TableName {
  std::vector<std::string> parts;  ///< as many as sent, possibly none
  friend bool operator==(const TableName&, const TableName&) = default;
};
struct TokenTabName {
  std::vector<TableName> tables;
  friend bool operator==(const TokenTabName&, const TokenTabName&) = default;
};

/// u16 byte length, then u16 column numbers; an odd length is "ORDER token length {n} is not a
/// multiple of 2", refused before its body is waited for.
[[nodiscard]] DecodeStep<TokenOrder> decode_order(std::span<const std::uint8_t> bytes);
boost::asio::awaitable<std::expected<TokenOrder, TdsError>> read_order(PacketReader& reader);

/// u16 byte length, then entries of column, table, status and (with `kDifferentName`) a B_VARCHAR
/// name; each field past the length is refused with its "COLINFO ..." text.
[[nodiscard]] DecodeStep<TokenColInfo> decode_col_info(std::span<const std::uint8_t> bytes);
boost::asio::awaitable<std::expected<TokenColInfo, TdsError>> read_col_info(PacketReader& reader);

/// u16 byte length, then table names to its end, each a part count and US_VARCHAR parts; "TABNAME
/// token truncated while reading part length", "... part name", "TABNAME token part is not valid
/// UTF-16".
[[nodiscard]] DecodeStep<TokenTabName> decode_tab_name(std::span<const std::uint8_t> bytes);
boost::asio::awaitable<std::expected<TokenTabName, TdsError>> read_tab_name(PacketReader& reader);

}  // namespace tesmark
