#pragma once
// Storing a report's new versions: a save of the editor's definition, a soft deletion, a rename,
// and the move of its catalog entry to another folder. Each new version is written whole beside
// the older ones and made current by moving the report's pointer under a version check
// (`commit_report_version`), so two writers of one report find out there that they raced and
// exactly one wins; the workspace catalog then follows through `update_catalog`, which re-applies
// its change after a lost race. Notices go out only after the writes they announce.
//
// Who may change a report is the callers' decision; these check what belongs to the report itself
// (its shape, its datasets, its edit lock, the version the editor started from). Every operation
// borrows `engine` until its coroutine ends.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::engine {

class Engine;

/// The name a definition gives its report: its "reportName" text as written, "Untitled report"
/// when it has none or another kind of value.
[[nodiscard]] std::string report_name_of(const core::json::Value& definition);

/// The kind a definition gives its report: "printable" only for exactly that "kind" text, else
/// "dashboard".
[[nodiscard]] std::string report_kind_of(const core::json::Value& definition);

/// Stores `definition` as the next version of `report` (0: a new report, which takes the catalog's
/// next report id and goes into `folder`), saved by `user` who started from `base_version`, and
/// returns it as `load_current_report` would. In order, the first failure ending the save:
/// Invalid "a definition is a JSON object"; the catalog's read; the datasets' binding
/// (`collect_report_datasets`, BindingProblem); for a new report NotFound "folder {}" (the id is
/// consumed once taken); for an existing one NotFound "report {}" (no pointer, or deleted),
/// NotFound "report {} version {}", Lock "take the edit lock before saving" (no live lock), Lock
/// "{} is editing this report" (another user's), VersionConflict "saved from version {}, current
/// is {}"; then the version's write (VersionConflict "report {} version {} was saved by someone
/// else") and the catalog entry. The entry keeps its folder, sharing, link, embedding and keep
/// settings; a new one takes `folder`. An entry that already tells of a later state (a later
/// version, or deleted: a writer that followed this version entered its change while this save
/// lost a race for the catalog) is left as it stands. Sends `catalogChanged` per catalog write
/// (two for a new report) and `definitionChanged` at the end.
///
/// A save asked again after its version was made current but its catalog entry failed (the
/// current version is `base_version` + 1, saved by `user` with this very definition, and the
/// catalog entry does not tell of it yet) is not stale: it writes no version and completes that
/// one, its catalog entry and notices, answering it as saved then.
[[nodiscard]] boost::asio::awaitable<std::expected<ReportVersion, EngineError>> save_report(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, std::uint64_t base_version, std::uint64_t user,
    std::optional<std::uint64_t> folder, core::json::Value definition);

/// The documents' part of deleting `report`: a new version repeating the current definition, its
/// manifest marked deleted and saved by `actor`, made current; the catalog is not touched. Whether
/// the report was live: false, and nothing written, when its current version is deleted already.
/// NotFound "report {}" without a pointer.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, EngineError>> commit_report_deletion(Engine& engine,
                                                                                            std::uint64_t tenant,
                                                                                            std::uint64_t report,
                                                                                            std::uint64_t actor);

/// Deletes `report` softly: `commit_report_deletion`, then the catalog entry (when there is one) is
/// marked deleted with a new `updatedAt`, and the catalog is saved and announced either way.
/// NotFound "report {}" without a pointer. A report already deleted writes no version; its catalog
/// entry, when still live (a deletion that stopped after its version), is marked as above, and
/// otherwise nothing is written.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> delete_report(Engine& engine,
                                                                                    std::uint64_t tenant,
                                                                                    std::uint64_t report,
                                                                                    std::uint64_t actor);

/// Writes a new version of `report` whose definition's "reportName" and manifest's name are `name`
/// trimmed of white space, then puts the name, version and save time on the catalog entry (when
/// there is one; the catalog is saved either way, unless the entry already tells of a later state,
/// as for `save_report`, and stays as it is), then sends `catalogChanged` for a catalog write and
/// `definitionChanged`. Refusals: Invalid "a report needs a name"; Lock "{} is editing this report"
/// when another user holds a live lock (the rename takes none); NotFound "report {}" (no pointer,
/// or deleted); Invalid "the report's definition is not a JSON object" for a stored definition
/// that is neither an object nor null (null becomes an object of the name alone). Returns the new
/// manifest.
[[nodiscard]] boost::asio::awaitable<std::expected<core::ReportManifest, EngineError>> rename_report(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, std::string_view name, std::uint64_t actor);

/// Puts the catalog entry of `report` into folder `target` (none: the top level) and returns the
/// entry as saved; no version is written and neither `version` nor `updatedAt` changes. NotFound
/// "folder {}" for a folder the catalog lacks, NotFound "report {}" for a report missing from it or
/// deleted there; nothing is written then.
[[nodiscard]] boost::asio::awaitable<std::expected<core::ReportSummary, EngineError>> move_report(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, std::optional<std::uint64_t> target);

}  // namespace tabrix::engine
