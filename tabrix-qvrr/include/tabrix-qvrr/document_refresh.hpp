#pragma once
// A dataset's refresh state as a report file carries it ("{dir}/refresh.json"): when it last ran,
// how that ended, and where its next incremental reload starts.

#include <optional>
#include <type_traits>

#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core::json {
struct RecordForm;
}

namespace tabrix::qvrr {

struct DocumentRefresh {
  std::optional<core::UtcDateTime> last_run_at;
  core::RefreshStatus last_status = core::RefreshStatus::Never;
  std::optional<core::OffsetDateTime> reload_since_at;  ///< keeps the offset it was given
  friend bool operator==(const DocumentRefresh&, const DocumentRefresh&) = default;
};

}  // namespace tabrix::qvrr
