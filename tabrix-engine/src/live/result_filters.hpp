#pragma once
// The filters of the source query behind a read-through dataset's stored live results, as a
// reader is told them: a short text saying which rows of the source the results hold.

#include <span>
#include <string>

#include "tabrix-core/source/source_query.hpp"

namespace tabrix::engine {

/// `filters` as one readable text, each filter as "{column} {condition}", joined by " and ";
/// the empty text when there are none. Conditions: "= x", "<> x", "> x", ">= x", "< x", "<= x",
/// "between x and y", "in (x, y, …)", "is blank", "starts with x", "contains x". A fixed value is
/// its compact JSON text (a text in quotes, so "5" and 5 stay apart); a relative date reads
/// "today", "yesterday", "the start of the week" (month, quarter, year), "the start of last
/// month" or "{n} days ago"; the others read "null", "the last run", or "no value" when the filter
/// has none. A filter whose value does not fit its condition (a between without two values) shows
/// what it holds rather than failing. Pure; safe from any thread.
[[nodiscard]] std::string describe_filters(std::span<const core::Filter> filters);

}  // namespace tabrix::engine
