/*
 * Reduces cells to plain doubles and counted values to JSON, with one private helper deciding how
 * a single cell or value is read and a public loop applying it.
 */
#include "profile/column_profile.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "tabrix-formula/value.hpp"

namespace tabrix::api {
namespace {

std::optional<double> profile_cell_number(const core::CellValue& cell) {
  if (cell.is_number()) return cell.as_f64();
  if (const bool* flag = cell.if_bool()) return *flag ? 1.0 : 0.0;
  // An empty text is turned away before the parser sees it, so it can never count as a number.
  if (const std::optional<std::string_view> text = cell.if_text(); text && !text->empty())
    return formula::text_to_number(*text);
  return std::nullopt;
}

core::json::Value profile_value_json(const std::variant<double, bool, std::string>& value) {
  // JSON has no NaN or infinity, so such a number becomes a default Value, which is null.
  if (const double* number = std::get_if<double>(&value))
    return std::isfinite(*number) ? core::json::Value(*number) : core::json::Value();
  if (const bool* flag = std::get_if<bool>(&value)) return core::json::Value(*flag);
  return core::json::Value(std::get<std::string>(value));
}

}  // namespace

std::vector<double> numeric_column_values(std::span<const std::vector<core::CellValue>> rows, std::size_t column) {
  std::vector<double> out;
  for (const std::vector<core::CellValue>& row : rows) {
    const std::optional<double> number = profile_cell_number(row[column]);
    // Skipped cells leave no gap, so an index in the result is not a row number.
    if (number && std::isfinite(*number)) out.push_back(*number);
  }
  return out;
}

core::json::Value top_value_pairs(std::span<const ProfileValueCount> counts, std::size_t limit) {
  core::json::Array out;
  // first() must not be asked for more than the span holds: a limit of 20 on 3 entries takes 3.
  for (const ProfileValueCount& entry : counts.first(std::min(limit, counts.size())))
    out.push_back(core::json::Array{profile_value_json(entry.value), core::json::Value(entry.count)});
  return core::json::Value(std::move(out));
}

}  // namespace tabrix::api
