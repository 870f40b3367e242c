#pragma once
// The rules on opening a report without signing in: whether its public link opens at a moment,
// which of its datasets keep the link shut, the copy of a link's settings that may be shown to
// anyone, and the form of the web origins allowed to embed a report.
//
// Every function here is pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

/// The most origins an embed lists.
inline constexpr std::size_t kMaxEmbedOrigins = 20;

/// Whether `report`'s public link opens at `now`: the report is not deleted and has an enabled
/// link that has no expiry or expires after `now` (a link expiring at `now` is shut). A link that
/// opens still needs `public_blocked_by` to be empty.
[[nodiscard]] bool public_link_open(const ReportSummary& report, const UtcDateTime& now) noexcept;

/// The datasets of report `report_id` that forbid public reports: those the catalog holds, not
/// deleted, whose binding does not allow public reports. Ascending, each once; empty when the
/// catalog lacks the report.
[[nodiscard]] std::vector<std::uint64_t> public_blocked_by(const Catalog& catalog,
                                                           std::uint64_t report_id);

/// The catalog's dataset connections that touch a dataset that report `report_id` lists (as its
/// from or its to dataset), by connection id ascending; empty when the catalog lacks the report.
/// A public link stays shut while this is not empty: row access carried over a connection is
/// judged per person, and a link's readers are nobody in particular.
[[nodiscard]] std::vector<std::uint64_t> report_connection_ids(const Catalog& catalog,
                                                               std::uint64_t report_id);

/// `link` without what only its managers may see: the same `enabled`, `group_id`, `expires_at`,
/// `set_by` and `set_at`; no token, `created_by` 0, no creation or opening time, no recipients.
[[nodiscard]] PublicLink redact_public_link(const PublicLink& link);

/// The link as a member of the workspace who does not manage the report sees it: the catalog's
/// JSON form of `redact_public_link`, with "createdBy" null rather than the 0 that stands for no
/// creator there: {"enabled","groupId","expiresAt","setBy","setAt","createdBy":null}.
[[nodiscard]] json::Value public_link_for_members_json(const PublicLink& link);

/// The stored form of a web origin typed by a user: trimmed of White_Space, ASCII letters in lower
/// case, "http" or "https", "://", a host of dot-separated labels (a-z, 0-9 and "-", 1 to 63
/// each, no hyphen at either end, 253 bytes at most) and an optional port of 1 to 5 digits valued
/// 1 to 65535, kept as typed; nothing else. Plain http is taken only for the hosts "localhost" and
/// "127.0.0.1". Refusals, quoting the trimmed input in its own letter case:
///   "'<input>' is not an origin (https://host or https://host:port, no path)";
///   "'<input>' must use https (http is only for localhost and 127.0.0.1)".
[[nodiscard]] std::expected<std::string, std::string> normalize_origin(std::string_view text);

/// Each text normalized in order, repeats (after normalizing) kept once at their first place. The
/// first refused text is the answer; when all pass but more than 20 distinct origins remain:
/// "an embed lists at most 20 origins". Nothing partial is returned.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> normalize_origins(
    std::span<const std::string> texts);

}  // namespace tabrix::core
