/*
 * Reads and appends the write-back audit of a dataset. A read checks edit access, turns the query
 * into a filter, fetches one page and only then blanks the values that a row-limited reader may
 * not see, so stored entries stay whole. An append is open to the service caller alone, whose
 * check also supplies the workspace, and it clears the restricted mark, which only the read path
 * sets. Both paths check the dataset id and its schema before they touch the audit.
 */
#include "routes/writeback/audit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "routes/route_handlers.hpp"
#include "routes/service_caller.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "bodies/writeback_bodies.hpp"
#include "engine_errors.hpp"
#include "http/error_response.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace writeback_audit_route {

// Used when the request names no limit; a limit that is given is clamped to between 1 and the
// maximum below.
constexpr std::uint64_t kDefaultPageSize = 100;
constexpr std::uint64_t kMaxPageSize = 500;

// Digits from `at` up to the first non-digit, at most `most` of them, as a number.
std::optional<std::uint64_t> digits_at(std::string_view text, std::size_t& at, std::size_t most) {
  // A run longer than the allowance is refused, not cut: "123" with at most two digits gives
  // nothing. On success the position is left on the first character after the digits, ready for
  // the separator check.
  const std::size_t start = at;
  while (at < text.size() && at - start < most && text[at] >= '0' && text[at] <= '9') ++at;
  if (at == start || (at < text.size() && text[at] >= '0' && text[at] <= '9')) return std::nullopt;
  std::uint64_t n = 0;
  // The conversion result needs no check: the range holds digits only, and the callers allow nine
  // at most, which fits 64 bits.
  std::from_chars(text.data() + start, text.data() + at, n);
  return n;
}

// "YYYY-MM-DD" with one or more year digits and one or two month and day digits.
std::optional<core::NaiveDateTime> plain_date(std::string_view text, AuditBoundEnd end) {
  // Each separator test checks the length first and then steps over the dash. "2024-3-5" is
  // therefore accepted, while "2024-03" fails for want of a second dash.
  std::size_t at = 0;
  const auto year = digits_at(text, at, 9);
  if (!year || at >= text.size() || text[at++] != '-') return std::nullopt;
  const auto month = digits_at(text, at, 2);
  if (!month || at >= text.size() || text[at++] != '-') return std::nullopt;
  const auto day = digits_at(text, at, 2);
  // The day must end the text, so a date followed by a time is not taken for a plain date.
  if (!day || at != text.size()) return std::nullopt;
  // The upper bound covers its whole day down to the millisecond: 2024-03-05 becomes 23:59:59.999
  // as To and midnight as From.
  const bool to = end == AuditBoundEnd::To;
  return core::NaiveDateTime::from_civil(static_cast<std::int64_t>(*year), static_cast<unsigned>(*month),
                                         static_cast<unsigned>(*day), to ? 23 : 0, to ? 59 : 0, to ? 59 : 0,
                                         to ? 999'000'000 : 0);
}

// A reader limited to some rows sees only who did what to other people's rows, never the values.
void withhold_values(core::WritebackAuditEntry& entry) {
  // Fields not named here keep their content, invoker_user_id among them. The change touches the
  // page in memory, not the stored audit.
  entry.key.reset();
  entry.old.reset();
  entry.new_.reset();
  entry.message.clear();
  entry.restricted = true;
}

asio::awaitable<OperationAnswer> read_page(const ApiState& state, const DatasetRequest<AuditQuery>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  if (auto known = check_dataset_id(dataset); !known) co_return std::unexpected(std::move(known.error()));
  auto access = co_await authorize_dataset_access(state, call.person, workspace,
                                                  dataset_target_request(dataset, core::AccessLevel::Edit));
  if (!access) co_return std::unexpected(std::move(access.error()));
  engine::Engine& engine = *state.engine;
  // The schema itself is not used; the call is there so that a dataset whose schema can't be had
  // answers with an error before the audit is read.
  if (auto schema = co_await engine::dataset_schema(engine, workspace, dataset); !schema)
    co_return std::unexpected(api_error_from_engine(std::move(schema.error())));

  engine::WritebackAuditFilter filter;
  const AuditQuery& query = call.query;
  // Pairs each query text with its end of the range, so both go through the same parsing. Pointers
  // avoid copying the optional texts.
  const std::pair<const std::optional<std::string>*, AuditBoundEnd> bounds[] = {{&query.from, AuditBoundEnd::From},
                                                                               {&query.to, AuditBoundEnd::To}};
  for (const auto& [text, end] : bounds) {
    // An absent or empty bound leaves that side open. Text made only of white space is not empty
    // at this point and is refused as no date.
    if (!*text || (*text)->empty()) continue;
    auto bound = parse_audit_bound(**text, end);
    if (!bound) co_return std::unexpected(invalid_error(fmt::format("'{}' is not a date", **text)));
    (end == AuditBoundEnd::From ? filter.from : filter.to) = *bound;
  }
  filter.run_id = query.run_id;
  filter.user_id = query.user_id;
  // An empty action id counts as no filter; passed on, it would ask for entries whose action id is
  // empty.
  if (query.action_id && !query.action_id->empty()) filter.action_id = query.action_id;

  auto page = co_await engine::read_writeback_audit(engine, workspace, dataset, std::move(filter), query.cursor,
                                                    audit_page_size(query.limit));
  if (!page) co_return std::unexpected(api_error_from_engine(std::move(page.error())));
  // Has to succeed before anything is answered: if the row access can't be determined, the page is
  // dropped and the error returned.
  auto rows = co_await lookup_item_access(state, call.person, workspace, dataset);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // For a row-limited caller 7, an entry invoked by 7 stays whole and one invoked by 9 loses its
  // values. Entries are marked rather than removed, so the page keeps its length and cursor.
  if (!rows->unrestricted())
    for (core::WritebackAuditEntry& entry : page->entries)
      if (entry.invoker_user_id != call.person.user_id) withhold_values(entry);

  core::json::Object answer;
  answer.insert("entries", core::json::write_json_value(page->entries));
  // The cursor for the following page, or null when the engine gives none.
  answer.insert("next", page->next ? core::json::Value(*page->next) : core::json::Value());
  co_return core::json::Value(std::move(answer));
}

asio::awaitable<OperationAnswer> append_entries(const ApiState& state, std::uint64_t workspace,
                                                std::uint64_t dataset, AuditBody body) {
  if (auto known = check_dataset_id(dataset); !known) co_return std::unexpected(std::move(known.error()));
  std::vector<core::WritebackAuditEntry>& entries = body.entries;
  // The whole post is refused when it is too long; no part of it is stored.
  if (entries.size() > kMaxAuditPostEntries)
    co_return std::unexpected(
        invalid_error(fmt::format("one post carries at most {} audit entries", kMaxAuditPostEntries)));

  engine::Engine& engine = *state.engine;
  if (auto schema = co_await engine::load_dataset_schema(engine, workspace, dataset); !schema)
    co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  // The mark is the reader's answer, never a stored fact.
  for (core::WritebackAuditEntry& entry : entries) entry.restricted = false;
  // Counted before the entries are moved into the append, after which the vector's size can't be
  // relied on.
  const std::uint64_t appended = entries.size();
  auto written = co_await engine::append_writeback_audit(engine, workspace, dataset, std::move(entries));
  if (!written) co_return std::unexpected(api_error_from_engine(std::move(written.error())));
  co_return core::json::Value(core::json::Object{{"appended", appended}});
}

}  // namespace writeback_audit_route

// The full date-time is tried first and ignores which end is asked for, because it already names
// an instant. Only a bare date depends on the end.
std::optional<core::UtcDateTime> parse_audit_bound(std::string_view text, AuditBoundEnd end) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (auto instant = core::parse_rfc3339_utc(trimmed)) return *instant;
  if (auto day = writeback_audit_route::plain_date(trimmed, end)) return core::UtcDateTime(*day);
  return std::nullopt;
}

// An out-of-range limit is pulled into range instead of being refused, so a limit of 0 does not
// ask for an empty page.
std::uint64_t audit_page_size(std::optional<std::uint64_t> limit) noexcept {
  if (!limit) return writeback_audit_route::kDefaultPageSize;
  return std::clamp<std::uint64_t>(*limit, 1, writeback_audit_route::kMaxPageSize);
}

namespace handler {

boost::asio::awaitable<http::Response> get_dataset_writeback_audit(ApiState state, RouteRequest& request) {
  return framed_route<AuditQuery, NoBody, &writeback_audit_route::read_page>(std::move(state), request);
}

boost::asio::awaitable<http::Response> post_dataset_writeback_audit(ApiState state, RouteRequest& request) {
  // Comes before the path and body are read, so a caller who fails it learns nothing about either.
  // The workspace used below comes from this result.
  auto caller = authorize_writeback_service_caller(request);
  if (!caller) co_return api_error_response(std::move(caller.error()));
  auto dataset = path_id(request);
  if (!dataset) co_return std::move(dataset.error());
  auto body = co_await request_body<AuditBody>(request);
  if (!body) co_return std::move(body.error());
  co_return operation_response(
      co_await writeback_audit_route::append_entries(state, caller->workspace, *dataset, std::move(*body)));
}

}  // namespace handler

}  // namespace tabrix::api
