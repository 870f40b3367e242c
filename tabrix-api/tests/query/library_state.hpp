#pragma once
// The API state over the Workbench host's library (host_library.hpp): the library's engine and
// store, an in-process query store, a local bus.

#include "query/host_library.hpp"
#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-api/state/api_state.hpp"

namespace tabrix::api::host_library {

inline ApiState library_state(HostLibrary& library) {
  ApiState s = build_api_state(ApiStateInputs{.settings = {},
                                              .engine_store = library.counted,
                                              .trust_store = store::DocumentStore::memory(library.pool),
                                              .bus = bus::new_local_bus(),
                                              .executor = library.io.get_executor(),
                                              .engine_clock = library.clock,
                                              .hub = nullptr,
                                              .stop = {}});
  s.engine = library.engine;
  return s;
}

}  // namespace tabrix::api::host_library
