#pragma once
// Replay queries as a Workbench script saves, drops and runs them: the host's side of CREATE
// [OR ALTER] REPLAY, DROP REPLAY and EXEC, against the run's workspace catalog and the replay
// documents of the document store ("u{workspace}/replays/{id}.json").
//
// Who may do what, decided on the run's `RunCaller`:
// - Saving and dropping start with the checks of every changing operation (dataset_changes.hpp):
//   refused in an Ask run ("Ask doesn't allow this: {activity}") and to anyone but an editor or
//   above ("Viewers can't use the Query Workbench for {activity}"); a write-back run skips the
//   editor check. Both 50003.
// - Changing (CREATE OR ALTER of an existing one) or dropping someone else's replay query needs
//   the role admin or owner in the workspace; one's own needs editor or above and no public link,
//   write-back runs included: "Only the owner of [{name}] and workspace admins can change it" /
//   "… can drop it", 50003. A person who reaches the workspace through `tenants` alone is an
//   editor, never an admin.
//
// The catalog is changed only by optimistic updates (`engine::update_catalog`: read with its
// version, change, write on condition of that version, 20 attempts), never by writing back a copy,
// so saves and drops of any number of runs and processes lose nothing of each other: a new replay
// query first reserves its id (`nextReplayQueryId` raised by one), then writes its document, then
// lists its summary; every catalog write sends one `catalogChanged` notice. The summary's write
// re-checks the catalog it reads: a namesake listed meanwhile by another save refuses a new one,
// and an altered one that was dropped meanwhile is not listed again. No lock of this process is
// held while the store is read or written.
//
// Nothing is kept between calls. After a save or a drop the workspace's entry in the API's catalog
// cache is dropped, so the next lookup (a later EXEC of the same run too) reads the new catalog.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-api/error.hpp"
#include "query/run_caller.hpp"
#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-query/run/run_host.hpp"
#include "tabrix-query/script_error.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::api {

/// What the replay operations need besides the caller: the run's workspace catalog as the API's
/// catalog cache holds it (`AccessCaches::cached_catalog`) and the way to drop that cache entry
/// (`AccessCaches::forget_catalog`). Both must be set; they are called from the run's task.
struct ReplayServices {
  /// Its failure becomes the API error's message with 50003.
  std::function<boost::asio::awaitable<std::expected<std::shared_ptr<const core::Catalog>, ApiError>>()> cached_catalog;
  std::function<void()> forget_catalog;
};

/// Whether a replay body only reads: no CREATE or DROP REPLAY, no dataset change, and every
/// replay query it runs (EXEC, INSERT … EXEC), resolved by name among `catalog`'s, is listed
/// read-only. One it cannot resolve counts as one that may write.
[[nodiscard]] bool is_read_only_script(std::span<const query::Statement> body, const core::Catalog& catalog);

/// "[name]", or "folder.[name]": how messages name a stored replay query.
[[nodiscard]] std::string replay_display_text(const std::optional<std::string>& folder, std::string_view name);

/// The runner's record of a stored replay query: its name, folder, whole text, read-only mark, id
/// and a summary of each parameter ("@from DATE = '2024-01-01'"). The text is read again as one
/// CREATE REPLAY statement (`parse_replay_definition`), and that check's error is the answer when
/// it is not.
[[nodiscard]] std::expected<query::ReplayQuery, query::ScriptError> replay_record_from_doc(
    const core::ReplayQueryDoc& doc);

/// The stored replay query that `name` (as a script wrote it, folder and all) means among the
/// catalog's: chosen by the query language's replay-name resolution (its "More than one replay
/// query is named …" error, 208, is the answer), then read from the store. Nothing when no entry
/// matches or its document is gone. A catalog failure: the API error's message, 50003; another
/// engine error: its text, 50007.
///
/// `caller` and `services` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<core::ReplayQueryDoc>, query::ScriptError>>
find_replay_by_name(const RunCaller& caller, const ReplayServices& services, query::ReplayName name);

/// EXEC's lookup: `find_replay_by_name`'s document as the runner's record
/// (`replay_record_from_doc`), nothing when there is none; every error unchanged. Nothing is
/// cached, so a replay query saved earlier in the run is found.
///
/// `caller` and `services` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<query::ReplayQuery>, query::ScriptError>>
find_replay(const RunCaller& caller, const ReplayServices& services, query::ReplayName name);

/// CREATE REPLAY and CREATE OR ALTER REPLAY. In this order: the Ask and editor checks ("saving
/// replay queries"); `request.text` one CREATE REPLAY statement (`parse_replay_definition`, whose
/// parameter texts are stored); the catalog; an existing replay
/// query of the same name and folder (ASCII case ignored, no folder matching only no folder):
/// without `or_alter` "There is already a replay query named {existing's display text}. Use
/// CREATE OR ALTER REPLAY" (50006), with it the owner rule; the read-only mark (`is_read_only_script` over the cached catalog). Then the store's checks, each
/// "invalid: …" with 50006: the name (`core::checked_query_name`; stored trimmed), a folder with a
/// dot or bracket, a text over 200000 characters (Unicode scalar values, not bytes). Engine errors
/// of the save are 50006 with their text ("concurrent update: catalog for tenant 5").
///
/// A new replay query gets version 1, the caller as owner and the current time as creation time;
/// a changed one keeps id, owner and creation time and moves one version up. Gives the saved
/// name and folder.
///
/// `caller` and `services` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<query::SavedReplay, query::ScriptError>> save_replay(
    const RunCaller& caller, const ReplayServices& services, query::ReplaySaveRequest request);

/// DROP REPLAY: the Ask and editor checks ("dropping replay queries"), `find_replay_by_name`
/// (nothing: the answer is false and nothing changes), the owner rule, then the catalog entry
/// removed, the document deleted and the cache entry dropped: true. Engine errors are 50007 with
/// their text ("not found: replay query 3" when another drop was first).
///
/// `caller` and `services` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, query::ScriptError>> drop_replay(
    const RunCaller& caller, const ReplayServices& services, query::ReplayName name);

}  // namespace tabrix::api
