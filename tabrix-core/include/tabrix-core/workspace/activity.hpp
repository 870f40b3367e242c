#pragma once
// The activity document of a workspace ("u{tenant}/activity.json"): when each report and each
// dataset was last opened. Recorded opens are merged into it (`merge_latest_times`), so it only
// grows: entries are added or moved to a later time, never removed. A workspace without the
// document reads as one with both maps empty.
//
// JSON form: {"reports":{"8":"2026-01-02T10:00:00Z"},"datasets":{}}, both members always written,
// ids as their decimal text in ascending order, times as RFC 3339 in UTC ("Z"). Read from an
// object or from an array [reports, datasets]; either member may be absent (empty) but not null
// ("invalid type: null, expected a map"); an id given twice keeps the value given last; times with
// any offset are taken as their UTC instant.

#include <type_traits>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/latest_times.hpp"

namespace tabrix::core {

struct Activity {
  //! Report id → when it was last opened.
  LatestTimes reports;
  //! Dataset id → when it was last opened.
  LatestTimes datasets;

  friend bool operator==(const Activity&, const Activity&) = default;
};

const json::RecordForm& json_form(std::type_identity<Activity>);

}  // namespace tabrix::core
