#include "tabrix-engine/engine_error.hpp"

#include <fmt/format.h>

namespace tabrix::engine {

std::string EngineError::to_string() const {
  switch (kind) {
    case Kind::Invalid: return "invalid: " + text;
  }
  return text;
}

std::string not_a_field_text(std::string_view field_name, std::string_view dataset_name) {
  return fmt::format("'{}' is not a field of {}", field_name, dataset_name);
}

}  // namespace tabrix::engine
