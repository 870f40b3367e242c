#pragma once
// Replacing the values editors added to a dataset's filter columns, and carrying the change into
// every user's and group's rule: an edited value's old key becomes its new key in the rules, a
// value left out of the list is deleted and its key leaves the rules.
//
// An edit keeps its stored field, so its key is taken in that field's form, whatever field the
// request names: a key taken in another field's form would match no row of the stored field.
//
// Like `save_row_access`, the document is written under the store's conditional writes alone, and
// a lost race reads it again and repeats every check on it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>

#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-engine/access/row_access_values.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// Saves `values` as the whole list of dataset `dataset`'s added values on behalf of `actor`, and
/// gives the document as written. In order, the first failure ending it:
/// 1. dataset 0: NotFound "dataset 0"; the schema read fresh (`load_dataset_schema`);
/// 2. the entries with an id, in order: `added_value_key` against the field they name, then an id
///    already seen is Invalid "value {id} is listed twice";
/// 3. the write (`kRowAccessSaveAttempts` attempts, then ConcurrentUpdate "row access of dataset
///    {dataset}"), each attempt on the document read afresh: a stored `version` other than
///    `edited_from_version` is VersionConflict "row access was saved from version {sent}, current is
///    {stored}"; an id the document does not hold NotFound "added value {id}" (the first); the
///    stored values in stored order, each edited one keeping its id and field and taking the
///    edit's value and key (`added_value_key` against its stored field), one whose field and key
///    an earlier kept value has dropped, the others deleted; the rules rewritten field by field
///    (`apply_value_changes`); then the new entries (`assign_added_value_ids`); `updated_by`,
///    `version` one up, `updated_at` the engine's clock. Refusals of this step write nothing;
/// 4. `announce_connected_row_access` for the dataset (its error comes with the document saved).
///
/// `engine` and `values` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::RowAccessDoc, EngineError>> save_added_values(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::span<const AddedValueInput> values,
    std::uint64_t edited_from_version, std::uint64_t actor);

}  // namespace tabrix::engine
