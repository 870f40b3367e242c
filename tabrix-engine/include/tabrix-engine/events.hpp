#pragma once
// The engine's change notices: one in-process broadcast channel of `EngineEvent`s that the API
// and the desktop listen on. Sending never fails and never waits; with no listener an event is
// dropped, and a listener more than 4096 events behind is told how many it missed.

#include <cstddef>

#include "platform/broadcast.hpp"
#include "tabrix-core/workspace/engine_event.hpp"

namespace tabrix::engine {

inline constexpr std::size_t kEngineEventCapacity = 4096;

/// The engine's channel; build it with `kEngineEventCapacity`.
using EngineEvents = qvr::platform::Broadcast<core::EngineEvent>;
/// One listener's end: each receive gives the next notice, or how many it missed by falling behind.
using EngineEventReceiver = qvr::platform::BroadcastReceiver<core::EngineEvent>;

/// Sends `event` to every current listener of `events`.
void broadcast_engine_event(EngineEvents& events, core::EngineEvent event);

}  // namespace tabrix::engine
