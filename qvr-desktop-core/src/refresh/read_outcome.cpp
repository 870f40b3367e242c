/*
 * Turns an import's counts and windows into the short text shown for a refresh, together with the
 * numbers kept for the record. describe_read_outcome picks the wording by reload mode, and for the
 * incremental mode incremental_summary builds the whole text.
 */
#include "qvr-desktop-core/refresh/read_outcome.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "desktop/group_thousands.hpp"

namespace qvr::desktop {

namespace {

using tabrix::core::ReloadMode;

// `2024-03-01T00:00:00` becomes `2024-03-01`; a bound with another time, or with a zone after it,
// stays as it is.
std::string_view without_midnight(std::string_view bound) {
  constexpr std::string_view kMidnight = "T00:00:00";
  if (bound.ends_with(kMidnight)) bound.remove_suffix(kMidnight.size());
  return bound;
}

// Cut to the minute ("2024-03-05 10:15") only where the cut falls between characters: a since
// text of another shape is shown whole rather than broken.
std::string shown_since(std::string_view since) {
  constexpr std::size_t kMinute = 16;
  // A byte whose top bits are 10 continues a UTF-8 character, so no cut is made before it. In
  // `2024-03-05T10:15:30` byte 16 is a colon and the cut falls there.
  const bool cut = since.size() == kMinute ||
                   (since.size() > kMinute && (static_cast<unsigned char>(since[kMinute]) & 0xC0) != 0x80);
  if (!cut) return std::string(since);
  std::string shown(since.substr(0, kMinute));
  std::replace(shown.begin(), shown.end(), 'T', ' ');
  return shown;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

std::string incremental_summary(const qvr::connect::ImportSummary& outcome, std::string_view prefix) {
  std::vector<std::string> windows;
  // An upper bound alone is not mentioned, since the text starts from the lower one. A window from
  // 2024-03-01 to 2024-04-01 with 5 removed and 7 added reads `Refreshed: reloaded 2024-03-01 to
  // 2024-04-01: 5 removed, 7 added`.
  if (outcome.window_from) {
    const std::string_view from = without_midnight(*outcome.window_from);
    if (outcome.window_to) {
      windows.push_back(fmt::format("{} to {}", from, without_midnight(*outcome.window_to)));
    } else {
      windows.push_back(fmt::format("from {}", from));
    }
  }
  if (outcome.since) windows.push_back(fmt::format("changes since {}", shown_since(*outcome.since)));
  std::vector<std::string> counts{group_thousands(outcome.removed) + " removed", group_thousands(outcome.added) + " added"};
  if (outcome.deleted != 0) counts.push_back(group_thousands(outcome.deleted) + " deleted");
  if (outcome.duplicate_keys != 0) counts.push_back(group_thousands(outcome.duplicate_keys) + " with a repeated key");
  if (windows.empty()) return fmt::format("{}: reloaded part of the data: {}", prefix, joined(counts));
  return fmt::format("{}: reloaded {}: {}", prefix, joined(windows), joined(counts));
}

}  // namespace

RefreshReadOutcome describe_read_outcome(const qvr::connect::ImportSummary& outcome, std::string_view prefix,
                                         bool incremental_rule) {
  RefreshReadOutcome out{std::string(prefix), outcome.rows, outcome.removed, outcome.mode};
  switch (outcome.mode) {
    case ReloadMode::Replace:
      // Said only when the rule is incremental, as a full read is then the exception.
      if (incremental_rule) out.summary += ": every row read again";
      break;
    case ReloadMode::Snapshot:
      out.summary += " as the next snapshot";
      break;
    case ReloadMode::Incremental:
      out.summary = incremental_summary(outcome, prefix);
      break;
  }
  return out;
}

}  // namespace qvr::desktop
