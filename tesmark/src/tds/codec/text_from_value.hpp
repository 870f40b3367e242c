#pragma once
// Reading a decoded value where a text is required (a name, a statement's own text): only a text
// value will do, and anything else is a conversion error that quotes the value.

#include <expected>
#include <optional>
#include <string>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/column_value.hpp"

namespace tesmark {

/// A `String` value's text, or nothing for its NULL; any other kind, NULL or not, fails with
/// `Conversion` "cannot interpret I32(Some(5)) as a String value" (the value's debug form).
[[nodiscard]] std::expected<std::optional<std::string>, TdsError> text_from_value(const ColumnValue& value);

}  // namespace tesmark
