#pragma once
// Replacing one settings block of a dataset's schema: its display (calculated fields and column
// formats), its Ask settings (notes and field policy) or its write-back settings (key fields and
// write actions).
//
// Each setter checks the new block against the schema as it is stored at that moment and writes it
// through `update_dataset_schema`: a concurrent change to another part of the schema survives, a
// lost race checks the block again against the schema that won, and a block equal to the stored
// one writes nothing. A refused check is Invalid with the check's sentence and writes nothing.
// Store failures and twenty lost races in a row are `update_dataset_schema`'s errors.
//
// `engine` is borrowed until the returned coroutine ends; the block is taken over.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tabrix-core/dataset/ask.hpp"
#include "tabrix-core/dataset/display.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// Makes `display` the dataset's display, as `core::check_calculated_fields` and
/// `core::check_column_formats` normalise it. An input dataset (its rows have input keys) may take
/// column formats but no calculated field: Invalid "calculated fields are for source datasets".
/// Once the schema is stored, changed or not, the dataset is noted as changed on the catalog
/// (`note_dataset_on_catalog`); a failure of that note is logged (`noting_display_change_failed`)
/// and does not fail the call. `sync_jobs` as `update_dataset_schema` runs it. Gives the schema as
/// stored.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> set_dataset_display(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, core::Display display,
    DatasetJobsSync sync_jobs = {});

/// The refusal of `set_dataset_ask` to a caller who may not change the field policy.
inline constexpr std::string_view kAskPolicyChangeRefused =
    "only the owner or an admin can choose which fields Ask Quorvia withholds";

/// Makes `ask` the dataset's Ask settings, as `core::check_ai_notes` and `core::check_field_policy`
/// normalise them (notes first). When no notes are left and the field policy is empty, the dataset
/// keeps no Ask settings. Without `may_change_policy`, a normalised field policy that differs from
/// the one stored in the attempt's schema is Forbidden `kAskPolicyChangeRefused` (judged on every
/// attempt, so a policy another writer stored meanwhile is not overwritten by such a caller).
/// `sync_jobs` as `update_dataset_schema` runs it. Gives the schema as stored.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> set_dataset_ask(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, core::AskSettings ask,
    bool may_change_policy = true, DatasetJobsSync sync_jobs = {});

/// Makes `writeback` the dataset's write-back settings, as `core::validate_write_actions`
/// normalises them. None, or no key fields and no actions, removes them unchecked. Gives the schema
/// as stored.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> set_dataset_writeback(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::optional<core::WritebackSettings> writeback);

/// The settings blocks that an import of a report package carries over from a packaged dataset to
/// the dataset it created for it. The import runs them in this order, with its snapshot step
/// between the display and Ask.
enum class CarriedSettings : std::uint8_t { Display, Ask, Writeback };

/// One carry-over step of an import: when `packaged` has something in the block (a calculated field
/// or a column format; Ask settings; a key field or a write action), sets a copy of it on dataset
/// `dataset` with the block's setter. A refusal or failure does not stop the import: it becomes the
/// note returned, "{name}: its calculated fields and formats were not carried over ({error})", "…:
/// its Ask notes were not carried over (…)" or "…: its key fields and write actions were not
/// carried over (…)", with `dataset_name` and the error's display text. Nothing when the step was
/// skipped or succeeded.
///
/// `engine` and `packaged` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> carry_over_settings(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string dataset_name,
    const core::DatasetSchema& packaged, CarriedSettings block);

}  // namespace tabrix::engine
