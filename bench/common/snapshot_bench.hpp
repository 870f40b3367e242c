#pragma once
// What the snapshot benches (the rows-policy preview, the snapshot date removal) share beside the
// API benchmarks' set-up (bench_api_library.hpp): the median of their turns, day numbers as dates
// and the snapshot column set on a stored dataset.

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_api_library.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-engine/datasets/rows_policy.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::bench {

/// The middle of an odd number of turns.
inline double median_turn(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

/// Day `days` after 1970-01-01 as "YYYY-MM-DD".
inline std::string date_text(std::int64_t days) {
  const std::chrono::year_month_day day{std::chrono::sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

/// Makes the field "Taken" the snapshot column of `dataset` in `workspace`; false (and a line on
/// stderr) when the engine refuses.
inline bool set_snapshot_column(boost::asio::io_context& io, const std::shared_ptr<engine::Engine>& engine,
                                std::uint64_t workspace, std::uint64_t dataset) {
  core::RowsPolicyInput input;
  input.policy.snapshot = core::SnapshotSettings{"Taken", false, false, {}};
  auto set = run_until_answered(io, engine::set_rows_policy(engine, workspace, dataset, std::move(input), 1));
  if (!set) std::fprintf(stderr, "rows policy: %s\n", set.error().to_string().c_str());
  return set.has_value();
}

}  // namespace tabrix::bench
