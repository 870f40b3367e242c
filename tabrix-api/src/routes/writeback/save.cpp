/*
 * Replaces a dataset's write-back list with the one a person sends, and holds the store step that
 * other write-back saves can share. Checks that must be awaited are kept apart from the plain
 * callback that merges the list inside the schema update. `classify` links the two: it yields the
 * settings to store or names one action that still needs the awaited checks. Passed checks collect
 * in a list kept for the whole save, so when the stored schema changes meanwhile, only the missing
 * check is made before the store is tried again.
 */
#include "routes/writeback/save.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/random.hpp"
#include "query/workbench_access.hpp"
#include "routes/datasets/state_services.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/writeback_bodies.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/dataset/writeback.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "writeback/action_checks.hpp"
#include "writeback/action_validation.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Runs `merge` inside a schema update and returns the stored schema. Settings with a key field or
// an action are validated and stored in their validated form; no settings, or ones with neither,
// clear the write-back. An error from the merge or the validation stops the update and reaches the
// caller as its own `ApiError`.
asio::awaitable<std::expected<core::DatasetSchema, ApiError>> store_writeback_settings(const ApiState& state,
                                                                                      std::uint64_t workspace,
                                                                                      std::uint64_t dataset,
                                                                                      WritebackMerge merge) {
  // Carries the refusal out of the callback, whose return type has room only for an engine error.
  std::optional<ApiError> refusal;
  engine::SchemaEdit edit = [&](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
    auto settings = merge(schema);
    if (settings && *settings && (!(*settings)->key_fields.empty() || !(*settings)->actions.empty())) {
      auto checked = core::validate_write_actions(schema, **settings);
      if (checked)
        schema.writeback = std::move(*checked);
      else
        settings = std::unexpected(invalid_error(std::move(checked.error())));
    } else if (settings) {
      schema.writeback.reset();
    }
    if (settings) return {};
    refusal = std::move(settings.error());
    // The route answers `refusal`; this error only stops the update.
    return std::unexpected(engine::EngineError::invalid("write-back settings refused"));
  };
  auto stored = co_await engine::update_dataset_schema(*state.engine, workspace, dataset, std::move(edit),
                                                       engine::sync_dataset_jobs);
  // Looked at before `stored`, which after a refusal doesn't hold the reason the caller should
  // see.
  if (refusal) co_return std::unexpected(std::move(*refusal));
  if (!stored) co_return std::unexpected(api_error_from_engine(std::move(stored.error())));
  co_return std::move(*stored);
}

// Named rather than anonymous: the sources of the library compile in batches.
namespace writeback_save_route {

bool runs_in_engine(const core::WriteAction& action) {
  return std::holds_alternative<core::ReplayTarget>(action.target) ||
         std::holds_alternative<core::QvqlTarget>(action.target);
}

// The pointer leads into `schema` and holds only while that object stays unchanged. An empty id is
// not looked up, so an action sent without one counts as new.
const core::WriteAction* stored_action(const core::DatasetSchema& schema, std::string_view id) {
  if (id.empty() || !schema.writeback) return nullptr;
  const auto& actions = schema.writeback->actions;
  const auto found = std::ranges::find(actions, id, &core::WriteAction::action_id);
  return found == actions.end() ? nullptr : &*found;
}

ApiError service_only_error(std::string_view name) {
  ApiError error{403, "serviceOnly",
                 fmt::format("'{}' writes to a data source: create or change it from the data source's write-back "
                             "settings",
                             name),
                 {}};
  error.with_detail("code", "serviceOnly");
  return error;
}

/// Who saves, and when.
struct Saver {
  core::Principal person;
  std::uint64_t workspace = 0;
  // Taken once for each save, so the actions it stamps share one time even when the store is tried
  // again.
  core::UtcDateTime now;
  bool admin = false;
};

/// An action as sent, and as it passed the checks (a replay's target brought up to date).
struct CheckedAction {
  core::WriteAction sent;
  core::WriteAction checked;
};

/// One pass over the list: the settings to store, or the first action that still needs the
/// asynchronous checks.
struct Classified {
  core::WritebackSettings settings;
  // When set, `settings` is filled only up to this action and must not be stored.
  std::optional<core::WriteAction> unchecked;
};

// The listing shows a qvql text to its author and admins only: a blank text sent back by anyone
// else is the stored one, not a new statement.
void take_withheld_text(core::WriteAction& sent, const core::WriteAction* stored, const Saver& saver) {
  auto* text = std::get_if<core::QvqlTarget>(&sent.target);
  if (text == nullptr || !text->text.empty() || stored == nullptr) return;
  const auto* kept = std::get_if<core::QvqlTarget>(&stored->target);
  // A blank from an admin or the author is taken as sent, because they could see the text. A
  // stored action of another kind has no text to give.
  if (kept == nullptr || saver.admin || stored->author_user_id == saver.person.user_id) return;
  text->text = kept->text;
}

/// `sent` with the withheld texts taken from `read`'s actions, ready for the settings' check.
core::WritebackSettings with_withheld_texts(core::WritebackSettings sent, const core::DatasetSchema& read,
                                            const Saver& saver) {
  // `sent` is a copy, so the caller's list keeps its blanks and can be filled again from a newer
  // schema.
  for (core::WriteAction& action : sent.actions) take_withheld_text(action, stored_action(read, action.action_id), saver);
  return sent;
}

// Makes the saver the author, even of an action someone else wrote before; only the creation time
// carries over from the stored one.
void stamp_author(core::WriteAction& action, const core::WriteAction* stored, const Saver& saver) {
  action.author_user_id = saver.person.user_id;
  action.updated_by = saver.person.user_id;
  action.updated_at = saver.now;
  action.created_at = stored != nullptr && stored->created_at ? stored->created_at : saver.now;
}

// Decides for each sent action whether it stays as stored, has passed its checks or still needs
// them. The result is built from the sent list alone, so a stored action missing from it is
// dropped. Nothing outside the result changes, so the pass can be repeated against a newer schema.
std::expected<Classified, ApiError> classify(const Saver& saver, const core::DatasetSchema& read,
                                             const core::WritebackSettings& sent,
                                             const std::vector<CheckedAction>& checks) {
  Classified out;
  out.settings.key_fields = sent.key_fields;
  for (const core::WriteAction& action : sent.actions) {
    const core::WriteAction* stored = stored_action(read, action.action_id);
    if (!runs_in_engine(action)) {
      // An action for a data source must already be stored with the same content. The stored one
      // is then kept, author and times included, with only its order and three switches taken from
      // the sent one.
      if (stored == nullptr || !core::same_write_action(*stored, action))
        return std::unexpected(service_only_error(action.name));
      core::WriteAction kept = *stored;
      kept.order = action.order;
      kept.enabled = action.enabled;
      kept.dry_run = action.dry_run;
      kept.notify_author_on_failure = action.notify_author_on_failure;
      out.settings.actions.push_back(std::move(kept));
      continue;
    }
    core::WriteAction candidate = action;
    // Unchanged content keeps its author and times, so switching an action off doesn't hand it to
    // the saver. It also skips the membership gate and the awaited checks below.
    if (stored != nullptr && core::same_write_action(*stored, candidate)) {
      candidate.author_user_id = stored->author_user_id;
      candidate.created_at = stored->created_at;
      candidate.updated_at = stored->updated_at;
      candidate.updated_by = stored->updated_by;
      out.settings.actions.push_back(std::move(candidate));
      continue;
    }
    if (auto gate = require_workbench_member_of(saver.person, saver.workspace, WorkbenchUse::Change); !gate)
      return std::unexpected(std::move(gate.error()));
    // A check counts only for the same id with the same content, so an action that differs from
    // what was checked goes through the checks again.
    const auto checked = std::ranges::find_if(checks, [&candidate](const CheckedAction& done) {
      return done.sent.action_id == candidate.action_id && core::same_write_action(done.sent, candidate);
    });
    if (checked == checks.end()) {
      out.unchecked = std::move(candidate);
      return out;
    }
    // The checked form is stored because the checks may have updated its target; order and
    // switches come from the list being saved now.
    core::WriteAction saved = checked->checked;
    saved.order = candidate.order;
    saved.enabled = candidate.enabled;
    saved.dry_run = candidate.dry_run;
    saved.notify_author_on_failure = candidate.notify_author_on_failure;
    stamp_author(saved, stored, saver);
    out.settings.actions.push_back(std::move(saved));
  }
  return out;
}

// Checks a copy, since validation may change it, and records both forms: `classify` later matches
// by the sent one and stores the checked one. A failure adds nothing to `checks`.
asio::awaitable<std::expected<void, ApiError>> check_action(const ApiState& state, const Saver& saver,
                                                            core::WriteAction sent, std::vector<CheckedAction>& checks) {
  core::WriteAction checked = sent;
  if (auto valid = co_await validate_write_action(state, &saver.person, saver.workspace, checked); !valid)
    co_return std::unexpected(std::move(valid.error()));
  auto author = co_await check_action_author(state, saver.person, saver.workspace, checked);
  if (!author)
    co_return std::unexpected(forbidden_error(fmt::format("'{}' can't be saved: {}", checked.name, author.error())));
  checks.push_back(CheckedAction{std::move(sent), std::move(checked)});
  co_return std::expected<void, ApiError>{};
}

/// The settings the save stores, judged against `read`: every action that needs the asynchronous
/// checks gets them first.
asio::awaitable<std::expected<void, ApiError>> check_against(const ApiState& state, const Saver& saver,
                                                             const core::DatasetSchema& read,
                                                             const core::WritebackSettings& sent,
                                                             std::vector<CheckedAction>& checks) {
  // Each round adds one entry that the next pass finds, so the loop ends: two changed actions take
  // three passes and two checks.
  for (;;) {
    auto pass = classify(saver, read, sent, checks);
    if (!pass) co_return std::unexpected(std::move(pass.error()));
    if (!pass->unchecked) co_return std::expected<void, ApiError>{};
    core::WriteAction next = std::move(*pass->unchecked);
    if (auto done = co_await check_action(state, saver, std::move(next), checks); !done) co_return done;
  }
}

asio::awaitable<OperationAnswer> save(const ApiState& state, const DatasetRequest<OwnerQuery, WritebackBody>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  if (auto id = check_dataset_id(dataset); !id) co_return std::unexpected(std::move(id.error()));
  auto access = co_await authorize_dataset_access(state, call.person, workspace,
                                                  dataset_target_request(dataset, core::AccessLevel::Edit));
  if (!access) co_return std::unexpected(std::move(access.error()));
  engine::Engine& engine = *state.engine;
  auto schema = co_await engine::load_dataset_schema(engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));

  core::WritebackSettings sent = call.body;
  // New engine actions get their ids before the first pass, because `checks` are matched by id. An
  // id drawn inside the merge would differ each time and the action would look unchecked in every
  // round.
  for (core::WriteAction& action : sent.actions)
    if (runs_in_engine(action) && action.action_id.empty())
      action.action_id = qvr::platform::random_uuid_hex(engine.random());
  const Saver saver{call.person, workspace, engine::utc_now(engine), is_workspace_admin(call.person, workspace)};
  // Refuses a bad list before the awaited checks begin. The merge validates again, as the schema
  // may be another one by then.
  auto listed = core::validate_write_actions(*schema, with_withheld_texts(sent, *schema, saver));
  if (!listed) co_return std::unexpected(invalid_error(std::move(listed.error())));
  std::vector<CheckedAction> checks;
  if (auto passed = co_await check_against(state, saver, *schema, *listed, checks); !passed)
    co_return std::unexpected(std::move(passed.error()));

  std::optional<core::WriteAction> unchecked;
  // Runs inside the schema update, where nothing can be awaited, so it only reports an action that
  // lacks its checks. It starts from `sent`, not `listed`, so that withheld texts come from the
  // schema being updated.
  WritebackMerge merge = [&](const core::DatasetSchema& read)
      -> std::expected<std::optional<core::WritebackSettings>, ApiError> {
    auto list = core::validate_write_actions(read, with_withheld_texts(sent, read, saver));
    if (!list) return std::unexpected(invalid_error(std::move(list.error())));
    auto pass = classify(saver, read, *list, checks);
    if (!pass) return std::unexpected(std::move(pass.error()));
    if (pass->unchecked) {
      unchecked = std::move(pass->unchecked);
      // Not seen by the client: with `unchecked` set, the loop below checks the action and tries
      // again, or gives up with the engine's concurrent update error.
      return std::unexpected(ApiError{409, "concurrent", "", {}});
    }
    return std::optional<core::WritebackSettings>(std::move(pass->settings));
  };
  std::expected<core::DatasetSchema, ApiError> stored = std::unexpected(ApiError{});
  for (int round = 1;; ++round) {
    // Cleared in each round, since a leftover from the round before would make a real store error
    // look like a missing check.
    unchecked.reset();
    stored = co_await store_writeback_settings(state, workspace, dataset, merge);
    if (stored || !unchecked) break;
    // Another save changed an action under us: it gets its checks against what is stored now.
    if (round == engine::kSchemaUpdateAttempts)
      co_return std::unexpected(
          api_error_from_engine(engine::EngineError::concurrent_update(fmt::format("schema of dataset {}", dataset))));
    core::WriteAction next = std::move(*unchecked);
    if (auto done = co_await check_action(state, saver, std::move(next), checks); !done)
      co_return std::unexpected(std::move(done.error()));
  }
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  // The save is already stored here; an error while the answer is built below doesn't undo it.
  state.access->forget_catalog(workspace);
  auto current = co_await engine::dataset_schema(engine, workspace, dataset);
  if (!current) co_return std::unexpected(api_error_from_engine(std::move(current.error())));
  StateDatasetServices services(state, call.person);
  const RequestCaller caller = request_caller_of(call.person, workspace);
  auto marked = co_await services.check_write_actions(caller.credential, **current, workspace, dataset, true);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  const core::json::Object* shown = marked->schema.if_object();
  // After a save that cleared the settings there may be nothing to find; the answer then has a
  // JSON null under "writeback" instead of leaving the key out.
  const core::json::Value* writeback = shown == nullptr ? nullptr : shown->find("writeback");
  core::json::Object answer;
  answer.reserve(2);
  answer.push_back_unchecked("writeback", writeback == nullptr ? core::json::Value() : *writeback);
  answer.push_back_unchecked("editability", core::json::write_json_value(marked->editability));
  co_return core::json::Value(std::move(answer));
}

}  // namespace writeback_save_route

namespace handler {

boost::asio::awaitable<http::Response> put_dataset_writeback(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, WritebackBody, &writeback_save_route::save>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
