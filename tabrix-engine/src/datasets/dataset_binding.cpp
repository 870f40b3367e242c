/*
 * Moves a dataset to another binding in awaited steps: the new binding is checked against the
 * stored schema and saved there, then the reload start and the catalog's summary are brought into
 * line with what was saved. Last, data that only the old binding used is dropped: kept rows once
 * the dataset reads through, share pins once live reads go elsewhere. The old binding is held
 * throughout, because these later steps are chosen by comparing old with new. The first step to
 * fail ends the call with its error, and what earlier steps stored stays stored.
 */
#include "tabrix-engine/datasets/dataset_binding.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

#include "platform/random.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/binding_source.hpp"
#include "tabrix-core/source/binding_summary.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/dataset_checks.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;
using core::BindingMode;

// Same order as the values handed to `emit_if_enabled` at the end of `set_dataset_binding`; change
// both together.
constexpr std::string_view kBindingSetFields[] = {"tenant", "dataset", "mode", "source"};
constexpr core::trace::EventDef kBindingSet{core::trace::Level::Info, "tabrix_engine::datasets",
                                            "dataset binding set",    kBindingSetFields,
                                            __FILE__,                 __LINE__};

// The index is the enumerator's numeric value, so the words must follow the enum's order. A value
// past the list gives "?" instead of reading out of bounds: with two words, index 2 gives "?".
std::string_view word_of(const core::json::EnumForm& form, std::size_t index) {
  return index < form.words.size() ? form.words[index] : std::string_view("?");
}

std::string_view mode_word(BindingMode mode) {
  return word_of(core::json_form(std::type_identity<BindingMode>{}), static_cast<std::size_t>(mode));
}

std::string_view source_word(const core::BindingSummary& summary) {
  // A binding without a source is a normal case, so it gets its own word, distinct from the "?" of
  // an unknown value.
  if (!summary.source) return "none";
  return word_of(core::json_form(std::type_identity<core::BindingSourceKind>{}),
                 static_cast<std::size_t>(*summary.source));
}

/// Drops the kept rows of a dataset that now reads through: an import with no rows, published.
asio::awaitable<std::expected<void, EngineError>> drop_kept_rows(Engine& engine, std::uint64_t tenant,
                                                                 std::uint64_t dataset) {
  auto manifest = co_await current_manifest(engine, tenant, dataset, std::nullopt);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  // Nothing to drop, so no import is started.
  if (manifest->record_count == 0) co_return std::expected<void, EngineError>{};
  // A fresh UUID gives each call its own import id, so a later switch is not taken for an import
  // already made.
  std::string import_id = fmt::format("{}{}", kLiveImportPrefix, qvr::platform::random_uuid(engine.random()));
  auto started = co_await import_into_dataset(engine, tenant, dataset, std::move(import_id), 0);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // Without a pending import there is nothing to publish, and that counts as success.
  auto* pending = std::get_if<PendingImport>(&*started);
  if (pending == nullptr) co_return std::expected<void, EngineError>{};
  // No chunk is written between the start and this publish; that is what makes the import empty.
  auto published = co_await publish_import(engine, std::move(*pending));
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return std::expected<void, EngineError>{};
}

/// Whether the refresh state already keeps a reload start, as `sync_reload_start` asks. For a
/// changed binding that is whether the old one had a rule. An unchanged binding may be the repeat
/// of a call whose reload-start step failed after the schema was stored; the old binding then
/// says nothing, so the refresh state itself is asked, and the repeat finishes the step.
asio::awaitable<std::expected<bool, EngineError>> reload_start_kept(Engine& engine, std::uint64_t tenant,
                                                                    std::uint64_t dataset,
                                                                    const core::DatasetBinding& old_binding,
                                                                    const core::DatasetBinding& binding) {
  if (old_binding != binding) co_return has_reload_rule(old_binding);
  // Say the old binding had no rule, and a first call stored one with a rule but failed at the
  // reload start. On the repeat both bindings are equal and have the rule, yet `reload_since_at`
  // is still unset, so the answer is false.
  auto state = co_await read_refresh_doc(engine, tenant, dataset);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return state->reload_since_at.has_value();
}

}  // namespace

asio::awaitable<std::expected<core::DatasetSchema, EngineError>> set_dataset_binding(Engine& engine,
                                                                                      std::uint64_t tenant,
                                                                                      std::uint64_t dataset,
                                                                                      core::DatasetBinding binding,
                                                                                      DatasetJobsSync sync_jobs) {
  if (dataset == 0) co_return std::unexpected(EngineError::not_found("dataset 0"));
  auto old_schema = co_await load_dataset_schema(engine, tenant, dataset);
  if (!old_schema) co_return std::unexpected(std::move(old_schema.error()));
  // Taken before the edit: afterwards the stored schema holds the new binding, and three later
  // decisions still need the old one.
  const core::DatasetBinding old_binding = old_schema->binding;
  if (auto valid = validate_dataset_source(engine.settings().home, tenant, dataset, *old_schema, binding); !valid)
    co_return std::unexpected(std::move(valid.error()));

  // Copies `binding` rather than moving it, since the steps after the update still read it. The
  // captured reference stays good because the update is awaited in this frame.
  SchemaEdit edit = [&binding](core::DatasetSchema& schema) -> std::expected<void, EngineError> {
    schema.binding = binding;
    // Part of the same edit, so the filters and the reload rule they follow are stored together.
    sync_reload_filters(schema, binding.reload);
    return {};
  };
  auto stored = co_await update_dataset_schema(engine, tenant, dataset, std::move(edit), sync_jobs);
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  auto had_reload = co_await reload_start_kept(engine, tenant, dataset, old_binding, binding);
  if (!had_reload) co_return std::unexpected(std::move(had_reload.error()));
  auto reload_start = co_await sync_reload_start(engine, tenant, dataset, *stored, *had_reload, sync_jobs);
  if (!reload_start) co_return std::unexpected(std::move(reload_start.error()));

  // Noted from the schema as stored, so the catalog follows the schema and not the request.
  auto noted = co_await note_dataset_binding_on_catalog(engine, tenant, dataset, *stored);
  if (!noted) co_return std::unexpected(std::move(noted.error()));

  // Comes after the schema is stored: were the rows dropped first, a dataset still in Kept mode
  // would show up empty.
  if (old_binding.mode == BindingMode::Kept && binding.mode == BindingMode::ReadThrough) {
    auto dropped = co_await drop_kept_rows(engine, tenant, dataset);
    if (!dropped) co_return std::unexpected(std::move(dropped.error()));
  }

  // Pins taken on the old source's live results would keep versions of rows no read asks for.
  const bool same_reads = binding.mode == BindingMode::ReadThrough &&
                          core::same_binding_source(old_binding.source, binding.source);
  // A read-through dataset that changes only its reload rule keeps its pins; one that gets another
  // source, or goes to Kept, loses them.
  if (old_binding.mode == BindingMode::ReadThrough && !same_reads) {
    auto cleared = co_await clear_share_pins(engine, tenant, dataset);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  }

  core::trace::emit_if_enabled(kBindingSet, tenant, dataset, mode_word(binding.mode),
                               source_word(core::summarize_binding(binding)));
  co_return std::move(*stored);
}

}  // namespace tabrix::engine
