#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

std::string EngineError::to_string() const {
  switch (kind) {
    case Kind::Invalid: return "invalid: " + text;
    case Kind::NotFound: return "not found: " + text;
    case Kind::Forbidden: return "forbidden: " + text;
    case Kind::VersionConflict: return "version conflict: " + text;
    case Kind::ConcurrentUpdate: return "concurrent update: " + text;
    case Kind::Gone: return "gone: " + text;
    case Kind::Corrupt: return "corrupt: " + text;
    case Kind::Store: return "store: " + text;
  }
  return text;
}

EngineError EngineError::from_store(store::StoreError error) {
  std::string text = error.to_string();
  return {Kind::Store, std::move(text), std::move(error)};
}

}  // namespace tabrix::engine
