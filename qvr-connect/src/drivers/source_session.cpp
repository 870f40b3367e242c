/*
 * Answers port and label lookups for source types from one constant table, and gives sessions a
 * base describe_query that describes nothing.
 */
#include "qvr-connect/drivers/source_session.hpp"

#include <array>

namespace qvr::connect {

namespace {

using tabrix::core::SourceType;

struct SourceTypeInfo {
  SourceType type;
  // None where the type has no usual port, as for ODBC, so callers need a fallback.
  std::optional<std::uint16_t> port;
  std::string_view label;
};

// Indexed by the type's value, which is also the dialect's index elsewhere.
constexpr std::array<SourceTypeInfo, 5> kSourceTypes{{
    {SourceType::SqlServer, 1433, "SQL Server"},
    {SourceType::PostgreSql, 5432, "PostgreSQL"},
    {SourceType::MySql, 3306, "MySQL / MariaDB"},
    {SourceType::Oracle, 1521, "Oracle"},
    {SourceType::Odbc, std::nullopt, "ODBC"},
}};

// Runs at compile time: a row out of place stops the build instead of giving one type another's
// port.
constexpr bool source_types_in_order() {
  for (std::size_t i = 0; i < kSourceTypes.size(); ++i) {
    if (static_cast<std::size_t>(kSourceTypes[i].type) != i) return false;
  }
  return true;
}
static_assert(source_types_in_order(), "row i of the source types' table must hold the type whose value is i");

// `at` throws std::out_of_range for a value past the table, such as 5.
const SourceTypeInfo& source_type_info(SourceType type) { return kSourceTypes.at(static_cast<std::size_t>(type)); }

}  // namespace

std::optional<std::uint16_t> default_port(SourceType type) { return source_type_info(type).port; }

std::string_view display_label(SourceType type) { return source_type_info(type).label; }

SessionResult<std::optional<std::vector<qvr::connect::ColumnDescription>>> SourceSession::describe_query(
    const std::string& /*sql*/, const std::vector<SqlParam>& /*params*/) {
  // An empty optional is a success without a description, distinct from an error and from an empty
  // column list.
  co_return std::optional<std::vector<qvr::connect::ColumnDescription>>{};
}

}  // namespace qvr::connect
