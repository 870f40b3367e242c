/*
 * Commits a batch of row operations to one dataset and answers a receipt list. The handler
 * extracts the request, and commit_edits runs it through access, editability, rate and permit
 * checks before the engine writes anything. After the commit come the side effects, in order: the
 * audit of a direct write-back step, then the announcement on the bus. Neither can turn the stored
 * commit into an error answer. The two functions at the end decide from a dataset's binding
 * whether its rows may be edited by hand at all.
 */
#include "routes/datasets/commit.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "routes/datasets/commit_audit.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "bodies/commit_body.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/state/forwarder.hpp"
#include "tabrix-api/state/limits.hpp"
#include "tabrix-api/ws/server_msg.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/facade.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace dataset_commit {

constexpr std::string_view kAuditFailedFields[] = {"tenant", "dataset", "error"};
constexpr core::trace::EventDef kAuditNotWritten{core::trace::Level::Warn, "tabrix_api::routes::datasets",
                                                 "the write-back audit of a direct step was not written",
                                                 kAuditFailedFields, __FILE__, __LINE__};

/// The operations of either body shape, taken out of it.
std::vector<core::Operation> take_operations(CommitBody& body) {
  // The list is moved out of whichever shape arrived, so the body's operations must not be read
  // again afterwards.
  if (auto* wrapped = std::get_if<CommitOperations>(&body)) return std::move(wrapped->operations);
  return std::move(std::get<std::vector<core::Operation>>(body));
}

/// The generation of `version`, else the current one, else 0: the announcement matters more than
/// its numbers.
asio::awaitable<std::uint32_t> generation_of(engine::Engine& engine, std::uint64_t workspace, std::uint64_t dataset,
                                             std::uint64_t version) {
  // A failed load is not reported; it only moves on to the next, less exact answer, ending at 0.
  if (auto manifest = co_await engine::load_current_manifest(engine, workspace, dataset, version))
    co_return (*manifest)->generation;
  if (auto current = co_await engine::dataset_current_generation(engine, workspace, dataset))
    co_return current->generation;
  co_return 0;
}

// Tells the workspace's listeners what was changed, using the receipts rather than the request, so
// that refused operations are not announced.
asio::awaitable<void> announce_edits(const ApiState& state, const core::Principal& person, std::uint64_t workspace,
                                     std::uint64_t dataset, std::span<const core::Operation> operations,
                                     std::span<const core::Receipt> receipts) {
  const core::EditCounts counts = applied_edit_counts(operations, receipts);
  const std::optional<std::uint64_t> version = engine::newest_applied_version(receipts);
  // Nothing is sent when no receipt carries an applied version, or when the counts are all zero.
  // This also spares the generation lookup for a commit that changed nothing.
  if (!version || counts == core::EditCounts{}) co_return;
  const std::uint32_t generation = co_await generation_of(*state.engine, workspace, dataset, *version);
  queue_bus_message(state.bus_queue, core::bus::DatasetEdited{workspace, dataset, core::UserRef{person.user_id, person.name},
                                                              counts, generation, *version});
}

// The checks run before the commit because nothing here undoes a stored one. The request's
// operations stay in this frame until the end, since the audit and the announcement both pair them
// with the receipts.
asio::awaitable<OperationAnswer> commit_edits(const ApiState& state, DatasetRequest<OwnerQuery, CommitBody> request) {
  const std::uint64_t workspace = request.workspace;
  const std::uint64_t dataset = request.id;
  const core::Principal& person = request.person;
  if (auto named = check_dataset_id(dataset); !named) co_return std::unexpected(std::move(named.error()));
  // Edit access is enough here, without asking that all rows be visible: a person limited to some
  // rows may commit, and the row filter looked up below goes to the engine with the operations.
  auto editor = co_await authorize_dataset_access(state, person, workspace,
                                                  dataset_target_request(dataset, core::AccessLevel::Edit));
  if (!editor) co_return std::unexpected(std::move(editor.error()));
  auto schema = co_await engine::dataset_schema(*state.engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  // Refusing uneditable datasets here means that such a request spends no commit token and takes
  // no permit.
  if (auto editable = check_rows_editable(**schema, dataset); !editable)
    co_return std::unexpected(std::move(editable.error()));
  // The token is taken before the permit, so a request then refused a permit has already used its
  // token.
  if (auto token = take_commit_token(state, workspace); !token)
    co_return std::unexpected(std::move(token.error()));
  auto permit = co_await take_request_permit(state, workspace);
  if (!permit) co_return std::unexpected(std::move(permit.error()));

  // A run id of 0 is no run: the body reader keeps it as sent.
  const std::optional<std::uint64_t> run = request.body.writeback_run_id();
  const bool direct_step = run && *run != 0;
  std::vector<core::Operation> operations = take_operations(request.body);
  // The dataset of the route replaces whatever each operation names. If the route says 4 and an
  // operation says 9, the operation goes to 4, the dataset for which access was checked; without
  // this line the two could differ.
  for (core::Operation& operation : operations) operation.dataset_id = dataset;

  auto rows = co_await lookup_item_access(state, person, workspace, dataset);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // This second check targets the workspace, not the dataset, because the engine is told whether
  // the person ranks below admin there. Edit access to the dataset alone does not answer that.
  auto member = co_await authorize_dataset_access(state, person, workspace, workspace_target_request());
  if (!member) co_return std::unexpected(std::move(member.error()));
  const bool below_admin = !is_admin_or_owner(member->role);

  // The commit takes its own copy: the counts and the audit read the operations as sent.
  auto receipts = co_await engine::commit_dataset(state.engine, workspace, dataset, operations,
                                                  std::move(rows->filter), person.user_id, below_admin);
  if (!receipts) co_return std::unexpected(api_error_from_engine(std::move(receipts.error())));

  // The entries combine the schema read before the commit, the operations as sent and the
  // receipts. The rows are already stored by now, so a failed audit write is only a warning and
  // the caller still gets the receipts.
  if (direct_step) {
    const DirectStep step{*run, engine::utc_now(*state.engine), person.user_id};
    auto entries = direct_step_audit_entries(step, **schema, operations, *receipts);
    auto appended = co_await engine::append_writeback_audit(*state.engine, workspace, dataset, std::move(entries));
    if (!appended)
      core::trace::emit_if_enabled(kAuditNotWritten, workspace, dataset, std::string_view(appended.error().to_string()));
  }
  co_await announce_edits(state, person, workspace, dataset, operations, *receipts);

  // The receipts go out as the engine returned them, so a caller must look into them to learn how
  // its operations fared.
  core::json::Object answer;
  answer.push_back_unchecked("receipts", core::json::write_json_value(*receipts));
  co_return core::json::Value(std::move(answer));
}

}  // namespace dataset_commit

// Tells whether a refresh supplies the kept rows. A read-through binding, a binding without a
// source and a spreadsheet source give false; a script source gives true until it is frozen; any
// other source gives true.
bool filled_from_source(const core::DatasetSchema& schema) noexcept {
  const core::DatasetBinding& binding = schema.binding;
  if (binding.mode != core::BindingMode::Kept || !binding.source) return false;
  const core::BindingSource& source = *binding.source;
  if (std::holds_alternative<core::SpreadsheetSource>(source)) return false;
  if (const auto* script = std::get_if<core::QvqlSource>(&source)) return !script->frozen;
  return true;
}

// The first matching rule wins, so the order is part of the behaviour. A source-filled dataset
// with overwrite_on_refresh is accepted before the query and link rules could refuse it. Without
// that switch, the same dataset is refused as linked, or as a query dataset if it has a query
// definition. Kept rows with no source and no query definition pass to the end and are editable.
std::expected<void, ApiError> check_rows_editable(const core::DatasetSchema& schema, std::uint64_t dataset) {
  const core::DatasetBinding& binding = schema.binding;
  const bool filled = filled_from_source(schema);
  // A refresh overwrites these rows anyway, so edits in between lose nothing they would keep.
  if (binding.mode == core::BindingMode::Kept && binding.overwrite_on_refresh && filled) return {};
  if (schema.query_definition)
    return std::unexpected(invalid_error("a query dataset's rows come from its query; edit the query instead"));
  if (binding.mode == core::BindingMode::ReadThrough) return std::unexpected(live_dataset_error(dataset));
  if (filled) return std::unexpected(linked_dataset_error(dataset));
  return {};
}

// A failed extraction already holds a finished response, so it is returned as it is; only the
// outcome of the commit goes through operation_response.
asio::awaitable<http::Response> handler::post_dataset_commit(ApiState state, RouteRequest& request) {
  auto taken = co_await extract_dataset_request<OwnerQuery, CommitBody>(request);
  if (!taken) co_return std::move(taken.error());
  co_return operation_response(co_await dataset_commit::commit_edits(state, std::move(*taken)));
}

}  // namespace tabrix::api
