/*
 * Passes an engine event on to its listeners by moving it into send.
 */
#include "tabrix-engine/events.hpp"

#include <utility>

namespace tabrix::engine {

void broadcast_engine_event(EngineEvents& events, core::EngineEvent event) { events.send(std::move(event)); }

}  // namespace tabrix::engine
