/*
 * Checks and types what a query dataset stores, and shapes what replay lists show. For a selection
 * copy the column names and row widths are checked first and only then are the JSON cells typed by
 * their column's kind, so typing can pair cells and columns by position alone. The refresh rule,
 * the right to save and the replay summary stand apart from that path and need no order between
 * them.
 */
#include "routes/query/checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "query/workbench_access.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::api {
namespace {

using core::AccountRole;
using core::json::Value;

// A kind without a case of its own gives Blank, which here means no target type to convert to, not
// that the cell is emptied.
formula::FormulaType selection_cell_type(query::ValueKind kind) noexcept {
  switch (kind) {
    case query::ValueKind::Text: return formula::FormulaType::Text;
    case query::ValueKind::Number: return formula::FormulaType::Number;
    case query::ValueKind::Date: return formula::FormulaType::Date;
    case query::ValueKind::Boolean: return formula::FormulaType::Boolean;
    default: return formula::FormulaType::Blank;
  }
}

// The names of a selection copy's columns: none blank, none equal to an earlier one in lower case.
std::expected<void, ApiError> check_selection_names(std::span<const query::ResultColumn> columns) {
  // Holds the lowered names of the columns already passed, so "Total" followed by "total" is
  // refused at the second one, with the name quoted as it was sent.
  std::vector<std::string> seen;
  seen.reserve(columns.size());
  for (const query::ResultColumn& column : columns) {
    std::string lowered = core::lower_case(column.name);
    if (core::is_blank(column.name) || std::ranges::find(seen, lowered) != seen.end())
      return std::unexpected(invalid_error(fmt::format("each selected column needs its own name ('{}')", column.name)));
    seen.push_back(std::move(lowered));
  }
  return {};
}

// RFC 3339 in UTC with the offset spelled out, as replay lists have always shown it.
std::string utc_text_with_offset(const core::UtcDateTime& at) {
  // Only the final letter is exchanged, so fraction digits stay: a time ending in 07:05:00Z comes
  // out ending in 07:05:00+00:00.
  std::string out;
  core::write_rfc3339(out, at);
  out.pop_back();  // the "Z"
  out += "+00:00";
  return out;
}

}  // namespace

std::expected<std::optional<core::TimeZone>, ApiError> parse_daily_refresh_at(const core::QueryRefresh& refresh) {
  // A rule that is not daily passes unread, so a malformed `at` or an unknown zone beside it is no
  // error.
  if (refresh.mode != core::QueryRefreshMode::Daily) return std::nullopt;
  if (!refresh.at || !core::parse_time_of_day(*refresh.at))
    return std::unexpected(invalid_error("a daily refresh needs `at` as HH:MM"));
  // An empty optional is still success here; callers must tell it apart from the error value.
  if (!refresh.time_zone) return std::nullopt;
  std::optional<core::TimeZone> zone = core::TimeZone::find(*refresh.time_zone);
  if (!zone) return std::unexpected(invalid_error(fmt::format("unknown time zone '{}'", *refresh.time_zone)));
  return zone;
}

std::vector<query::FormulaValue> typed_selection_row(std::span<const Value> values,
                                                     std::span<const query::ResultColumn> columns) {
  // The shorter length bounds the loop, so neither span is read past its end: three values against
  // two columns give two cells.
  const std::size_t count = std::min(values.size(), columns.size());
  std::vector<query::FormulaValue> cells;
  cells.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    cells.push_back(formula::cell_to_formula_value(formula::cell_view_of(values[i]), selection_cell_type(columns[i].kind)));
  return cells;
}

std::expected<QueryTextResult, ApiError> check_selection_copy(std::vector<query::ResultColumn> columns,
                                                              std::span<const std::vector<Value>> rows) {
  if (columns.empty()) return std::unexpected(invalid_error("a selection needs at least one column"));
  if (rows.empty()) return std::unexpected(invalid_error("a selection needs at least one row"));
  if (rows.size() >= kQueryDatasetRowCap)
    return std::unexpected(invalid_error(fmt::format("a query dataset holds at most {} rows", kQueryDatasetRowCap)));
  if (auto named = check_selection_names(columns); !named) return std::unexpected(std::move(named.error()));
  // Every width is checked before any row is typed, because typed_selection_row would silently cut
  // a long row and leave a short one with missing cells.
  for (std::size_t n = 0; n < rows.size(); ++n) {
    if (rows[n].size() != columns.size()) {
      return std::unexpected(invalid_error(
          fmt::format("selection row {} has {} cells, not {}", n + 1, rows[n].size(), columns.size())));
    }
  }
  QueryTextResult copy;
  copy.rows.reserve(rows.size());
  // Typing reads the column kinds, so this must run before the columns are moved into the result.
  for (const std::vector<Value>& row : rows) copy.rows.push_back(typed_selection_row(row, columns));
  copy.columns = std::move(columns);
  return copy;
}

Value replay_query_summary_json(const core::ReplayQueryDoc& replay, const core::Principal& person,
                                std::uint64_t workspace, ReplayTimeForm form) {
  // Owning the replay query is not enough: an owner who no longer edits in this workspace gets
  // false, while an editor who is not the owner needs to be an admin.
  const bool can_alter = is_workspace_editor(person, workspace) &&
                         (replay.owner_user_id == person.user_id || is_workspace_admin(person, workspace));
  core::json::Object out;
  out.insert("replayQueryId", Value(replay.replay_query_id));
  out.insert("name", Value(replay.name));
  out.insert("folder", replay.folder ? Value(*replay.folder) : Value());
  out.insert("ownerUserId", Value(replay.owner_user_id));
  out.insert("params", core::json::write_json_value(replay.params));
  out.insert("version", Value(replay.version));
  // Both branches must be std::string; the second copies the view at once, before the temporary
  // that it points into is gone.
  out.insert("updatedAt", Value(form == ReplayTimeForm::Offset
                                    ? utc_text_with_offset(replay.updated_at)
                                    : std::string(core::Rfc3339Text(replay.updated_at).view())));
  out.insert("canAlter", Value(can_alter));
  out.insert("canDelete", Value(can_alter));
  out.insert("readOnly", Value(replay.read_only));
  return Value(std::move(out));
}

std::expected<void, ApiError> require_save_as_dataset(const core::Principal& person, std::uint64_t workspace) {
  // Only the first membership of the workspace counts; a later duplicate with a higher role is not
  // looked at.
  const auto membership = std::ranges::find(person.memberships, workspace, &core::Membership::tenant_id);
  bool allowed = false;
  if (!person.link && membership != person.memberships.end()) {
    // Admins and owners pass whatever their flag says, editors and managers only through it, and
    // any other role keeps the initial refusal.
    switch (membership->role) {
      case AccountRole::Admin:
      case AccountRole::Owner: allowed = true; break;
      case AccountRole::Editor:
      case AccountRole::Manager: allowed = membership->save_as_dataset; break;
      default: break;
    }
  }
  if (allowed) return {};
  return std::unexpected(forbidden_error(
      "saving query results as a dataset needs the SaveAsDataset permission (ask a workspace admin)"));
}

bool text_lists_differ(std::span<const std::string> a, std::span<const std::string> b) noexcept {
  // The four-iterator form compares lengths as well, so neither list is overrun. Order matters:
  // {a, b} and {b, a} differ, two empty lists do not.
  return !std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace tabrix::api
