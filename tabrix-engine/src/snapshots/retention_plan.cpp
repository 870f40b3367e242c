#include "tabrix-engine/snapshots/retention_plan.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"
#include "tabrix-engine/snapshots/snapshot_dates.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

constexpr core::json::FieldForm kSnapshotKeyCountFields[] = {
    core::json::field<&SnapshotKeyCount::key>("key"),
    core::json::field<&SnapshotKeyCount::count>("count"),
};
constexpr core::json::RecordForm kSnapshotKeyCount{"struct SnapshotKeyCount", kSnapshotKeyCountFields};

constexpr core::json::FieldForm kRetentionPlanFields[] = {
    core::json::field<&RetentionPlan::keep>("keep"),
    core::json::field<&RetentionPlan::remove>("remove"),
    core::json::field<&RetentionPlan::removed_rows>("removedRows"),
    core::json::field<&RetentionPlan::saved_versions_holding>("savedVersionsHolding"),
};
constexpr core::json::RecordForm kRetentionPlan{"struct RetentionPlan", kRetentionPlanFields};

// A pinned version that cannot be read as this dataset's rows any more holds nothing the removal
// could take from it; only damage and store failures are worth failing the plan for.
bool holds_nothing(const EngineError& error) {
  using enum EngineError::Kind;
  return error.kind == NotFound || error.kind == Gone || error.kind == Invalid;
}

const core::FieldDef* field_named(const core::DatasetSchema& schema, const std::string& name) {
  for (const core::FieldDef& f : schema.fields)
    if (f.name == name) return &f;
  return nullptr;
}

// Whether the pinned version holds a live row under one of `removed`. The per-key counts come from
// the column's index where it fits the view's schema, else from one walk of the rows.
asio::awaitable<std::expected<bool, EngineError>> version_holds(std::shared_ptr<Engine> engine,
                                                                const ReadScope& scope, std::uint64_t tenant,
                                                                std::uint64_t dataset, std::uint64_t version,
                                                                const std::string& column_name,
                                                                const std::set<std::string>& removed) {
  const std::optional<std::uint64_t> wanted = version;
  auto view = co_await open_dataset_view(scope, wanted, std::move(engine), tenant, dataset);
  if (!view) co_return std::unexpected(std::move(view.error()));
  const core::FieldDef* column = field_named(*(*view)->schema, column_name);
  if (column == nullptr) co_return std::unexpected(EngineError::invalid(fmt::format("unknown field '{}'", column_name)));
  auto dates = co_await collect_snapshot_dates(**view, *column);
  if (!dates) co_return std::unexpected(std::move(dates.error()));
  for (const auto& [key, info] : *dates)
    if (info.row_count > 0 && removed.contains(key)) co_return true;
  co_return false;
}

}  // namespace

const core::json::RecordForm& json_form(std::type_identity<SnapshotKeyCount>) { return kSnapshotKeyCount; }
const core::json::RecordForm& json_form(std::type_identity<RetentionPlan>) { return kRetentionPlan; }

asio::awaitable<std::expected<RetentionPlan, EngineError>> plan_snapshot_retention(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::uint64_t tenant, std::uint64_t dataset,
    const core::SnapshotRetention& rule, core::NaiveDateTime today) {
  if (auto checked = core::check_retention(rule); !checked)
    co_return std::unexpected(EngineError::invalid(std::move(checked.error())));
  auto schema = co_await load_dataset_schema(*engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  const core::FieldDef* snapshot = core::snapshot_field_entry(*schema);
  if (snapshot == nullptr) co_return std::unexpected(EngineError::invalid("a retention rule needs a snapshot column"));
  const core::FieldDef column = *snapshot;

  const std::optional<std::uint64_t> current = std::nullopt;
  auto view = co_await open_dataset_view(scope, current, engine, tenant, dataset);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto dates = co_await collect_snapshot_dates(**view, column);
  if (!dates) co_return std::unexpected(std::move(dates.error()));

  RetentionPlan plan;
  std::set<std::string> removed;
  for (const auto& [key, info] : *dates) {
    if (key.empty()) continue;
    if (core::retention_keeps(rule, info.label, today)) {
      plan.keep.push_back(key);
    } else {
      plan.remove.push_back({key, info.row_count});
      plan.removed_rows += info.row_count;
      removed.insert(key);
    }
  }
  if (removed.empty()) co_return plan;

  // The documents alone: resolving every pin of every saved version would let a damaged manifest
  // of any other dataset fail this dataset's plan.
  auto saved = co_await read_saved_versions(*engine, tenant, std::nullopt);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Removal publishes a version of the current generation; older generations keep their files,
  // so only what a saved version pins of this generation loses rows.
  const std::uint32_t generation = (*view)->manifest->generation;
  // Saved versions mostly pin the same few versions: each is read once. The version just planned
  // holds every removed date (each came with rows), so a pin of it needs no second read.
  std::map<std::uint64_t, bool> holding_versions{{(*view)->manifest->version, true}};
  for (const core::SavedVersionDoc& doc : *saved) {
    bool holds = false;
    for (const core::PinnedDataset& pin : doc.datasets) {
      if (holds) break;
      if (pin.dataset_id != dataset || pin.generation != generation) continue;
      if (auto known = holding_versions.find(pin.manifest_version); known != holding_versions.end()) {
        holds = known->second;
        continue;
      }
      auto checked = co_await version_holds(engine, scope, tenant, dataset, pin.manifest_version, column.name, removed);
      if (!checked && !holds_nothing(checked.error())) co_return std::unexpected(std::move(checked.error()));
      holds = checked && *checked;
      holding_versions.emplace(pin.manifest_version, holds);
    }
    if (holds) ++plan.saved_versions_holding;
  }
  co_return plan;
}

}  // namespace tabrix::engine
