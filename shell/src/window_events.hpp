#pragma once
// The desktop core's window events ("writeback_progress") sent through the window system: each
// payload written as compact JSON text and sent to every web view. Safe from any thread.

#include <memory>

namespace qvr::connect {
class WindowEventEmitter;
}  // namespace qvr::connect

namespace qvr::shell {

class AppHandle;

[[nodiscard]] std::shared_ptr<qvr::connect::WindowEventEmitter> window_event_emitter(std::shared_ptr<AppHandle> handle);

}  // namespace qvr::shell
