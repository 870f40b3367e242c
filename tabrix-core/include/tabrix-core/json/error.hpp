#pragma once
// The error of reading JSON text or a JSON form.

#include <cstdint>
#include <string>

namespace tabrix::core::json {

struct Error {
  enum class Category : std::uint8_t {
    Syntax,  ///< the text is not JSON
    Eof,     ///< the text ended inside a value
    Data,    ///< well-formed JSON that does not fit the expected form
  };

  Category category = Category::Data;
  std::string message;
  /// 1-based line and byte column of the point of failure; line 0 means not placed (an error from
  /// an already parsed value has no position).
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  /// "{message} at line {line} column {column}", or the message alone when not placed.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace tabrix::core::json
