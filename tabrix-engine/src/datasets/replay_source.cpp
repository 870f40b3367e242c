/*
 * Points an existing replay dataset at another replay: source id, fields and query definition
 * change together in one schema edit. After the write, a read-through dataset also has its share
 * pins cleared, and only when all of that succeeded is the event logged.
 */
#include "tabrix-engine/datasets/replay_source.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <variant>

#include "tabrix-core/trace.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kReplaySourceSetFields[] = {"tenant", "dataset", "replay"};
constexpr core::trace::EventDef kReplaySourceSet{core::trace::Level::Info, "tabrix_engine::queries",
                                                 "replay dataset's source set", kReplaySourceSetFields,
                                                 __FILE__, __LINE__};

}  // namespace

asio::awaitable<std::expected<core::DatasetSchema, EngineError>> set_replay_source(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, core::QueryDefinition definition,
    std::vector<core::ColumnSpec> columns, DatasetJobsSync sync_jobs) {
  if (!definition.replay) co_return std::unexpected(EngineError::invalid("a replay source needs its replay"));
  const std::uint64_t replay = definition.replay->replay_query_id;

  // The edit borrows the parameters and `replay` by reference. They live in this coroutine's
  // frame, which stays alive while the update below is awaited.
  SchemaEdit edit = [&](core::DatasetSchema& schema) -> std::expected<void, EngineError> {
    // The dataset must already have both a replay in its definition and a replay source in its
    // binding, since the edit writes to both. It changes a replay dataset but never turns another
    // kind into one.
    if (!schema.query_definition || !schema.query_definition->replay)
      return std::unexpected(EngineError::invalid(fmt::format("dataset {} is not a replay dataset", dataset)));
    auto* source = schema.binding.source ? std::get_if<core::ReplaySource>(&*schema.binding.source) : nullptr;
    if (source == nullptr)
      return std::unexpected(EngineError::invalid(fmt::format("dataset {} does not read a replay", dataset)));
    // The binding and the definition stored below both name the replay, so they must take the same
    // id.
    source->replay_query_id = replay;
    if (auto fields = core::replace_schema_fields(schema, columns); !fields)
      return std::unexpected(EngineError::invalid(std::move(fields.error())));
    schema.query_definition = definition;
    return {};
  };
  auto stored = co_await update_dataset_schema(engine, tenant, dataset, std::move(edit), std::move(sync_jobs));
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  // Also when nothing was written: a read-through dataset's kept results may be of an earlier run
  // of the replay, and the caller asked for the replay afresh.
  if (stored->binding.mode == core::BindingMode::ReadThrough) {
    // The schema is already stored here, so an error leaves the new source in place. Sending the
    // request again reaches this step even if the schema no longer changes.
    auto cleared = co_await clear_share_pins(engine, tenant, dataset);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  }
  core::trace::emit_if_enabled(kReplaySourceSet, tenant, dataset, replay);
  co_return std::move(*stored);
}

}  // namespace tabrix::engine
