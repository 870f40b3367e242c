#pragma once
// The read of a table, view or procedure that an import, a preview or a read on this computer
// runs: the read the user set up, checked against what the database says of the object now, and
// the one statement that fetches its rows. Every inconsistency is refused before anything runs,
// with a message that names the problem; values never enter the statement's text.
//
// Also the character length of SQL Server's sized types, which the drivers share.
//
// Pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-connect/query/object_name.hpp"
#include "qvr-connect/query/prepared_read.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace qvr::connect {

/// The most filters one read takes.
inline constexpr std::size_t kMaxReadFilters = 100;

/// The checked read of `read.object`, described just now by `description`, with its filters
/// resolved in `zone` (none: UTC) at `now` and its rows capped at `max_rows`. Checks, the first
/// failure wins:
/// 1. no object: `invalidInput` "The read names no table, view or procedure.";
/// 2. the read's kind is not the described one: `objectNotAllowed` "The object's type does not
///    match.";
/// 3. more than 100 filters: `invalidInput` "A read takes at most 100 filters.";
/// 4. a name `parse_object_name` refuses: `objectNotAllowed` "The object name is malformed.";
/// 5. no chosen column: `invalidInput` "Choose at least one column to read." (a SELECT without
///    columns is no statement);
/// 6. chosen names the description lacks (in chosen order, repeats kept), then filter columns it
///    lacks that are not listed yet: `shapeChanged` "Missing columns: a, b."; names match
///    exactly, letter case included;
/// 7. a column chosen twice: `invalidInput` "'a' is chosen twice.";
/// 8. chosen columns of an unsupported kind: `invalidInput` "Columns of an unsupported type: a,
///    b.";
/// 9. each filter's own refusal (`bind_filters_to_columns`);
/// 10. the statement's: a procedure's call (`build_procedure_read`, with the read's parameter
///    values; its filters then tested on result rows), else the table or view's SELECT
///    (`build_table_read`, its filters in the WHERE clause, ODBC names quoted with `odbc`).
[[nodiscard]] std::expected<PreparedRead, ConnectorError> build_object_read(
    tabrix::core::SourceType dialect, const tabrix::core::Query& read,
    const qvr::connect::ObjectDescription& description, const std::optional<tabrix::core::TimeZone>& zone,
    std::uint64_t max_rows, const tabrix::core::UtcDateTime& now, OdbcQuote odbc = {});

/// Whether a SQL Server type is sized, and its length in characters.
struct SizedTypeLength {
  bool sized = false;
  std::int32_t length = 0;
  friend bool operator==(const SizedTypeLength&, const SizedTypeLength&) = default;
};

/// For the type names "char", "varchar", "binary" and "varbinary" (exactly so) the length as
/// given; for "nchar" and "nvarchar", whose lengths count two-byte units, half of it, -1 (no
/// limit) staying -1; any other name is not sized and keeps `byte_length`.
[[nodiscard]] SizedTypeLength sized_type_length(std::string_view type_name, std::int32_t byte_length) noexcept;

}  // namespace qvr::connect
