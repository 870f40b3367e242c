/*
 * Hands out the forwarder's receiver once, builds the engine's settings from the server's and
 * unhooks the live runner.
 */
#include "tabrix-api/state/api_state.hpp"

#include <utility>

namespace tabrix::api {

std::optional<qvr::platform::UnboundedReceiver<core::BusMsg>> ForwarderQueueSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(receiver_, std::nullopt);
}

engine::EngineSettings engine_settings_from(const ServerSettings& settings) {
  // 255 means Local here; any other number is cast to the enum as it is.
  const auto home = settings.home == 255 ? core::BindingHome::Local : static_cast<core::BindingHome>(settings.home);
  return engine::EngineSettings(settings.engine_cache_settings, home);
}

void clear_live_runner(ApiState& state) {
  if (state.engine) state.engine->set_live_runner(nullptr);
}

}  // namespace tabrix::api
