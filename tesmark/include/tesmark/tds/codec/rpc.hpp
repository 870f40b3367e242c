#pragma once
// The procedure-call request (packet type 0x03): how every statement with parameters runs. The
// query path calls the server's procedure 10 (sp_executesql) with the statement, a declaration of
// each parameter's SQL type and the values, so a value is never spliced into the text. The same
// ALL_HEADERS block opens a SQL batch.
//
// Encoding appends to a buffer; after an error the buffer holds a partial body that the caller
// drops, so nothing reaches the server and the connection stays usable.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/column_value.hpp"
#include "tesmark/tds/codec/table_valued_parameter.hpp"

namespace tesmark {

/// sp_executesql's well-known id.
inline constexpr std::uint16_t kExecuteSqlProcedureId = 10;

/// A procedure by name, or by its well-known id.
using RpcProcedure = std::variant<std::string, std::uint16_t>;

/// A plain value (self-described) or a whole table.
using RpcValue = std::variant<ColumnValue, TableValuedParameter>;

struct RpcParameter {
  /// May be empty; the query path uses "stmt", "params", "@P1", "@P2", ….
  std::string name;
  std::uint8_t status = 0;
  RpcValue value;
};

struct RpcRequest {
  RpcProcedure procedure = kExecuteSqlProcedureId;
  std::uint16_t option_flags = 0;
  std::vector<RpcParameter> parameters;
  /// The open transaction's descriptor, 0 outside one.
  std::uint64_t transaction_descriptor = 0;

  /// The whole request body (the transport's `send_message` calls this).
  [[nodiscard]] std::expected<void, TdsError> encode(std::vector<std::uint8_t>& out) const;
};

/// The same as `RpcRequest::encode`.
[[nodiscard]] std::expected<void, TdsError> encode_rpc_request(const RpcRequest& request,
                                                               std::vector<std::uint8_t>& out);

/// The 22-byte block with the transaction descriptor and one outstanding request.
void write_all_headers(std::uint64_t transaction_descriptor, std::vector<std::uint8_t>& out);

/// A count of UTF-16 code units (1 byte), then the units. More than 255 units is `Protocol`
/// "string is too long for a B_VARCHAR ({count} UTF-16 code units, max 255)", with nothing
/// written.
[[nodiscard]] std::expected<void, TdsError> write_b_varchar(std::string_view text, std::vector<std::uint8_t>& out);
/// The same with a 2-byte count and the limit 65,535 ("… for a US_VARCHAR …").
[[nodiscard]] std::expected<void, TdsError> write_us_varchar(std::string_view text, std::vector<std::uint8_t>& out);

/// The count of `text`'s UTF-16 code units in `width` bytes, then the units; the count alone,
/// with nothing written, when it is above `max` (each caller words its own refusal).
[[nodiscard]] std::expected<void, std::size_t> append_counted_utf16(std::string_view text, std::size_t width,
                                                                    std::size_t max, std::vector<std::uint8_t>& out);

/// Name, status byte, then the value in its self-describing form or as a table.
[[nodiscard]] std::expected<void, TdsError> encode_rpc_parameter(const RpcParameter& parameter,
                                                                 std::vector<std::uint8_t>& out);

/// The SQL type a value is declared as: "int", "nvarchar(4000)", "numeric(5,2)", …. A text is
/// "nvarchar(4000)" up to 4,000 UTF-8 bytes (and when NULL), else "nvarchar(max)", however long;
/// a numeric's precision is the value's own, and is not checked here (`declaration_text` does).
[[nodiscard]] std::string sql_type_name(const ColumnValue& value);

/// The declared type of a text of `utf8_bytes` (what `sql_type_name` gives for it).
[[nodiscard]] std::string_view text_sql_type_name(std::size_t utf8_bytes) noexcept;

/// "@P1 int,@P2 nvarchar(4000)": the declaration of `values` in order; empty for none. A numeric
/// needing more than 38 digits is refused (`declarable_precision`).
[[nodiscard]] std::expected<std::string, TdsError> declaration_text(std::span<const ColumnValue> values);

}  // namespace tesmark
