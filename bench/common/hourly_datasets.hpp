#pragma once
// Datasets that keep a copy of a database read on an hourly schedule, none of them due (each ran a
// minute before the engine's clock reads now), written straight to a tenant's store: what the
// scheduled-pass benchmarks pass over.

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "run_awaitable.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The middle value (the upper one of an even count).
inline double middle_value(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// Dataset `dataset`, kept from "public.sales" through connection "pg", every 60 minutes.
inline core::DatasetSchema hourly_schema(std::uint64_t dataset) {
  core::DatasetSchema schema;
  schema.dataset_id = dataset;
  schema.name = "Sales " + std::to_string(dataset);
  schema.fields = {{1, "Region", core::FieldType::Text}, {2, "Amount", core::FieldType::Number}};
  schema.next_field_id = 3;
  core::QuerySource source;
  source.connection = core::LocalConnection{"pg", std::nullopt};
  source.query.object = core::ObjectRef{"public.sales", core::ObjectKind::Table};
  source.query.columns = {"region", "amount"};
  schema.binding.dataset_id = dataset;
  schema.binding.source = core::BindingSource(std::move(source));
  schema.binding.refresh_schedule = core::refresh::Interval{60};
  return schema;
}

/// Datasets 1 to `count` of `tenant` as `hourly_schema` gives them, each with a refresh state that
/// ran a minute ago, and the tenant's catalog listing them; false when the catalog was not written.
inline bool write_hourly_tenant(boost::asio::io_context& io, engine::Engine& e, std::uint64_t tenant,
                                std::uint64_t count) {
  const core::UtcDateTime now = engine::utc_now(e);
  const core::UtcDateTime a_minute_ago = core::UtcDateTime::from_unix_seconds(now.unix_seconds() - 60).value();
  for (std::uint64_t id = 1; id <= count; ++id) {
    (void)run_until_answered(io, store::put_json(e.store(), engine::dataset_schema_path(tenant, id), hourly_schema(id)));
    core::RefreshState ran;
    ran.last_run_at = a_minute_ago;
    ran.last_status = core::RefreshStatus::Ok;
    (void)run_until_answered(io, store::put_json(e.store(), engine::dataset_refresh_path(tenant, id), ran));
  }
  auto listed = run_until_answered(io, engine::update_catalog(e, tenant, [count](core::Catalog& catalog)
                                                                  -> std::expected<void, engine::EngineError> {
    for (std::uint64_t id = 1; id <= count; ++id) {
      core::DatasetSummary summary;
      summary.dataset_id = id;
      summary.name = "Sales " + std::to_string(id);
      catalog.datasets.insert_or_assign(id, std::move(summary));
    }
    return {};
  }));
  return listed.has_value();
}

}  // namespace tabrix::bench
