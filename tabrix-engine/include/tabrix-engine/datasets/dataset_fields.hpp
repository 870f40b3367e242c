#pragma once
// Replacing a dataset's field list with the one its source now gives: the import of a source
// whose columns changed sends its whole column list, and the dataset takes it as its fields, in
// that order. Only the schema and the catalog entry change: stored records are not rewritten (a
// dropped field's values stay in them, unread) and no new version is made.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

/// Renames dataset `dataset` of `tenant` to `name` (trimmed of White_Space) and makes `fields`
/// its whole field list, in their order. The dataset stays in its folder.
///
/// Fields are matched by name, byte for byte (names are not trimmed): a listed name that the
/// schema has keeps that field's id, with the listed type; any other gets the next field id. Fields
/// not listed are dropped and their ids never given out again. A field whose type changes keeps
/// its filters, re-keyed to the new type (`core::retype_field`), since a filter keyed by the old
/// type no longer matches what gets stored; each re-keyed filter takes the next filter id, so that
/// the indexes stored under its old id (keyed in the old type) never answer for it. Filters on a
/// dropped field, alone or in a combination, are removed. Nothing else of the schema changes.
///
/// Refusals, in this order, each before anything is written:
/// - dataset 0: Invalid "dataset 0 has no source to replace";
/// - the name refused by `core::check_dataset_name` (blank: Invalid "a dataset needs a name");
/// - a name listed twice: Invalid "field '{name}' is listed twice" for the first repeat;
/// - no live catalog entry: NotFound "dataset {dataset}";
/// - the name taken in the dataset's folder: `check_dataset_name_free`'s refusal;
/// - an input dataset (its rows have input keys): Invalid "an input dataset is typed into; it has
///   no source to replace";
/// - a new field's name that `core::replace_schema_fields` refuses (Invalid with its text);
/// - the schema missing or deleted, lost races, store failures: as `update_dataset_schema` says.
///
/// Then the catalog entry takes the name and `updatedAt` (engine clock) through `update_catalog`,
/// with the name checked again against the catalog as freshly read; the catalog is written (and
/// `catalogChanged` sent) also when the schema was already as asked, so that a call repeated after
/// a failed catalog step finishes it. A catalog failure leaves the schema as written. Logs "dataset
/// fields replaced". Gives the schema as stored. `sync_jobs` runs as `update_dataset_schema` says.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> replace_dataset_fields(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string name,
    std::vector<core::ColumnSpec> fields, DatasetJobsSync sync_jobs = {});

}  // namespace tabrix::engine
