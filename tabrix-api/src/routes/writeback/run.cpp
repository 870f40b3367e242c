/*
 * Runs a saved write action over edited rows and answers with one receipt for each row of the
 * action's kind. `run_write_action` fills a `RunPlan` step by step (person and claims, schema,
 * action, facts, replay query) and only then starts the row loop, which reads the plan without
 * changing it. A row goes through script building, a run in a fresh query context and a
 * classification, and a script that fails becomes the row's outcome, not an error of the request.
 * The outcome becomes a receipt and the receipt an audit entry; a failed audit append ends the
 * loop.
 */
#include "routes/writeback/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "query/dataset_changes.hpp"
#include "query/workbench_access.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "bodies/writeback_bodies.hpp"
#include "tabrix-api/credentials/credential.hpp"
#include "engine_errors.hpp"
#include "http/error_response.hpp"
#include "query/context.hpp"
#include "query/run_caller.hpp"
#include "routes/api_route.hpp"
#include "routes/route_check.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/dataset/writeback.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/queries/queries.hpp"
#include "tabrix-query/run/runner.hpp"
#include "writeback/action_checks.hpp"
#include "writeback/action_script.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace writeback_run {

constexpr std::size_t kMaxRunRows = 1000;
constexpr std::string_view kSkipped = "an earlier row stopped this step";

// The dataset id of a request target's path: the segment after "datasets", unsigned decimal with
// one leading "+" allowed; none without one.
std::optional<std::uint64_t> path_dataset(std::string_view target) {
  // The query and fragment go first, so that a "datasets" segment inside them can't be taken for
  // the path's. "/datasets/+12/writeback/run?x=1" yields the segments "", "datasets" and "+12",
  // and 12 is returned without looking at the rest.
  target = target.substr(0, target.find_first_of("?#"));
  std::string_view previous;
  while (!target.empty()) {
    const std::size_t slash = target.find('/');
    const std::string_view segment = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (previous == "datasets") {
      std::string_view digits = segment;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      // The character after the optional plus must be a digit, so an empty segment, "+" and "++12"
      // all give no id.
      if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
      std::uint64_t id = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      // The whole segment has to be the number: parsing "12x" stops before the x, and
      // 18446744073709551616 doesn't fit in 64 bits, so both give no id.
      if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      return id;
    }
    previous = segment;
  }
  return std::nullopt;
}

ApiError coded_error(std::uint16_t status, std::string_view code, std::string message) {
  ApiError error{status, code, std::move(message), std::nullopt};
  error.with_detail("code", core::json::Value(code));
  return error;
}

// What the runner reports of one row's script: only its first error matters to the row.
class WriteRunSink final : public query::RunSink {
 public:
  void result_start(std::span<const query::ResultColumn>) override {}
  void result_row(std::span<const query::FormulaValue>) override {}
  void result_end(std::uint64_t, bool) override {}
  void message(std::string_view) override {}
  void plan(const query::PlanNode&) override {}
  void temp_tables(const query::TempTableList&) override {}
  void batch_start(std::uint64_t, std::uint64_t) override {}
  void error(const query::QueryError& error) override {
    if (!first_error_) first_error_ = error;
  }
  void statement_bound(const query::StatementBinding&) override {}
  [[nodiscard]] const std::optional<query::QueryError>& first_error() const noexcept { return first_error_; }

 private:
  std::optional<query::QueryError> first_error_;
};

// Everything one run keeps while its rows run.
struct RunPlan {
  core::Principal person;
  core::WritebackDelegation claims;
  core::DatasetSchema schema;
  core::WriteAction action;
  // Set by `prepare_target` for a replay action; a qvql action leaves it empty, and the script
  // builder then gets a null pointer.
  std::optional<core::ReplayQueryDoc> replay;
  std::string target_text;
  // Filled once before the first row, so all rows of a run share one time and one set of invoker
  // details.
  core::WritebackRunFacts facts;
};

core::ChangeRowValues row_values(const core::ChangeRow& row) {
  return core::ChangeRowValues{row.key, row.old, row.new_, row.cleared, row.row_id};
}

// Turns an empty object into no value, so the audit entry of a row without old values, for
// instance, leaves that field unset instead of holding {}.
std::optional<core::json::Object> audit_object(const core::json::Object& object) {
  if (object.empty()) return std::nullopt;
  return object;
}

// One row's script, run to its end in a context of its own.
asio::awaitable<WriteRunResult> run_row_script(const ApiState& state, const RunPlan& plan, std::string session,
                                               const std::string& script) {
  const QuerySettings& settings = state.settings->query;
  // The deadline counts from now and this function runs once for each row, so a slow row doesn't
  // use up the time of the rows after it.
  query::QueryLimits limits =
      workbench_deadline(settings, settings.workbench_time_limit, std::nullopt, std::chrono::steady_clock::now());
  query::ClockTexts clock = query_clock(std::nullopt, state.engine->clock().wall_now());
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<QueryContext> context = new_query_context(clone_api_state(state), plan.person,
                                                            plan.claims.tenant_id, session, std::move(cancel),
                                                            std::move(limits), std::move(clock));
  context->set_writeback_label(std::move(session));
  // Has to be set before the script starts, since it decides whether the row's edits are
  // published.
  context->caller().dry_run = plan.action.dry_run;
  WriteRunSink sink;
  co_await query::run_script(*context, sink, script, false);
  // An error outweighs the changes the script reported before it: the notes stay unread and the
  // row is judged by the error alone.
  if (sink.first_error()) co_return std::unexpected(*sink.first_error());
  std::vector<query::ChangeOutcome> reports;
  // The outcomes are moved out because the context that holds the notes ends with this call.
  for (ChangeNote& note : context->changes().notes()) reports.push_back(std::move(note.outcome));
  co_return reports;
}

// Turns one edited row into an outcome. When the script can't be built, nothing has run, so the
// row reports 0 affected with the builder's message. Otherwise the script's reports or its first
// error are judged against the action's operation.
asio::awaitable<WriteRunOutcome> run_row(const ApiState& state, const RunPlan& plan, const core::ChangeRow& row) {
  auto script = build_action_script(plan.action, plan.replay ? &*plan.replay : nullptr, plan.schema, row_values(row),
                                    plan.facts);
  if (!script) co_return WriteRunOutcome{0, core::WriteOutcome::InvalidValue, std::move(script.error())};
  // Row 7 of action "a1" in run "r1" gets "writeback-r1-a1-7"; the index is the one the row
  // carries, not its place in the body.
  std::string session = fmt::format("writeback-{}-{}-{}", plan.claims.run_id, plan.action.action_id, row.row_index);
  WriteRunResult result = co_await run_row_script(state, plan, std::move(session), *script);
  co_return classify_write_run_result(plan.action.operation, result);
}

// Copies from the receipt instead of moving, as the caller still writes the receipt into the
// answer after the entry is appended.
core::WritebackAuditEntry audit_entry(const ApiState& state, const RunPlan& plan, const core::ChangeRow& row,
                                      const core::WritebackReceipt& receipt) {
  core::WritebackAuditEntry entry;
  entry.run_id = plan.claims.run_id;
  entry.at = engine::utc_now(*state.engine);
  entry.invoker_user_id = plan.claims.invoker_user_id;
  entry.author_user_id = plan.action.author_user_id;
  entry.action_id = plan.action.action_id;
  entry.action_name = plan.action.name;
  entry.operation = plan.action.operation;
  entry.target = plan.target_text;
  entry.row_index = row.row_index;
  entry.key = audit_object(row.key);
  entry.old = audit_object(row.old);
  entry.new_ = audit_object(row.new_);
  entry.cleared = row.cleared;
  entry.outcome = receipt.outcome;
  entry.affected = receipt.affected;
  entry.message = receipt.message;
  entry.dry_run = plan.action.dry_run;
  return entry;
}

// The checks of the action the claim names, in their order.
std::expected<void, ApiError> check_action(const core::WriteAction& action, const core::Principal& person,
                                           bool local) {
  // Authorship comes first, so a person who isn't the author is refused before the action's switch
  // or target kind shows in an answer. A local claim and a delegation get a different code and
  // text, but both are refused.
  if (action.author_user_id != person.user_id) {
    if (local) {
      return std::unexpected(coded_error(
          403, "authorNotYou",
          fmt::format("'{}' was written by someone else, so it runs only where they are signed in", action.name)));
    }
    return std::unexpected(
        writeback_forbidden_error(fmt::format("this delegation is not for the author of '{}'", action.name)));
  }
  if (!action.enabled)
    return std::unexpected(coded_error(409, "actionDisabled", fmt::format("'{}' is switched off", action.name)));
  const bool in_engine = std::holds_alternative<core::ReplayTarget>(action.target) ||
                         std::holds_alternative<core::QvqlTarget>(action.target);
  if (!in_engine) {
    return std::unexpected(
        invalid_error(fmt::format("'{}' writes to a data source; it runs through the connectors", action.name)));
  }
  return {};
}

// The replay query a `replay` action runs and the audit's target text.
asio::awaitable<std::expected<void, ApiError>> prepare_target(const ApiState& state, RunPlan& plan) {
  // `check_action` has already run, so a target that isn't a replay is a qvql one here; it needs
  // no document, only its kind as the audit text.
  const auto* replay = std::get_if<core::ReplayTarget>(&plan.action.target);
  if (replay == nullptr) {
    plan.target_text = core::write_target_kind_text(plan.action.target);
    co_return std::expected<void, ApiError>();
  }
  auto doc = co_await engine::load_replay_query(state.engine->store(), plan.claims.tenant_id, replay->replay_query_id);
  if (!doc) co_return std::unexpected(invalid_error("the replay query this action runs no longer exists"));
  // A query "fix" in folder "sales" reads "replay sales.fix", and without a folder "replay fix".
  // The text is built before the document is moved into the plan.
  plan.target_text =
      doc->folder ? fmt::format("replay {}.{}", *doc->folder, doc->name) : fmt::format("replay {}", doc->name);
  plan.replay = std::move(*doc);
  co_return std::expected<void, ApiError>();
}

asio::awaitable<http::Response> run_write_action(ApiState state, RouteRequest& request) {
  auto credential = credential_from_request(request);
  if (!credential) co_return api_error_response(std::move(credential.error()));
  const auto* delegation = std::get_if<credential::WritebackDelegation>(*credential);
  if (delegation == nullptr) co_return api_error_response(route_credentials_mismatch("write-back delegation"));
  const bool local = delegation->local;
  const std::optional<std::uint64_t> in_path = path_dataset(request.head.target);
  if (!in_path || *in_path != delegation->claims.dataset_id) {
    co_return api_error_response(writeback_forbidden_error(fmt::format(
        "{} runs only its own dataset's write action", local ? "a local write-back claim" : "a write-back delegation")));
  }
  RunPlan plan;
  plan.person = delegation->principal;
  plan.claims = delegation->claims;
  if (plan.claims.invoker_user_id != plan.person.user_id)
    co_return api_error_response(writeback_forbidden_error("this delegation's invoker is not its person"));

  auto id = path_id(request);
  if (!id) co_return std::move(id.error());
  auto body = co_await request_body<WritebackRunBody>(request);
  if (!body) co_return std::move(body.error());
  if (auto checked = check_dataset_id(*id); !checked) co_return api_error_response(std::move(checked.error()));
  if (body->rows.size() > kMaxRunRows) {
    co_return api_error_response(invalid_error(fmt::format("a write-back run sends at most {} rows", kMaxRunRows)));
  }

  const std::uint64_t workspace = plan.claims.tenant_id;
  auto schema = co_await engine::load_dataset_schema(*state.engine, workspace, *id);
  if (!schema) co_return api_error_response(api_error_from_engine(std::move(schema.error())));
  plan.schema = std::move(*schema);
  // Points into `plan.schema`, so the schema must be in its final place before the search. The
  // plan then takes its own copy of the action.
  const core::WriteAction* action = nullptr;
  if (plan.schema.writeback) {
    const auto& actions = plan.schema.writeback->actions;
    const auto found = std::ranges::find(actions, plan.claims.action_id, &core::WriteAction::action_id);
    if (found != actions.end()) action = &*found;
  }
  if (action == nullptr) {
    co_return api_error_response(ApiError{
        404, "notFound", fmt::format("dataset {} has no write action {}", *id, plan.claims.action_id), std::nullopt});
  }
  plan.action = *action;
  if (auto checked = check_action(plan.action, plan.person, local); !checked)
    co_return api_error_response(std::move(checked.error()));
  // Saving a changed action asks the same question, but the answer may be different by now, so
  // each run asks again.
  ActionVerdict verdict = co_await check_action_author(state, plan.person, workspace, plan.action);
  if (!verdict) {
    co_return api_error_response(
        coded_error(403, "authorDisabled", fmt::format("'{}' can't run: {}", plan.action.name, verdict.error())));
  }

  // Requested after the checks above, so a refused request takes no permit. It stays a local of
  // this coroutine so that it is held while the rows run.
  auto permit = co_await take_request_permit(state, workspace);
  if (!permit) co_return api_error_response(std::move(permit.error()));
  plan.facts = core::WritebackRunFacts{plan.claims.invoker_email, plan.claims.invoker_name, plan.claims.run_id,
                                       plan.claims.invoker_user_id, engine::utc_now(*state.engine)};
  if (auto prepared = co_await prepare_target(state, plan); !prepared)
    co_return api_error_response(std::move(prepared.error()));

  core::json::Array receipts;
  bool stopped = false;
  for (const core::ChangeRow& row : body->rows) {
    // Rows of another kind get neither a receipt nor an audit entry, so the answer can be shorter
    // than the body; when no row matches, it holds an empty list.
    if (row.kind != plan.action.operation) continue;
    WriteRunOutcome outcome{0, core::WriteOutcome::Skipped, std::string(kSkipped)};
    if (!stopped) {
      // Named before it is moved: g++ 12 destroys an awaited temporary twice in an assignment.
      WriteRunOutcome ran = co_await run_row(state, plan, row);
      outcome = std::move(ran);
    }
    // Only this outcome stops the run; after an invalid value, for example, the next row still
    // runs. If the second of three matching rows is `Multiple`, the third is skipped with 0
    // affected but still gets its audit entry and receipt.
    if (outcome.outcome == core::WriteOutcome::Multiple) stopped = true;
    core::WritebackReceipt receipt{row.row_index, outcome.outcome, outcome.affected, std::move(outcome.message)};
    // A receipt joins the answer after its entry is stored. When the append fails, the engine's
    // error is the whole answer and the receipts gathered so far are dropped.
    std::vector<core::WritebackAuditEntry> entries{audit_entry(state, plan, row, receipt)};
    auto appended = co_await engine::append_writeback_audit(*state.engine, workspace, *id, std::move(entries));
    if (!appended) co_return api_error_response(api_error_from_engine(std::move(appended.error())));
    receipts.push_back(core::json::write_json_value(receipt));
  }
  core::json::Object answer;
  answer.push_back_unchecked("receipts", core::json::Value(std::move(receipts)));
  co_return operation_response(core::json::Value(std::move(answer)));
}

}  // namespace writeback_run

namespace handler {

// Not a coroutine itself: the state moves into the one it returns, while the request stays a
// reference and must outlive the awaited answer.
boost::asio::awaitable<http::Response> post_dataset_writeback_run(ApiState state, RouteRequest& request) {
  return writeback_run::run_write_action(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
