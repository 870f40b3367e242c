#include "qvr-connect/write/progress_relay.hpp"

#include <fmt/format.h>

#include "tabrix-core/json/form.hpp"

namespace qvr::connect {

void relay_writeback_progress(WritebackProgressStore& store, WindowEventEmitter& windows,
                              const tabrix::core::WritebackProgress& progress) {
  // Stored before the windows hear of it, so that a window asking on the event finds it, and so
  // that a failed send never costs the record.
  store.record_writeback_progress(progress);
  const tabrix::core::json::Value payload = tabrix::core::json::write_json_value(progress);
  // A run never fails for want of a window to tell.
  static_cast<void>(windows.emit_event(kWritebackProgressEvent, payload));
}

std::vector<std::string> quote_each(std::span<const std::string> items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const std::string& item : items) quoted.push_back(fmt::format("'{}'", item));
  return quoted;
}

}  // namespace qvr::connect
