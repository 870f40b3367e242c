#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace tabrix::core {

namespace json {
struct EnumForm;
}  // namespace json

/// The type of a dataset field. Its number is also the text mode in which the field's cells print.
enum class FieldType : std::uint8_t { Text = 0, Number = 1, Date = 2 };

/// Written as "text", "number" or "date": the value kind a column takes in a dataset.
const json::EnumForm& json_form(std::type_identity<FieldType>);

/// How a text cell prints: 0 trims it, 1 keeps it, any other mode brings a date-time with a zone
/// suffix to UTC.
using TextMode = std::uint8_t;

[[nodiscard]] constexpr TextMode text_mode(FieldType type) noexcept {
  return static_cast<TextMode>(type);
}

/// "Text", "Number" or "Date": how messages name the type.
[[nodiscard]] std::string_view field_type_label(FieldType type) noexcept;

}  // namespace tabrix::core
