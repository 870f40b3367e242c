/*
 * Saves, looks up and drops a workspace's replay queries, each kept as a document in the store and
 * a summary in the catalog. Saves and drops first pass the Ask and editor checks, and then the
 * owner rule wherever an existing replay query is touched. A save writes the document before it
 * lists the summary, and a drop removes the summary before it deletes the document, so a new
 * summary never goes up ahead of its document. Names in scripts are resolved through the cached
 * catalog, which is why a completed save or drop ends by forgetting it.
 */
#include "query/host_replays.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "query/dataset_changes.hpp"
#include "query/replay_definition.hpp"
#include "access/caches.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/workspace/folder.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/queries/queries.hpp"
#include "tabrix-query/run/exec.hpp"
#include "tabrix-query/syntax/names.hpp"

namespace tabrix::api {
namespace {

using query::ScriptError;

constexpr std::string_view kSaving = "saving replay queries";
constexpr std::string_view kDropping = "dropping replay queries";
// Unicode scalar values, not bytes: a text of accented letters is held to the same length.
constexpr std::size_t kMaxReplayTextChars = 200000;

// Keeps the engine's text whole and leaves the number to the caller: a save's writes report under
// kScriptBadRequest, a drop's under kScriptRefused.
ScriptError replay_engine_error(const engine::EngineError& error, std::uint32_t number) {
  return ScriptError::make(error.to_string(), number);
}

// Goes through an engine error so that a refusal made here carries the same "invalid: " prefix as
// one that comes out of a catalog update.
ScriptError replay_store_refusal(std::string text) {
  return replay_engine_error(engine::EngineError::invalid(std::move(text)), query::kScriptBadRequest);
}

std::optional<core::AccountRole> replay_caller_role(const RunCaller& caller) {
  return core::membership_level_of(caller.principal, caller.workspace_id);
}

// Editor or above, and not through a public link (a link reads as a viewer anyway).
bool is_replay_editor(const RunCaller& caller) {
  // The comparison relies on AccountRole being declared in rising order of rights. An empty role,
  // a caller with no level in this workspace, fails before it is read.
  const auto role = replay_caller_role(caller);
  return !caller.principal.link && role && *role >= core::AccountRole::Editor;
}

// The owner rule of changing and dropping: write-back runs are held to it too.
std::optional<ScriptError> refuse_unless_owner(const RunCaller& caller, const core::ReplayQueryDoc& doc,
                                               std::string_view verb) {
  const auto role = replay_caller_role(caller);
  const bool admin = role && (*role == core::AccountRole::Admin || *role == core::AccountRole::Owner);
  // Both halves must hold, so even an admin is refused when coming through a public link. An
  // editor with user id 7 may change a document owned by 7 but not one owned by 8; an admin may
  // change both.
  if (is_replay_editor(caller) && (doc.owner_user_id == caller.principal.user_id || admin)) return std::nullopt;
  return ScriptError::make(fmt::format("Only the owner of [{}] and workspace admins can {} it", doc.name, verb),
                           query::kScriptAskRefused);
}

// The catalog's replay queries as name candidates, in id order, beside their ids.
struct ReplayCandidates {
  // The two vectors run in parallel: the index that resolve_replay_name picks from the names is
  // used on the summaries. The pointers lead into the catalog, which has to outlive this struct.
  std::vector<query::NamedCandidate> names;
  std::vector<const core::ReplayQuerySummary*> summaries;
};

ReplayCandidates replay_candidates(const core::Catalog& catalog) {
  ReplayCandidates out;
  for (const auto& [id, summary] : catalog.replay_queries) {
    out.names.push_back(query::NamedCandidate{
        summary.folder ? std::optional<std::string_view>(*summary.folder) : std::nullopt, summary.name});
    out.summaries.push_back(&summary);
  }
  return out;
}

// Finds the EXEC that stands alone or feeds an INSERT, and gives null for other statements. The
// pointer leads into the statement and is good only as long as it lives.
const query::Exec* replay_exec_of(const query::Statement& statement) {
  if (const auto* e = std::get_if<query::stmt::Exec>(&statement.node)) return &e->exec;
  if (const auto* insert = std::get_if<query::stmt::Insert>(&statement.node)) {
    if (const auto* e = std::get_if<query::insert_source::Exec>(&insert->source)) return &e->exec;
  }
  return nullptr;
}

// A parameter @top of type INT with the default text 10 gives "@top INT = 10", and without a
// default just "@top INT". The default is written as stored, with no quoting added.
std::string replay_param_summary(const core::ReplayParamDoc& param) {
  std::string text = fmt::format("{} {}", param.name, param.type);
  if (param.default_value) text += fmt::format(" = {}", *param.default_value);
  return text;
}

// The replay query of the same name and folder, as the store's save would meet it.
boost::asio::awaitable<std::expected<std::optional<core::ReplayQueryDoc>, ScriptError>> stored_namesake(
    const RunCaller& caller, const std::optional<std::string>& folder, const std::string& name, std::uint32_t number) {
  // Goes to the engine rather than through the cached catalog. The number is a parameter because
  // save_replay looks twice and reports a failure of the first look under another number than one
  // of the second.
  auto found = co_await engine::find_replay_by_name(*caller.engine, caller.workspace_id, folder, name);
  if (!found) co_return std::unexpected(replay_engine_error(found.error(), number));
  co_return std::move(*found);
}

// The save's own checks of what it stores, before anything is written.
std::expected<std::string, ScriptError> checked_replay_name(const query::ReplaySaveRequest& request) {
  auto name = core::checked_query_name("replay query", request.name);
  if (!name) return std::unexpected(replay_store_refusal(std::move(name.error())));
  // Dots and brackets are the separators of the written form folder.[name], so a folder such as
  // sales.eu could not be told from two parts.
  if (request.folder && request.folder->find_first_of(".[]") != std::string::npos)
    return std::unexpected(
        replay_store_refusal(fmt::format("A folder name can't contain a dot or square brackets: '{}'", *request.folder)));
  if (core::char_count(request.text) > kMaxReplayTextChars)
    return std::unexpected(replay_store_refusal(fmt::format("the query text is over {} characters", kMaxReplayTextChars)));
  return std::move(*name);
}

// Reserves a new replay query id on the catalog.
boost::asio::awaitable<std::expected<std::uint64_t, ScriptError>> reserve_replay_id(const RunCaller& caller) {
  // An update that meets a concurrent write runs the change again on a newer catalog. Each run
  // overwrites id, so the value returned is the one of the attempt that was written.
  std::uint64_t id = 0;
  engine::CatalogChange reserve = [&id](core::Catalog& catalog) -> std::expected<void, engine::EngineError> {
    id = engine::next_catalog_id(catalog.next_replay_query_id, catalog.replay_queries);
    if (id == 0) return std::unexpected(engine::EngineError::invalid("no replay query id is left"));
    // Raising the counter in the same write is what makes the id this save's own: when 12 is
    // taken, 13 is stored for the next. A save that fails later does not give its number back.
    catalog.next_replay_query_id = id + 1;
    return {};
  };
  auto reserved = co_await engine::update_catalog(*caller.engine, caller.workspace_id, reserve);
  if (!reserved) co_return std::unexpected(replay_engine_error(reserved.error(), query::kScriptBadRequest));
  co_return id;
}

// Lists `doc`'s summary. `altering` says the entry was there when the save began: one that a drop
// took out since stays out. A new one meets a namesake that another save listed since.
boost::asio::awaitable<std::expected<void, ScriptError>> list_replay(const RunCaller& caller,
                                                                    const core::ReplayQueryDoc& doc, bool altering) {
  const core::ReplayQuerySummary summary{doc.replay_query_id, doc.name,        doc.folder,
                                         doc.owner_user_id,   doc.updated_at, doc.read_only};
  engine::CatalogChange list = [&](core::Catalog& catalog) -> std::expected<void, engine::EngineError> {
    // Checked inside the change, against the catalog about to be written, because a drop may have
    // landed since the save began. Without it insert_or_assign would bring the dropped entry back.
    if (altering && !catalog.replay_queries.contains(doc.replay_query_id))
      return std::unexpected(engine::EngineError::not_found(fmt::format("replay query {}", doc.replay_query_id)));
    for (const auto& [id, other] : catalog.replay_queries) {
      if (id == doc.replay_query_id) continue;
      // Folder and name must both match: Daily in the folder sales and Daily with no folder can
      // stand side by side, while Daily and DAILY in one folder cannot.
      if (core::same_folder(other.folder, doc.folder) && core::equal_ignoring_ascii_case(other.name, doc.name)) {
        return std::unexpected(engine::EngineError::invalid(fmt::format(
            "there is already a replay query named {}. Use CREATE OR ALTER REPLAY",
            replay_display_text(other.folder, other.name))));
      }
    }
    catalog.replay_queries.insert_or_assign(doc.replay_query_id, summary);
    return {};
  };
  auto listed = co_await engine::update_catalog(*caller.engine, caller.workspace_id, list);
  if (!listed) co_return std::unexpected(replay_engine_error(listed.error(), query::kScriptBadRequest));
  co_return std::expected<void, ScriptError>{};
}

}  // namespace

// A statement that writes by itself settles the answer before the catalog is looked at. For a
// replay query that the body runs, the stored mark is taken as it is and its text is not followed,
// so calls that form a circle can't loop here.
bool is_read_only_script(std::span<const query::Statement> body, const core::Catalog& catalog) {
  if (!query::replay_body_read_only(body)) return false;
  const ReplayCandidates candidates = replay_candidates(catalog);
  for (const query::Statement& statement : body) {
    const query::Exec* exec = replay_exec_of(statement);
    if (exec == nullptr) continue;
    auto picked = query::resolve_replay_name(candidates.names, exec->replay);
    // An ambiguous name, a name with no match and a match without the read-only mark all count as
    // writing. The index may be read only once the first two are ruled out.
    if (!picked || !*picked || !candidates.summaries[**picked]->read_only) return false;
  }
  return true;
}

std::string replay_display_text(const std::optional<std::string>& folder, std::string_view name) {
  return query::replay_display_name(query::ReplayName{folder, std::string(name), 0, 0});
}

// Parsing serves only to check that the stored text is still one valid definition. Its result is
// dropped, and the parameters are summarised from the document's own list.
std::expected<query::ReplayQuery, ScriptError> replay_record_from_doc(const core::ReplayQueryDoc& doc) {
  if (auto checked = parse_replay_definition(doc.text); !checked) return std::unexpected(std::move(checked.error()));
  query::ReplayQuery record;
  record.name = doc.name;
  record.folder = doc.folder;
  record.text = doc.text;
  record.read_only = doc.read_only;
  record.id = doc.replay_query_id;
  for (const core::ReplayParamDoc& param : doc.params) record.parameters.push_back(replay_param_summary(param));
  return record;
}

boost::asio::awaitable<std::expected<std::optional<core::ReplayQueryDoc>, ScriptError>> find_replay_by_name(
    const RunCaller& caller, const ReplayServices& services, query::ReplayName name) {
  auto catalog = co_await services.cached_catalog();
  if (!catalog) co_return std::unexpected(ScriptError::make(catalog.error().message, query::kScriptAskRefused));
  // The candidates point into the catalog that the shared pointer above holds, so they stay valid
  // even if the cache entry is dropped meanwhile.
  const ReplayCandidates candidates = replay_candidates(**catalog);
  auto picked = query::resolve_replay_name(candidates.names, name);
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  if (!*picked) co_return std::nullopt;
  const std::uint64_t id = candidates.summaries[**picked]->replay_query_id;
  auto loaded = co_await engine::load_replay_query(caller.engine->store(), caller.workspace_id, id);
  if (loaded) co_return std::move(*loaded);
  // A summary whose document is gone is what a save or drop caught half-way leaves: absent.
  if (loaded.error().kind == engine::EngineError::Kind::NotFound) co_return std::nullopt;
  co_return std::unexpected(replay_engine_error(loaded.error(), query::kScriptRefused));
}

boost::asio::awaitable<std::expected<std::optional<query::ReplayQuery>, ScriptError>> find_replay(
    const RunCaller& caller, const ReplayServices& services, query::ReplayName name) {
  auto found = co_await find_replay_by_name(caller, services, std::move(name));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::nullopt;
  auto record = replay_record_from_doc(**found);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return std::move(*record);
}

// Looks for a namesake three times: under the name as written, under the checked name, and inside
// list_replay's catalog change. The first two refuse before anything is written; only the last is
// decided together with the write. Nothing in the workspace changes before reserve_replay_id, or
// before the document's write when altering.
boost::asio::awaitable<std::expected<query::SavedReplay, ScriptError>> save_replay(
    const RunCaller& caller, const ReplayServices& services, query::ReplaySaveRequest request) {
  if (auto refused = refuse_if_ask(caller, kSaving)) co_return std::unexpected(std::move(*refused));
  if (auto refused = require_workbench_editor(caller, kSaving)) co_return std::unexpected(std::move(*refused));
  auto definition = parse_replay_definition(request.text);
  if (!definition) co_return std::unexpected(std::move(definition.error()));
  auto catalog = co_await services.cached_catalog();
  if (!catalog) co_return std::unexpected(ScriptError::make(catalog.error().message, query::kScriptAskRefused));

  auto existing = co_await stored_namesake(caller, request.folder, request.name, query::kScriptRefused);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  if (*existing) {
    if (!request.or_alter) {
      co_return std::unexpected(ScriptError::make(
          fmt::format("There is already a replay query named {}. Use CREATE OR ALTER REPLAY",
                      replay_display_text((*existing)->folder, (*existing)->name)),
          query::kScriptBadRequest));
    }
    if (auto refused = refuse_unless_owner(caller, **existing, "change")) co_return std::unexpected(std::move(*refused));
  }

  // Has to run before the definition's parameters are moved out below. A body that runs a name
  // missing from the catalog fetched above is stored as one that may write.
  const bool read_only = is_read_only_script(definition->statement.body, **catalog);

  auto name = checked_replay_name(request);
  if (!name) co_return std::unexpected(std::move(name.error()));
  // Another save may have listed the name since the first look; and the name is looked up as it
  // is stored, trimmed.
  auto stored = co_await stored_namesake(caller, request.folder, *name, query::kScriptBadRequest);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored) {
    if (!request.or_alter) {
      co_return std::unexpected(replay_store_refusal(
          fmt::format("there is already a replay query named {}. Use CREATE OR ALTER REPLAY",
                      replay_display_text((*stored)->folder, (*stored)->name))));
    }
    // The owner rule is applied again because this look can find another document than the first
    // did, for instance when trimming changed the name.
    if (auto refused = refuse_unless_owner(caller, **stored, "change")) co_return std::unexpected(std::move(*refused));
  }

  const core::UtcDateTime now = engine::utc_now(*caller.engine);
  core::ReplayQueryDoc doc;
  // Altering keeps id, owner and creation time: a document at version 4 owned by user 7 and
  // changed by an admin becomes version 5, is still owned by 7, and names the admin in updated_by.
  if (*stored) {
    doc.replay_query_id = (*stored)->replay_query_id;
    doc.owner_user_id = (*stored)->owner_user_id;
    doc.created_at = (*stored)->created_at;
    doc.version = (*stored)->version + 1;
  } else {
    // Reserved only after the refusals above, so that a refused save uses up no id.
    auto id = co_await reserve_replay_id(caller);
    if (!id) co_return std::unexpected(std::move(id.error()));
    doc.replay_query_id = *id;
    doc.owner_user_id = caller.principal.user_id;
    doc.created_at = now;
    doc.version = 1;
  }
  doc.name = std::move(*name);
  doc.folder = request.folder;
  doc.text = std::move(request.text);
  for (ReplayParamText& param : definition->params)
    doc.params.push_back({std::move(param.name), std::move(param.type), std::move(param.default_text)});
  doc.read_only = read_only;
  doc.updated_at = now;
  doc.updated_by = caller.principal.user_id;

  if (auto written = co_await engine::write_replay_query(caller.engine->store(), caller.workspace_id, doc); !written)
    co_return std::unexpected(replay_engine_error(written.error(), query::kScriptBadRequest));
  // Here has_value asks the optional inside the expected, so it says whether a stored document was
  // found and not whether the lookup succeeded.
  if (auto listed = co_await list_replay(caller, doc, stored->has_value()); !listed)
    co_return std::unexpected(std::move(listed.error()));
  // Comes after the catalog write, since forgetting earlier would let another lookup put the old
  // catalog back into the cache.
  services.forget_catalog();
  co_return query::SavedReplay{std::move(doc.name), std::move(doc.folder)};
}

boost::asio::awaitable<std::expected<bool, ScriptError>> drop_replay(const RunCaller& caller,
                                                                    const ReplayServices& services,
                                                                    query::ReplayName name) {
  if (auto refused = refuse_if_ask(caller, kDropping)) co_return std::unexpected(std::move(*refused));
  if (auto refused = require_workbench_editor(caller, kDropping)) co_return std::unexpected(std::move(*refused));
  auto found = co_await find_replay_by_name(caller, services, std::move(name));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return false;
  const core::ReplayQueryDoc& doc = **found;
  if (auto refused = refuse_unless_owner(caller, doc, "drop")) co_return std::unexpected(std::move(*refused));

  const std::uint64_t id = doc.replay_query_id;
  engine::CatalogChange unlist = [id](core::Catalog& catalog) -> std::expected<void, engine::EngineError> {
    if (catalog.replay_queries.erase(id) == 0)
      return std::unexpected(engine::EngineError::not_found(fmt::format("replay query {}", id)));
    return {};
  };
  // The entry goes first, so the document is never deleted while the current catalog still lists
  // it. When another drop has already removed the entry, this one ends here with a not-found
  // error.
  if (auto unlisted = co_await engine::update_catalog(*caller.engine, caller.workspace_id, unlist); !unlisted)
    co_return std::unexpected(replay_engine_error(unlisted.error(), query::kScriptRefused));
  if (auto deleted = co_await engine::delete_replay_query(caller.engine->store(), caller.workspace_id, id); !deleted)
    co_return std::unexpected(replay_engine_error(deleted.error(), query::kScriptRefused));
  services.forget_catalog();
  co_return true;
}

}  // namespace tabrix::api
