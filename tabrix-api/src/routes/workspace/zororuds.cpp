/*
 * Lists one month of questions with optional filters, and answers a single record. The list first
 * checks access, month and scope, then gathers candidates from one of two sources: the caller's
 * own index, or the month's index for an admin or the owner who asks for everyone's. Both branches
 * fill the same candidates and previous month, so one filter and one answer shape serve both. The
 * previous month is worked out before the filters run and does not depend on them.
 */
#include "routes/workspace/zororuds.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "routes/steps.hpp"
#include "routes/route_handlers.hpp"
#include "routes/workspace/zororud_access.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/desktop/run_log_bounds.hpp"
#include "tabrix-core/workspace/zororud_index.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/zororuds.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace zororud_list_route {

constexpr std::string_view kEveryoneNeedsAdmin = "only the owner and admins can see everyone's questions";

// A query text as the filters take it: trimmed, absent when blank.
std::string_view trimmed(const std::optional<std::string>& text) {
  // Absent and blank text both come back as an empty view, so callers test only for emptiness. The
  // view borrows from the query, which must outlive it.
  return text ? core::trim_white_space(*text) : std::string_view();
}

// The month a file of the month folder is named after: "YYYY-MM.json" exactly.
std::optional<std::string_view> month_of_file(std::string_view path) {
  // Twelve characters are seven for the month and five for ".json": "2024-03.json" gives
  // "2024-03", while "2024-3.json" has eleven and is skipped. The result points into the path
  // passed in.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kSuffix = ".json";
  if (name.size() != 12 || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view month = name.substr(0, 7);
  if (!core::parse_year_month(month)) return std::nullopt;
  return month;
}

// The latest of `months` before `listed`.
template <class Months>
core::json::Value latest_before(const Months& months, std::string_view listed) {
  // Plain text order is also time order, because the months are zero-padded to a fixed width. With
  // 2024-01, 2024-03 and 2024-05, and 2024-05 listed, the result is 2024-03. Duplicates do no
  // harm, and null is returned when nothing is earlier.
  std::optional<std::string> latest;
  for (const auto& month : months)
    if (month < listed && (!latest || *latest < month)) latest = std::string(month);
  return latest ? core::json::Value(*latest) : core::json::Value();
}

// The filters that both scopes apply after the scope's own choice of candidates.
struct EntryFilter {
  std::optional<std::uint64_t> user;  ///< scope "all" with a userId other than 0
  // These views borrow the text of the request's query, so the filter must not outlive the call.
  // An empty view switches its test off.
  std::string_view workflow;
  std::string_view outcome;
  std::string question_lower;  ///< `q` lower-cased; empty keeps every question

  // An entry has to pass every filter that is set. The lower-casing of the question comes last, so
  // entries already dropped don't pay for it.
  [[nodiscard]] bool keeps(const core::IndexEntry& entry) const {
    if (user && entry.user_id != *user) return false;
    if (!workflow.empty() && entry.workflow != workflow) return false;
    if (!outcome.empty() && entry.outcome != outcome) return false;
    if (!question_lower.empty() && core::lower_case(entry.question).find(question_lower) == std::string::npos)
      return false;
    return true;
  }
};

asio::awaitable<OperationAnswer> list_questions(const ApiState& state, const DatasetRequest<ZororudsQuery>& call) {
  const std::uint64_t workspace = call.workspace;
  // Checked ahead of month and scope, so a caller without access gets this refusal even if the
  // query is wrong too.
  auto access = co_await authorize_dataset_access(state, call.person, workspace, workspace_target_request());
  if (!access) co_return std::unexpected(std::move(access.error()));

  std::string month(trimmed(call.query.month));
  if (month.empty()) {
    // The same function derives each entry's month further down, which makes the equality test
    // against this text valid.
    month = engine::month_log_path(engine::utc_now(*state.engine));
  } else if (!core::parse_year_month(month)) {
    co_return std::unexpected(invalid_error(fmt::format("month '{}' is not yyyy-MM", month)));
  }
  const std::string_view scope_text = trimmed(call.query.scope);
  const bool everyone = scope_text == "all";
  if (!scope_text.empty() && scope_text != "mine" && !everyone)
    co_return std::unexpected(invalid_error(fmt::format("scope '{}' is mine or all", scope_text)));
  if (everyone) {
    // Needs the access result from above, and comes before the month's index is read.
    if (auto allowed = require_role(*access, &is_admin_or_owner, kEveryoneNeedsAdmin); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
  }

  const store::DocumentStore& store = state.engine->store();
  std::vector<core::IndexEntry> candidates;
  core::json::Array erasures;
  core::json::Value previous;
  if (!everyone) {
    const engine::ZororudIndexKey mine{engine::ZororudIndexKey::ByUser{call.person.user_id}};
    auto index = co_await engine::load_json_document<core::ZororudIndex>(
        store, engine::zororud_index_path(workspace, mine));
    if (!index) co_return std::unexpected(api_error_from_engine(std::move(index.error())));
    std::vector<std::string> months;
    months.reserve(index->entries.size());
    for (core::IndexEntry& entry : index->entries) {
      // The month is derived before the entry may be moved into the candidates, since the entry
      // must not be read after that.
      std::string of = engine::month_log_path(entry.created_at);
      if (of == month) candidates.push_back(std::move(entry));
      // Months of all entries are collected, not just the listed one, because the previous month
      // is sought among them.
      months.push_back(std::move(of));
    }
    previous = latest_before(months, month);
  } else {
    auto index = co_await engine::load_json_document<core::ZororudIndex>(
        store, engine::questions_month_path(workspace, month));
    if (!index) co_return std::unexpected(api_error_from_engine(std::move(index.error())));
    auto listed = co_await store.list_objects(engine::questions_month_folder(workspace));
    if (!listed) co_return std::unexpected(api_error_from_engine(engine::EngineError::from_store(std::move(listed.error()))));
    // These views point into the paths of the listing, which has to stay alive until latest_before
    // has copied its result.
    std::vector<std::string_view> months;
    for (const store::ObjectEntry& object : *listed)
      if (const auto named = month_of_file(object.path)) months.push_back(*named);
    previous = latest_before(months, month);
    candidates = std::move(index->entries);
    for (const core::MonthErasure& erasure : index->erasures) erasures.push_back(core::json::write_json_value(erasure));
  }

  EntryFilter filter;
  // A userId sent with the caller's own scope is ignored, as is 0.
  if (everyone && call.query.user_id && *call.query.user_id != 0) filter.user = *call.query.user_id;
  filter.workflow = trimmed(call.query.workflow);
  filter.outcome = trimmed(call.query.outcome);
  // Lower-cased once here; each question is lower-cased when it is compared.
  filter.question_lower = core::lower_case(trimmed(call.query.q));
  core::json::Array entries;
  for (const core::IndexEntry& entry : candidates)
    if (filter.keeps(entry)) entries.push_back(core::json::write_json_value(entry));

  core::json::Object answer;
  answer.push_back_unchecked("entries", std::move(entries));
  answer.push_back_unchecked("erasures", std::move(erasures));
  // Moved out only now, after the last comparison that needs the month.
  answer.push_back_unchecked("month", std::move(month));
  answer.push_back_unchecked("previousMonth", std::move(previous));
  co_return core::json::Value(std::move(answer));
}

}  // namespace zororud_list_route

// Not a coroutine itself: it hands back the awaitable of framed_route, which receives the state by
// move.
asio::awaitable<http::Response> handler::get_zororuds(ApiState state, RouteRequest& request) {
  return framed_route<ZororudsQuery, NoBody, &zororud_list_route::list_questions>(std::move(state), request);
}

// The access rules and the read both sit in open_question_record, so a refusal and the record
// leave through the same operation_response.
asio::awaitable<http::Response> handler::get_zororud(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await open_question_record(state, call->person, call->workspace, call->id));
}

}  // namespace tabrix::api
