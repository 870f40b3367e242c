#pragma once
// ORDER BY by column number, shared by the SELECT binder (numbers of the SELECT list) and the
// query binder (numbers of the result after UNION or EXCEPT): one reading of the number and one
// wording of its refusal.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

/// The 0-based column that ORDER BY `number` names among `count` columns: valid when the number
/// is whole and 1 to `count`. Otherwise "ORDER BY {} is not a column number of the {}" (the number
/// in plain decimals, never with an exponent; then `of_what`), 50006 at [start, end).
[[nodiscard]] std::expected<std::size_t, QueryError> order_column_number(double number, std::size_t count,
                                                                         std::string_view of_what, std::uint64_t start,
                                                                         std::uint64_t end);

}  // namespace tabrix::query
