/*
 * Maps engine errors to script errors: Gone becomes a source-gone error asking for another run,
 * and every other kind a refusal with the error's own text.
 */
#include "tabrix-engine/queries/query_errors.hpp"

#include <fmt/format.h>

namespace tabrix::engine {

query::ScriptError query_error_from_engine(EngineError error) {
  if (error.kind == EngineError::Kind::Gone) {
    return query::ScriptError::make(
        fmt::format("The dataset changed while the batch ran ({}). Run it again", error.text),
        query::kScriptSourceGone);
  }
  return query::ScriptError::make(error.to_string(), query::kScriptRefused);
}

}  // namespace tabrix::engine
