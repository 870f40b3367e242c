/*
 * Adapts the app handle to the core's emitter interface: window_event_emitter wraps the handle,
 * and each emit_event writes the payload as text and passes on the handle's own result.
 */
#include "window_events.hpp"

#include <utility>

#include "qvr-connect/write/progress_relay.hpp"
#include "shell/app_handle.hpp"
#include "tabrix-core/json/write.hpp"

namespace qvr::shell {

namespace {

class HandleEvents final : public qvr::connect::WindowEventEmitter {
 public:
  explicit HandleEvents(std::shared_ptr<AppHandle> handle) : handle_(std::move(handle)) {}
  bool emit_event(std::string_view name, const tabrix::core::json::Value& payload) override {
    return handle_->emit_event(name, tabrix::core::json::to_compact(payload));
  }

 private:
  // Shared, so the handle lives as long as the emitter.
  std::shared_ptr<AppHandle> handle_;
};

}  // namespace

std::shared_ptr<qvr::connect::WindowEventEmitter> window_event_emitter(std::shared_ptr<AppHandle> handle) {
  return std::make_shared<HandleEvents>(std::move(handle));
}

}  // namespace qvr::shell
