// Where the engine's documents live: the layout other processes (and older versions) read too.
#include "tabrix-engine/paths.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "tabrix-core/report/download_index.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-engine/live/zororuds.hpp"
#include "tabrix-engine/queries/queries.hpp"

namespace tabrix::engine {
namespace {

// Pins store paths as literal strings, then checks the two functions that judge names: one decides
// whether a text may serve as an import id, the other reads a generation number back out of a
// folder name. Each test is a table of inputs and expected results walked by one loop, with no
// state shared between tests and no store opened. Stored documents are found by these exact
// strings, so a changed expectation here means existing data would no longer be found under its
// old name.
TEST(EnginePaths, Layout) {
  // 18446744073709551615 has 20 digits, exactly the width manifest and report versions are padded
  // to. Zero-padded names of that width therefore sort as text in numeric order over the whole
  // 64-bit range, and no version can outgrow the padding.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Upper edge for the generation number and the index path's parts, which are written without
  // padding: 4294967295 must come out in full, not as a negative number.
  const std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();
  // Two kinds of path are mixed here. Those starting with "u7" count from the store's root; those
  // starting with "gen" or "appends" count from a dataset's folder and need dataset_subpath to
  // become full, as "appends/x9/000003.bin" becomes "u7/datasets/12/appends/x9/000003.bin".
  // Dataset id 0 is special: its folder is named "permissions", so no path may show it as "0".
  const struct {
    // Filled while the table is built, so all the builders have run before the first comparison.
    // Some rows reach one document through two builders, such as questions_user_path(7, 3) and
    // zororud_index_path with ByUser{3}; both must keep giving "u7/zororuds/by-user/3.json", or a
    // writer and a reader using different ones would miss each other.
    std::string got;
    // Spelled out in full instead of being joined from other builders, so a change in a shared
    // prefix shows up in each row it touches. Padding is a minimum width, not a limit: append
    // chunk 3 gives "000003", while 1234567 keeps its seven digits and is not cut.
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
      // Every builder at the edges of its components: ids in full at both ends of their range (no
      // padding, no sign, no separators), padded numbers at 0 and past their width, and tenant
      // prefixes that must not run into the ids after them.
      {dataset_dir_path(7, 12), "u7/datasets/12"},
      {dataset_dir_path(7, 0), "u7/datasets/permissions"},
      {dataset_dir_path(0, 0), "u0/datasets/permissions"},
      {dataset_dir_path(max, max), "u18446744073709551615/datasets/18446744073709551615"},
      {dataset_subpath(7, 0, "gen2/chunks/0.bin"), "u7/datasets/permissions/gen2/chunks/0.bin"},
      {dataset_appends_path(7, 12), "u7/datasets/12/appends"},
      {dataset_appends_path(7, 0), "u7/datasets/permissions/appends"},
      {dataset_pins_path(0, 1), "u0/datasets/1/pins.json"},
      {dataset_lease_path(7, 0), "u7/datasets/permissions/lease"},
      {dataset_refresh_path(7, 0), "u7/datasets/permissions/refresh.json"},
      {dataset_row_access_path(7, 0), "u7/datasets/permissions/row-access.json"},
      {dataset_writeback_audit_path(7, 0), "u7/datasets/permissions/writeback-audit"},
      {dataset_manifest_path(7, 12, 0), "u7/datasets/12/manifests/00000000000000000000.json"},
      {dataset_import_path(7, 0, "imp_2024-01"), "u7/datasets/permissions/imports/imp_2024-01.json"},
      {dataset_append_state_path(7, 0, "x9"), "u7/datasets/permissions/appends/x9/state.json"},
      {append_chunk_path("x9", 0), "appends/x9/000000.bin"},
      {append_chunk_path("x9", 999999), "appends/x9/999999.bin"},
      {delta_chunk_path(0, 0, "a"), "gen0/deltas/000000000000-a.bin"},
      {delta_chunk_path(max32, max, "a"), "gen4294967295/deltas/18446744073709551615-a.bin"},
      {history_chunk_path(12, 999'999'999'999, "c1"), "gen12/history/999999999999-c1.bin"},
      {index_delta_chunk_path(4, 17, "ab12"), "gen4/index-deltas/000000000017-ab12.bin"},
      {chunk_file_path(2, "0"), "gen2/chunks/0.bin"},
      {chunk_file_path(max32, "c-1"), "gen4294967295/chunks/c-1.bin"},
      {receipt_path(3, "op-1"), "gen3/receipts/op-1.json"},
      {index_file_path(5, 2, 1), "gen5/index/2/1/postings.bin"},
      {index_file_path(max32, 0, max32), "gen4294967295/index/0/4294967295/postings.bin"},
      {report_dir_path(7, 3), "u7/reports/3"},
      {report_dir_path(max, 0), "u18446744073709551615/reports/0"},
      {report_version_path(7, 3, 0), "u7/reports/3/versions/00000000000000000000.json"},
      {report_manifest_path(7, 3, max), "u7/reports/3/manifests/18446744073709551615.json"},
      {saved_query_path(7, 12), "u7/saved-queries/12.json"},
      {saved_query_path(max, max), "u18446744073709551615/saved-queries/18446744073709551615.json"},
      {replay_query_path(7, 5), "u7/replays/5.json"},
      {replay_query_path(0, 0), "u0/replays/0.json"},
      {summary_calc_path(7, 9), "u7/summary-calcs/9.json"},
      {summary_calc_path(max, 1), "u18446744073709551615/summary-calcs/1.json"},
      {question_record_path(7, 40), "u7/zororuds/40.json"},
      {question_record_path(max, max), "u18446744073709551615/zororuds/18446744073709551615.json"},
      {questions_month_path(7, "2024-05"), "u7/zororuds/by-month/2024-05.json"},
      {zororud_index_path(7, {ZororudIndexKey::ByUser{3}}), "u7/zororuds/by-user/3.json"},
      {zororud_index_path(7, {ZororudIndexKey::ByMonth{"2024-05"}}), "u7/zororuds/by-month/2024-05.json"},
      {connection_doc_path(7, "abc"), "u7/connections/abc.json"},
      {connection_approvals_path(7, "abc"), "u7/connections/abc.approvals.json"},
      {connection_doc_path(max, "a_b-1"), "u18446744073709551615/connections/a_b-1.json"},
      {run_doc_path(7, "2024-03", "1709251200000-0a1b2c3d"),
       "u7/runs/2024-03/1709251200000-0a1b2c3d.json"},
      {runs_prefix(7), "u7/runs"},
      {tenant_path(7), "u7"},
      {tenant_path(max), "u18446744073709551615"},
      {catalog_path(7), "u7/catalog.json"},
      {activity_path(7), "u7/activity.json"},
      {tenant_jobs_path(7), "u7/jobs.json"},
      {connections_folder(7), "u7/connections"},
      {tenant_reports_path(7), "u7/reports"},
      {saved_versions_folder(7), "u7/saved-versions"},
      {saved_version_path(7, 12), "u7/saved-versions/12.json"},
      {delivery_files_folder(7, 12), "u7/delivery-files/12"},
      {delivery_file_path(core::DownloadIndex{7, 12, 3, "xlsx"}), "u7/delivery-files/12/3.xlsx"},
      {questions_month_folder(7), "u7/zororuds/by-month"},
      {questions_user_path(7, 3), "u7/zororuds/by-user/3.json"},
  };
  // The checks are EXPECT, not ASSERT, so one wrong path doesn't hide the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    // A store path is relative to the store's root and every separator divides two names.
    EXPECT_FALSE(c.got.starts_with('/') || c.got.ends_with('/') || c.got.find("//") != std::string::npos) << c.got;
  }
}

// An id has 1 to 128 characters, each an ASCII letter, digit, "-" or "_"; the rows with 128 and
// 129 letters fix the upper bound. The id becomes a file name in dataset_import_path, where a "/"
// would add a folder level and ".." would name the parent folder. Bytes above 127 are refused too,
// including "\xff", which is negative where char is signed.
TEST(EnginePaths, ImportIds) {
  const struct {
    // Must be a std::string, as it keeps its length: the row built from "a\0b" with length 3 would
    // shrink to "a", a valid id, if it passed through a plain C string.
    std::string id;
    bool valid;
  } cases[] = {
      {"imp_2024-01", true}, {std::string(128, 'a'), true}, {"Z9", true},
      {"", false},           {std::string(129, 'a'), false}, {"a.b", false},
      {"a b", false},        {"\xc3\xa9t\xc3\xa9", false},   {"a/b", false},
      {"-", true},           {"_", true},                     {std::string("a\0b", 3), false},
      {"a+b", false},        {"\xff", false},                 {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_import_id(c.id), c.valid) << c.id;
}

// The number after "gen" may carry one "+" and leading zeros, must fill the rest of the name and
// must fit 32 bits. Several names can thus give one number: "gen+12" reads as 12, but a path built
// from 12 starts with "gen12", a different folder. Don't rebuild a listed folder's name from its
// parsed number.
TEST(EnginePaths, GenerationFolders) {
  const struct {
    std::string name;
    // Empty means the name is no generation folder. That must stay distinct from 0, since "gen0"
    // is a real generation; "gen4294967296" cut to 32 bits would also give 0 and be taken for it.
    std::optional<std::uint32_t> generation;
  } cases[] = {
      {"gen0", 0u},           {"gen+12", 12u},      {"gen4294967295", 4294967295u}, {"gen007", 7u},
      {"gen4294967296", {}},  {"gen", {}},          {"gen+", {}},                   {"gen-1", {}},
      {"gen1a", {}},          {"Gen1", {}},         {"generation", {}},             {"gen++1", {}},
      {"gen 1", {}},          {"ge", {}},
      // Past the 64-bit range too, where a reader that wraps around would find a small number.
      {"gen18446744073709551616", {}}, {"gen+4294967296", {}}, {"gen+-1", {}}, {"gen1 ", {}},
      {"gen+0", 0u},
  };
  // Optionals are equal when both are empty or both hold the same number, so a refused name that
  // parses as 0 still fails here.
  for (const auto& c : cases) EXPECT_EQ(parse_generation_dir(c.name), c.generation) << c.name;
}

}  // namespace
}  // namespace tabrix::engine
