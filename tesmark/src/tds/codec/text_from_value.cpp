/*
 * Passes a text value through, its NULL included as a success; a value of another kind becomes a
 * conversion error.
 */
#include "tds/codec/text_from_value.hpp"

#include <fmt/format.h>

namespace tesmark {

std::expected<std::optional<std::string>, TdsError> text_from_value(const ColumnValue& value) {
  if (const auto* text = value.get_if<std::string>()) return *text;
  return std::unexpected(TdsError::conversion(fmt::format("cannot interpret {} as a String value", value)));
}

}  // namespace tesmark
