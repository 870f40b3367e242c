#pragma once
// The engine's log events of storage limits, maintenance, live datasets, commits and imports. Each
// event has a fixed level, target, message and field list (its definition below); its one emitting
// entry takes the field values, asks the tracing facility whether the event is enabled and emits
// it. A caller whose values are costly to build (an error's text) may ask `core::trace::enabled`
// with the definition first.
//
// Safe to call from any thread.

#include <cstdint>
#include <string_view>

#include "tabrix-core/trace.hpp"

namespace tabrix::engine::log_events {

/// INFO `tabrix_engine::storage` "storage limit: publication refused": tenant, dataset, used,
/// would, limit (the tenant's stored bytes now, after the refused publication, and its limit).
extern const core::trace::EventDef kPublicationRefused;
void publication_refused(std::uint64_t tenant, std::uint64_t dataset, std::uint64_t used, std::uint64_t would,
                         std::uint64_t limit);

/// WARN `tabrix_engine::storage` "noting a dataset's stored bytes failed": tenant, dataset, error.
extern const core::trace::EventDef kNotingStoredBytesFailed;
void noting_stored_bytes_failed(std::uint64_t tenant, std::uint64_t dataset, std::string_view error);

/// DEBUG `tabrix_engine::maintenance` "maintenance budget spent; continuing next pass": tenant.
extern const core::trace::EventDef kMaintenanceBudgetSpent;
void maintenance_budget_spent(std::uint64_t tenant);

/// INFO `tabrix_engine::maintenance` "expired saved versions deleted": tenant, expired (how many).
extern const core::trace::EventDef kExpiredSavedVersionsDeleted;
void expired_saved_versions_deleted(std::uint64_t tenant, std::uint64_t expired);

/// INFO `tabrix_engine::maintenance` "repaired cached stored bytes": tenant, datasets (how many).
extern const core::trace::EventDef kRepairedStoredBytes;
void repaired_stored_bytes(std::uint64_t tenant, std::uint64_t datasets);

/// INFO `tabrix_engine::maintenance` "expired live results removed": tenant, dataset, removed
/// (how many).
extern const core::trace::EventDef kExpiredLiveResultsRemoved;
void expired_live_results_removed(std::uint64_t tenant, std::uint64_t dataset, std::uint64_t removed);

/// INFO `tabrix_engine::maintenance` "compacted": tenant, dataset, manifest (the manifest written).
extern const core::trace::EventDef kCompacted;
void compacted(std::uint64_t tenant, std::uint64_t dataset, std::string_view manifest);

/// INFO `tabrix_engine::maintenance` "tenant retention removed snapshot dates": tenant, keys, rows
/// (how many snapshot dates and rows went).
extern const core::trace::EventDef kRetentionRemovedSnapshotDates;
void retention_removed_snapshot_dates(std::uint64_t tenant, std::uint64_t keys, std::uint64_t rows);

/// WARN `tabrix_engine` "reading the version of a replacement back failed": tenant, dataset, error.
extern const core::trace::EventDef kReplacementReadBackFailed;
void replacement_read_back_failed(std::uint64_t tenant, std::uint64_t dataset, std::string_view error);

/// WARN `tabrix_engine::live` "live datasets nest too deep; this one reads as empty": tenant,
/// dataset.
extern const core::trace::EventDef kLiveNestingTooDeep;
void live_nesting_too_deep(std::uint64_t tenant, std::uint64_t dataset);

/// WARN `tabrix_engine::datasets` "noting the display change on the catalog failed": tenant,
/// dataset, error.
extern const core::trace::EventDef kNotingDisplayChangeFailed;
void noting_display_change_failed(std::uint64_t tenant, std::uint64_t dataset, std::string_view error);

/// WARN `tabrix_engine::commit` "commit drain failed": tenant, dataset, error.
extern const core::trace::EventDef kCommitDrainFailed;
void commit_drain_failed(std::uint64_t tenant, std::uint64_t dataset, std::string_view error);

/// WARN `tabrix_engine::commit` "telling the connected datasets about the commit failed": tenant,
/// dataset, error.
extern const core::trace::EventDef kTellingConnectedAboutCommitFailed;
void telling_connected_about_commit_failed(std::uint64_t tenant, std::uint64_t dataset, std::string_view error);

/// INFO `tabrix_engine::datasets` "dataset fields replaced": tenant, dataset, fields (how many
/// fields the schema now has).
extern const core::trace::EventDef kDatasetFieldsReplaced;
void dataset_fields_replaced(std::uint64_t tenant, std::uint64_t dataset, std::uint64_t fields);

/// INFO `tabrix_engine::datasets` "gave back a lease of the previous run": tenant, dataset, path
/// (the lease document's).
extern const core::trace::EventDef kGaveBackLease;
void gave_back_lease(std::uint64_t tenant, std::uint64_t dataset, std::string_view path);

/// WARN `tabrix_engine::datasets` "giving back a lease of the previous run failed; it will expire":
/// path (the lease document's, or the folder that could not be listed), error.
extern const core::trace::EventDef kGivingBackLeaseFailed;
void giving_back_lease_failed(std::string_view path, std::string_view error);

/// INFO `tabrix_engine::import` "import published": tenant, dataset, generation, rows, by.
extern const core::trace::EventDef kImportPublished;
void import_published(std::uint64_t tenant, std::uint64_t dataset, std::uint32_t generation, std::uint64_t rows,
                      std::uint64_t by);

/// WARN `tabrix_engine::import` "noting the import on the catalog failed": tenant, dataset, error.
extern const core::trace::EventDef kNotingImportOnCatalogFailed;
void noting_import_on_catalog_failed(std::uint64_t tenant, std::uint64_t dataset, std::string_view error);

/// WARN `tabrix_engine::import` "telling the connected datasets about the import failed": tenant,
/// dataset, error.
extern const core::trace::EventDef kTellingConnectedAboutImportFailed;
void telling_connected_about_import_failed(std::uint64_t tenant, std::uint64_t dataset, std::string_view error);

}  // namespace tabrix::engine::log_events
