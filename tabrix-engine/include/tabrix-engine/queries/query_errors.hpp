#pragma once
// What a query script shows when the engine refuses something during a batch.

#include "tabrix-engine/engine_error.hpp"
#include "tabrix-query/script_error.hpp"

namespace tabrix::engine {

/// The script error for an engine error met while a batch ran, with no place in the script. A
/// dataset that changed under the batch (`Gone`) asks for a rerun, 50005 "The dataset changed while
/// the batch ran ({gone text}). Run it again"; every other kind is 50007 with the error's display.
[[nodiscard]] query::ScriptError query_error_from_engine(EngineError error);

}  // namespace tabrix::engine
