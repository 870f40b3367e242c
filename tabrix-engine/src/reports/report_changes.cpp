/*
 * Saves, deletes, renames and moves a tenant's reports across two places: the store, with numbered
 * report versions and a pointer to the current one, and the tenant's catalog, with a summary per
 * report. Saving over a report, renaming and deleting read the pointer, commit the version after
 * it, and only then update the catalog, so an interrupted change leaves the catalog behind the
 * store, not ahead of it. Asking for the same save or deletion again completes it. Catalog lambdas
 * can be applied again after a lost race, so save and rename compare versions before they
 * overwrite an entry. A move touches the catalog alone.
 */
#include "tabrix-engine/reports/report_changes.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/workspace/engine_event.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/events.hpp"
#include "tabrix-engine/reports/edit_locks.hpp"
#include "reports/report_datasets.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;
namespace json = core::json;

// Also the answer for a report marked deleted, so callers cannot tell it from one that was never
// there.
EngineError report_not_found(std::uint64_t report) { return EngineError::not_found(fmt::format("report {}", report)); }

// The current version of a live report with its pointer's store version.
struct CurrentReport {
  // Belongs to the same read as `current`: a commit passes this pointer's store version along with
  // a change built on exactly that state.
  PointerRead pointer;
  ReportVersion current;
};

// Follows the pointer to the version it names. A missing pointer and a version marked deleted both
// end as not found, so a caller that gets a value may build the next version on it.
asio::awaitable<std::expected<CurrentReport, EngineError>> read_live_report(const Engine& engine, std::uint64_t tenant,
                                                                            std::uint64_t report) {
  auto pointer = co_await read_report_pointer(engine.store(), tenant, report);
  if (!pointer) co_return std::unexpected(std::move(pointer.error()));
  if (!*pointer) co_return std::unexpected(report_not_found(report));
  auto current = co_await load_report_at_version(engine.store(), tenant, report, (*pointer)->manifest);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (current->manifest.deleted) co_return std::unexpected(report_not_found(report));
  co_return CurrentReport{std::move(**pointer), std::move(*current)};
}

// Another user's live lock refuses the change; the caller's own lock, through any connection, does not.
asio::awaitable<std::expected<bool, EngineError>> lock_held_by(const Engine& engine, std::uint64_t tenant,
                                                               std::uint64_t report, std::uint64_t user) {
  // Three outcomes: true when `user` holds the lock, false when nobody does, an error when someone
  // else does. save_report insists on true; rename_report goes on with false too.
  auto holder = co_await read_report_lock(engine, tenant, report);
  if (!holder) co_return std::unexpected(std::move(holder.error()));
  if (!*holder) co_return false;
  if ((*holder)->user_id != user)
    co_return std::unexpected(EngineError::lock(fmt::format("{} is editing this report", (*holder)->name)));
  co_return true;
}

// Whether the catalog entry already tells of a later state of the report than `version`: a later
// save's or rename's version, or a deletion, which only ever follows the versions it did not
// refuse. A change that lost the catalog to such a writer would, re-applied, put an older state
// back over it, and a report whose documents say deleted would be listed as live for good (its
// deletion, asked again, finds nothing left to do).
bool entered_later(const core::ReportSummary& entry, std::uint64_t version) {
  return entry.deleted || entry.version > version;
}

}  // namespace

// Falls back to the default title when the definition is no object, lacks the member or holds
// something other than text there. Text is taken as it stands, untrimmed.
std::string report_name_of(const json::Value& definition) {
  const json::Object* object = definition.if_object();
  const json::Value* name = object == nullptr ? nullptr : object->find("reportName");
  const auto text = name == nullptr ? std::nullopt : name->if_text();
  return text ? std::string(*text) : std::string("Untitled report");
}

// Only the exact text "printable" gives that kind; "Printable", a number or a missing member all
// end as "dashboard".
std::string report_kind_of(const json::Value& definition) {
  const json::Object* object = definition.if_object();
  const json::Value* kind = object == nullptr ? nullptr : object->find("kind");
  const auto text = kind == nullptr ? std::nullopt : kind->if_text();
  return text && *text == "printable" ? std::string("printable") : std::string("dashboard");
}

// Creates a report when `report` is 0, otherwise saves the next version over `base_version`. The
// order matters: datasets are checked first, then an id is taken or the current version and lock
// are checked, then the version is committed, then the catalog entry is written and the event
// sent. `folder` counts only when the catalog has no entry for the report yet; an existing entry
// keeps its folder.
asio::awaitable<std::expected<ReportVersion, EngineError>> save_report(Engine& engine, std::uint64_t tenant,
                                                                       std::uint64_t report, std::uint64_t base_version,
                                                                       std::uint64_t user,
                                                                       std::optional<std::uint64_t> folder,
                                                                       json::Value definition) {
  // Must come first: the inserts of "reportId" further down dereference if_object() without
  // another check.
  if (definition.if_object() == nullptr) co_return std::unexpected(EngineError::invalid("a definition is a JSON object"));
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const std::vector<NamedItem> names = dataset_name_index(catalog->datasets);
  // Rewrites the dataset entries of `definition` in place, so everything below, including the
  // comparison with an unfinished save, sees the rewritten form. A refusal here comes before any
  // id is taken or version written.
  auto bound = collect_report_datasets(definition, engine.settings().home, tenant, catalog->datasets, names);
  if (!bound) co_return std::unexpected(std::move(bound.error()));

  std::uint64_t id = report;
  std::uint64_t version = 1;
  std::optional<store::ObjectVersion> pointer_version;
  // The same save asked again after its version became current but its catalog entry failed (a
  // catalog conflict, a crash): that version, which the retry completes instead of refusing it as
  // stale. Only the saver's own next version with the very definition counts, and only while the
  // catalog does not yet tell of it.
  std::optional<ReportVersion> resumed;
  if (report == 0) {
    // Takes the id in a catalog update of its own, before the version is written under it. If a
    // later step fails, the id stays used up and the next new report gets a higher starting point.
    auto taken = co_await update_catalog(engine, tenant, [&](core::Catalog& c) -> std::expected<void, EngineError> {
      if (folder && !c.folders.contains(*folder))
        return std::unexpected(EngineError::not_found(fmt::format("folder {}", *folder)));
      id = next_catalog_id(c.next_report_id, c.reports);
      // 0 is the sign that no id could be found, and it can never be a report's id because callers
      // pass it to ask for a new report.
      if (id == 0) return std::unexpected(EngineError::invalid("no report id is left"));
      c.next_report_id = id + 1;
      return {};
    });
    if (!taken) co_return std::unexpected(std::move(taken.error()));
  } else {
    auto pointer = co_await read_report_pointer(engine.store(), tenant, report);
    if (!pointer) co_return std::unexpected(std::move(pointer.error()));
    if (!*pointer) co_return std::unexpected(report_not_found(report));
    const std::uint64_t current = (*pointer)->manifest;
    // The manifest is enough to check for deletion and the last saver; the whole version is loaded
    // only if an unfinished save has to be compared.
    auto manifest = co_await read_report_manifest(engine.store(), tenant, report, current);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    if (manifest->deleted) co_return std::unexpected(report_not_found(report));
    auto locked = co_await lock_held_by(engine, tenant, report, user);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    // Having no lock at all is refused here as well, not only a lock held by another user.
    if (!*locked) co_return std::unexpected(EngineError::lock("take the edit lock before saving"));
    // Has to happen before the comparison below: the stored definition got its "reportId" when it
    // was saved, so without this the same save asked again would look different and be refused.
    definition.if_object()->insert("reportId", json::Value(id));
    if (base_version != current) {
      const auto entry = catalog->reports.find(report);
      // Asks whether the catalog has moved past the base. With base 4 and current 5, an entry at
      // 4, or no entry, means the save of 5 is unfinished; an entry at 5 means it was completed,
      // and asking again is a plain conflict.
      const bool entered = entry != catalog->reports.end() && entered_later(entry->second, base_version);
      if (current == base_version + 1 && manifest->saved_by == user && !entered) {
        auto unfinished = co_await load_report_at_version(engine.store(), tenant, report, current);
        if (!unfinished) co_return std::unexpected(std::move(unfinished.error()));
        // Both sides have been through the same rewriting, so equal encoded text means the same
        // save. Any difference leaves `resumed` empty and ends in the version conflict.
        if (store::encode_json(unfinished->definition) == store::encode_json(definition))
          resumed = std::move(*unfinished);
      }
      if (!resumed)
        co_return std::unexpected(
            EngineError::version_conflict(fmt::format("saved from version {}, current is {}", base_version, current)));
    }
    version = current + 1;
    // Stays empty for a new report, which has no pointer to replace.
    pointer_version = (*pointer)->version;
  }

  definition.if_object()->insert("reportId", json::Value(id));
  const std::string name = report_name_of(definition);
  const std::string kind = report_kind_of(definition);
  // A resumed save keeps the time stored with its version, so the catalog entry agrees with the
  // manifest instead of showing the time of the retry.
  const core::UtcDateTime now = resumed ? resumed->manifest.saved_at : utc_now(engine);
  core::ReportManifest manifest{version, id, name, bound->dataset_ids, bound->references, user, now, false};
  if (resumed) {
    // Replaces the manifest just built, including its number: with base 4 and current 5 that one
    // says 6, but the version being completed is 5, and nothing is committed again.
    manifest = std::move(resumed->manifest);
  } else {
    auto written = co_await commit_report_version(engine.store(), manifest, definition, tenant, id, pointer_version);
    if (!written) co_return std::unexpected(std::move(written.error()));
    manifest.version = *written;
  }

  // By now the version is current in the store. If this update fails, the caller gets the error,
  // and the same save asked again ends up here through `resumed`.
  auto entered = co_await update_catalog(engine, tenant, [&](core::Catalog& c) -> std::expected<DocumentChange, EngineError> {
    core::ReportSummary entry;
    if (const auto found = c.reports.find(id); found != c.reports.end()) {
      // An entry at the very same version is not later, so applying this twice is harmless; one at
      // a higher version, or deleted, is left as it is.
      if (entered_later(found->second, manifest.version)) return DocumentChange::Keep;
      entry = found->second;
    } else {
      // Only an entry made here gets a creation time and a folder; an existing one was copied
      // above and keeps both.
      entry.created_at = now;
      entry.folder_id = folder;
    }
    entry.report_id = id;
    entry.name = name;
    entry.version = manifest.version;
    // Counts own and outside datasets together: two ids and one reference give 3.
    entry.dataset_count = manifest.dataset_ids.size() + manifest.references.size();
    entry.dataset_ids = manifest.dataset_ids;
    entry.references = manifest.references;
    entry.kind = kind;
    entry.updated_at = now;
    entry.deleted = false;
    c.reports.insert_or_assign(id, std::move(entry));
    return DocumentChange::Write;
  });
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  // Sent after both the store and the catalog have accepted the change, so no failed save is
  // announced.
  broadcast_engine_event(engine.events(), core::events::DefinitionChanged{tenant, id, manifest.version, user});
  co_return ReportVersion{std::move(manifest), std::move(definition)};
}

// Deletes by adding a version marked deleted, which keeps the last definition and dataset lists: a
// report at version 7 gets a deleted version 8. True means this call wrote that version, false
// that the report was deleted already. The catalog is left to the caller.
asio::awaitable<std::expected<bool, EngineError>> commit_report_deletion(Engine& engine, std::uint64_t tenant,
                                                                         std::uint64_t report, std::uint64_t actor) {
  auto pointer = co_await read_report_pointer(engine.store(), tenant, report);
  if (!pointer) co_return std::unexpected(std::move(pointer.error()));
  if (!*pointer) co_return std::unexpected(report_not_found(report));
  auto current = co_await load_report_at_version(engine.store(), tenant, report, (*pointer)->manifest);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (current->manifest.deleted) co_return false;

  core::ReportManifest manifest = current->manifest;
  manifest.version = (*pointer)->manifest + 1;
  manifest.report_id = report;
  manifest.saved_by = actor;
  manifest.saved_at = utc_now(engine);
  manifest.deleted = true;
  auto written =
      co_await commit_report_version(engine.store(), manifest, current->definition, tenant, report, (*pointer)->version);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return true;
}

asio::awaitable<std::expected<void, EngineError>> delete_report(Engine& engine, std::uint64_t tenant,
                                                                std::uint64_t report, std::uint64_t actor) {
  auto live = co_await commit_report_deletion(engine, tenant, report, actor);
  if (!live) co_return std::unexpected(std::move(live.error()));
  // A deletion that stopped after its version (a killed process, a lost catalog race) left the
  // entry live: listed, yet answering 404. Asked again it finds the documents deleted and marks
  // the entry still.
  const bool was_live = *live;
  // Marks the entry whichever call wrote the deleted version, so a repeated deletion can finish
  // the work. When the entry is missing or marked already, `was_live` alone decides whether the
  // catalog is written.
  co_return co_await update_catalog(
      engine, tenant, [&engine, report, was_live](core::Catalog& c) -> std::expected<DocumentChange, EngineError> {
        const auto found = c.reports.find(report);
        if (found != c.reports.end() && !found->second.deleted) {
          found->second.deleted = true;
          found->second.updated_at = utc_now(engine);
          return DocumentChange::Write;
        }
        return was_live ? DocumentChange::Write : DocumentChange::Keep;
      });
}

// Writes a new version that differs from the current one in its name, saver and time. The name
// goes into both the definition and the manifest, since a later save derives it from the
// definition again.
asio::awaitable<std::expected<core::ReportManifest, EngineError>> rename_report(Engine& engine, std::uint64_t tenant,
                                                                               std::uint64_t report,
                                                                               std::string_view name,
                                                                               std::uint64_t actor) {
  const std::string trimmed(core::trim_white_space(name));
  if (trimmed.empty()) co_return std::unexpected(EngineError::invalid("a report needs a name"));
  // Only the error matters here; a rename does not need the caller to hold the lock.
  auto locked = co_await lock_held_by(engine, tenant, report, actor);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  auto live = co_await read_live_report(engine, tenant, report);
  if (!live) co_return std::unexpected(std::move(live.error()));
  json::Value definition = std::move(live->current.definition);
  // A null definition holds nothing to lose, so it becomes an empty object that can carry the
  // name.
  if (definition.is_null()) definition = json::Value(json::Object{});
  // Only an object can carry the name; anything else would have to be thrown away to rename it.
  if (definition.if_object() == nullptr)
    co_return std::unexpected(EngineError::invalid("the report's definition is not a JSON object"));
  definition.if_object()->insert("reportName", json::Value(trimmed));

  const core::ReportManifest& old = live->current.manifest;
  // The dataset lists are carried over unchanged, because a rename does not touch the definition's
  // "datasets".
  core::ReportManifest manifest{live->pointer.manifest + 1, report, trimmed, old.dataset_ids, old.references,
                                actor, utc_now(engine), false};
  auto written =
      co_await commit_report_version(engine.store(), manifest, definition, tenant, report, live->pointer.version);
  if (!written) co_return std::unexpected(std::move(written.error()));
  manifest.version = *written;
  // Updates only the name, version and time; folder, kind and dataset fields stay. A report
  // without an entry gets none here.
  auto entered = co_await update_catalog(engine, tenant, [&](core::Catalog& c) -> std::expected<DocumentChange, EngineError> {
    if (const auto found = c.reports.find(report); found != c.reports.end()) {
      if (entered_later(found->second, manifest.version)) return DocumentChange::Keep;
      found->second.name = trimmed;
      found->second.version = manifest.version;
      found->second.updated_at = manifest.saved_at;
    }
    return DocumentChange::Write;
  });
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  broadcast_engine_event(engine.events(), core::events::DefinitionChanged{tenant, report, manifest.version, actor});
  co_return manifest;
}

// The folder is kept only in the catalog entry, so a move writes no report version, asks for no
// lock and sends no event. No `target` leaves the report without a folder.
asio::awaitable<std::expected<core::ReportSummary, EngineError>> move_report(Engine& engine, std::uint64_t tenant,
                                                                            std::uint64_t report,
                                                                            std::optional<std::uint64_t> target) {
  core::ReportSummary moved;
  auto updated = co_await update_catalog(engine, tenant, [&](core::Catalog& c) -> std::expected<void, EngineError> {
    // Checked inside the update, against the same catalog that is changed, so the folder exists in
    // the state the move is applied to.
    if (target && !c.folders.contains(*target))
      return std::unexpected(EngineError::not_found(fmt::format("folder {}", *target)));
    const auto found = c.reports.find(report);
    if (found == c.reports.end() || found->second.deleted) return std::unexpected(report_not_found(report));
    found->second.folder_id = target;
    // Copied on each run of the lambda, so the caller gets the summary from the last one applied.
    moved = found->second;
    return {};
  });
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return moved;
}

}  // namespace tabrix::engine
