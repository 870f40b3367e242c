/*
 * Stores one block of a dataset's settings at a time: display, Ask or writeback. Each setter puts
 * its checks and its assignment into one schema edit, so the settings are judged against the very
 * schema they are stored in, and a refusal comes before that block is assigned. The display setter
 * also notes the dataset on the catalog afterwards. Settings from a packaged schema pass through
 * the same setters, with a failure turned into a message for the caller.
 */
#include "tabrix-engine/datasets/dataset_settings.hpp"

#include <fmt/format.h>

#include <utility>

#include "tabrix-core/dataset/schema_checks.hpp"
#include "tabrix-core/dataset/writeback.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine.hpp"
#include "log_events.hpp"

namespace tabrix::engine {
namespace {

// Turns a checker's plain text error into an invalid-request error and passes a good value
// through, so the edits below can return the error as it is.
template <class T>
std::expected<T, EngineError> refused_as_invalid(std::expected<T, std::string> checked) {
  if (checked) return std::move(*checked);
  return std::unexpected(EngineError::invalid(std::move(checked.error())));
}

}  // namespace

boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> set_dataset_display(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, core::Display display,
    DatasetJobsSync sync_jobs) {
  SchemaEdit edit = [display = std::move(display)](core::DatasetSchema& schema) -> std::expected<void, EngineError> {
    // An input dataset's rows are typed in; a formula column would sit among them as if typed.
    if (schema.rows.input && !display.calculated_fields.empty())
      return std::unexpected(EngineError::invalid("calculated fields are for source datasets"));
    auto fields = refused_as_invalid(core::check_calculated_fields(schema, display.calculated_fields));
    if (!fields) return std::unexpected(std::move(fields.error()));
    auto formats = refused_as_invalid(core::check_column_formats(display.column_formats));
    if (!formats) return std::unexpected(std::move(formats.error()));
    // Both lists are replaced together, and only after both passed, so one bad format also keeps
    // new calculated fields out. What is stored is what the checkers returned, not the caller's
    // input.
    schema.display = core::Display{std::move(*fields), std::move(*formats)};
    return {};
  };
  auto stored = co_await update_dataset_schema(engine, tenant, dataset, std::move(edit), std::move(sync_jobs));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Noted even when nothing was written: an earlier call may have written and failed to note.
  auto noted = co_await note_dataset_on_catalog(engine, tenant, dataset);
  // A failed note is logged and not returned, because the schema update has already succeeded by
  // then.
  if (!noted) log_events::noting_display_change_failed(tenant, dataset, noted.error().to_string());
  co_return std::move(*stored);
}

boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> set_dataset_ask(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, core::AskSettings ask, bool may_change_policy,
    DatasetJobsSync sync_jobs) {
  SchemaEdit edit = [ask = std::move(ask), may_change_policy](
                        core::DatasetSchema& schema) -> std::expected<void, EngineError> {
    // Absent notes stay absent and skip the check, while the field policy is checked in every
    // case.
    std::optional<core::AiNotes> notes;
    if (ask.notes) {
      auto checked = refused_as_invalid(core::check_ai_notes(schema, *ask.notes));
      if (!checked) return std::unexpected(std::move(checked.error()));
      notes = std::move(*checked);
    }
    auto policy = refused_as_invalid(core::check_field_policy(schema, ask.field_policy));
    if (!policy) return std::unexpected(std::move(policy.error()));
    const core::AiFieldPolicies none;
    // The comparison uses the checked policy, and a schema without Ask settings counts as having
    // an empty one. A caller who may not change the policy can therefore still edit notes by
    // sending the stored policy back unchanged; leaving out a stored entry counts as a change and
    // is refused.
    if (!may_change_policy && *policy != (schema.ask ? schema.ask->field_policy : none))
      return std::unexpected(EngineError::forbidden(std::string(kAskPolicyChangeRefused)));
    // With neither notes nor policy entries the whole block is removed, so there is one stored
    // form for no Ask settings.
    if (!notes && policy->empty()) {
      schema.ask.reset();
    } else {
      schema.ask = core::AskSettings{std::move(notes), std::move(*policy)};
    }
    return {};
  };
  co_return co_await update_dataset_schema(engine, tenant, dataset, std::move(edit), std::move(sync_jobs));
}

boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> set_dataset_writeback(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::optional<core::WritebackSettings> writeback) {
  SchemaEdit edit = [writeback = std::move(writeback)](core::DatasetSchema& schema) -> std::expected<void, EngineError> {
    // Settings with no key fields and no actions count as none and clear the block without
    // validation. Key fields alone, or actions alone, do go through the check.
    if (!writeback || (writeback->key_fields.empty() && writeback->actions.empty())) {
      schema.writeback.reset();
      return {};
    }
    auto checked = refused_as_invalid(core::validate_write_actions(schema, *writeback));
    if (!checked) return std::unexpected(std::move(checked.error()));
    schema.writeback = std::move(*checked);
    return {};
  };
  co_return co_await update_dataset_schema(engine, tenant, dataset, std::move(edit));
}

boost::asio::awaitable<std::optional<std::string>> carry_over_settings(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string dataset_name,
    const core::DatasetSchema& packaged, CarriedSettings block) {
  // Holds an error until a setter's result replaces it; each case below either assigns it or
  // returns early.
  std::expected<core::DatasetSchema, EngineError> set = std::unexpected(EngineError::invalid(""));
  std::string_view what;
  switch (block) {
    case CarriedSettings::Display: {
      const core::Display& display = packaged.display;
      // A block with nothing in it returns before its setter runs, so settings the target dataset
      // already has are not wiped by an empty package.
      if (display.calculated_fields.empty() && display.column_formats.empty()) co_return std::nullopt;
      what = "its calculated fields and formats";
      set = co_await set_dataset_display(engine, tenant, dataset, display);
      break;
    }
    case CarriedSettings::Ask: {
      if (!packaged.ask) co_return std::nullopt;
      what = "its Ask notes";
      set = co_await set_dataset_ask(engine, tenant, dataset, *packaged.ask);
      break;
    }
    case CarriedSettings::Writeback: {
      const auto& writeback = packaged.writeback;
      if (!writeback || (writeback->key_fields.empty() && writeback->actions.empty())) co_return std::nullopt;
      what = "its key fields and write actions";
      set = co_await set_dataset_writeback(engine, tenant, dataset, writeback);
      break;
    }
  }
  // No text means success or nothing to carry. A failure becomes a message rather than an error,
  // which leaves it to the caller whether to go on with other blocks.
  if (set) co_return std::nullopt;
  co_return fmt::format("{}: {} were not carried over ({})", dataset_name, what, set.error().to_string());
}

}  // namespace tabrix::engine
