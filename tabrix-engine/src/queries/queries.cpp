/*
 * Loads, saves, removes and hands over a workspace's saved queries and replay queries. Each query
 * is a JSON document of its own, while the tenant's catalog holds a summary of it, against which
 * names and the right to delete are checked. Operations that touch both depend on the order: a
 * saved query is written before it is listed, a replay query is listed first because that step
 * gives it its id, and a removal unlists before it deletes. Catalog edits are callbacks given to
 * update_catalog, and they hand ids back through captured locals.
 */
#include "tabrix-engine/queries/queries.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/workspace/folder.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/catalog/naming.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {
namespace {

// The document at `path`, or NotFound `missing`.
template <class Doc>
boost::asio::awaitable<std::expected<Doc, EngineError>> load_query_doc(const store::DocumentStore& store,
                                                                        std::string path, std::string missing) {
  // Two layers come back: the outer one fails when the store does, the inner one is empty when
  // there is no document. Only the second becomes NotFound, and callers rely on that kind to pass
  // over a missing query.
  auto read = co_await store::get_json<Doc>(store, std::move(path));
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  if (!*read) co_return std::unexpected(EngineError::not_found(std::move(missing)));
  // The store's version is dropped here, so a caller that wants a conditional write has to read
  // through get_json itself, as save_saved_query does.
  co_return std::move((*read)->document);
}

// No expected version goes with the write. save_saved_query, which has to notice a save made in
// between, calls update_json and create_json directly instead.
template <class Doc>
boost::asio::awaitable<std::expected<void, EngineError>> put_query_doc(const store::DocumentStore& store,
                                                                        std::string path, const Doc& doc) {
  auto put = co_await store::put_json(store, std::move(path), doc);
  if (!put) co_return std::unexpected(EngineError::from_store(std::move(put.error())));
  co_return std::expected<void, EngineError>{};
}

// Removes the document alone; the catalog entry is the caller's to take out.
boost::asio::awaitable<std::expected<void, EngineError>> delete_query_doc(const store::DocumentStore& store,
                                                                           std::string path) {
  auto deleted = co_await store.delete_object(std::move(path));
  if (!deleted) co_return std::unexpected(EngineError::from_store(std::move(deleted.error())));
  co_return std::expected<void, EngineError>{};
}

// Reads and conditional writes of one query document before a hand-over gives up on lost races.
constexpr int kHandOverAttempts = 20;

// The document at `path` with `owner` as its owner and nothing else changed, written on the version
// read: a save that slips in between our read and our write makes the write lose, and the owner is
// set again on what that save stored, so its edit is kept. Nothing when the document is absent or
// does not read: such a query is passed over, unchanged.
template <class Doc>
boost::asio::awaitable<std::expected<std::optional<Doc>, EngineError>> hand_over_query_doc(
    const store::DocumentStore& store, std::string path, std::uint64_t owner, std::string what) {
  // Set anew by each run of the read hook and consulted by `give`, so it speaks of the latest
  // attempt. Without it `give` would set an owner and ask for a write where nothing had been read.
  bool readable = false;
  DocumentHooks<Doc> hooks;
  hooks.read = [&]() -> boost::asio::awaitable<std::expected<std::optional<store::VersionedDocument<Doc>>, EngineError>> {
    // The path is copied, not moved: the hook runs again on each attempt and needs it whole.
    auto read = co_await store::get_json<Doc>(store, path);
    readable = read && read->has_value();
    if (!readable) co_return std::nullopt;
    co_return std::move(*read);
  };
  // Filled only by the write hook, so a query that was passed over comes back as nothing, and a
  // written one comes back as it was stored, edits from a save in between included.
  std::optional<Doc> written;
  hooks.after_write = [&written](const Doc& doc) { written = doc; };
  auto give = [&](Doc& doc) {
    if (!readable) return DocumentChange::Keep;
    doc.owner_user_id = owner;
    return DocumentChange::Write;
  };
  auto updated = co_await update_json_document<Doc>(store, path, UpdateRetries(kHandOverAttempts, std::move(what)),
                                                    give, std::move(hooks));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return written;
}

// The values go in by position, so their order has to follow the summary's members.
// save_replay_query calls this on a document that is only partly filled: a member added here must
// be set there before the catalog update.
core::ReplayQuerySummary replay_query_summary(const core::ReplayQueryDoc& doc) {
  return {doc.replay_query_id, doc.name, doc.folder, doc.owner_user_id, doc.updated_at, doc.read_only};
}

using core::AccountRole;
using core::SavedQueryFolder;

bool is_workspace_admin(AccountRole role) { return role == AccountRole::Admin || role == AccountRole::Owner; }

// Names are unique per folder: "shared" across owners, "mine" per owner; a saved query does not
// clash with itself. The refusal names the query already there as it is stored.
std::expected<void, EngineError> check_unique_name(const core::Catalog& catalog, const SavedQueryEdit& edit,
                                                   std::string_view name, std::uint64_t owner) {
  for (const auto& [id, other] : catalog.saved_queries) {
    // Id 0 stands for a query not yet saved, which has no entry of its own to skip.
    if (edit.saved_query_id != 0 && id == edit.saved_query_id) continue;
    if (other.folder != edit.folder) continue;
    // Owners 7 and 9 may each keep a "Sales" under Mine, but under Shared a second "Sales" or
    // "sales" is refused whoever owns the first.
    if (edit.folder == SavedQueryFolder::Mine && other.owner_user_id != owner) continue;
    if (core::equal_ignoring_ascii_case(other.name, name)) {
      return std::unexpected(
          EngineError::invalid(fmt::format("there is already a saved query named '{}' in that folder", other.name)));
    }
  }
  return {};
}

// The refusal of a save whose document moved on since the editor opened it: the document as now
// stored goes with it.
SavedQueryRefusal saved_over_refusal(core::SavedQueryDoc current) {
  return {EngineError::version_conflict("someone saved this query since you opened it"), std::move(current)};
}

constexpr std::size_t kMaxReplayFolderChars = 64;

// No folder at all is valid. The dot and brackets are kept out because replay_name_text writes the
// folder bare before ".[name]", where they would blur the line between folder and name.
std::expected<void, EngineError> check_replay_folder(const std::optional<std::string>& folder) {
  if (!folder) return {};
  if (folder->find_first_of(".[]") != std::string::npos)
    return std::unexpected(EngineError::invalid(fmt::format("A folder name can't contain a dot or square brackets: '{}'", *folder)));
  if (core::char_count(*folder) > kMaxReplayFolderChars)
    return std::unexpected(EngineError::invalid(fmt::format("A folder name can be {} characters at most", kMaxReplayFolderChars)));
  return {};
}

// The listed replay query of that folder and name, if any.
const core::ReplayQuerySummary* find_replay(const core::Catalog& catalog, const std::optional<std::string>& folder,
                                            std::string_view name) {
  // The pointer leads into the catalog passed in, so that catalog has to outlive it and stay
  // unchanged while it is used.
  for (const auto& [id, summary] : catalog.replay_queries)
    if (core::same_folder(summary.folder, folder) && core::equal_ignoring_ascii_case(summary.name, name)) return &summary;
  return nullptr;
}

// "[name]", after "folder." when there is a folder.
std::string replay_name_text(const std::optional<std::string>& folder, std::string_view name) {
  // Folder "Finance" and name "Totals" give "Finance.[Totals]"; without a folder the text is
  // "[Totals]".
  return folder ? fmt::format("{}.[{}]", *folder, name) : fmt::format("[{}]", name);
}

// A refusal with no document attached; saved_over_refusal is the one that carries the stored query
// along.
SavedQueryRefusal refusal(EngineError error) { return {std::move(error), std::nullopt}; }

}  // namespace



// A plain function that hands on the inner coroutine's awaitable. The path and message travel with
// it by value, but the store is held by reference and must live until the awaitable has been
// awaited.
boost::asio::awaitable<std::expected<core::SavedQueryDoc, EngineError>> load_saved_query(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id) {
  return load_query_doc<core::SavedQueryDoc>(store, saved_query_path(tenant, id), fmt::format("saved query {}", id));
}

boost::asio::awaitable<std::expected<core::ReplayQueryDoc, EngineError>> load_replay_query(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id) {
  return load_query_doc<core::ReplayQueryDoc>(store, replay_query_path(tenant, id), fmt::format("replay query {}", id));
}

// Goes from name to id through the catalog, then from id to document. The folder and name are
// taken by value, so they stay valid across the awaits.
boost::asio::awaitable<std::expected<std::optional<core::ReplayQueryDoc>, EngineError>> find_replay_by_name(
    const Engine& engine, std::uint64_t tenant, std::optional<std::string> folder, std::string name) {
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const core::ReplayQuerySummary* found = find_replay(*catalog, folder, name);
  if (found == nullptr) co_return std::nullopt;
  auto loaded = co_await load_replay_query(engine.store(), tenant, found->replay_query_id);
  if (loaded) co_return std::move(*loaded);
  // A listed query may have no document: save_replay_query lists before it writes, and a removal
  // can finish after the catalog was read here. Both count as not found rather than as a failure.
  if (loaded.error().kind == EngineError::Kind::NotFound) co_return std::nullopt;
  co_return std::unexpected(std::move(loaded.error()));
}

// Loads the documents one after another, in the catalog's order. One that is missing is left out,
// while any other error ends the listing with nothing returned.
boost::asio::awaitable<std::expected<std::vector<core::ReplayQueryDoc>, EngineError>> list_replay_queries(
    const Engine& engine, std::uint64_t tenant) {
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  std::vector<core::ReplayQueryDoc> out;
  // An upper bound, as missing documents are skipped.
  out.reserve(catalog->replay_queries.size());
  for (const auto& [id, summary] : catalog->replay_queries) {
    auto loaded = co_await load_replay_query(engine.store(), tenant, id);
    if (loaded) {
      out.push_back(std::move(*loaded));
    } else if (loaded.error().kind != EngineError::Kind::NotFound) {
      co_return std::unexpected(std::move(loaded.error()));
    }
  }
  co_return out;
}

// The document is passed on by reference into the returned awaitable, so it must stay alive until
// the write has been awaited. The catalog is not touched: a changed name, folder or owner has to
// be listed separately.
boost::asio::awaitable<std::expected<void, EngineError>> write_saved_query(const store::DocumentStore& store,
                                                                           std::uint64_t tenant,
                                                                           const core::SavedQueryDoc& doc) {
  return put_query_doc(store, saved_query_path(tenant, doc.saved_query_id), doc);
}

boost::asio::awaitable<std::expected<void, EngineError>> write_replay_query(const store::DocumentStore& store,
                                                                            std::uint64_t tenant,
                                                                            const core::ReplayQueryDoc& doc) {
  return put_query_doc(store, replay_query_path(tenant, doc.replay_query_id), doc);
}

// Only the document goes. remove_saved_query takes the entry out of the catalog first, and
// hand_over_queries does so afterwards.
boost::asio::awaitable<std::expected<void, EngineError>> delete_saved_query(const store::DocumentStore& store,
                                                                            std::uint64_t tenant, std::uint64_t id) {
  return delete_query_doc(store, saved_query_path(tenant, id));
}

boost::asio::awaitable<std::expected<void, EngineError>> delete_replay_query(const store::DocumentStore& store,
                                                                             std::uint64_t tenant, std::uint64_t id) {
  return delete_query_doc(store, replay_query_path(tenant, id));
}

// Runs in three steps: a catalog update that checks the name and, for a new query, takes an id; a
// conditional write of the document; and a second catalog update that lists its summary. Each
// failure is returned at once, and only a save made over a newer version carries the stored
// document back.
boost::asio::awaitable<std::expected<core::SavedQueryDoc, SavedQueryRefusal>> save_saved_query(
    Engine& engine, std::uint64_t tenant, SavedQueryEdit edit, std::uint64_t saver) {
  auto name = check_name_length(edit.name, "saved query");
  if (!name) co_return std::unexpected(refusal(std::move(name.error())));
  if (core::char_count(edit.text) > kMaxSavedQueryTextChars) {
    co_return std::unexpected(
        refusal(EngineError::invalid(fmt::format("the query text is over {} characters", kMaxSavedQueryTextChars))));
  }
  const core::UtcDateTime now = utc_now(engine);
  const store::DocumentStore& store = engine.store();
  // Zero asks for a new query; any other id must already have a document.
  const std::uint64_t saved_over = edit.saved_query_id;

  std::optional<store::VersionedDocument<core::SavedQueryDoc>> stored;
  if (saved_over != 0) {
    auto read = co_await store::get_json<core::SavedQueryDoc>(store, saved_query_path(tenant, saved_over));
    if (!read) co_return std::unexpected(refusal(EngineError::from_store(std::move(read.error()))));
    if (!*read) co_return std::unexpected(refusal(EngineError::not_found(fmt::format("saved query {}", saved_over))));
    // Compares the document's own counter with the one the editor opened. If version 5 is stored
    // and the edit began from 4, the save is refused and version 5 goes back with the refusal.
    if ((*read)->document.version != edit.edited_from_version)
      co_return std::unexpected(saved_over_refusal(std::move((*read)->document)));
    // Kept with the store's version, which the write below names as the one it replaces. This
    // covers a save that lands after the check above.
    stored = std::move(*read);
  }
  // Overwriting leaves the owner as it was; the saver is recorded in updated_by only.
  const std::uint64_t owner = stored ? stored->document.owner_user_id : saver;

  // Assigned inside the callback for a new query, so it can be used only once the catalog update
  // has succeeded.
  std::uint64_t id = saved_over;
  CatalogChange check = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    if (auto unique = check_unique_name(catalog, edit, *name, owner); !unique) return unique;
    if (saved_over == 0) {
      // The counter only grows: an id handed out here is never handed out again, used or not.
      id = next_catalog_id(catalog.next_saved_query_id, catalog.saved_queries);
      // Zero from next_catalog_id means that no id is free; it could not be used anyway, as it
      // marks an unsaved query.
      if (id == 0) return std::unexpected(EngineError::invalid("the workspace has no saved query ids left"));
      catalog.next_saved_query_id = id + 1;
    }
    return {};
  };
  if (auto checked = co_await update_catalog(engine, tenant, check); !checked)
    co_return std::unexpected(refusal(std::move(checked.error())));

  core::SavedQueryDoc doc;
  doc.saved_query_id = id;
  // Moved only now, since the callback above reads the name through a reference.
  doc.name = std::move(*name);
  doc.folder = edit.folder;
  doc.owner_user_id = owner;
  doc.text = std::move(edit.text);
  // A new query starts at 1 and each overwrite adds one, so 5 becomes 6. The editor sends this
  // number back as edited_from_version.
  doc.version = stored ? stored->document.version + 1 : 1;
  doc.created_at = stored ? stored->document.created_at : now;
  doc.updated_at = now;
  doc.updated_by = saver;
  const std::string path = saved_query_path(tenant, id);
  // Create-only for a new query: a document found at its fresh id (a catalog whose counter went
  // back) is neither replaced nor shown; it fails the save as the store's error.
  std::optional<store::StoreResult<store::ObjectVersion>> written;
  if (stored)
    written = co_await store::update_json(store, path, doc, stored->version);
  else
    written = co_await store::create_json(store, path, doc);
  if (!*written) {
    // Only an overwrite that lost to another save gets the answer with the stored document. A
    // conflict on a new query means that its id was taken, and it goes back as a plain store
    // error.
    if (!stored || !written->error().is_conflict())
      co_return std::unexpected(refusal(EngineError::from_store(std::move(written->error()))));
    // Read again because the copy in `stored` is the one that lost. If the query was deleted in
    // the meantime, the load's NotFound is returned instead.
    auto current = co_await load_saved_query(store, tenant, id);
    if (!current) co_return std::unexpected(refusal(std::move(current.error())));
    co_return std::unexpected(saved_over_refusal(std::move(*current)));
  }

  // Comes after the write and is built from the written document, so a save refused on the way
  // leaves the listed summary as it was.
  CatalogChange list = [&doc](core::Catalog& catalog) -> std::expected<void, EngineError> {
    catalog.saved_queries.insert_or_assign(doc.saved_query_id, core::saved_query_summary(doc));
    return {};
  };
  if (auto listed = co_await update_catalog(engine, tenant, list); !listed)
    co_return std::unexpected(refusal(std::move(listed.error())));
  co_return doc;
}

// Checks the mode, role and statement before reading anything. It then looks the name up to tell a
// create from an alter, lists the summary, which settles the id, and writes the document under
// that id.
boost::asio::awaitable<std::expected<core::ReplayQueryDoc, EngineError>> save_replay_query(
    Engine& engine, std::uint64_t tenant, ReplayQueryStatement statement, QueryActor actor, bool ask_mode) {
  constexpr std::string_view kWhat = "saving replay queries";
  if (ask_mode) co_return std::unexpected(EngineError::invalid(fmt::format("Ask doesn't allow this: {}", kWhat)));
  // An ordered comparison: it relies on the roles being declared from least to most powerful, and
  // refuses any that rank with Viewer or below.
  if (actor.role <= AccountRole::Viewer)
    co_return std::unexpected(EngineError::invalid(fmt::format("Viewers can't use the Query Workbench for {}", kWhat)));
  auto name = core::checked_query_name("replay query", statement.name);
  if (!name) co_return std::unexpected(EngineError::invalid(std::move(name.error())));
  if (auto text = core::check_query_text(statement.text); !text)
    co_return std::unexpected(EngineError::invalid(std::move(text.error())));
  if (auto folder = check_replay_folder(statement.folder); !folder) co_return std::unexpected(std::move(folder.error()));

  auto read = co_await load_catalog(engine, tenant);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Kept as a local for the whole call, because the entry found in it is only pointed to.
  const core::Catalog first = std::move(*read);
  std::optional<core::ReplayQueryDoc> stored;
  if (const core::ReplayQuerySummary* found = find_replay(first, statement.folder, *name)) {
    // A plain create never replaces; only a statement with or_alter goes on to the owner check and
    // loads the stored query.
    if (!statement.or_alter) {
      co_return std::unexpected(EngineError::invalid(fmt::format(
          "there is already a replay query named {}. Use CREATE OR ALTER REPLAY", replay_name_text(statement.folder, *name))));
    }
    if (found->owner_user_id != actor.user_id && !is_workspace_admin(actor.role)) {
      co_return std::unexpected(
          EngineError::invalid(fmt::format("Only the owner of [{}] and workspace admins can change it", *name)));
    }
    auto loaded = co_await load_replay_query(engine.store(), tenant, found->replay_query_id);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    stored = std::move(*loaded);
  }

  const core::UtcDateTime now = utc_now(engine);
  // Filled in two parts. What the summary shows is set here, before the catalog update that builds
  // it; the rest follows after. The name and folder are copied, because the callback still
  // searches by them.
  core::ReplayQueryDoc doc;
  doc.name = *name;
  doc.folder = statement.folder;
  // An admin who alters someone else's query does not become its owner.
  doc.owner_user_id = stored ? stored->owner_user_id : actor.user_id;
  doc.updated_at = now;
  doc.read_only = statement.read_only;
  CatalogChange list = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    // Looked up again in the catalog being changed, since the first lookup was made on an earlier
    // read and another create may have taken the name since.
    if (!stored && !statement.or_alter && find_replay(catalog, statement.folder, *name)) {
      return std::unexpected(EngineError::invalid(fmt::format(
          "There is already a replay query named {}. Use CREATE OR ALTER REPLAY", replay_name_text(statement.folder, *name))));
    }
    // An alter keeps its id. A create takes the counter's value and moves it on: 12 is handed out
    // and 13 is left for the next.
    doc.replay_query_id = stored ? stored->replay_query_id : catalog.next_replay_query_id++;
    catalog.replay_queries.insert_or_assign(doc.replay_query_id, replay_query_summary(doc));
    return {};
  };
  // Must succeed before the write below, whose path is built from the id assigned in the callback.
  if (auto listed = co_await update_catalog(engine, tenant, list); !listed) co_return std::unexpected(std::move(listed.error()));

  doc.params = std::move(statement.params);
  doc.text = std::move(statement.text);
  // Counts on from the loaded document, or starts at 1 for a create.
  doc.version = stored ? stored->version + 1 : 1;
  doc.created_at = stored ? stored->created_at : now;
  doc.updated_by = actor.user_id;
  if (auto written = co_await write_replay_query(engine.store(), tenant, doc); !written)
    co_return std::unexpected(std::move(written.error()));
  co_return doc;
}

// The permission check and the unlisting happen in the same catalog update, so the decision is
// made on the entry that is erased. Any refusal returns before the document is touched.
boost::asio::awaitable<std::expected<void, EngineError>> remove_saved_query(Engine& engine, std::uint64_t tenant,
                                                                            std::uint64_t id, QueryActor actor) {
  CatalogChange unlist = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    const auto listed = catalog.saved_queries.find(id);
    if (listed == catalog.saved_queries.end())
      return std::unexpected(EngineError::not_found(fmt::format("saved query {}", id)));
    // Admin rights reach shared queries only: an admin can delete another user's query under
    // Shared but is refused for one under Mine.
    const bool shared_by_admin = listed->second.folder == SavedQueryFolder::Shared && is_workspace_admin(actor.role);
    if (listed->second.owner_user_id != actor.user_id && !shared_by_admin) {
      return std::unexpected(
          EngineError::forbidden("only the owner (and workspace admins, for a shared query) can delete it"));
    }
    catalog.saved_queries.erase(id);
    return {};
  };
  if (auto unlisted = co_await update_catalog(engine, tenant, unlist); !unlisted) co_return unlisted;
  // By now the query is off the list, so a failure here is reported for a query that lookups
  // through the catalog no longer find.
  co_return co_await delete_saved_query(engine.store(), tenant, id);
}

// Works in the same order as remove_saved_query: check and unlist together, then delete the
// document.
boost::asio::awaitable<std::expected<void, EngineError>> remove_replay_query(Engine& engine, std::uint64_t tenant,
                                                                             std::uint64_t id, QueryActor actor) {
  CatalogChange unlist = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    const auto listed = catalog.replay_queries.find(id);
    if (listed == catalog.replay_queries.end())
      return std::unexpected(EngineError::not_found(fmt::format("replay query {}", id)));
    // Unlike saved queries, the folder plays no part here; an admin may delete any replay query.
    if (listed->second.owner_user_id != actor.user_id && !is_workspace_admin(actor.role))
      return std::unexpected(EngineError::forbidden("only the replay query's owner and workspace admins can delete it"));
    catalog.replay_queries.erase(id);
    return {};
  };
  if (auto unlisted = co_await update_catalog(engine, tenant, unlist); !unlisted) co_return unlisted;
  co_return co_await delete_replay_query(engine.store(), tenant, id);
}

// Settles what a leaving user owned. Saved queries under Mine are deleted, while shared ones and
// all replay queries go to the new owner. Documents are changed first and the catalog last, in a
// single update.
boost::asio::awaitable<std::expected<void, EngineError>> hand_over_queries(Engine& engine, std::uint64_t tenant,
                                                                           std::uint64_t leaving,
                                                                           std::uint64_t new_owner) {
  auto read = co_await load_catalog(engine, tenant);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The ids come from this one reading, so a query the leaving user lists later is not covered.
  const core::Catalog listed = std::move(*read);
  const store::DocumentStore& store = engine.store();

  std::vector<std::uint64_t> dropped;
  std::vector<core::SavedQuerySummary> moved;
  for (const auto& [id, summary] : listed.saved_queries) {
    if (summary.owner_user_id != leaving) continue;
    // Only noted here and deleted after both loops, so a hand-over that fails returns before any
    // query is lost.
    if (summary.folder == SavedQueryFolder::Mine) {
      dropped.push_back(id);
      continue;
    }
    // For Shared, check_unique_name pays no heed to the owner, so the change of owner has no
    // bearing on the name rule there.
    auto given = co_await hand_over_query_doc<core::SavedQueryDoc>(store, saved_query_path(tenant, id), new_owner,
                                                                   fmt::format("saved query {}", id));
    if (!given) co_return std::unexpected(std::move(given.error()));
    // A query that was passed over is not added, and its catalog entry stays as it is.
    if (*given) moved.push_back(core::saved_query_summary(**given));
  }
  std::vector<core::ReplayQuerySummary> moved_replays;
  for (const auto& [id, summary] : listed.replay_queries) {
    if (summary.owner_user_id != leaving) continue;
    auto given = co_await hand_over_query_doc<core::ReplayQueryDoc>(store, replay_query_path(tenant, id), new_owner,
                                                                    fmt::format("replay query {}", id));
    if (!given) co_return std::unexpected(std::move(given.error()));
    if (*given) moved_replays.push_back(replay_query_summary(**given));
  }
  // Reached only when every hand-over above went through. The first failed deletion ends the call
  // before the catalog is changed.
  for (std::uint64_t id : dropped) {
    if (auto deleted = co_await delete_saved_query(store, tenant, id); !deleted) co_return deleted;
  }
  // With nothing deleted or moved there is nothing to record, so the catalog is not written.
  if (dropped.empty() && moved.empty() && moved_replays.empty()) co_return std::expected<void, EngineError>{};

  // The summaries come from the documents as written, so they carry what a save slipped in.
  CatalogChange hand_over = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    // Works on the ids gathered above and leaves other entries alone, so changes made to them
    // since the first reading are kept.
    for (std::uint64_t id : dropped) catalog.saved_queries.erase(id);
    for (const core::SavedQuerySummary& summary : moved) catalog.saved_queries.insert_or_assign(summary.saved_query_id, summary);
    for (const core::ReplayQuerySummary& summary : moved_replays)
      catalog.replay_queries.insert_or_assign(summary.replay_query_id, summary);
    return {};
  };
  // Until this update goes through, the catalog still names the leaving user as owner, so a call
  // repeated after a failure takes up the same queries again.
  co_return co_await update_catalog(engine, tenant, hand_over);
}

}  // namespace tabrix::engine
