#pragma once
// GET "/reports" (query `ReportListQuery`): the reports a person can open, one `ReportListEntry`
// each, read and never written. In this order, the first refusal answering: the person; the query
// (a repeated key or a `shared` that is not a boolean, plain-text 400); the kind filter
// (`parse_report_kind`); then the workspaces one after another, their entries grouped by workspace
// and by ascending report id within one:
// - the owned list (`shared` false): the workspaces whose first membership in the token is owner,
//   in membership order (none for a principal with a link claim). Per workspace the activity
//   record (`engine::load_activity`), the access caches' catalog (for `publicBlockedBy`) and the
//   summaries read afresh (`engine::load_catalog`): every live one of the kind asked, `mode`
//   "admin", without "via", "grantedBy" and "viaGroupId";
// - the shared list (`shared` true): the workspaces of `tenants` and of every membership,
//   ascending, each once, less those the person owns (unless the principal has a link claim). Per
//   workspace the caller's scope (`resolve_caller_scope`: a refusal of one workspace is the answer
//   of the whole request), the activity record, then every live report the scope reaches
//   (`auth::accessible_items`) of the kind asked, with its `mode`, `via`, `grantedBy` and
//   `viaGroupId` (`auth::report_access`: both null for access through the role alone,
//   `viaGroupId` null for a grant the person holds), all from the scope's catalog.
// Each entry flattens its summary without keep marks; below manage on the report its public link
// is in the members' form (`shown_report_summary`), so a token and the link's recipients reach
// only those who manage it. `lastOpenedAt` is null for a report never opened. Engine errors go
// through `api_error_from_engine`, and no partial list is ever answered.
//
// Plain functions; any number of requests at once.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tabrix-api/error.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/catalog.hpp"

namespace tabrix::api {

struct ApiState;

/// The kind filter of a report listing: none when `text` is absent or blank (White_Space trimmed),
/// else the trimmed text when it is exactly "dashboard" or "printable" (letter case counts), else
/// 400 "invalid" "kind is dashboard or printable, not '{trimmed text}'".
[[nodiscard]] std::expected<std::optional<std::string>, ApiError> parse_report_kind(
    const std::optional<std::string>& text);

/// The member "publicLink" of `written` (a report summary's form, or an object that flattens one)
/// as a caller holding `mode` on the report may see it: left whole from manage up; below manage
/// `core::public_link_for_members_json` of `summary`'s link, which keeps its place. A summary
/// without a link leaves `written` as it is.
void show_public_link_to(core::json::Object& written, const core::ReportSummary& summary, core::AccessLevel mode);

/// `summary` in its catalog form without keep marks, its public link as `show_public_link_to`
/// shows it to a caller holding `mode`.
[[nodiscard]] core::json::Value shown_report_summary(const core::ReportSummary& summary, core::AccessLevel mode);


}  // namespace tabrix::api
