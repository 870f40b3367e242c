#pragma once
// The error of reading JSON text or a JSON form.

#include <cstdint>
#include <string>
#include <string_view>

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
  /// Where in the document the refused value stands, as `args[0].value`; empty at the top. Shown
  /// only by the readers of request bodies, so `to_string` leaves it out.
  std::string path;

  /// Puts a member name or an element index in front of the path, as the error leaves a record or
  /// a list on its way out.
  Error&& at_key(std::string_view key) &&;
  Error&& at_index(std::size_t index) &&;

  /// "{message} at line {line} column {column}", or the message alone when not placed.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace tabrix::core::json
