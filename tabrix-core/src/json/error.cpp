#include "tabrix-core/json/error.hpp"

#include <fmt/format.h>

namespace tabrix::core::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace tabrix::core::json
