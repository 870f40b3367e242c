#pragma once
// A dataset's refresh state as a report file carries it ("{dir}/refresh.json"): when it last ran,
// how that ended, and where its next incremental reload starts.
//
// JSON form: {"lastRunAt":…,"lastStatus":"never","reloadSinceAt":…}, all three always written, in
// that order, null for an absent date-time. `lastRunAt` is written in UTC with "Z" (a fraction of
// 3, 6 or 9 digits only when not zero); `reloadSinceAt` with the offset it was read with ("Z" for
// none). Read from the member's text: an object whose members may all be missing (`{}` is the
// default state), none given twice (the duplicate refused even with an equal value), any other
// member skipped however deep it nests; or the array of the three in order, which may be shorter
// (`[]` is the default state) but not longer. Date-times are RFC 3339 texts with any offset, or
// null for none; `lastStatus` is its word or the object holding only the word's key with null,
// never null itself. Refusals carry " at line L column C".
//
// Everything here is pure and safe to call from any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core::json {
struct RecordForm;
}

namespace tabrix::qvrr {

struct DocumentRefresh {
  std::optional<core::UtcDateTime> last_run_at;
  core::RefreshStatus last_status = core::RefreshStatus::Never;
  std::optional<core::OffsetDateTime> reload_since_at;  ///< keeps the offset it was given

  /// Whether nothing is recorded: no run, status "never", no reload start. A file holds no
  /// "refresh.json" for such a state, and a missing member reads as it.
  [[nodiscard]] bool is_default() const noexcept { return *this == DocumentRefresh{}; }

  friend bool operator==(const DocumentRefresh&, const DocumentRefresh&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<DocumentRefresh>);

/// The state that the bytes of a "refresh.json" hold: one JSON value with only white space around.
[[nodiscard]] std::expected<DocumentRefresh, core::json::Error> read_document_refresh(std::string_view text);

/// The bytes of "refresh.json".
[[nodiscard]] std::string write_document_refresh(const DocumentRefresh& refresh);

}  // namespace tabrix::qvrr
