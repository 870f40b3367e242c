#pragma once
// The summary line of a refresh read into a dataset, which the run log and the desktop show.
// Pure; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "tabrix-core/desktop/run_log.hpp"
#include "qvr-connect/desktop/command_result.hpp"

namespace qvr::desktop {

/// What a refresh read reports: its summary line, the rows the read delivered, the rows the
/// import removed from the dataset, and how the import treated the rows the dataset kept.
struct RefreshReadOutcome {
  std::string summary;
  std::uint64_t rows = 0;
  std::uint64_t removed = 0;
  tabrix::core::ReloadMode mode = tabrix::core::ReloadMode::Replace;
  friend bool operator==(const RefreshReadOutcome&, const RefreshReadOutcome&) = default;
};

/// The summary of an import into a dataset, beginning with `prefix` ("Refreshed", "Reloaded
/// everything", "Refreshed on its schedule"), by the kind of reload the import applied:
/// - replace: the prefix alone, or followed by ": every row read again" when
///   `incremental_rule` (the binding keeps an incremental rule that this read did not apply);
/// - snapshot: the prefix and " as the next snapshot";
/// - incremental: "{prefix}: reloaded {windows}: {counts}", or "{prefix}: reloaded part of the
///   data: {counts}" without windows. Windows, joined by ", ": "from {start}" or "{start} to
///   {end}" when a start is known (an end alone says nothing), each without a final "T00:00:00";
///   then "changes since {since}", its "T"s shown as spaces and cut after 16 bytes (to the
///   minute) unless that cut would split a character or the text is shorter. Counts, joined by
///   ", ": "{} removed", "{} added", then "{} deleted" and "{} with a repeated key" only when not
///   0, each by `group_thousands`.
/// The outcome's `rows`, `removed` and `mode` come along unchanged.
[[nodiscard]] RefreshReadOutcome describe_read_outcome(const qvr::connect::ImportSummary& outcome,
                                                      std::string_view prefix, bool incremental_rule);

}  // namespace qvr::desktop
