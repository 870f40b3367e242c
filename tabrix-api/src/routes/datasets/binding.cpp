/*
 * Answers a change of a dataset's binding, either by storing it or by showing what its reload rule
 * would drop. The handler passes the new binding through access checks, then compares it with the
 * schema read fresh from the engine, and only then branches into the preview or the write. That
 * earlier schema is kept across the write, because comparing it with the stored result decides
 * whether a run record is due. The preview path returns before the permit and the write, yet after
 * the same checks, so it refuses what a real change would refuse at those steps.
 */
#include "routes/datasets/binding.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "routes/steps.hpp"
#include "engine_errors.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/sink.hpp"
#include "tabrix-core/source/binding_source.hpp"
#include "tabrix-core/time/time_zone.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/datasets/dataset_binding.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/imports/reload_preview.hpp"
#include "tabrix-engine/live/runs.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using engine::EngineError;

// These names label the values given to the warning in record_source_edit, in the same order: the
// workspace is logged as "tenant", then the dataset, then the error text. Reordering one side
// without the other would mislabel the log.
constexpr std::string_view kRunLogFields[] = {"tenant", "dataset", "error"};
constexpr core::trace::EventDef kRunLogNotWritten{core::trace::Level::Warn, "tabrix_engine::runs",
                                                  "the source edit's run log entry was not written", kRunLogFields,
                                                  __FILE__, __LINE__};

// Null covers three cases: no source, a source that is not a query, and a query over another kind
// of connection. Otherwise the pointer reaches into the argument, so it is valid only as long as
// that source is neither changed nor destroyed.
const core::GatewayConnection* gateway_of(const std::optional<core::BindingSource>& source) {
  if (!source) return nullptr;
  const auto* query = std::get_if<core::QuerySource>(&*source);
  if (query == nullptr) return nullptr;
  return std::get_if<core::GatewayConnection>(&query->connection);
}

/// A gateway link is made by the connector service; from here one may only be kept as it is.
std::expected<void, ApiError> check_gateway_link(const core::DatasetBinding& stored, const core::DatasetBinding& next) {
  const core::GatewayConnection* wanted = gateway_of(next.source);
  // A new binding without a gateway connection passes whatever was stored, so a link can be
  // dropped here even though it cannot be made.
  if (wanted == nullptr) return {};
  const core::GatewayConnection* held = gateway_of(stored.source);
  // Both the data source and the public-report flag must match: keeping the data source while
  // flipping the flag is refused like a new link. Other differences in the binding are not looked
  // at here.
  if (held != nullptr && held->data_source_id == wanted->data_source_id &&
      held->allow_public_reports == wanted->allow_public_reports)
    return {};
  return std::unexpected(forbidden_error("a data source is linked by the connector service, not from the browser"));
}

// The flag passed to document_issue_code picks the kind of document: false for a dashboard, true
// for a printable report. Only the spreadsheet code triggers the second question, and its answer
// replaces the first: an empty code accepts the binding, and a different one is what the caller
// sees. Any other first code is final.
std::expected<void, ApiError> check_consistency(const core::DatasetBinding& binding, core::BindingHome home) {
  std::string_view code = core::document_issue_code(binding, false, home);
  if (code == "readThroughSpreadsheetOnDashboard") code = core::document_issue_code(binding, true, home);
  if (code.empty()) return {};
  return std::unexpected(api_error_from_engine(EngineError::binding_problem(std::string(code))));
}

/// The query source's zone when it names one exactly; the preview's "today" is taken there.
std::optional<std::string> exact_source_zone(const core::DatasetBinding& binding) {
  if (!binding.source) return std::nullopt;
  const auto* query = std::get_if<core::QuerySource>(&*binding.source);
  if (query == nullptr || !query->query.time_zone) return std::nullopt;
  // A name the zone table does not find yields nothing rather than an error, so the preview goes
  // on without naming a zone.
  if (!core::TimeZone::find(*query->query.time_zone)) return std::nullopt;
  return query->query.time_zone;
}

// Works from the proposed binding's rule and the stored dataset's schema, and only reads. The
// window is first resolved to concrete limits for today, then the engine previews the rows against
// it.
asio::awaitable<std::expected<core::json::Value, ApiError>> answer_preview(std::shared_ptr<engine::Engine> engine,
                                                                           std::uint64_t workspace,
                                                                           std::uint64_t dataset,
                                                                           const core::DatasetSchema& schema,
                                                                           const core::DatasetBinding& binding) {
  const auto* rule = std::get_if<core::IncrementalRule>(&binding.reload);
  // The order of the tests matters: each one guards the dereference in the next, from the rule to
  // its window to the window's limit.
  if (rule == nullptr || !rule->window || !rule->window->drop_older_than)
    co_return std::unexpected(invalid_error("preview needs an incremental rule whose window has dropOlderThan"));
  const core::UtcDateTime now = engine::utc_now(*engine);
  // The day is taken from the source's wall clock, not from UTC. With an offset of 7200 seconds,
  // 23:30 UTC on the 4th becomes 01:30 on the 5th, so the window is counted from the 5th. A sum
  // that cannot be represented is refused below.
  const std::int32_t offset = engine::source_zone_offset(binding, now);
  const std::optional<core::NaiveDateTime> today = now.wall().add_seconds(offset);
  if (!today) co_return std::unexpected(invalid_error("today's date cannot be written"));
  const std::optional<std::string> zone = exact_source_zone(binding);
  auto window = core::resolve_reload_window(*rule->window, *today, false,
                                            zone ? std::optional<std::string_view>(*zone) : std::nullopt);
  if (!window) co_return std::unexpected(invalid_error(std::move(window.error())));
  // The shared pointer is handed over here, so nothing after this line may use the engine.
  auto preview = co_await engine::reload_preview(std::move(engine), workspace, dataset, schema, *window);
  if (!preview) co_return std::unexpected(api_error_from_engine(std::move(preview.error())));
  core::json::ValueSink sink;
  core::json::write_json(sink, *preview);
  co_return sink.take();
}

}  // namespace

asio::awaitable<void> record_source_edit(engine::Engine& engine, std::uint64_t user, std::uint64_t workspace,
                                         std::uint64_t dataset, std::string source, std::string message) {
  core::RunLog log;
  log.workspace_id = workspace;
  log.dataset_id = dataset;
  log.kind = core::RunKind::Edit;
  log.source = std::move(source);
  log.user_id = user;
  log.started_at = engine::utc_now(engine);
  // An edit has no duration, so its start and finish are the same instant, read from the clock
  // once.
  log.finished_at = log.started_at;
  log.outcome = core::RunOutcome::Ok;
  log.message = std::move(message);
  auto created = co_await engine::create_run_record(engine, workspace, std::move(log));
  // The binding is already stored when this runs, so a failed record is logged and the caller's
  // answer stays a success.
  if (!created) core::trace::emit_if_enabled(kRunLogNotWritten, workspace, dataset, created.error().to_string());
}

std::string binding_edit_message(const core::DatasetSchema& schema) {
  if (!schema.binding.source) return "Source removed: the rows are the dataset's own";
  return fmt::format("Source changed: reads {}", core::describe_binding_source(*schema.binding.source));
}

asio::awaitable<std::expected<core::json::Value, ApiError>> handle_put_binding(std::shared_ptr<engine::Engine> engine,
                                                                               DatasetRouteServices& services,
                                                                               const RequestCaller& caller,
                                                                               BindingQuery query,
                                                                               std::uint64_t dataset,
                                                                               core::DatasetBinding binding) {
  // Without an owner in the query the credential's own workspace is used; the access checks below
  // run against whichever was chosen.
  const std::uint64_t workspace = query.owner.value_or(caller.credential.workspace);
  if (auto id = check_dataset_id(dataset); !id) co_return std::unexpected(std::move(id.error()));
  if (caller.credential.public_link) co_return std::unexpected(forbidden_error("a public link can't change a dataset"));

  auto allowed = co_await services.authorize_dataset_access(caller, workspace, change_dataset_request(dataset));
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  // Keeping rows filled from a source asks for the right to manage datasets on top of the right to
  // change this one. A kept binding without a source, or one that is read through, needs only the
  // first.
  if (binding.mode == core::BindingMode::Kept && binding.source) {
    auto manages = co_await services.authorize_dataset_access(caller, workspace, manage_datasets_request(dataset));
    if (!manages) co_return std::unexpected(std::move(manages.error()));
  }

  // This copy is the state before the write. It serves the gateway check, the preview and the
  // later comparison, so it must be loaded before set_dataset_binding.
  auto before = co_await engine::load_dataset_schema(*engine, workspace, dataset);
  if (!before) co_return std::unexpected(api_error_from_engine(std::move(before.error())));
  if (auto linked = check_gateway_link(before->binding, binding); !linked)
    co_return std::unexpected(std::move(linked.error()));
  if (auto consistent = check_consistency(binding, engine->settings().home); !consistent)
    co_return std::unexpected(std::move(consistent.error()));

  if (query.preview) co_return co_await answer_preview(engine, workspace, dataset, *before, binding);

  auto permit = co_await services.take_tenant_request_permit(workspace);
  if (!permit) co_return std::unexpected(std::move(permit.error()));

  // The binding is moved away here; later steps read the schema that the engine returns instead.
  auto stored = co_await engine::set_dataset_binding(*engine, workspace, dataset, std::move(binding),
                                                     services.dataset_jobs_sync());
  if (!stored) co_return std::unexpected(api_error_from_engine(std::move(stored.error())));

  // From no source to A nothing is recorded, and from A to an equal A nothing either; from A to B,
  // or from A to none, one record is written. The sentence describes the new state, not the
  // replaced source.
  if (before->binding.source && !core::same_binding_source(before->binding.source, stored->binding.source))
    co_await record_source_edit(*engine, caller.credential.user_id, workspace, dataset, "binding",
                                binding_edit_message(*stored));

  auto settings = co_await services.dataset_settings_response(caller, *stored, workspace, dataset);
  // Released only now, so that the write, the run record and the settings answer all run under the
  // permit.
  permit->release();
  co_return settings;
}

}  // namespace tabrix::api
