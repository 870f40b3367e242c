/*
 * Translates between the SQL Server client and the connector in two directions: client errors
 * become connector errors, and result rows become text cells, flags or listing entries. Readers of
 * a single cell go through one bounds check, and the listing entry is built on the text reader, so
 * a bad cell surfaces there as an empty optional. Whole-row conversion skips that check and
 * settles its bound once, before its loop. No state is kept between calls.
 */
#include "drivers/sqlserver/sqlserver_rows.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "qvr-connect/query/object_name.hpp"
#include "tabrix-core/text/text.hpp"
#include "tesmark/tds/codec/value_text.hpp"

namespace qvr::connect {

namespace {

// One kind with up to six server numbers; shorter lists are filled with 0, so a seventh number
// needs a wider array.
struct ServerNumbers {
  ConnectorErrorKind kind;
  std::array<std::uint32_t, 6> numbers;
};

// Numbers absent from every row are `unknown`; zero never names a server error here.
constexpr std::array<ServerNumbers, 4> kServerNumberKinds{{
    {ConnectorErrorKind::authFailed, {18452, 18456, 18470, 18486, 18487, 18488}},
    {ConnectorErrorKind::permissionDenied, {229, 230, 262, 297, 916, 4060}},
    {ConnectorErrorKind::shapeChanged, {207, 208, 2812, 0, 0, 0}},
    {ConnectorErrorKind::operationNotAllowed, {3906, 3910, 0, 0, 0, 0}},
}};

ConnectorErrorKind kind_of_server_number(std::uint32_t number) {
  for (const ServerNumbers& row : kServerNumberKinds) {
    // Without the zero test, number 0 would match the filler in the `shapeChanged` row and be
    // reported as that kind.
    if (number != 0 && std::ranges::find(row.numbers, number) != row.numbers.end()) return row.kind;
  }
  return ConnectorErrorKind::unknown;
}

// The cell at `index`, when both the row's columns and its values reach it.
const tesmark::ColumnValue* cell_at(const tesmark::ResultRow& row, std::size_t index) {
  // A row that carries no column list counts as having zero columns, so every index is refused.
  const std::size_t columns = row.columns ? row.columns->size() : 0;
  if (index >= columns || index >= row.data.size()) return nullptr;
  return &row.data[index];
}

}  // namespace

ConnectorError sqlserver_error_to_connect_error(tesmark::TdsError error) {
  using Kind = tesmark::TdsError::Kind;
  switch (error.kind()) {
    case Kind::Io: return connect_error_from_kind(ConnectorErrorKind::unreachable);
    case Kind::Tls: return connect_error_from_kind(ConnectorErrorKind::tlsUntrusted);
    case Kind::Routing: return connect_error(ConnectorErrorKind::unreachable, std::string(kSqlServerRedirected));
    case Kind::Server: {
      // An error without a token becomes number 0, which yields kind `unknown` and the code "0".
      const std::uint32_t number = error.token() ? error.token()->code : 0;
      ConnectorError out = connect_error_from_kind(kind_of_server_number(number));
      out.code = std::to_string(number);
      return out;
    }
    case Kind::Protocol:
    case Kind::Encoding:
    case Kind::Conversion:
    case Kind::Utf8:
    case Kind::Utf16:
    case Kind::ParseInt:
    case Kind::BulkInput: break;
  }
  return connect_error_from_kind(ConnectorErrorKind::unknown);
}

std::optional<std::string> tds_row_text(const tesmark::ResultRow& row, std::size_t index) {
  const tesmark::ColumnValue* cell = cell_at(row, index);
  if (cell == nullptr) return std::nullopt;
  const auto* text = cell->get_if<std::string>();
  if (text == nullptr) return std::nullopt;
  return *text;
}

bool tds_row_bool(const tesmark::ResultRow& row, std::size_t index) {
  const tesmark::ColumnValue* cell = cell_at(row, index);
  if (cell == nullptr) return false;
  const auto* flag = cell->get_if<bool>();
  // Null pointer means another type, an empty optional means NULL; both end as false.
  return flag != nullptr && flag->value_or(false);
}

TextRow tds_row_to_cells(const tesmark::ResultRow& row) { return tds_row_to_cells(row.columns, row.data); }

TextRow tds_row_to_cells(const tesmark::ResultColumns& columns, std::span<const tesmark::ColumnValue> data) {
  // With 3 columns and 2 values, 2 cells result; cell i still belongs to column i.
  const std::size_t count = std::min(columns ? columns->size() : 0, data.size());
  TextRow cells;
  cells.reserve(count);
  for (std::size_t i = 0; i < count; ++i) cells.push_back(tesmark::column_value_text(data[i]));
  return cells;
}

std::optional<SourceObject> object_row_to_source_object(const tesmark::ResultRow& row) {
  std::optional<std::string> schema = tds_row_text(row, 0);
  std::optional<std::string> name = tds_row_text(row, 1);
  if (!schema || !name) return std::nullopt;
  std::expected<ObjectName, ConnectorError> parsed = object_name_from_parts(*schema, *name);
  if (!parsed) return std::nullopt;
  std::optional<std::string> type = tds_row_text(row, 2);
  if (!type) return std::nullopt;
  // Type letters can arrive padded, as in "U ", which would fail the exact comparisons below and
  // be listed as a procedure.
  const std::string_view letters = tabrix::core::trim_white_space(*type);
  tabrix::core::ObjectKind kind = tabrix::core::ObjectKind::Procedure;
  if (letters == "U") kind = tabrix::core::ObjectKind::Table;
  if (letters == "V") kind = tabrix::core::ObjectKind::View;
  return SourceObject{fmt_object_name(*parsed), kind};
}

std::optional<std::int32_t> text_length_of_type(std::string_view type, std::int32_t max_length) {
  if (type == "char" || type == "binary" || type == "varchar" || type == "varbinary") return max_length;
  // The catalog counts two bytes per character here, so nvarchar(50) arrives as 100 and gives 50.
  // -1 is tested first because integer division would turn it into 0.
  if (type == "nchar" || type == "nvarchar") return max_length == -1 ? -1 : max_length / 2;
  return std::nullopt;
}

}  // namespace qvr::connect
