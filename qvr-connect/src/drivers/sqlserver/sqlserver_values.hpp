#pragma once
// The connector's parameter values as the SQL Server client's values. The kind chosen here fixes
// the SQL type each value is declared and sent as: an int is always a bigint, a decimal a numeric
// at its own scale, date-times and times travel at scale 7 (100 ns; finer digits are cut off),
// and a date-time with offset keeps its UTC wall clock and its offset apart, as the server does.
// A date the wire cannot hold is refused when the request is encoded, not here.

#include <vector>

#include "qvr-connect/values/source_value.hpp"
#include "tesmark/tds/codec/column_value.hpp"

namespace qvr::connect {

/// Appends `value` converted to `values`; never NULL, never fails.
void bind_param_value(std::vector<tesmark::ColumnValue>& values, const SourceValue& value);

}  // namespace qvr::connect
