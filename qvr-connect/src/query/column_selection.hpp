#pragma once
// The columns a read of a query text or a procedure takes from what the driver described: the
// chosen columns copied in chosen order, and the read's filters bound to the described columns
// they name, and the quoted column lists the generated statements write. Names match exactly,
// letter case included. The filters of such reads are tested on
// the result rows (`project_row`), so a filter may name a described column that is not chosen.
//
// Pure functions, safe from any thread.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qvr-connect/query/filter_binding.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace qvr::connect {

/// Described columns by exact name. Keys and values point into the described list, which must
/// outlive the lookup.
using DescribedColumns = std::unordered_map<std::string_view, const qvr::connect::ColumnDescription*>;

/// The lookup of `described`; of two columns of one name the later wins.
[[nodiscard]] DescribedColumns described_column_lookup(std::span<const qvr::connect::ColumnDescription> described);

/// `shapeChanged` "Missing columns: a, b." with `names` joined by ", " as given, repeats kept.
[[nodiscard]] ConnectorError missing_columns_error(std::span<const std::string> names);

/// `invalidInput` "Columns of an unsupported type: a, b." with `names` joined by ", ".
[[nodiscard]] ConnectorError unsupported_columns_error(std::span<const std::string> names);

/// The names among `chosen` that `described` does not hold, in chosen order, repeats kept.
[[nodiscard]] std::vector<std::string> missing_column_names(std::span<const std::string> chosen,
                                                            const DescribedColumns& described);

/// Copies of the described columns `chosen` names, in chosen order; a name chosen twice is copied
/// twice. Callers report missing names first (`missing_column_names`); a name the lookup does not
/// hold is passed over.
[[nodiscard]] std::vector<qvr::connect::ColumnDescription> clone_chosen_columns(std::span<const std::string> chosen,
                                                                                const DescribedColumns& described);

/// The names of the columns whose kind is unsupported, in order.
[[nodiscard]] std::vector<std::string> unsupported_column_names(
    std::span<const qvr::connect::ColumnDescription> columns);

/// Each column's name quoted for `dialect` (`quote_identifier`, with `odbc` for an ODBC source), in
/// order; the first name that cannot be quoted is the result.
[[nodiscard]] std::expected<std::vector<std::string>, ConnectorError> column_list_items(
    tabrix::core::SourceType dialect, std::span<const qvr::connect::ColumnDescription> columns, OdbcQuote odbc = {});

/// As `column_list_items`, each item `"c"::text AS "c"`: the column read as a text under its own
/// name.
[[nodiscard]] std::expected<std::vector<std::string>, ConnectorError> text_projection_items(
    tabrix::core::SourceType dialect, std::span<const qvr::connect::ColumnDescription> columns);

/// Each filter bound (`bind_filter`) to the described column it names, in filter order. The first
/// failure ends the list and is the result: a column `described` does not hold ("Missing columns:
/// <name>.", as `missing_columns_error`) or the filter's own refusal.
[[nodiscard]] std::expected<std::vector<BoundFilter>, ConnectorError> bind_filters_to_columns(
    std::span<const tabrix::core::Filter> filters, const DescribedColumns& described,
    const std::optional<tabrix::core::TimeZone>& zone, const tabrix::core::UtcDateTime& now);

}  // namespace qvr::connect
