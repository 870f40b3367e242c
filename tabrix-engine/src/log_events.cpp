/*
 * Gives the engine's log events one fixed wording and shape. Each public function passes its
 * arguments to emit_if_enabled together with a constant that holds the level, target, message and
 * field names. Names and arguments are paired by position, so a field list, the call that uses it
 * and the function's parameters must keep the same order. The functions return nothing and leave
 * the handling of the reported event to their caller.
 */
#include "log_events.hpp"

namespace tabrix::engine::log_events {
namespace {

using core::trace::EventDef;
using core::trace::emit_if_enabled;
using core::trace::Level;

// Targets that group the events by area. They are part of what a log filter can match, so renaming
// one changes which events such a filter catches.
constexpr std::string_view kEngine = "tabrix_engine";
constexpr std::string_view kStorage = "tabrix_engine::storage";
constexpr std::string_view kMaintenance = "tabrix_engine::maintenance";
constexpr std::string_view kLive = "tabrix_engine::live";
constexpr std::string_view kCommit = "tabrix_engine::commit";
constexpr std::string_view kDatasets = "tabrix_engine::datasets";
constexpr std::string_view kImport = "tabrix_engine::import";

// The three amounts follow the ids in the order used, would, limit, which publication_refused must
// repeat.
constexpr std::string_view kRefusedFields[] = {"tenant", "dataset", "used", "would", "limit"};
// Shared by the failure events that concern one dataset; adding a name here means adding an
// argument to each of their calls.
constexpr std::string_view kTenantDatasetError[] = {"tenant", "dataset", "error"};
constexpr std::string_view kTenant[] = {"tenant"};
constexpr std::string_view kTenantExpired[] = {"tenant", "expired"};
constexpr std::string_view kTenantDatasets[] = {"tenant", "datasets"};
constexpr std::string_view kTenantDatasetRemoved[] = {"tenant", "dataset", "removed"};
constexpr std::string_view kTenantDatasetManifest[] = {"tenant", "dataset", "manifest"};
constexpr std::string_view kTenantKeysRows[] = {"tenant", "keys", "rows"};
constexpr std::string_view kTenantDataset[] = {"tenant", "dataset"};
// "fields" is a count here, passed as a number, not a list of names.
constexpr std::string_view kTenantDatasetFields[] = {"tenant", "dataset", "fields"};
// The longest list, with five names; "by" comes last, after the row count.
constexpr std::string_view kImportPublishedFields[] = {"tenant", "dataset", "generation", "rows", "by"};
constexpr std::string_view kTenantDatasetPath[] = {"tenant", "dataset", "path"};
// The only list here without a tenant, so its event can be traced to a workspace only through the
// path.
constexpr std::string_view kPathError[] = {"path", "error"};

}  // namespace

// __FILE__ and __LINE__ expand at the definition, so an event points to this place and not to the
// code that called the function. A refusal is logged as Info, unlike the failed operations below,
// which are warnings.
constexpr EventDef kPublicationRefused{Level::Info, kStorage, "storage limit: publication refused",
                                       kRefusedFields, __FILE__, __LINE__};
constexpr EventDef kNotingStoredBytesFailed{Level::Warn, kStorage, "noting a dataset's stored bytes failed",
                                            kTenantDatasetError, __FILE__, __LINE__};
// The only Debug event here: the message says the work goes on in the next pass, so nothing is
// lost.
constexpr EventDef kMaintenanceBudgetSpent{Level::Debug, kMaintenance,
                                           "maintenance budget spent; continuing next pass", kTenant, __FILE__,
                                           __LINE__};
constexpr EventDef kExpiredSavedVersionsDeleted{Level::Info, kMaintenance, "expired saved versions deleted",
                                                kTenantExpired, __FILE__, __LINE__};
constexpr EventDef kRepairedStoredBytes{Level::Info, kMaintenance, "repaired cached stored bytes", kTenantDatasets,
                                        __FILE__, __LINE__};
// Carries the dataset as well as the count, whereas the event for saved versions reports a count
// for the tenant alone.
constexpr EventDef kExpiredLiveResultsRemoved{Level::Info, kMaintenance, "expired live results removed",
                                              kTenantDatasetRemoved, __FILE__, __LINE__};
constexpr EventDef kCompacted{Level::Info, kMaintenance, "compacted", kTenantDatasetManifest, __FILE__, __LINE__};
// Reports keys and rows for the tenant as a whole, so no dataset is named.
constexpr EventDef kRetentionRemovedSnapshotDates{Level::Info, kMaintenance,
                                                  "tenant retention removed snapshot dates", kTenantKeysRows,
                                                  __FILE__, __LINE__};
// The one event under the plain engine target rather than one of the narrower ones.
constexpr EventDef kReplacementReadBackFailed{Level::Warn, kEngine, "reading the version of a replacement back failed",
                                              kTenantDatasetError, __FILE__, __LINE__};
constexpr EventDef kNotingDisplayChangeFailed{Level::Warn, kDatasets, "noting the display change on the catalog failed",
                                             kTenantDatasetError, __FILE__, __LINE__};
// A warning without an error field: the message itself gives the cause and the effect, that the
// dataset reads as empty.
constexpr EventDef kLiveNestingTooDeep{Level::Warn, kLive, "live datasets nest too deep; this one reads as empty",
                                       kTenantDataset, __FILE__, __LINE__};

constexpr EventDef kDatasetFieldsReplaced{Level::Info, kDatasets, "dataset fields replaced", kTenantDatasetFields,
                                          __FILE__, __LINE__};

// All five parameters have the same type, so the compiler would not notice two of them swapped,
// here or at a caller.
void publication_refused(std::uint64_t tenant, std::uint64_t dataset, std::uint64_t used, std::uint64_t would,
                         std::uint64_t limit) {
  emit_if_enabled(kPublicationRefused, tenant, dataset, used, would, limit);
}

// The error comes as a view, so the caller's text must stay alive until the call returns.
void noting_stored_bytes_failed(std::uint64_t tenant, std::uint64_t dataset, std::string_view error) {
  emit_if_enabled(kNotingStoredBytesFailed, tenant, dataset, error);
}

void noting_display_change_failed(std::uint64_t tenant, std::uint64_t dataset, std::string_view error) {
  emit_if_enabled(kNotingDisplayChangeFailed, tenant, dataset, error);
}

void maintenance_budget_spent(std::uint64_t tenant) { emit_if_enabled(kMaintenanceBudgetSpent, tenant); }

void expired_saved_versions_deleted(std::uint64_t tenant, std::uint64_t expired) {
  emit_if_enabled(kExpiredSavedVersionsDeleted, tenant, expired);
}

// The count is of datasets whose cached figure was repaired, not of bytes.
void repaired_stored_bytes(std::uint64_t tenant, std::uint64_t datasets) {
  emit_if_enabled(kRepairedStoredBytes, tenant, datasets);
}

void expired_live_results_removed(std::uint64_t tenant, std::uint64_t dataset, std::uint64_t removed) {
  emit_if_enabled(kExpiredLiveResultsRemoved, tenant, dataset, removed);
}

// The manifest is passed as text and logged under the field "manifest".
void compacted(std::uint64_t tenant, std::uint64_t dataset, std::string_view manifest) {
  emit_if_enabled(kCompacted, tenant, dataset, manifest);
}

// Keys come before rows, as in kTenantKeysRows; both are plain counts, so a swap would still
// compile.
void retention_removed_snapshot_dates(std::uint64_t tenant, std::uint64_t keys, std::uint64_t rows) {
  emit_if_enabled(kRetentionRemovedSnapshotDates, tenant, keys, rows);
}

void replacement_read_back_failed(std::uint64_t tenant, std::uint64_t dataset, std::string_view error) {
  emit_if_enabled(kReplacementReadBackFailed, tenant, dataset, error);
}

void live_nesting_too_deep(std::uint64_t tenant, std::uint64_t dataset) {
  emit_if_enabled(kLiveNestingTooDeep, tenant, dataset);
}

// The commit events sit beside their functions; a constant has to be defined before the function
// that uses it.
constexpr EventDef kCommitDrainFailed{Level::Warn, kCommit, "commit drain failed", kTenantDatasetError, __FILE__,
                                     __LINE__};
// Differs from the matching import event in its target and its last word, so the two can be told
// apart in a log.
constexpr EventDef kTellingConnectedAboutCommitFailed{Level::Warn, kCommit,
                                                      "telling the connected datasets about the commit failed",
                                                      kTenantDatasetError, __FILE__, __LINE__};
void commit_drain_failed(std::uint64_t tenant, std::uint64_t dataset, std::string_view error) {
  emit_if_enabled(kCommitDrainFailed, tenant, dataset, error);
}

void telling_connected_about_commit_failed(std::uint64_t tenant, std::uint64_t dataset, std::string_view error) {
  emit_if_enabled(kTellingConnectedAboutCommitFailed, tenant, dataset, error);
}

void dataset_fields_replaced(std::uint64_t tenant, std::uint64_t dataset, std::uint64_t fields) {
  emit_if_enabled(kDatasetFieldsReplaced, tenant, dataset, fields);
}

// Info, because giving back a lease left by the previous run is ordinary cleanup; its failure has
// a warning of its own below.
constexpr EventDef kGaveBackLease{Level::Info, kDatasets, "gave back a lease of the previous run", kTenantDatasetPath,
                                  __FILE__, __LINE__};
void gave_back_lease(std::uint64_t tenant, std::uint64_t dataset, std::string_view path) {
  emit_if_enabled(kGaveBackLease, tenant, dataset, path);
}

// The message tells the reader that no action is needed, since the lease runs out by itself.
constexpr EventDef kGivingBackLeaseFailed{Level::Warn, kDatasets,
                                          "giving back a lease of the previous run failed; it will expire",
                                          kPathError, __FILE__, __LINE__};
// Path first, then error: both are text views, so swapped arguments would compile and mislabel the
// log line.
void giving_back_lease_failed(std::string_view path, std::string_view error) {
  emit_if_enabled(kGivingBackLeaseFailed, path, error);
}

// Only a published import is Info; the two events below report follow-up steps that failed.
constexpr EventDef kImportPublished{Level::Info, kImport, "import published", kImportPublishedFields, __FILE__,
                                   __LINE__};
// The generation is 32 bits wide while its neighbours have 64. Rows and by share a type and stand
// side by side, so their order needs care at each call.
void import_published(std::uint64_t tenant, std::uint64_t dataset, std::uint32_t generation, std::uint64_t rows,
                      std::uint64_t by) {
  emit_if_enabled(kImportPublished, tenant, dataset, generation, rows, by);
}

// Uses the import target although it concerns the catalog, so it shows up together with the import
// it belongs to.
constexpr EventDef kNotingImportOnCatalogFailed{Level::Warn, kImport, "noting the import on the catalog failed",
                                                kTenantDatasetError, __FILE__, __LINE__};
void noting_import_on_catalog_failed(std::uint64_t tenant, std::uint64_t dataset, std::string_view error) {
  emit_if_enabled(kNotingImportOnCatalogFailed, tenant, dataset, error);
}

// Kept apart from the commit event so that the target alone shows which kind of change the
// connected datasets were not told about.
constexpr EventDef kTellingConnectedAboutImportFailed{Level::Warn, kImport,
                                                      "telling the connected datasets about the import failed",
                                                      kTenantDatasetError, __FILE__, __LINE__};
void telling_connected_about_import_failed(std::uint64_t tenant, std::uint64_t dataset, std::string_view error) {
  emit_if_enabled(kTellingConnectedAboutImportFailed, tenant, dataset, error);
}

}  // namespace tabrix::engine::log_events
