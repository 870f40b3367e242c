/*
 * Applies the snapshot retention rules of a tenant's datasets, one dataset after another. For
 * each, the current version and the day decide which snapshot keys must go; the plan is taken from
 * a cache or made afresh, then handed to the removal. Remembered plans spare later runs on the
 * same day from reading the rows of an unchanged version again. A dataset that fails is logged and
 * passed over, and the others add their counts to the shared report.
 */
#include "maintenance/snapshot_retention.hpp"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-core/time/date_time.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "log_events.hpp"
#include "tabrix-engine/snapshots/retention_plan.hpp"
#include "tabrix-engine/snapshots/snapshot_removal.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::engine {

namespace log_events {
namespace {
constexpr std::string_view kRetentionDatasetFields[] = {"tenant", "dataset", "keys", "rows"};
constexpr std::string_view kRetentionFailedFields[] = {"tenant", "dataset", "error"};
}  // namespace

constexpr core::trace::EventDef kRetentionRemovedDatasetDates{core::trace::Level::Info, "tabrix_engine::maintenance",
                                                              "retention removed snapshot dates",
                                                              kRetentionDatasetFields, __FILE__, __LINE__};
constexpr core::trace::EventDef kApplyingRetentionFailed{core::trace::Level::Warn, "tabrix_engine::maintenance",
                                                         "applying the snapshotRetention rule failed",
                                                         kRetentionFailedFields, __FILE__, __LINE__};
}  // namespace log_events

namespace {

namespace asio = boost::asio;

// What retention did to one dataset.
struct RetentionOutcome {
  // `keys` is the size of the plan, `rows` what the removal reports, so a plan of three keys that
  // finds no rows gives 3 and 0.
  std::uint64_t keys = 0;
  std::uint64_t rows = 0;
};

// What a plan depends on besides the rows of the version it read.
struct RetentionPlanInputs {
  // `rule` and `column` are borrowed from the schema held by `retain_dataset` and must not outlive
  // it; `remember` stores copies of what they point to.
  std::uint64_t manifest_version = 0;
  std::int64_t day = 0;
  const core::SnapshotRetention* rule = nullptr;
  const core::FieldDef* column = nullptr;
  core::DateTimeMode date_time_mode = core::DateTimeMode::WallClock;

  // Rule and column are compared by value, since each run loads its own schema. A null key set is
  // no plan, while an empty one is a valid plan that removes nothing.
  [[nodiscard]] bool planned_by(const RetentionPlanMemo& memo) const {
    return memo.manifest_version == manifest_version && memo.day == day && memo.rule == *rule &&
           memo.column == *column && memo.date_time_mode == date_time_mode && memo.removed_keys != nullptr;
  }
  // The cache key holds no version or day, so an outdated plan can still be found there;
  // `planned_by` is what rejects it.
  void remember(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                std::shared_ptr<const std::set<std::string>> keys) const {
    engine.caches().retention_plans.put(
        {tenant, dataset}, RetentionPlanMemo{manifest_version, day, *rule, *column, date_time_mode, std::move(keys)});
  }
};

// The keys the rule removes from the dataset's current version: the remembered plan when it was
// made for this very version, rule, column and day; else a fresh plan, remembered from now on.
asio::awaitable<std::expected<std::shared_ptr<const std::set<std::string>>, EngineError>> planned_removal(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, const RetentionPlanInputs& inputs,
    core::NaiveDateTime today) {
  // The day is part of the match because the plan is made for `today`: the same version can have
  // more keys to remove tomorrow.
  if (auto memo = engine->caches().retention_plans.get({tenant, dataset}); memo && inputs.planned_by(*memo))
    co_return memo->removed_keys;
  const ReadScope background;
  auto plan = co_await plan_snapshot_retention(engine, background, tenant, dataset, *inputs.rule, today);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  auto keys = std::make_shared<std::set<std::string>>();
  for (const SnapshotKeyCount& removed : plan->remove) keys->insert(removed.key);
  // Remembered under the version read before planning: the plan may have seen a newer one, and
  // then the entry never matches again, since versions only grow.
  inputs.remember(*engine, tenant, dataset, keys);
  co_return keys;
}

asio::awaitable<std::expected<RetentionOutcome, EngineError>> retain_dataset(std::shared_ptr<Engine> engine,
                                                                             std::uint64_t tenant,
                                                                             std::uint64_t dataset,
                                                                             core::NaiveDateTime today) {
  // A missing schema is an error here like any other, and the caller logs it for this dataset.
  auto schema = co_await load_dataset_schema(*engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  const std::optional<core::SnapshotSettings>& settings = schema->rows.snapshot;
  const core::FieldDef* column = core::snapshot_field_entry(*schema);
  // Without snapshot settings, a retention rule or a snapshot column there is nothing to plan, so
  // the dataset costs no further reads.
  if (!settings || !settings->retention || column == nullptr) co_return RetentionOutcome{};

  auto pins = co_await read_dataset_pins(*engine, tenant, dataset);
  if (!pins) co_return std::unexpected(std::move(pins.error()));
  // The values follow the member order of the struct. The version is taken before planning, so a
  // version published meanwhile cannot be mistaken for the one the plan is remembered under.
  const RetentionPlanInputs inputs{pins->value.current, today.days(), &*settings->retention, column,
                                   schema->rows.date_time_mode};
  auto keys = co_await planned_removal(engine, tenant, dataset, inputs, today);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  if ((*keys)->empty()) co_return RetentionOutcome{};

  const std::uint64_t planned = (*keys)->size();
  // `keys` shares ownership of the set, so it stays alive during the removal even if the cache
  // drops its entry. The version in the result matters below: finding no rows in another version
  // proves nothing about the one planned for.
  auto removed = co_await remove_snapshot_dates(engine, tenant, dataset, **keys, "retention", 0);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  // Nothing of the planned keys was left in the version the plan was made for: the next run
  // would plan the same and find the same, so it need not read the rows to learn it.
  if (removed->rows == 0 && removed->version == inputs.manifest_version)
    inputs.remember(*engine, tenant, dataset, std::make_shared<const std::set<std::string>>());
  co_return RetentionOutcome{planned, removed->rows};
}

}  // namespace

// Only a failure to read the catalog is returned. Deleted datasets and dataset 0 are not visited.
asio::awaitable<std::expected<void, EngineError>> apply_snapshot_retention(std::shared_ptr<Engine> engine,
                                                                           std::uint64_t tenant,
                                                                           MaintenanceReport& report) {
  auto catalog = co_await load_catalog(*engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // Taken once, so a run that passes midnight UTC still judges every dataset by the same day.
  const core::NaiveDateTime today = core::NaiveDateTime::from_days(utc_now(*engine).wall().days()).value();
  std::vector<std::uint64_t> visited;
  for (const auto& [id, summary] : catalog->datasets)
    if (!summary.deleted && id != 0) visited.push_back(id);

  for (const std::uint64_t dataset : visited) {
    auto outcome = co_await retain_dataset(engine, tenant, dataset, today);
    if (!outcome) {
      core::trace::emit_if_enabled(log_events::kApplyingRetentionFailed, tenant, dataset,
                                   std::string_view(outcome.error().to_string()));
      // The failed dataset adds nothing to the report, and what earlier datasets added stays.
      continue;
    }
    if (outcome->rows != 0)
      core::trace::emit_if_enabled(log_events::kRetentionRemovedDatasetDates, tenant, dataset, outcome->keys,
                                   outcome->rows);
    // Added rather than assigned, so counts already in the report are kept. Keys count even when
    // no rows went, although the event above is then not sent.
    report.keys += outcome->keys;
    report.rows += outcome->rows;
  }
  co_return std::expected<void, EngineError>{};
}

// Reads the totals that `apply_snapshot_retention` adds up, so it belongs after that call; without
// removed rows it logs nothing, even if keys were planned.
void log_retention_totals(std::uint64_t tenant, const MaintenanceReport& report) {
  if (report.rows != 0) log_events::retention_removed_snapshot_dates(tenant, report.keys, report.rows);
}

}  // namespace tabrix::engine
