#pragma once
// Saved and replay query documents: "u{tenant}/saved-queries/{id}.json" and
// "u{tenant}/replays/{id}.json", each one whole JSON document (core::SavedQueryDoc,
// core::ReplayQueryDoc). A saved query's save writes on the version its editor opened, so that a
// save slipping in is never lost; a replay query's save writes unconditionally, last writer
// winning; a hand-over, which changes only the owner of someone else's latest save, writes on the
// version it read. Deletes and replay saves change the catalog's summary first and the document
// second; a saved query's save checks its name in the catalog (and takes a new id there) first,
// writes the document, then its summary. So a summary may name a document that is gone (its load
// is NotFound), or lag behind its document by one save.
//
// `store` (and the document written) are borrowed until the returned coroutine ends.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {

class Engine;

/// The stored saved query `id`, or NotFound "saved query {id}". A stored document that does not
/// read is the Store kind, its text naming the path and the reader's message; it is left as it is.
[[nodiscard]] boost::asio::awaitable<std::expected<core::SavedQueryDoc, EngineError>> load_saved_query(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id);
/// The stored replay query `id`, or NotFound "replay query {id}"; otherwise as `load_saved_query`.
[[nodiscard]] boost::asio::awaitable<std::expected<core::ReplayQueryDoc, EngineError>> load_replay_query(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id);

/// The replay query that the tenant's catalog (`load_catalog`) lists under `folder` and `name`,
/// read by `load_replay_query`. Names and folders compare as `core::same_folder` does: same bytes
/// once ASCII letters A to Z are lowered, nothing else folded ("Ärger" is not "ärger"), nothing
/// trimmed; no folder matches only no folder, never an empty one. The lowest id that matches wins,
/// later ones are not looked at. Nothing when none matches or its document is gone (NotFound); the
/// catalog's error and any other error of the read are returned unchanged.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<core::ReplayQueryDoc>, EngineError>>
find_replay_by_name(const Engine& engine, std::uint64_t tenant, std::optional<std::string> folder, std::string name);

/// Every replay query the tenant's catalog lists (`load_catalog`), read in ascending id. One whose
/// document is gone is left out, as a save or delete caught half-way leaves it; the catalog's
/// error, and any other read's, fail the listing.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::ReplayQueryDoc>, EngineError>>
list_replay_queries(const Engine& engine, std::uint64_t tenant);

/// Writes `doc` at the path of its `saved_query_id`, replacing whatever is there.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> write_saved_query(
    const store::DocumentStore& store, std::uint64_t tenant, const core::SavedQueryDoc& doc);
/// Writes `doc` at the path of its `replay_query_id`, replacing whatever is there.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> write_replay_query(
    const store::DocumentStore& store, std::uint64_t tenant, const core::ReplayQueryDoc& doc);

/// Removes the document; an absent one counts as removed. The caller takes the summary out of the
/// catalog first.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> delete_saved_query(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id);
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> delete_replay_query(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id);

/// Who deletes a query or saves a replay query, and their role in the workspace.
struct QueryActor {
  std::uint64_t user_id = 0;
  core::AccountRole role = core::AccountRole::Viewer;
};

/// What an editor asks to save as a saved query.
struct SavedQueryEdit {
  std::uint64_t saved_query_id = 0;  ///< 0 creates a saved query
  std::string name;
  core::SavedQueryFolder folder = core::SavedQueryFolder::Mine;
  std::string text;
  std::uint64_t edited_from_version = 0;  ///< the version the editor opened; unused when creating
};

/// The longest text of a saved query, in characters (code points, a malformed byte as one).
inline constexpr std::size_t kMaxSavedQueryTextChars = 200000;

/// A refused save: the error, and with VersionConflict the stored document the editor missed.
struct SavedQueryRefusal {
  EngineError error;
  std::optional<core::SavedQueryDoc> current;
};

/// Saves `edit` as user `saver` and gives the document as written. Who may save is the caller's
/// question, asked before: the engine checks no rights. In this order, the first refusal ending
/// the save:
/// 1. the name, trimmed (`check_name_length` with "saved query": Invalid), and the text, at most
///    `kMaxSavedQueryTextChars` (Invalid "the query text is over 200000 characters"); the time of
///    the save is then read once from the engine's clock;
/// 2. for an existing saved query its document, read with its stored version: absent NotFound
///    "saved query {id}", and a version other than `edited_from_version` VersionConflict "someone
///    saved this query since you opened it" with the stored document as `current`;
/// 3. one `update_catalog`: another saved query of the same folder (in "mine" only the owner's: the
///    stored owner of a saved-over query, else `saver`) whose name equals the new one with ASCII
///    case ignored is Invalid "there is already a saved query named '{stored name}' in that
///    folder"; a new saved query takes its id from `nextSavedQueryId`. The catalog is written even
///    when only the check ran;
/// 4. the document, written only on the version read in 2: the stored version plus one with owner
///    and creation kept; a write that loses to another writer is VersionConflict with the document
///    now stored as `current` (NotFound when it is gone), so that of two saves from one version
///    exactly one is kept. A new one is version 1 with `saver` as owner and the save time as
///    creation, written only where nothing is stored: a document already there is the Store
///    kind's AlreadyExists, left as it is;
/// 5. a second `update_catalog` puts the document's summary under its id.
/// Nothing is written before 3; a failure after it leaves what was written (a new saved query's id
/// is then never handed out again). `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::SavedQueryDoc, SavedQueryRefusal>> save_saved_query(
    Engine& engine, std::uint64_t tenant, SavedQueryEdit edit, std::uint64_t saver);

/// A CREATE REPLAY or CREATE OR ALTER REPLAY statement of a Query Workbench script.
struct ReplayQueryStatement {
  std::optional<std::string> folder;
  std::string name;
  std::vector<core::ReplayParamDoc> params;
  std::string text;  ///< the body
  bool read_only = false;
  bool or_alter = false;  ///< CREATE OR ALTER REPLAY
};

/// Saves the replay query of `statement` as `actor` and gives the stored document. Refusals are
/// Invalid, with the script's sentences, in this order, before anything is written: in Ask mode
/// "Ask doesn't allow this: saving replay queries"; a viewer or guest "Viewers can't use the Query
/// Workbench for saving replay queries"; the name (`core::checked_query_name` with "replay query")
/// and text; a folder holding ".", "[" or "]" ("A folder name can't contain a dot or square
/// brackets: '{folder}'") or longer than 64 characters ("A folder name can be 64 characters at
/// most"). The catalog is searched for the folder and name (both compared with ASCII case ignored,
/// no folder matching no folder): when found, plain CREATE is refused with "there is already a
/// replay query named {folder}.[{name}]. Use CREATE OR ALTER REPLAY" ("[{name}]" alone without a
/// folder), and CREATE OR ALTER by someone neither its owner nor a workspace admin or owner with
/// "Only the owner of [{name}] and workspace admins can change it"; its document missing is
/// NotFound "replay query {id}".
///
/// The catalog summary is written first (a new replay query taking `nextReplayQueryId`); on the
/// catalog that write reads, a plain CREATE meeting that name is refused with "There is already a
/// replay query named … Use CREATE OR ALTER REPLAY". Then the document replaces any earlier copy:
/// version 1 and `actor` as owner when new, else the stored version plus one with owner and
/// creation time kept.
[[nodiscard]] boost::asio::awaitable<std::expected<core::ReplayQueryDoc, EngineError>> save_replay_query(
    Engine& engine, std::uint64_t tenant, ReplayQueryStatement statement, QueryActor actor, bool ask_mode);

/// Deletes saved query `id` as `actor`: its owner may, and a workspace admin or owner when it is
/// in "shared"; anyone else is Forbidden "only the owner (and workspace admins, for a shared
/// query) can delete it". One the catalog does not list is NotFound "saved query {id}". The
/// summary leaves the catalog first (`update_catalog`, checking again on each catalog read), then
/// the document is deleted.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> remove_saved_query(Engine& engine,
                                                                                        std::uint64_t tenant,
                                                                                        std::uint64_t id,
                                                                                        QueryActor actor);
/// The same for replay query `id`: its owner or a workspace admin or owner; anyone else Forbidden
/// "only the replay query's owner and workspace admins can delete it"; unlisted NotFound "replay
/// query {id}".
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> remove_replay_query(Engine& engine,
                                                                                         std::uint64_t tenant,
                                                                                         std::uint64_t id,
                                                                                         QueryActor actor);

/// Hands the queries of `leaving`, who leaves the workspace, to `new_owner` (who may be `leaving`
/// itself: the documents are then written again unchanged). Works from one look at the catalog
/// (`load_catalog`, whose error is returned): first each shared saved query and each replay query
/// `leaving` owns, in ascending id, is given `new_owner` and nothing else (version, update time and
/// last saver stay), written on the version read so that a save slipping in is kept: a lost race
/// reads again and sets the owner again, 20 times in all, then ConcurrentUpdate "saved query {id}"
/// or "replay query {id}". A document that is absent or does not read is passed over, and its
/// summary keeps naming `leaving`. Then the documents of the saved queries `leaving` owns in "mine"
/// are deleted. Last, unless nothing was handed over or deleted, one `update_catalog`: the deleted
/// ones leave `savedQueries`, and each handed-over query's entry becomes the summary of its
/// document as written (added if gone meanwhile). A write or delete failure ends the call with the
/// documents before it changed and the catalog not.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> hand_over_queries(Engine& engine,
                                                                                       std::uint64_t tenant,
                                                                                       std::uint64_t leaving,
                                                                                       std::uint64_t new_owner);

}  // namespace tabrix::engine
