#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

std::string EngineError::to_string() const {
  switch (kind) {
    case Kind::Invalid: return "invalid: " + text;
  }
  return text;
}

}  // namespace tabrix::engine
