#pragma once
// The reach of the storage limit, one table for every writer that publishes a version: under a
// limit of 1000 bytes a publication may bring the workspace to 1100 bytes (the limit plus a tenth)
// and no further; without a limit, or under another workspace's, it is never refused.
//
// The bytes a writer's version stores depend on how its frames compress, so a writer's test first
// publishes once without a limit to learn them (`stored`), then, for each case, starts again from
// the same ground with a catalog in which another dataset holds the rest of the case's total
// (`storage_limit_catalog`). A passing case checks that its version stored `stored` bytes again,
// a refused one that the refusal event names the case's total: either way a drift of the sizes
// fails the test instead of shifting it off the boundary.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine::test {

inline constexpr std::uint64_t kStorageLimit = 1000;

/// Whose storage limit a case's publication runs under.
enum class LimitOf { Nobody, TheWorkspace, AnotherWorkspace };

struct StorageLimitCase {
  const char* label;
  LimitOf limit;
  std::uint64_t total;  ///< the workspace's bytes once the version is published
  bool refused;
};

inline constexpr StorageLimitCase kStorageLimitCases[] = {
    {"reaching the limit plus a tenth", LimitOf::TheWorkspace, 1100, false},
    {"passing it by a byte", LimitOf::TheWorkspace, 1101, true},
    {"no limit", LimitOf::Nobody, 1'000'000, false},
    {"another workspace's limit", LimitOf::AnotherWorkspace, 1'000'000, false},
};

/// The scope a case's publication in `tenant` runs under.
inline std::optional<StorageLimitScope> storage_limit_scope(const StorageLimitCase& c, std::uint64_t tenant) {
  switch (c.limit) {
    case LimitOf::Nobody: return std::nullopt;
    case LimitOf::TheWorkspace: return StorageLimitScope{tenant, kStorageLimit};
    case LimitOf::AnotherWorkspace: return StorageLimitScope{tenant + 1, kStorageLimit};
  }
  return std::nullopt;
}

/// The dataset the catalog gives the bytes the published version does not bring.
inline constexpr std::uint64_t kOtherDataset = 99;

/// A catalog in which `dataset` notes no bytes (its current version stores none) and
/// `kOtherDataset` notes `total` less the `stored` bytes the version will bring.
inline core::Catalog storage_limit_catalog(std::uint64_t dataset, std::uint64_t total, std::uint64_t stored) {
  EXPECT_LE(stored, total) << "the version stores more than a case's total";
  core::Catalog catalog;
  for (auto [id, bytes] : {std::pair{dataset, std::uint64_t{0}}, std::pair{kOtherDataset, total - stored}}) {
    core::DatasetSummary summary;
    summary.dataset_id = id;
    summary.name = "d" + std::to_string(id);
    summary.stored_bytes = bytes;
    catalog.datasets.emplace(id, summary);
  }
  return catalog;
}

/// The "storage limit: publication refused" events among `events`, as "tenant dataset used would
/// limit".
inline std::vector<std::string> refusal_events(const std::vector<core::trace::test::CapturedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.message != "storage limit: publication refused") continue;
    EXPECT_EQ(e.level, core::trace::Level::Info);
    EXPECT_EQ(e.target, "tabrix_engine::storage");
    std::string line;
    for (const auto& value : e.values) {
      if (!line.empty()) line += ' ';
      line += std::holds_alternative<std::uint64_t>(value) ? std::to_string(std::get<std::uint64_t>(value))
                                                           : std::get<std::string>(value);
    }
    out.push_back(std::move(line));
  }
  return out;
}

/// The one refusal event a refused case's publication of (tenant, dataset) must leave, as
/// `refusal_events` shows it; none for a case that passes.
inline std::vector<std::string> expected_refusal_events(const StorageLimitCase& c, std::uint64_t tenant,
                                                        std::uint64_t dataset, std::uint64_t stored) {
  if (!c.refused) return {};
  return {std::to_string(tenant) + ' ' + std::to_string(dataset) + ' ' + std::to_string(c.total - stored) + ' ' +
          std::to_string(c.total) + ' ' + std::to_string(kStorageLimit)};
}

}  // namespace tabrix::engine::test
