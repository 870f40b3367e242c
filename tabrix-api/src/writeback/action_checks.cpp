/*
 * Decides which write actions of a dataset can run and what the asking principal is shown of them.
 * An action that runs in the engine is resolved to the datasets it writes, through its replay
 * query or its own statement; when its author is the one asking, the author's edit rights are
 * checked too. `check_write_actions` puts the verdicts into a copy of the schema, clears what the
 * principal may not see, and derives the editability from the same verdicts. A failed verdict
 * carries its reason as text.
 */
#include "writeback/action_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "access/access_requests.hpp"
#include "query/replay_calls.hpp"
#include "query/workbench_access.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-core/dataset/writeback.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/queries/queries.hpp"
#include "tabrix-query/syntax/names.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kNotOneStatement = "an qvql target is exactly one INSERT, UPDATE or DELETE statement";
constexpr std::string_view kNotAWrite = "an qvql target is one INSERT, UPDATE or DELETE statement";
constexpr std::string_view kNotOneDataset = "an qvql target writes exactly one dataset";
constexpr std::string_view kReplayGone = "the replay query it runs no longer exists";
constexpr std::string_view kAuthorNotEditor = "its author is no longer an editor in this workspace";
// Replay queries called deeper than this below the action's own are not examined.
constexpr std::uint32_t kReplayDepthLimit = 5;

std::optional<core::WriteOperation> write_operation_of(const query::Statement& statement) {
  if (std::holds_alternative<query::stmt::Insert>(statement.node)) return core::WriteOperation::Insert;
  if (std::holds_alternative<query::stmt::Update>(statement.node)) return core::WriteOperation::Update;
  if (std::holds_alternative<query::stmt::Delete>(statement.node)) return core::WriteOperation::Delete;
  return std::nullopt;
}

// A call stands alone or feeds an INSERT with rows. The pointer reaches into `statement` and is
// good only as long as that lives.
const query::Exec* called_replay(const query::Statement& statement) {
  if (const auto* exec = std::get_if<query::stmt::Exec>(&statement.node)) return &exec->exec;
  if (const auto* insert = std::get_if<query::stmt::Insert>(&statement.node))
    if (const auto* exec = std::get_if<query::insert_source::Exec>(&insert->source)) return &exec->exec;
  return nullptr;
}

// The view borrows the text of `folder`, which must outlive it.
std::optional<std::string_view> folder_view(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  return std::string_view(*folder);
}

// Both lists are filled in one pass, so that the position picked among the names is also the
// document's. The result points into `index`.
const core::ReplayQueryDoc* find_called_replay(const ReplayQueryIndex& index, const query::ReplayName& written) {
  std::vector<query::NamedCandidate> names;
  std::vector<const core::ReplayQueryDoc*> docs;
  names.reserve(index.size());
  docs.reserve(index.size());
  for (const auto& [id, doc] : index) {
    names.push_back({folder_view(doc.folder), doc.name});
    docs.push_back(&doc);
  }
  auto picked = query::resolve_replay_name(names, written);
  // The resolver can fail or succeed with no pick; both mean there is no such query.
  if (!picked || !*picked) return nullptr;
  return docs[**picked];
}

// A query dataset, and one a gateway data source feeds through a query, take their rows from
// there: rows written to them would be lost at the next refresh.
bool takes_written_rows(const core::DatasetSchema& schema) {
  if (schema.query_definition) return false;
  if (!schema.binding.source) return true;
  // Only a query over a gateway connection is refused; other sources, and queries over other
  // connections, still take written rows.
  const auto* query = std::get_if<core::QuerySource>(&*schema.binding.source);
  return query == nullptr || !std::holds_alternative<core::GatewayConnection>(query->connection);
}

// A principal that came by a link or an embed is not a person: below it passes neither as author
// nor as admin, and `may_edit` does not count for it.
bool is_person(const core::Principal& principal) { return !principal.link && !principal.embed; }

// Actions with another target resolve to no datasets and pass the author check without a lookup.
bool runs_in_engine(const core::WriteAction& action) {
  return std::holds_alternative<core::ReplayTarget>(action.target) ||
         std::holds_alternative<core::QvqlTarget>(action.target);
}

}  // namespace

std::string reference_display_name(const query::DatasetRef& reference) {
  return query::qualified_name_text(folder_view(reference.folder), reference.name);
}

// Accepts a text only if it parses to one statement, that statement is a write, and it writes one
// dataset. The count is checked before `front()`, which needs a statement to be there.
std::expected<QvqlTargetStatement, std::string> parse_qvql_target(std::string_view text) {
  auto parsed = query::parse_script_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  if (parsed->size() != 1) return std::unexpected(std::string(kNotOneStatement));
  const std::optional<core::WriteOperation> operation = write_operation_of(parsed->front());
  if (!operation) return std::unexpected(std::string(kNotAWrite));
  // Worked out while the script is whole, since the return moves its statement away.
  std::vector<query::DatasetRef> written = query::datasets_written_by_script(*parsed);
  if (written.size() != 1) return std::unexpected(std::string(kNotOneDataset));
  return QvqlTargetStatement{std::move(parsed->front()), *operation, std::move(written.front())};
}

const core::DatasetSummary* find_dataset_by_name(const core::Catalog& catalog,
                                                 const std::optional<std::string>& qualifier,
                                                 std::string_view name) {
  std::vector<query::NamedCandidate> names;
  std::vector<const core::DatasetSummary*> summaries;
  for (const auto& [id, summary] : catalog.datasets) {
    // Left out of both lists, so that a deleted dataset does not answer to its name and positions
    // in the two lists still agree.
    if (summary.deleted || summary.dataset_id == 0) continue;
    names.push_back({folder_view(summary.folder), summary.name});
    summaries.push_back(&summary);
  }
  auto picked = query::resolve_dataset_name(names, qualifier, name, 0, 0);
  if (!picked) return nullptr;
  return summaries[*picked];
}

asio::awaitable<std::expected<ReplayQueryIndex, ApiError>> load_replay_queries(const ApiState& state,
                                                                               std::uint64_t workspace) {
  auto listed = co_await engine::list_replay_queries(*state.engine, workspace);
  if (!listed) co_return std::unexpected(api_error_from_engine(std::move(listed.error())));
  ReplayQueryIndex index;
  for (core::ReplayQueryDoc& doc : *listed) {
    // Read out first, as `doc` is moved away in the next call.
    const std::uint64_t id = doc.replay_query_id;
    index.insert_or_assign(id, std::move(doc));
  }
  co_return index;
}

// Walks `doc` and the replay queries it calls, depth first, and adds each dataset reference to
// `written` once. Started at depth 1, it reads the action's own query and three levels of calls;
// at depth 5 it returns success without reading. That bound also ends the walk when queries call
// each other in a circle.
ActionVerdict collect_replay_targets(const ReplayQueryIndex& index, const core::ReplayQueryDoc& doc,
                                     std::uint32_t depth, std::vector<query::DatasetRef>& written) {
  if (depth >= kReplayDepthLimit) return {};
  auto parsed = query::parse_script_text(doc.text);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  // An empty script has no first statement to look at and counts as damaged, like one that starts
  // with something else.
  const auto* replay =
      parsed->empty() ? nullptr : std::get_if<query::stmt::CreateReplay>(&parsed->front().node);
  if (replay == nullptr) return std::unexpected(fmt::format("replay query [{}] is damaged", doc.name));
  for (query::DatasetRef& reference : query::datasets_written_by_script(replay->body))
    if (std::ranges::find(written, reference) == written.end()) written.push_back(std::move(reference));
  for (const query::Statement& statement : replay->body) {
    const query::Exec* exec = called_replay(statement);
    if (exec == nullptr) continue;
    const core::ReplayQueryDoc* called = find_called_replay(index, exec->replay);
    // A call that resolves to no query is passed over, whereas an error inside a query that is
    // found ends the whole walk.
    if (called == nullptr) continue;
    if (auto deeper = collect_replay_targets(index, *called, depth + 1, written); !deeper) return deeper;
  }
  return {};
}

// Gives the datasets the action writes, each found in the catalog and able to take written rows.
// The first that fails either test ends the search with its reason. An empty list is a success, as
// for an action that does not run in the engine.
asio::awaitable<std::expected<std::vector<WrittenDataset>, std::string>> resolve_action_datasets(
    const ApiState& state, std::uint64_t workspace, const core::WriteAction& action) {
  std::vector<WrittenDataset> found;
  if (!runs_in_engine(action)) co_return found;
  auto catalog = co_await cached_catalog(state, workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error().message));

  std::vector<query::DatasetRef> references;
  if (const auto* replay = std::get_if<core::ReplayTarget>(&action.target)) {
    auto index = co_await load_replay_queries(state, workspace);
    if (!index) co_return std::unexpected(std::move(index.error().message));
    // `doc` points into `index`, which ends with this branch; `references` holds its own values
    // and outlasts it.
    const auto doc = index->find(replay->replay_query_id);
    if (doc == index->end()) co_return std::unexpected(std::string(kReplayGone));
    if (auto walked = collect_replay_targets(*index, doc->second, 1, references); !walked)
      co_return std::unexpected(std::move(walked.error()));
  } else {
    auto target = parse_qvql_target(std::get<core::QvqlTarget>(action.target).text);
    if (!target) co_return std::unexpected(std::move(target.error()));
    references.push_back(std::move(target->reference));
  }

  for (const query::DatasetRef& reference : references) {
    std::string display = reference_display_name(reference);
    const core::DatasetSummary* summary = find_dataset_by_name(**catalog, reference.folder, reference.name);
    if (summary == nullptr) co_return std::unexpected(fmt::format("it writes {}, which no longer exists", display));
    const std::uint64_t id = summary->dataset_id;
    auto schema = co_await engine::dataset_schema(*state.engine, workspace, id);
    if (!schema) co_return std::unexpected(schema.error().to_string());
    if (!takes_written_rows(**schema))
      co_return std::unexpected(fmt::format("it writes {}, whose rows come from a query or a data source", display));
    found.push_back({id, std::move(display)});
  }
  co_return found;
}

// `principal` must be the action's author, because the rights checked are those of the principal
// passed in. The datasets are resolved first, so a vanished dataset is the reason given even when
// the author has also lost the editor level.
asio::awaitable<ActionVerdict> check_action_author(const ApiState& state, const core::Principal& principal,
                                                   std::uint64_t workspace, const core::WriteAction& action) {
  if (!runs_in_engine(action)) co_return ActionVerdict{};
  auto written = co_await resolve_action_datasets(state, workspace, action);
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (!is_person(principal) || !is_editor_or_above(core::membership_level_of(principal, workspace)))
    co_return std::unexpected(std::string(kAuthorNotEditor));
  // The editor level alone is not enough: edit access is asked for each dataset, and the first
  // refusal names the one it fell on.
  for (const WrittenDataset& dataset : *written) {
    const AccessRequest question = dataset_target_request(dataset.dataset_id, core::AccessLevel::Edit);
    auto access = co_await authorize_dataset_access(state, principal, workspace, question);
    if (!access) co_return std::unexpected(fmt::format("its author no longer has edit permission on {}", dataset.display_name));
  }
  co_return ActionVerdict{};
}

// Lists, for each replay action, the parameters without a default: with `a` lacking one and `b`
// having one, only the key of `a` is kept. An action whose query is gone gets no entry. Names are
// stored through `replay_parameter_key`, so a lookup must use it too.
RequiredParams required_params_by_action(const ReplayQueryIndex& index, const core::DatasetSchema& schema) {
  RequiredParams required;
  if (!schema.writeback) return required;
  for (const core::WriteAction& action : schema.writeback->actions) {
    const auto* replay = std::get_if<core::ReplayTarget>(&action.target);
    if (replay == nullptr) continue;
    const auto doc = index.find(replay->replay_query_id);
    if (doc == index.end()) continue;
    std::set<std::string> names;
    for (const core::ReplayParamDoc& param : doc->second.params)
      if (!param.default_value) names.insert(replay_parameter_key(param.name));
    required.insert_or_assign(action.action_id, std::move(names));
  }
  return required;
}

// Judges each action for this principal and returns the schema to show together with the
// editability. A failing action does not fail the call; it is shown with its reason.
asio::awaitable<std::expected<WriteActionCheck, ApiError>> check_write_actions(
    const ApiState& state, const core::Principal& principal, std::uint64_t workspace, std::uint64_t dataset,
    const core::DatasetSchema& schema, bool may_edit) {
  (void)dataset;
  const bool person = is_person(principal);
  const bool admin = person && is_admin_or_owner(core::membership_level_of(principal, workspace));
  // Verdicts are written to this copy and texts cleared in it, so the caller's schema stays as it
  // was.
  core::DatasetSchema shown = schema;
  std::map<std::string, bool> runnable;
  if (shown.writeback) {
    for (core::WriteAction& action : shown.writeback->actions) {
      ActionVerdict verdict;
      const bool own = principal.user_id == action.author_user_id;
      if (runs_in_engine(action)) {
        // The principal at hand is the one asking, so an author's rights can be checked only when
        // the author asks. For others the action counts as runnable once its datasets resolve.
        if (person && own) {
          verdict = co_await check_action_author(state, principal, workspace, action);
        } else {
          auto written = co_await resolve_action_datasets(state, workspace, action);
          if (!written) verdict = std::unexpected(std::move(written.error()));
        }
      }
      // An action that does not run in the engine still has its initial verdict, which is a
      // success.
      runnable.insert_or_assign(action.action_id, verdict.has_value());
      action.author_ok = verdict.has_value();
      action.disabled_reason = verdict ? std::string() : std::move(verdict.error());
      // Comes after the verdict, which has to parse the text. Only admins, owners and the user who
      // wrote the action keep it.
      if (auto* qvql = std::get_if<core::QvqlTarget>(&action.target); qvql != nullptr && !admin && !own)
        qvql->text.clear();
    }
  }
  // Stored argument defaults are dropped for a principal who is not a workbench member.
  if (shown.query_definition && shown.query_definition->replay &&
      !require_workbench_member(principal, workspace)) {
    for (core::ReplayArg& arg : shown.query_definition->replay->args) arg.default_value.reset();
  }

  // Here a failed load fails the whole check, while one met during a verdict only becomes that
  // action's reason.
  auto index = co_await load_replay_queries(state, workspace);
  if (!index) co_return std::unexpected(std::move(index.error()));
  const RequiredParams required = required_params_by_action(*index, shown);
  // Both functions refer to local maps, so they must not be kept beyond this call. An action
  // missing from `runnable` counts as unusable, but one missing from `required` needs no value.
  const core::ActionUsable usable = [&runnable](const core::WriteAction& action) {
    const auto verdict = runnable.find(action.action_id);
    return verdict != runnable.end() && verdict->second;
  };
  const core::ParameterRequired needs_value = [&required](const core::WriteAction& action,
                                                          const core::Binding& binding) {
    const auto names = required.find(action.action_id);
    return names != required.end() && names->second.contains(replay_parameter_key(binding.parameter));
  };
  core::Editability editability = core::writeback_capabilities(shown, may_edit && person, usable, needs_value);
  co_return WriteActionCheck{core::json::write_json_value(shown), std::move(editability)};
}

}  // namespace tabrix::api
