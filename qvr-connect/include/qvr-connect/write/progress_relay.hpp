#pragma once
// The progress callback of a desktop write-back run: every report is kept as the run's latest
// progress, for the desktop's own questions about the run, and sent to every window as the event
// "writeback_progress". The run goes on whatever the windows do: a failure to send is dropped, and
// the report is stored first, so it is there even when no window is open.
//
// Both sides are interfaces, so the write-back state and the web-view shell plug in later.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/writeback/writeback_progress.hpp"

namespace qvr::connect {

/// The name of the window event that carries a run's progress.
inline constexpr std::string_view kWritebackProgressEvent = "writeback_progress";

/// Where the latest progress of each run is kept (the desktop's write-back state).
class WritebackProgressStore {
 public:
  virtual ~WritebackProgressStore() = default;
  /// Keeps a copy of `progress` as the latest of its run (keyed by its `writeback_run_id`),
  /// replacing the one before. Takes the store's own lock, and only for the copy.
  virtual void record_writeback_progress(const tabrix::core::WritebackProgress& progress) = 0;
};

/// Sends events to the windows of the web view.
class WindowEventEmitter {
 public:
  virtual ~WindowEventEmitter() = default;
  /// Sends `payload` as event `name` to every window; false when it could not be sent.
  virtual bool emit_event(std::string_view name, const tabrix::core::json::Value& payload) = 0;
};

/// Records `progress` in `store`, then emits it to `windows` as "writeback_progress" with its JSON
/// form as the payload; a failed emit is ignored. Called on the run's task for every report.
void relay_writeback_progress(WritebackProgressStore& store, WindowEventEmitter& windows,
                              const tabrix::core::WritebackProgress& progress);

/// The relay as the callback a run is handed: it holds the state and the windows it reports to,
/// and every copy reports to the same ones. Calling it any number of times, from a copy or not,
/// does the same as `relay_writeback_progress`.
class WritebackProgressRelay {
 public:
  WritebackProgressRelay(std::shared_ptr<WritebackProgressStore> store, std::shared_ptr<WindowEventEmitter> windows)
      : store_(std::move(store)), windows_(std::move(windows)) {}
  void operator()(const tabrix::core::WritebackProgress& progress) const {
    relay_writeback_progress(*store_, *windows_, progress);
  }

 private:
  std::shared_ptr<WritebackProgressStore> store_;
  std::shared_ptr<WindowEventEmitter> windows_;
};

/// Each text between single quotes, nothing escaped: O'Brien gives 'O'Brien'.
[[nodiscard]] std::vector<std::string> quote_each(std::span<const std::string> items);

}  // namespace qvr::connect
