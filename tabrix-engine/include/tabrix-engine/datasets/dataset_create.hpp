#pragma once
// Making a dataset from a client's definition, or renaming, moving and widening one that exists.
//
// A new dataset comes into being in this order, and no step undoes an earlier one: its catalog
// entry (which draws its id) marked deleted, "schema.json", the manifest of version 1 (no rows),
// "pins.json", the cached schema and pins, the entry made live, its refresh state (only when its
// binding has a reload rule), its binding note on the catalog (only with a source or a read-through
// mode) and the workspace's jobs (only for a query dataset). A failure returns its error and leaves
// what was reached: the field-type and binding checks run after the id is drawn, so when they
// refuse, the deleted entry stays. Until it is live the entry holds no name and no listing shows
// it, so a creation that stopped before (a killed process) leaves its name free, and the deleted
// datasets' purge removes the entry and what it reached once due.
//
// Nothing is locked. The catalog and the schema are changed through `update_catalog` and
// `update_dataset_schema`, optimistically and retried on lost races; the new dataset's documents
// are created only if absent. Two creations of one name in one folder (ASCII letters compared
// without case), in this process or another sharing the store, cannot both succeed: the one whose
// catalog write loses reads again and finds the name taken.
//
// A new dataset never takes over another dataset's catalog entry: its id is the catalog's
// `nextDatasetId`, or the first id above every dataset the catalog lists when the counter lags
// behind them (as after a hand-edited or half-restored catalog), and the counter moves past it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>

#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

/// The binding of a dataset that keeps its own rows and nothing else: kept, the engine's home,
/// `tenant` and `dataset` as its place, no source, no refresh, no reload rule, nothing imported.
[[nodiscard]] core::DatasetBinding plain_dataset_binding(const Engine& engine, std::uint64_t tenant,
                                                         std::uint64_t dataset);

/// Stores the first documents of dataset `dataset` of `tenant`, each only if absent (one already
/// there is the store's error, and the documents before it stay): `schema` as "schema.json", the
/// manifest of version 1 (generation 0, no rows, a random version-4 UUID in its hyphenated
/// lower-case form as commit id, created now by the engine's clock), then the first pins (current 1,
/// next version 2, next generation 1). Then the pins and the schema go into the engine's caches, and
/// the cached schema is the answer.
///
/// `engine` and `schema` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::DatasetSchema>, EngineError>>
store_first_dataset_documents(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                              const core::DatasetSchema& schema);

/// Creates a dataset (`dataset` 0) or changes an existing one (`dataset` its id) from `input`, on
/// behalf of user `acting_user` (a new entry's `createdBy`). Gives the dataset's schema as stored
/// after the call.
///
/// Checks, in this order, before anything is read or written (each refusal Invalid):
/// 1. an input dataset (`input.input`) needs key fields ("an input dataset needs at least one key
///    field"), each the name of one of `input.fields` byte for byte ("key field '{k}' is not one
///    of the fields"); other datasets' key fields are not looked at.
/// 2. the name through `core::check_dataset_name` (trimmed of Unicode White_Space; "a dataset
///    needs a name", then its length and control characters).
/// 3. the folder through `core::check_folder_name` (its text as the refusal); blank is none.
/// 4. for a new dataset, the names of `input.fields` through `core::check_new_field_names`, so
///    that a name no field may have is refused before the catalog entry draws its id.
/// Then the catalog is read (`load_catalog`; its error is returned) and the folder chosen: with no
/// `input.folder` at all, an existing dataset listed in the catalog stays in its folder; otherwise
/// the checked folder. `check_dataset_name_free` refuses a name taken in that folder by another
/// live dataset. The folder choice and the name check run again on every catalog attempt.
///
/// New dataset: a catalog update that is not announced takes the next free id (`next_catalog_id` from the
/// catalog's `next_dataset_id`) and puts the entry
/// (trimmed name, chosen folder, `input`, `createdBy`, `createdAt` and `updatedAt` from the engine
/// clock, the plain binding's summary), deleted since its `createdAt`. Then the schema is built: the plain binding (the engine's home, this tenant
/// and id, kept, nothing else), the input keys of an input dataset, `input.fields` through
/// `core::merge_schema_fields` (field ids from 0; a name given twice with one type is taken once,
/// with two types Invalid "field '{n}' is {T} and cannot become {U}"), the query definition, then
/// the request's binding, if any, with a workspace or dataset id of 0 filled in, checked by
/// `validate_dataset_source` (its error as it is), its reload rule's fields given reload filters
/// (`sync_reload_filters`), and last the key filters of an input dataset. The schema, the first
/// manifest (version 1, generation 0, a random version-4 UUID in its hyphenated lower-case form as
/// commit id, created now) and the first pins (current 1, next version 2, next generation 1) are
/// created only if absent (an existing document: the store's error), then cached; `update_catalog`
/// makes the entry live, the name checked again with this dataset left out (a creation of the same
/// name that became live meanwhile leaves this one deleted, Invalid as above); `sync_reload_start`
/// (no previous rule) and, for a source or a read-through mode, `note_dataset_binding_on_catalog`
/// follow, their errors returned; for a query dataset `sync_jobs` runs, its outcome ignored.
///
/// Existing dataset: the request's binding, key fields, source dataset name and query definition
/// play no part. `update_dataset_schema` sets the trimmed name and merges `input.fields` as above
/// (a new field's name checked beside the stored fields);
/// a change of kind (input keys present against `input.input`) is Invalid "a dataset's kind cannot
/// change"; a missing or deleted dataset NotFound "dataset {id}"; nothing is written when nothing
/// changed. Then `update_catalog` sets the entry's name, chosen folder and `updatedAt` (the name
/// checked again with this dataset left out) and is written and announced even when nothing
/// changed or the entry is missing. A catalog failure leaves the schema written.
///
/// Lost races: 20 on the catalog give ConcurrentUpdate "catalog for tenant {t}", 20 on the schema
/// "schema of dataset {d}". Safe to run any number at once, in any number of processes.
///
/// `engine` is borrowed until the returned coroutine ends; `input` is consumed.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> create_dataset(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint64_t acting_user, core::DatasetInput input,
    DatasetJobsSync sync_jobs = {});

}  // namespace tabrix::engine
