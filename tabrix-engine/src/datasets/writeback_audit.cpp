/*
 * Keeps a dataset's write-back audit as one file of JSON lines per month and reads it back in
 * pages, newest month first. Writing groups a batch by month before anything is stored, then
 * appends each month's lines to its file. Reading walks each file from its last line up and
 * returns a cursor when more matches remain. The cursor counts lines from the start of a month, so
 * lines appended later do not shift it.
 */
#include "tabrix-engine/datasets/writeback_audit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <span>
#include <utility>

#include "tabrix-core/documents.hpp"
#include "tabrix-core/json/lines.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/desktop/run_log_bounds.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

// Used both to build a month's path and to recognise it in a listing; the two must agree, or
// written months would not be found.
constexpr std::string_view kMonthFileSuffix = ".ndjson";

// The batch's lines by month key, months in order, entries in the order given.
std::expected<std::map<std::string, std::string>, EngineError> lines_by_month(
    std::span<const core::WritebackAuditEntry> entries) {
  std::map<std::string, std::string> months;
  for (const core::WritebackAuditEntry& entry : entries) {
    std::string month = core::format_month_key(entry.at);
    // Checked for the whole batch up front, so an entry with an unusable date fails the call
    // before any line is written.
    if (!core::parse_year_month(month)) {
      std::string at;
      core::write_rfc3339(at, entry.at);
      return std::unexpected(EngineError::invalid(fmt::format(
          "the write-back audit entry of run {} is dated {}, outside the years 0000 to 9999", entry.run_id, at)));
    }
    core::json::append_json_lines(months[std::move(month)], std::span(&entry, 1));
  }
  return months;
}

// Each month's lines are added after the file's bytes by the store's append, which never writes
// back what is there: an append costs its own lines, however long the month has grown.
asio::awaitable<std::expected<void, EngineError>> append_months(Engine& engine, std::uint64_t tenant,
                                                                std::uint64_t dataset,
                                                                std::map<std::string, std::string> months) {
  // Months go in ascending key order, one append each. The first failure ends the loop, and months
  // already appended stay written.
  for (auto& [month, lines] : months) {
    std::string path = writeback_audit_month_path(tenant, dataset, month);
    auto appended = co_await engine.store().append_lines(std::move(path), std::move(lines));
    if (appended) continue;
    if (appended.error().is_conflict())
      co_return std::unexpected(
          EngineError::concurrent_update(fmt::format("the write-back audit of dataset {}", dataset)));
    co_return std::unexpected(EngineError::from_store(std::move(appended.error())));
  }
  co_return std::expected<void, EngineError>{};
}

// A month key as a count of months, so that months compare whatever the year's width.
std::int64_t month_number(std::int64_t year, unsigned month) { return year * 12 + static_cast<std::int64_t>(month) - 1; }

// The key must already have passed parse_year_month, as digits are taken by position without
// checks. "2024-03" gives 2024 * 12 + 3 - 1 = 24290, and "2023-12" gives 24287, three months
// before it.
std::int64_t month_number(std::string_view key) {
  const auto digits = [key](std::size_t at, std::size_t count) {
    std::int64_t n = 0;
    for (std::size_t i = at; i < at + count; ++i) n = n * 10 + (key[i] - '0');
    return n;
  };
  return month_number(digits(0, 4), static_cast<unsigned>(digits(5, 2)));
}

std::int64_t month_number(const core::UtcDateTime& at) {
  return month_number(at.wall().year(), static_cast<unsigned>(at.wall().month()));
}

// The month keys of the audit folder's month files, newest first.
std::vector<std::string> listed_months(const std::vector<store::ObjectEntry>& listed, std::string_view prefix) {
  std::vector<std::string> months;
  for (const store::ObjectEntry& entry : listed) {
    std::string_view path = entry.path;
    if (!path.starts_with(prefix) || !path.ends_with(kMonthFileSuffix)) continue;
    // The prefix ends in a slash and the suffix has none, so the two cannot overlap and both cuts
    // stay within the path.
    path.remove_prefix(prefix.size());
    path.remove_suffix(kMonthFileSuffix.size());
    if (core::parse_year_month(path)) months.emplace_back(path);
  }
  // read_writeback_audit stops at the first month older than the filter allows, which is right
  // only in this order.
  std::sort(months.begin(), months.end(), std::greater<>());
  months.erase(std::unique(months.begin(), months.end()), months.end());
  return months;
}

// The lines of a month file that count, oldest first.
std::vector<std::string_view> counted_lines(std::string_view file) {
  // The views point into `file`, so the caller must keep its bytes alive while using them.
  std::vector<std::string_view> lines;
  (void)core::json::for_each_json_line(file, core::json::BlankLines::AsciiSpace, [&lines](std::string_view line) {
    lines.push_back(line);
    return std::expected<void, core::json::Error>{};
  });
  return lines;
}

}  // namespace

std::string writeback_audit_month_path(std::uint64_t tenant, std::uint64_t dataset, std::string_view month) {
  return fmt::format("{}/{}{}", dataset_writeback_audit_path(tenant, dataset), month, kMonthFileSuffix);
}

asio::awaitable<std::expected<void, EngineError>> append_writeback_audit(Engine& engine, std::uint64_t tenant,
                                                                        std::uint64_t dataset,
                                                                        std::vector<core::WritebackAuditEntry> entries) {
  if (entries.empty()) co_return std::expected<void, EngineError>{};
  auto months = lines_by_month(entries);
  if (!months) co_return std::unexpected(std::move(months.error()));
  // Only a courtesy to the dataset's other writers: the conditional writes keep every line.
  auto lease = co_await try_acquire_dataset_lease(engine, tenant, dataset);
  // The result is held until the lease has been given back, so the release happens after a failed
  // append too.
  auto appended = co_await append_months(engine, tenant, dataset, std::move(*months));
  if (lease) co_await store::release_lease(std::move(*lease));
  co_return appended;
}

// An unset filter field lets entries through, and those that are set must all hold. Both time
// bounds are inclusive.
bool passes(const WritebackAuditFilter& filter, const core::WritebackAuditEntry& entry) {
  if (filter.run_id && entry.run_id != *filter.run_id) return false;
  if (filter.user_id && entry.invoker_user_id != *filter.user_id) return false;
  if (filter.action_id && entry.action_id != *filter.action_id) return false;
  if (filter.from && entry.at < *filter.from) return false;
  if (filter.to && entry.at > *filter.to) return false;
  return true;
}

// Writes the form that parse_audit_cursor splits; "2024-03:3" means that the first three lines of
// that month are still to be read.
std::string format_audit_cursor(const AuditCursor& cursor) { return fmt::format("{}:{}", cursor.month, cursor.lines); }

std::expected<AuditCursor, EngineError> parse_audit_cursor(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view month = text.substr(0, colon);
    const auto lines = core::parse_unsigned_decimal(text.substr(colon + 1));
    if (core::parse_year_month(month) && lines) return AuditCursor{std::string(month), *lines};
  }
  return std::unexpected(EngineError::invalid("the audit cursor does not read"));
}

// Collects up to `limit` matching entries and looks on for one more before setting page.next, so a
// page without a cursor means that no further match was found.
asio::awaitable<std::expected<WritebackAuditPage, EngineError>> read_writeback_audit(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, WritebackAuditFilter filter,
    std::optional<std::string> cursor, std::uint64_t limit) {
  std::optional<AuditCursor> start;
  if (cursor) {
    auto parsed = parse_audit_cursor(*cursor);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    start = std::move(*parsed);
  }
  const std::string prefix = dataset_writeback_audit_path(tenant, dataset) + "/";
  auto listed = co_await engine.store().list_objects(prefix);
  if (!listed) co_return std::unexpected(EngineError::from_store(std::move(listed.error())));

  WritebackAuditPage page;
  for (const std::string& month : listed_months(*listed, prefix)) {
    // Months newer than the cursor's were dealt with by earlier pages.
    if (start && month > start->month) continue;
    const std::int64_t number = month_number(month);
    // Months outside the filter's range are ruled out by number, without fetching their files;
    // entries in the border months are still checked by passes.
    if (filter.to && number > month_number(*filter.to)) continue;
    if (filter.from && number < month_number(*filter.from)) break;  // every later month is older still

    auto got = co_await engine.store().get_object(writeback_audit_month_path(tenant, dataset, month));
    if (!got) co_return std::unexpected(EngineError::from_store(std::move(got.error())));
    if (!*got) continue;
    const std::vector<std::string_view> lines = counted_lines((*got)->bytes);
    std::size_t count = lines.size();
    // Capped by the lines present, so a cursor with too large a count cannot reach past the end.
    if (start && month == start->month) count = static_cast<std::size_t>(std::min<std::uint64_t>(start->lines, count));
    for (std::size_t at = count; at-- > 0;) {
      auto entry = core::parse_document<core::WritebackAuditEntry>(lines[at]);
      // A line that does not parse is passed over, just like one the filter rejects.
      if (!entry || !passes(filter, *entry)) continue;
      if (page.entries.size() >= limit) {
        page.next = format_audit_cursor({month, at + 1});
        co_return page;
      }
      page.entries.push_back(std::move(*entry));
    }
  }
  co_return page;
}

}  // namespace tabrix::engine
