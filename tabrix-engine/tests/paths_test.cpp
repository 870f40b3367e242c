// Where the engine's documents live: the layout other processes (and older versions) read too.
#include "tabrix-engine/paths.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tabrix::engine {
namespace {

TEST(EnginePaths, Layout) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {dataset_schema_path(7, 12), "u7/datasets/12/schema.json"},
      {dataset_pins_path(7, 12), "u7/datasets/12/pins.json"},
      {dataset_lease_path(7, 12), "u7/datasets/12/lease"},
      {dataset_refresh_path(7, 12), "u7/datasets/12/refresh.json"},
      {dataset_row_access_path(7, 12), "u7/datasets/12/row-access.json"},
      {dataset_writeback_audit_path(7, 12), "u7/datasets/12/writeback-audit"},
      {dataset_schema_path(7, 0), "u7/datasets/permissions/schema.json"},
      {dataset_manifest_path(7, 12, 5), "u7/datasets/12/manifests/00000000000000000005.json"},
      {dataset_manifest_path(7, 12, max), "u7/datasets/12/manifests/18446744073709551615.json"},
      {dataset_manifest_path(7, 0, 1), "u7/datasets/permissions/manifests/00000000000000000001.json"},
      {dataset_import_path(7, 12, "imp_1"), "u7/datasets/12/imports/imp_1.json"},
      {dataset_append_dir_path(7, 12, "x9"), "u7/datasets/12/appends/x9"},
      {dataset_append_state_path(7, 12, "x9"), "u7/datasets/12/appends/x9/state.json"},
      {dataset_append_lease_path(7, 12, "x9"), "u7/datasets/12/appends/x9.lease"},
      {append_chunk_path("x9", 3), "appends/x9/000003.bin"},
      {append_chunk_path("x9", 1234567), "appends/x9/1234567.bin"},
      {dataset_subpath(7, 12, "appends/x9/000003.bin"), "u7/datasets/12/appends/x9/000003.bin"},
      {delta_chunk_path(4, 17, "ab12"), "gen4/deltas/000000000017-ab12.bin"},
      {history_chunk_path(4, 17, "ab12"), "gen4/history/000000000017-ab12.bin"},
      {index_delta_chunk_path(4, 1'000'000'000'000, "z"), "gen4/index-deltas/1000000000000-z.bin"},
      {report_version_path(7, 3, 42), "u7/reports/3/versions/00000000000000000042.json"},
      {report_manifest_path(7, 3, 42), "u7/reports/3/manifests/00000000000000000042.json"},
      {report_current_path(7, 3), "u7/reports/3/current"},
      {report_lock_path(7, 3), "u7/reports/3/lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EnginePaths, ImportIds) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"imp_2024-01", true}, {std::string(128, 'a'), true}, {"Z9", true},
      {"", false},           {std::string(129, 'a'), false}, {"a.b", false},
      {"a b", false},        {"\xc3\xa9t\xc3\xa9", false},   {"a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_import_id(c.id), c.valid) << c.id;
}

TEST(EnginePaths, GenerationFolders) {
  const struct {
    std::string name;
    std::optional<std::uint32_t> generation;
  } cases[] = {
      {"gen0", 0u},           {"gen+12", 12u},      {"gen4294967295", 4294967295u}, {"gen007", 7u},
      {"gen4294967296", {}},  {"gen", {}},          {"gen+", {}},                   {"gen-1", {}},
      {"gen1a", {}},          {"Gen1", {}},         {"generation", {}},             {"gen++1", {}},
      {"gen 1", {}},          {"ge", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_generation_dir(c.name), c.generation) << c.name;
}

}  // namespace
}  // namespace tabrix::engine
