#include "tabrix-engine/queries/queries.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/workspace/folder.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/document_update.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

// The document at `path`, or NotFound `missing`.
template <class Doc>
boost::asio::awaitable<std::expected<Doc, EngineError>> load_query_doc(const store::DocumentStore& store,
                                                                        std::string path, std::string missing) {
  auto read = co_await store::get_json<Doc>(store, std::move(path));
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  if (!*read) co_return std::unexpected(EngineError::not_found(std::move(missing)));
  co_return std::move((*read)->document);
}

template <class Doc>
boost::asio::awaitable<std::expected<void, EngineError>> put_query_doc(const store::DocumentStore& store,
                                                                        std::string path, const Doc& doc) {
  auto put = co_await store::put_json(store, std::move(path), doc);
  if (!put) co_return std::unexpected(EngineError::from_store(std::move(put.error())));
  co_return std::expected<void, EngineError>{};
}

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
  bool readable = false;
  DocumentHooks<Doc> hooks;
  hooks.read = [&]() -> boost::asio::awaitable<std::expected<std::optional<store::VersionedDocument<Doc>>, EngineError>> {
    auto read = co_await store::get_json<Doc>(store, path);
    readable = read && read->has_value();
    if (!readable) co_return std::nullopt;
    co_return std::move(*read);
  };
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

core::ReplayQuerySummary replay_query_summary(const core::ReplayQueryDoc& doc) {
  return {doc.replay_query_id, doc.name, doc.folder, doc.owner_user_id, doc.updated_at, doc.read_only};
}

using core::AccountRole;
using core::SavedQueryFolder;

bool is_workspace_admin(AccountRole role) { return role == AccountRole::Admin || role == AccountRole::Owner; }

// Who may save `edit`, judged on one catalog; gives the saved query's owner.
std::expected<std::uint64_t, EngineError> saving_owner(const core::Catalog& catalog, const SavedQueryEdit& edit,
                                                       const QueryActor& saver) {
  if (edit.folder == SavedQueryFolder::Shared && saver.role <= AccountRole::Viewer)
    return std::unexpected(EngineError::forbidden("viewers save queries to My queries only"));
  if (edit.saved_query_id == 0) return saver.user_id;
  const auto listed = catalog.saved_queries.find(edit.saved_query_id);
  if (listed == catalog.saved_queries.end())
    return std::unexpected(EngineError::not_found(fmt::format("saved query {}", edit.saved_query_id)));
  const core::SavedQuerySummary& summary = listed->second;
  if (summary.owner_user_id == saver.user_id) return summary.owner_user_id;
  if (summary.folder != SavedQueryFolder::Shared || !is_workspace_admin(saver.role)) {
    return std::unexpected(EngineError::forbidden(
        "only the owner (and workspace admins, for a shared query) can save over it; use Save as"));
  }
  if (edit.folder != summary.folder) return std::unexpected(EngineError::forbidden("only the owner can move a saved query"));
  return summary.owner_user_id;
}

// Names are unique per list: "shared" across owners, "mine" per owner.
std::expected<void, EngineError> check_unique_name(const core::Catalog& catalog, const SavedQueryEdit& edit,
                                                   std::string_view name, std::uint64_t owner) {
  for (const auto& [id, other] : catalog.saved_queries) {
    if (edit.saved_query_id != 0 && id == edit.saved_query_id) continue;
    if (other.folder != edit.folder) continue;
    if (edit.folder == SavedQueryFolder::Mine && other.owner_user_id != owner) continue;
    if (core::equal_ignoring_ascii_case(other.name, name))
      return std::unexpected(EngineError::invalid(fmt::format("there is already a saved query named '{}' in that folder", name)));
  }
  return {};
}

constexpr std::size_t kMaxReplayFolderChars = 64;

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
  for (const auto& [id, summary] : catalog.replay_queries)
    if (core::same_folder(summary.folder, folder) && core::equal_ignoring_ascii_case(summary.name, name)) return &summary;
  return nullptr;
}

// "[name]", after "folder." when there is a folder.
std::string replay_name_text(const std::optional<std::string>& folder, std::string_view name) {
  return folder ? fmt::format("{}.[{}]", *folder, name) : fmt::format("[{}]", name);
}

SavedQueryRefusal refusal(EngineError error) { return {std::move(error), std::nullopt}; }

}  // namespace

std::string saved_query_path(std::uint64_t tenant, std::uint64_t id) {
  return fmt::format("u{}/saved-queries/{}.json", tenant, id);
}

std::string replay_query_path(std::uint64_t tenant, std::uint64_t id) {
  return fmt::format("u{}/replays/{}.json", tenant, id);
}

boost::asio::awaitable<std::expected<core::SavedQueryDoc, EngineError>> load_saved_query(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id) {
  return load_query_doc<core::SavedQueryDoc>(store, saved_query_path(tenant, id), fmt::format("saved query {}", id));
}

boost::asio::awaitable<std::expected<core::ReplayQueryDoc, EngineError>> load_replay_query(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id) {
  return load_query_doc<core::ReplayQueryDoc>(store, replay_query_path(tenant, id), fmt::format("replay query {}", id));
}

boost::asio::awaitable<std::expected<std::optional<core::ReplayQueryDoc>, EngineError>> find_replay_by_name(
    const Engine& engine, std::uint64_t tenant, std::optional<std::string> folder, std::string name) {
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const core::ReplayQuerySummary* found = find_replay(*catalog, folder, name);
  if (found == nullptr) co_return std::nullopt;
  auto loaded = co_await load_replay_query(engine.store(), tenant, found->replay_query_id);
  if (loaded) co_return std::move(*loaded);
  if (loaded.error().kind == EngineError::Kind::NotFound) co_return std::nullopt;
  co_return std::unexpected(std::move(loaded.error()));
}

boost::asio::awaitable<std::expected<std::vector<core::ReplayQueryDoc>, EngineError>> list_replay_queries(
    const Engine& engine, std::uint64_t tenant) {
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  std::vector<core::ReplayQueryDoc> out;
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

boost::asio::awaitable<std::expected<void, EngineError>> delete_saved_query(const store::DocumentStore& store,
                                                                            std::uint64_t tenant, std::uint64_t id) {
  return delete_query_doc(store, saved_query_path(tenant, id));
}

boost::asio::awaitable<std::expected<void, EngineError>> delete_replay_query(const store::DocumentStore& store,
                                                                             std::uint64_t tenant, std::uint64_t id) {
  return delete_query_doc(store, replay_query_path(tenant, id));
}

boost::asio::awaitable<std::expected<core::SavedQueryDoc, SavedQueryRefusal>> save_saved_query(
    Engine& engine, std::uint64_t tenant, SavedQueryEdit edit, QueryActor saver) {
  auto read = co_await load_catalog(engine, tenant);
  if (!read) co_return std::unexpected(refusal(std::move(read.error())));
  const core::Catalog first = std::move(*read);
  auto owner = saving_owner(first, edit, saver);
  if (!owner) co_return std::unexpected(refusal(std::move(owner.error())));
  auto name = core::checked_query_name("saved query", edit.name);
  if (!name) co_return std::unexpected(refusal(EngineError::invalid(std::move(name.error()))));
  if (auto text = core::check_query_text(edit.text); !text)
    co_return std::unexpected(refusal(EngineError::invalid(std::move(text.error()))));

  std::optional<core::SavedQueryDoc> stored;
  if (edit.saved_query_id != 0) {
    auto loaded = co_await load_saved_query(engine.store(), tenant, edit.saved_query_id);
    if (!loaded) co_return std::unexpected(refusal(std::move(loaded.error())));
    if (loaded->version != edit.edited_from_version) {
      co_return std::unexpected(SavedQueryRefusal{
          EngineError::version_conflict("someone saved this query since you opened it"), std::move(*loaded)});
    }
    stored = std::move(*loaded);
  }
  if (auto unique = check_unique_name(first, edit, *name, *owner); !unique)
    co_return std::unexpected(refusal(std::move(unique.error())));

  const core::UtcDateTime now = utc_now(engine);
  core::SavedQueryDoc doc;
  CatalogChange list = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    // The catalog may have changed since the checks above: they hold on every catalog written.
    auto current_owner = saving_owner(catalog, edit, saver);
    if (!current_owner) return std::unexpected(std::move(current_owner.error()));
    if (auto unique = check_unique_name(catalog, edit, *name, *current_owner); !unique) return unique;
    doc.saved_query_id = edit.saved_query_id != 0 ? edit.saved_query_id : catalog.next_saved_query_id++;
    doc.owner_user_id = *current_owner;
    doc.name = *name;
    doc.folder = edit.folder;
    doc.updated_at = now;
    catalog.saved_queries.insert_or_assign(doc.saved_query_id, core::saved_query_summary(doc));
    return {};
  };
  if (auto listed = co_await update_catalog(engine, tenant, list); !listed)
    co_return std::unexpected(refusal(std::move(listed.error())));

  doc.text = std::move(edit.text);
  doc.version = stored ? stored->version + 1 : 1;
  doc.created_at = stored ? stored->created_at : now;
  doc.updated_by = saver.user_id;
  if (auto written = co_await write_saved_query(engine.store(), tenant, doc); !written)
    co_return std::unexpected(refusal(std::move(written.error())));
  co_return doc;
}

boost::asio::awaitable<std::expected<core::ReplayQueryDoc, EngineError>> save_replay_query(
    Engine& engine, std::uint64_t tenant, ReplayQueryStatement statement, QueryActor actor, bool ask_mode) {
  constexpr std::string_view kWhat = "saving replay queries";
  if (ask_mode) co_return std::unexpected(EngineError::invalid(fmt::format("Ask doesn't allow this: {}", kWhat)));
  if (actor.role <= AccountRole::Viewer)
    co_return std::unexpected(EngineError::invalid(fmt::format("Viewers can't use the Query Workbench for {}", kWhat)));
  auto name = core::checked_query_name("replay query", statement.name);
  if (!name) co_return std::unexpected(EngineError::invalid(std::move(name.error())));
  if (auto text = core::check_query_text(statement.text); !text)
    co_return std::unexpected(EngineError::invalid(std::move(text.error())));
  if (auto folder = check_replay_folder(statement.folder); !folder) co_return std::unexpected(std::move(folder.error()));

  auto read = co_await load_catalog(engine, tenant);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const core::Catalog first = std::move(*read);
  std::optional<core::ReplayQueryDoc> stored;
  if (const core::ReplayQuerySummary* found = find_replay(first, statement.folder, *name)) {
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
  core::ReplayQueryDoc doc;
  doc.name = *name;
  doc.folder = statement.folder;
  doc.owner_user_id = stored ? stored->owner_user_id : actor.user_id;
  doc.updated_at = now;
  doc.read_only = statement.read_only;
  CatalogChange list = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    if (!stored && !statement.or_alter && find_replay(catalog, statement.folder, *name)) {
      return std::unexpected(EngineError::invalid(fmt::format(
          "There is already a replay query named {}. Use CREATE OR ALTER REPLAY", replay_name_text(statement.folder, *name))));
    }
    doc.replay_query_id = stored ? stored->replay_query_id : catalog.next_replay_query_id++;
    catalog.replay_queries.insert_or_assign(doc.replay_query_id, replay_query_summary(doc));
    return {};
  };
  if (auto listed = co_await update_catalog(engine, tenant, list); !listed) co_return std::unexpected(std::move(listed.error()));

  doc.params = std::move(statement.params);
  doc.text = std::move(statement.text);
  doc.version = stored ? stored->version + 1 : 1;
  doc.created_at = stored ? stored->created_at : now;
  doc.updated_by = actor.user_id;
  if (auto written = co_await write_replay_query(engine.store(), tenant, doc); !written)
    co_return std::unexpected(std::move(written.error()));
  co_return doc;
}

boost::asio::awaitable<std::expected<void, EngineError>> remove_saved_query(Engine& engine, std::uint64_t tenant,
                                                                            std::uint64_t id, QueryActor actor) {
  CatalogChange unlist = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    const auto listed = catalog.saved_queries.find(id);
    if (listed == catalog.saved_queries.end())
      return std::unexpected(EngineError::not_found(fmt::format("saved query {}", id)));
    const bool shared_by_admin = listed->second.folder == SavedQueryFolder::Shared && is_workspace_admin(actor.role);
    if (listed->second.owner_user_id != actor.user_id && !shared_by_admin) {
      return std::unexpected(
          EngineError::forbidden("only the owner (and workspace admins, for a shared query) can delete it"));
    }
    catalog.saved_queries.erase(id);
    return {};
  };
  if (auto unlisted = co_await update_catalog(engine, tenant, unlist); !unlisted) co_return unlisted;
  co_return co_await delete_saved_query(engine.store(), tenant, id);
}

boost::asio::awaitable<std::expected<void, EngineError>> remove_replay_query(Engine& engine, std::uint64_t tenant,
                                                                             std::uint64_t id, QueryActor actor) {
  CatalogChange unlist = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    const auto listed = catalog.replay_queries.find(id);
    if (listed == catalog.replay_queries.end())
      return std::unexpected(EngineError::not_found(fmt::format("replay query {}", id)));
    if (listed->second.owner_user_id != actor.user_id && !is_workspace_admin(actor.role))
      return std::unexpected(EngineError::forbidden("only the replay query's owner and workspace admins can delete it"));
    catalog.replay_queries.erase(id);
    return {};
  };
  if (auto unlisted = co_await update_catalog(engine, tenant, unlist); !unlisted) co_return unlisted;
  co_return co_await delete_replay_query(engine.store(), tenant, id);
}

boost::asio::awaitable<std::expected<void, EngineError>> hand_over_queries(Engine& engine, std::uint64_t tenant,
                                                                           std::uint64_t leaving,
                                                                           std::uint64_t new_owner) {
  auto read = co_await load_catalog(engine, tenant);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const core::Catalog listed = std::move(*read);
  const store::DocumentStore& store = engine.store();

  std::vector<std::uint64_t> dropped;
  std::vector<core::SavedQuerySummary> moved;
  for (const auto& [id, summary] : listed.saved_queries) {
    if (summary.owner_user_id != leaving) continue;
    if (summary.folder == SavedQueryFolder::Mine) {
      dropped.push_back(id);
      continue;
    }
    auto given = co_await hand_over_query_doc<core::SavedQueryDoc>(store, saved_query_path(tenant, id), new_owner,
                                                                   fmt::format("saved query {}", id));
    if (!given) co_return std::unexpected(std::move(given.error()));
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
  for (std::uint64_t id : dropped) {
    if (auto deleted = co_await delete_saved_query(store, tenant, id); !deleted) co_return deleted;
  }
  if (dropped.empty() && moved.empty() && moved_replays.empty()) co_return std::expected<void, EngineError>{};

  // The summaries come from the documents as written, so they carry what a save slipped in.
  CatalogChange hand_over = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    for (std::uint64_t id : dropped) catalog.saved_queries.erase(id);
    for (const core::SavedQuerySummary& summary : moved) catalog.saved_queries.insert_or_assign(summary.saved_query_id, summary);
    for (const core::ReplayQuerySummary& summary : moved_replays)
      catalog.replay_queries.insert_or_assign(summary.replay_query_id, summary);
    return {};
  };
  co_return co_await update_catalog(engine, tenant, hand_over);
}

}  // namespace tabrix::engine
