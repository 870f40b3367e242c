#pragma once
// The read of a stored procedure's result: one EXEC that names every argument, each value a
// statement parameter ("@v0", "@v1", …) and NULL the only literal an argument can carry. The
// caller has described the procedure, chosen its columns and bound the read's filters
// (`clone_chosen_columns`, `bind_filters_to_columns`); the filters are tested on the result rows.
//
// Procedures are read on SQL Server only.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qvr-connect/query/filter_binding.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "qvr-connect/query/prepared_read.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace qvr::connect {

/// The name of the `n`th value argument's parameter: "v<n>".
inline constexpr std::string_view kProcedureArgumentPrefix = "v";

/// "EXEC <quoted name> @A = @v0, @B = NULL, …;" ("EXEC <quoted name>;" without arguments) for
/// `procedure`, described by `description`, with the read's `values`. The described parameters
/// are taken in ascending `ordinal` (ties in described order); each is given the read value whose
/// name has the same full Unicode lower case (of two, the later), is left out when it has no value
/// (or one without `value`) and `has_default`, is "= NULL" for a value of kind null, and otherwise
/// takes its value resolved as one value of the parameter's kind and length, the read value's
/// `type` standing in for an untyped input. Read values are matched by full Unicode lower case
/// here, while write-back procedure calls compare ASCII case only: each as its callers were
/// promised.
///
/// The result's `columns` are `selection`, its `result_columns` every described column, its
/// `filters` `filters`, rows capped by `row_cap`, shaped `ResultShape::ResultColumns`, never
/// rolled back. Refusals, the first wins:
/// 1. a kind other than SQL Server: `objectNotAllowed` "Procedures are supported on SQL Server
///    only.";
/// 2. a description with a `not_selectable_reason`: `objectNotAllowed` "The procedure cannot be
///    used (<reason>).";
/// 3. a read value naming no described parameter: `shapeChanged` "Unknown parameter <name>.",
///    "(malformed)" for a name that is not `is_parameter_name`;
/// 4. per parameter in ordinal order: a name that is not `is_parameter_name` (`objectNotAllowed`
///    "A parameter name cannot be used."); no value and no default (`invalidInput` "'<name>'
///    needs a value."); the value's own refusal (`check_input_values`);
/// 5. a procedure name that cannot be quoted (`quote_object_name`).
[[nodiscard]] std::expected<PreparedRead, ConnectorError> build_procedure_read(
    tabrix::core::SourceType kind, const ObjectName& procedure, std::span<const tabrix::core::QueryParameter> values,
    const qvr::connect::ObjectDescription& description, std::vector<qvr::connect::ColumnDescription> selection,
    std::vector<BoundFilter> filters, const std::optional<tabrix::core::TimeZone>& zone,
    const tabrix::core::UtcDateTime& now, std::uint64_t row_cap);

}  // namespace qvr::connect
