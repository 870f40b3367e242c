// The host's dataset operations for Workbench scripts over a library built with the real engine:
// datasets created, indexed, imported and committed through the engine's own paths, then read back
// as a run would. The store counts its reads and the engine keeps no chunks in memory, so a chunk
// a read skips shows as a file nobody read.
// The library is host_library.hpp's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "query/host_library.hpp"
#include "query/dataset_reads.hpp"
#include "query/dataset_tables.hpp"
#include "query/run_caller.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::api {
namespace {

using namespace host_library;  // NOLINT(google-build-using-namespace): the fixture's names
namespace asio = boost::asio;
using core::json::Object;
using core::json::Value;
using formula::FormulaValue;
using query::ScriptError;

class WorkbenchHost : public HostLibraryTest {
 protected:
  /// A caller acting as `principal`, refused the read of every dataset in `unreadable`.
  RunCaller caller(core::Principal principal, std::set<std::uint64_t> unreadable = {}) {
    // A caller as the host would build it for a run: the engine, the workspace, a request's read
    // scope and the right to read. No Ask and no write-back label are set, so the tests that need
    // them add them afterwards.
    RunCaller c;
    c.engine = lib().engine;
    c.workspace_id = kTenant;
    c.scope = engine::ReadScope::for_request();
    // The reader gets its own shared copy of the principal before the next line moves the original
    // away. Swapping the two lines would publish a moved-from person.
    c.scope.reader->set_once(std::make_shared<const core::Principal>(principal));
    c.principal = std::move(principal);
    // The set is moved into the closure so that it lasts after this function returns. A coroutine
    // lambda reads its captures through the closure and not from its own frame, so `may_read` must
    // outlive an awaitable it has handed out.
    c.may_read = [unreadable = std::move(unreadable)](std::uint64_t dataset)
        -> asio::awaitable<std::expected<void, ScriptError>> {
      if (unreadable.contains(dataset)) {
        co_return std::unexpected(ScriptError::make("no permission on this item", query::kScriptAskRefused));
      }
      co_return std::expected<void, ScriptError>{};
    };
    return c;
  }
  // The usual reader of these tests: an admin who may change datasets but is refused the read of
  // Archive, so name lookups and calculations have something to leave out.
  RunCaller admin() { return caller(person({member(core::AccountRole::Admin)}), {lib().archive}); }

  core::Catalog catalog() {
    auto got = run(engine::load_catalog(*lib().engine, kTenant));
    // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function with
    // a result. On failure the test goes on with an empty catalog and is already marked as failed.
    EXPECT_TRUE(got) << got.error().to_string();
    return got.value_or(core::Catalog{});
  }
};

// ---- Tables ----

TEST_F(WorkbenchHost, DatasetsNamedFindsTheReadableOnesOfTheNameInAnyCase) {
  const core::Catalog cat = catalog();
  DatasetTableCache cache;
  const RunCaller reader = admin();
  // Both counters are taken after the catalog was loaded above, so they measure only what the
  // lookup itself reads.
  const int chunk_reads = lib().chunk_reads(lib().sales);
  const int catalog_reads = lib().counting->reads(engine::catalog_path(kTenant));
  auto found = run(datasets_named(reader, cat, cache, "Sales"));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(lib().chunk_reads(lib().sales), chunk_reads) << "outside Ask no row is sampled";
  EXPECT_EQ(lib().counting->reads(engine::catalog_path(kTenant)), catalog_reads)
      << "the tables are described from the catalog their names were found in";
  // "SALES" is unreadable and "Sales" of Old deleted: only "sales" is left.
  ASSERT_EQ(found->size(), 1u);
  const query::DatasetTableView& table = found->front();
  EXPECT_EQ(table.name, "sales");
  EXPECT_EQ(table.number, lib().sales);
  EXPECT_EQ(table.handle, lib().sales);
  EXPECT_EQ(table.folder, std::nullopt);
  std::vector<std::string> columns;
  // Name and type number go into one string, so a single comparison checks the columns' order,
  // names and types together.
  for (const auto& c : table.stored_columns) columns.push_back(c.name + ":" + std::to_string(int(c.type)));
  EXPECT_EQ(columns, (std::vector<std::string>{"Region:1", "Amount:0", "Day:2", "Email:1"}));
  ASSERT_EQ(table.calculated_fields.size(), 1u) << "a formula that does not parse is no column";
  EXPECT_EQ(table.calculated_fields[0].name, "Double");
  EXPECT_TRUE(table.hidden_columns.empty());
  EXPECT_TRUE(table.personal_columns.empty());
  EXPECT_TRUE(table.can_change);

  // Readable, "SALES" joins in id order; an Ask scope keeps only what it lists.
  const RunCaller everything = caller(person({member(core::AccountRole::Admin)}));
  // A cache keeps the tables it has described, and those depend on who is asking, so this wider
  // caller starts with an empty one.
  DatasetTableCache fresh;
  auto both = run(datasets_named(everything, cat, fresh, "sales"));
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  // The two tables share a name when case is ignored. The number and the folder are what tell them
  // apart.
  EXPECT_EQ((*both)[0].number, lib().sales);
  EXPECT_EQ((*both)[1].folder, "Archive");

  RunCaller asking = everything;
  // The Ask lists Archive alone, so "sales" drops out although this caller may read it.
  asking.ask = core::AskScope{1, kTenant, {{lib().archive, {"region"}}}, true, std::nullopt};
  DatasetTableCache for_ask;
  auto asked = run(datasets_named(asking, cat, for_ask, "SALES"));
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->size(), 1u);
  EXPECT_EQ(asked->front().number, lib().archive);
  // The cache that has just served Archive is used again with an empty list. Finding nothing shows
  // that the scope is applied on each lookup and is not settled by what the cache holds.
  asking.ask->datasets.clear();
  auto none = run(datasets_named(asking, cat, for_ask, "SALES"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Case is ignored in a name but a trailing space is not: "Sales " names no dataset, and that is
  // an empty result rather than an error.
  auto nothing = run(datasets_named(everything, cat, fresh, "Sales "));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST_F(WorkbenchHost, UnderAnAskTheTableHidesWhatTheScopeLacksAndMarksPersonalData) {
  RunCaller asking = admin();
  // The scope's names are in lower case while the dataset stores "Region", "Email" and "Amount",
  // so they have to match in any case. Left over are the column Day and the calculated field
  // Double, which can be hidden like a stored column.
  asking.ask = core::AskScope{1, kTenant, {{lib().sales, {"region", "email", "amount"}}}, true, std::nullopt};
  DatasetTableCache cache;
  auto table = run(load_dataset_table(asking, cache, lib().sales));
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->hidden_columns, (std::vector<std::string>{"Day", "Double"}));
  EXPECT_EQ(table->personal_columns, (std::vector<std::string>{"Email"}));
  EXPECT_FALSE(table->can_change) << "an admin under an Ask changes nothing";

  // A scope without an entry for the dataset hides every name and marks none.
  asking.ask->datasets = {{lib().costs, {"region"}}};
  DatasetTableCache other;
  auto hidden = run(load_dataset_table(asking, other, lib().sales));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->hidden_columns, (std::vector<std::string>{"Region", "Amount", "Day", "Email", "Double"}));
  EXPECT_TRUE(hidden->personal_columns.empty());
}

TEST_F(WorkbenchHost, SummaryCalculationsOnlyOfDatasetsTheCallerMayUse) {
  const auto names = [](const query::DatasetTableView& table) {
    std::vector<std::string> out;
    for (const auto& calc : table.summary_calculations) out.push_back(calc.name);
    return out;
  };
  DatasetTableCache cache;
  // admin() is refused Archive, so "Versus archive" is left out here while "Versus costs" stays.
  auto table = run(load_dataset_table(admin(), cache, lib().sales));
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(names(*table), (std::vector<std::string>{"Total", "Versus costs", "Free"}));

  // Under an Ask scope a dataset it does not list is no use, however readable.
  RunCaller asking = caller(person({member(core::AccountRole::Admin)}));
  // This caller may read every dataset, so only the Ask list limits the result. Archive is listed
  // with no columns and still counts as listed, which keeps "Versus archive"; Costs is not listed,
  // so "Versus costs" goes.
  asking.ask = core::AskScope{1, kTenant, {{lib().sales, {"amount"}}, {lib().archive, {}}}, true, std::nullopt};
  DatasetTableCache for_ask;
  auto asked = run(load_dataset_table(asking, for_ask, lib().sales));
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ(names(*asked), (std::vector<std::string>{"Total", "Versus archive", "Free"}));
}

TEST_F(WorkbenchHost, WhoMayChangeADatasetFromTheWorkbench) {
  const std::uint64_t costs = lib().costs;
  // The query editors of Costs: the person of the cases, user 7.
  lib().edit(costs, [](core::DatasetSchema& s) { s.query_editors = {kUser}; });
  const std::uint64_t sales = lib().sales;  // no query editors
  using core::AccountRole;
  core::Principal link = person({member(AccountRole::Admin)});
  link.link = core::LinkScope{kTenant, 1, std::nullopt, std::nullopt};
  // The last two fields have defaults, so a row gives them only for a write-back run or a refused
  // read.
  struct Case {
    const char* what;
    core::Principal principal;
    std::uint64_t dataset;
    bool writable;
    std::optional<std::string> writeback = std::nullopt;
    std::set<std::uint64_t> unreadable = {};
  };
  // The rows follow one rule. Owners and admins change datasets without being query editors;
  // managers and editors, tenants entries included, have to be listed; being listed does not lift
  // a viewer or a guest. A write-back label replaces the person's standing, so even a link may
  // change data, but a refused read or a query dataset still says no.
  const Case cases[] = {
      {"owner", person({member(AccountRole::Owner)}), sales, true},
      {"admin", person({member(AccountRole::Admin)}), sales, true},
      {"manager not a query editor", person({member(AccountRole::Manager)}), sales, false},
      {"manager and query editor", person({member(AccountRole::Manager)}), costs, true},
      {"editor not a query editor", person({member(AccountRole::Editor)}), sales, false},
      {"editor and query editor", person({member(AccountRole::Editor)}), costs, true},
      {"viewer and query editor", person({member(AccountRole::Viewer)}), costs, false},
      {"guest and query editor", person({member(AccountRole::Guest)}), costs, false},
      {"viewer also listed in tenants", person({member(AccountRole::Viewer)}, {kTenant}), costs, false},
      {"tenants alone count as editor", person({}, {kTenant}), costs, true},
      {"no standing in the workspace", person({}, {kTenant + 1}), costs, false},
      {"the first membership of the workspace counts", person({member(AccountRole::Viewer), member(AccountRole::Admin)}),
       sales, false},
      {"admin of a query dataset", person({member(AccountRole::Admin)}), lib().query_dataset, false},
      {"admin of a dataset drawing through a gateway", person({member(AccountRole::Admin)}), lib().linked, false},
      {"admin refused the read", person({member(AccountRole::Admin)}), sales, false, std::nullopt, {sales}},
      {"public link", link, sales, false},
      {"public link in a write-back run", link, sales, true, "wb-1"},
      {"viewer in a write-back run", person({member(AccountRole::Viewer)}), sales, true, "wb-1"},
      {"write-back run refused the read", person({member(AccountRole::Admin)}), sales, false, "wb-1", {sales}},
      {"write-back run of a query dataset", person({member(AccountRole::Admin)}), lib().query_dataset, false, "wb-1"},
  };
  for (const Case& c : cases) {
    RunCaller who = caller(c.principal, c.unreadable);
    who.writeback_label = c.writeback;
    // Each case takes a new cache, since a kept table would carry the previous caller's
    // `can_change` into this one.
    DatasetTableCache cache;
    auto table = run(load_dataset_table(who, cache, c.dataset));
    // The table loads even for a caller who is refused the read. The refusal shows only as
    // `can_change` being false, so this must hold for the refused rows too.
    ASSERT_TRUE(table) << c.what << ": " << table.error().message;
    EXPECT_EQ(table->can_change, c.writable) << c.what;
  }
}

TEST_F(WorkbenchHost, ARunDescribesADatasetOnceAndAMissingOneFailsWithTheEngineText) {
  DatasetTableCache cache;
  const RunCaller reader = admin();
  auto first = run(load_dataset_table(reader, cache, lib().costs));
  ASSERT_TRUE(first);
  // A change of the schema after the first load is not seen by the run's later loads.
  lib().edit(lib().costs, [](core::DatasetSchema& s) { s.name = "Costs renamed"; });
  auto again = run(load_dataset_table(reader, cache, lib().costs));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "Costs");
  DatasetTableCache fresh;
  auto renamed = run(load_dataset_table(reader, fresh, lib().costs));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "Costs renamed");
  // The first name is put back, leaving the schema as the test found it.
  lib().edit(lib().costs, [](core::DatasetSchema& s) { s.name = "Costs"; });

  auto missing = run(load_dataset_table(reader, cache, 999));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ScriptError::make("not found: dataset 999", query::kScriptRefused));
  // The failure leaves nothing behind in the cache, so a missing dataset is not remembered as a
  // table.
  EXPECT_FALSE(cache.find(999));
}

// ---- Reads ----

/// A row builder that keeps every record as a row of its values in order, the last three the
/// identity's when asked; with `keys` on column `key_at` of the row.
std::shared_ptr<query::ScanRowBuilder> keep_all(std::size_t columns, bool identity = false,
                                               std::optional<query::ResolvedScanKey> key = std::nullopt) {
  auto builder = std::make_shared<query::ScanRowBuilder>();
  // Needed column i lands in row position i, so a test can index a row by the order in which it
  // named its columns.
  for (std::size_t i = 0; i < columns; ++i) builder->needed.push_back(i);
  builder->width = columns + (identity ? 3 : 0);
  if (identity) {
    // The identity follows the requested columns: with four of them the record id is at 4, its
    // version at 5 and the generation at 6, in a row 7 wide. Tests that read those positions
    // depend on this order.
    builder->id_position = columns;
    builder->version_position = columns + 1;
    builder->generation_position = columns + 2;
  }
  if (key) builder->filter.keys.push_back(std::move(*key));
  return builder;
}

query::DatasetReadRequest request_of(std::vector<std::string> columns, bool identity = false) {
  query::DatasetReadRequest request;
  // The row builder has to be made before the next line, because it takes its width from
  // `columns`, whose size cannot be relied on once the vector has been moved.
  request.row_builder = keep_all(columns.size(), identity);
  request.stored_columns = std::move(columns);
  request.with_identity = identity;
  return request;
}

query::KeySet keys_of(std::initializer_list<const char*> texts) {
  // The set is shared and constant, so a request and its row builder can hold the same keys
  // without copying them. Repeated texts collapse into one, and no texts give an empty set rather
  // than a null pointer.
  return std::make_shared<const std::unordered_set<std::string>>(texts.begin(), texts.end());
}

/// A request for Region and Amount whose join keys on Region are `keys`.
query::DatasetReadRequest joined_on_region(const query::KeySet& keys) {
  query::DatasetReadRequest request = request_of({"Region", "Amount"});
  // The keys are given twice on purpose: here by column name, and in the row builder by row
  // position. The 0 on the next line is where Region stands in the request above, so reordering
  // those columns means changing it as well.
  request.keys = {query::ScanKey{"Region", keys, true, query::ValueKind::Text}};
  // This replaces the builder that request_of() made, which had no key to filter by.
  request.row_builder = keep_all(2, false, query::ResolvedScanKey{0, "Region", keys, true, query::ValueKind::Text});
  return request;
}

const core::RowFilter kAllRows = core::AllRows{};

/// Row access letting by the rows whose `field` holds one of `texts`.
core::RowFilter only(std::string field, std::vector<std::string> texts) {
  // One rule on one field: a row passes when the field holds one of the texts, and "*" among them
  // lets by every value.
  return core::ValueRules{{core::ValueRule{{std::move(field), std::move(texts)}}}};
}

TEST_F(WorkbenchHost, AReadGivesTheCallersRowsInRecordOrderWithTheirStatistics) {
  const RunCaller reader = admin();
  RunVersions versions;
  // The last name is no field of the dataset. It must not fail the read: its position stays in the
  // row and comes back blank, as checked below.
  auto read = run(read_dataset_rows(reader, versions, kAllRows, lib().sales,
                                    request_of({"Region", "Amount", "Day", "No such field"}, true)));
  ASSERT_TRUE(read) << read.error().message;
  // The size is asserted before the loop, which indexes `rows` up to kSalesRows.
  ASSERT_EQ(read->rows.size(), kSalesRows);
  auto manifest = run(engine::current_manifest(*lib().engine, kTenant, lib().sales, std::nullopt));
  ASSERT_TRUE(manifest);
  // A step of 997 samples ten of the 9,000 rows across both chunks. It shares no factor with 4 or
  // 28, so the samples do not keep landing on the same region or day. Record ids start at 1, so
  // position 997 holds record 998, whose day is 1 + 998 % 28 = 19.
  for (std::size_t i = 0; i < kSalesRows; i += 997) {
    const std::uint64_t id = i + 1;
    const query::Row& row = read->rows[i];
    ASSERT_EQ(row.size(), 7u);
    EXPECT_EQ(row[0], FormulaValue::text(region_of(id)));
    EXPECT_EQ(row[1], FormulaValue::number(static_cast<double>(id)));
    EXPECT_EQ(row[2], FormulaValue::text(fmt::format("2024-01-{:02}T00:00:00", 1 + id % 28)));
    EXPECT_TRUE(row[3].is_blank());
    EXPECT_EQ(row[4], FormulaValue::number(static_cast<double>(id)));
    // Each sampled record is still at version 1, as it was imported and not changed since. The
    // generation belongs to the dataset and is taken from its current manifest.
    EXPECT_EQ(row[5], FormulaValue::number(1));
    EXPECT_EQ(row[6], FormulaValue::number(manifest->generation));
  }
  const query::ScanStats& stats = read->stats;
  EXPECT_EQ(stats.dataset, "sales");
  EXPECT_TRUE(stats.indexes.empty());
  // No value here means that no index narrowed the read, which differs from 0, where an index was
  // asked and found nothing.
  EXPECT_EQ(stats.candidates, std::nullopt);
  EXPECT_EQ(stats.chunks_total, 2u);
  EXPECT_EQ(stats.chunks_read, 2u);
  EXPECT_EQ(stats.rows_parsed, kSalesRows);
  EXPECT_EQ(stats.rows_out, kSalesRows);
  // The read records the version it used in `versions`, and that is what later reads of the same
  // run are held to.
  EXPECT_EQ(versions.version_of(lib().sales), stats.manifest_version);
  EXPECT_EQ(versions.read_datasets(), std::vector<std::uint64_t>{lib().sales});
}

TEST_F(WorkbenchHost, RowAccessIsAppliedInsideTheScan) {
  const RunCaller reader = admin();
  struct Case {
    const char* what;
    core::RowFilter rows;
    std::size_t expected_rows;
    std::optional<std::uint64_t> candidates;  // the index narrowed the read to these
    std::uint64_t chunks_read;
    std::uint64_t parsed;
  };
  // Compare the rows returned with the rows parsed. Coast lies wholly in the second chunk and
  // Region is indexed, so 808 rows are parsed for 808 returned. Email has no index, so all 9,000
  // are parsed to find 2. NoRows reports 0 candidates and opens no chunk.
  const Case cases[] = {
      {"an indexed field", only("Region", {"Coast"}), 808, 808, 1, 808},
      {"a field without an index is tested row by row",
       only("Email", {"user5@example.com", "user9000@example.com"}), 2, std::nullopt, 2, kSalesRows},
      {"an entry of every value limits nothing", only("Region", {"*"}), kSalesRows, std::nullopt, 2,
       kSalesRows},
      {"no rows", core::NoRows{}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    RunVersions versions;
    auto read = run(read_dataset_rows(reader, versions, c.rows, lib().sales, request_of({"Region", "Email"})));
    ASSERT_TRUE(read) << c.what << ": " << read.error().message;
    EXPECT_EQ(read->rows.size(), c.expected_rows) << c.what;
    EXPECT_EQ(read->stats.candidates, c.candidates) << c.what;
    EXPECT_EQ(read->stats.chunks_read, c.chunks_read) << c.what;
    EXPECT_EQ(read->stats.rows_parsed, c.parsed) << c.what;
    EXPECT_TRUE(read->stats.indexes.empty()) << c.what << ": row access is no index of the query's";
  }
}

TEST_F(WorkbenchHost, JoinKeysThatMatchNothingReadNoChunk) {
  const RunCaller reader = admin();
  // Counted before any read, so the two checks on this number cover the row read and the count
  // together.
  const int before = lib().chunk_reads(lib().sales);
  RunVersions versions;
  auto read = run(read_dataset_rows(reader, versions, kAllRows, lib().sales, joined_on_region(keys_of({"Nowhere"}))));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(read->rows.empty());
  EXPECT_EQ(read->stats.chunks_read, 0u);
  EXPECT_EQ(read->stats.candidates, 0u);
  // The text gives how many keys were asked for, not how many matched, so it says 1 although
  // nothing was found.
  EXPECT_EQ(read->stats.indexes, std::vector<std::string>{"Region in 1 join keys"});
  // Neither region occurs in the dataset. With two absent keys the count must be settled by the
  // index alone, which the unchanged chunk counter confirms.
  const std::vector<query::ScanKey> nowhere = {query::ScanKey{"Region", keys_of({"Nowhere", "Inland"}), true}};
  auto counted = run(count_key_matches(reader, versions, kAllRows, lib().sales, nowhere));
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, 0u);
  EXPECT_EQ(lib().chunk_reads(lib().sales), before) << "a chunk was read for keys that match nothing";

  // Keys found only in the second chunk read that chunk alone.
  auto coast = run(read_dataset_rows(reader, versions, kAllRows, lib().sales, joined_on_region(keys_of({"Coast"}))));
  ASSERT_TRUE(coast);
  EXPECT_EQ(coast->rows.size(), 808u);
  EXPECT_EQ(coast->stats.chunks_read, 1u);
  EXPECT_EQ(lib().chunk_reads(lib().sales), before + 1);
}

TEST_F(WorkbenchHost, CountKeyMatchesCountsTheCallersRowsExactly) {
  const RunCaller reader = admin();
  // Constant, because counting only looks up which version to use. A row read takes its
  // RunVersions unlocked, since it records what it read.
  const RunVersions versions;
  // By the fixture's rule: 2,048 rows of each region up to 8,192, then 808 "Coast".
  struct Case {
    const char* what;
    std::vector<query::ScanKey> keys;
    core::RowFilter rows;
    std::uint64_t expected;
  };
  // North has 2,048 rows, Coast 808 and Inland none, hence 2,856 in the first case. Amount equals
  // the record id, so "9001" lies past the last row and only 7 and 8 count. Two keys must both
  // hold, and only one of the two Email values is on a North row. An empty key set matches
  // nothing; it does not mean no limit.
  const Case cases[] = {
      {"indexed keys", {{"Region", keys_of({"North", "Coast", "Inland"}), true}}, kAllRows, 2048 + 808},
      {"under row access", {{"Region", keys_of({"North", "Coast"}), true}}, only("Region", {"North"}), 2048},
      {"keys on a field without an index",
       {{"Email", keys_of({"user1@example.com", "user9000@example.com", "nobody"}), true}}, kAllRows, 2},
      {"number keys", {{"Amount", keys_of({"7", "8", "9001"}), true, query::ValueKind::Number}}, kAllRows, 2},
      {"two keys at once",
       {{"Region", keys_of({"North"}), true}, {"Email", keys_of({"user4@example.com", "user5@example.com"}), false}},
       kAllRows, 1},
      {"an empty key set", {{"Region", keys_of({}), true}}, kAllRows, 0},
  };
  for (const Case& c : cases) {
    auto counted = run(count_key_matches(reader, versions, c.rows, lib().sales, c.keys));
    ASSERT_TRUE(counted) << c.what << ": " << counted.error().message;
    EXPECT_EQ(*counted, c.expected) << c.what;
  }
  EXPECT_TRUE(versions.read_datasets().empty()) << "counting records no read";
}

TEST_F(WorkbenchHost, ARunReadsOneVersionWhileAnotherWriterCommits) {
  const RunCaller reader = admin();
  const std::uint64_t costs = lib().costs;
  // The first read of Costs fixes the version for `run_a`. Keeping the same object for the later
  // reads is what makes them one run.
  RunVersions run_a;
  auto first = run(read_dataset_rows(reader, run_a, kAllRows, costs, request_of({"Region", "Cost"}, true)));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->rows.size(), 2u);
  const std::uint64_t before = first->stats.manifest_version;

  // Another writer changes the first row's cost through the engine's commit path.
  core::Operation op;
  op.operation_id = fmt::format("raise-{}", before);
  op.dataset_id = costs;
  // With two columns requested, the record id is at position 2 and its version at 3. The change
  // has to name the version it was edited from, so it is taken from the row just read.
  op.record_id = static_cast<std::uint64_t>(first->rows[0][2].as_number());
  op.edited_from_version = static_cast<std::uint64_t>(first->rows[0][3].as_number());
  op.fields = Object{{"Cost", Value(11.0)}};
  auto receipts = run(engine::commit_dataset(lib().engine, kTenant, costs, {op}, std::nullopt, 42, false));
  ASSERT_TRUE(receipts) << receipts.error().to_string();

  // The same run reads again after the commit and must get the old version and equal rows,
  // identity values included. The dataset is also listed once, although it has now been read
  // twice.
  auto second = run(read_dataset_rows(reader, run_a, kAllRows, costs, request_of({"Region", "Cost"}, true)));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->stats.manifest_version, before);
  EXPECT_EQ(second->rows, first->rows);
  EXPECT_EQ(run_a.read_datasets(), std::vector<std::uint64_t>{costs});

  // A run that has not touched Costs before takes the newest version, which proves that the commit
  // went through and that `run_a` was truly held back.
  RunVersions run_b;
  auto fresh = run(read_dataset_rows(reader, run_b, kAllRows, costs, request_of({"Region", "Cost"}, true)));
  ASSERT_TRUE(fresh);
  const std::uint64_t after = fresh->stats.manifest_version;
  EXPECT_GT(after, before);
  EXPECT_EQ(fresh->rows[0][1], FormulaValue::number(11));
  EXPECT_EQ(fresh->rows[0][3], FormulaValue::number(first->rows[0][3].as_number() + 1)) << "the record's version";

  // A change the run itself made moves the run on; a caller's pin holds it back.
  run_a.record_change(costs, after);
  auto changed = run(read_dataset_rows(reader, run_a, kAllRows, costs, request_of({"Cost"})));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->stats.manifest_version, after);
  EXPECT_EQ(changed->rows[0][0], FormulaValue::number(11));
  RunVersions pinned;
  pinned.pin(costs, before);
  auto old = run(read_dataset_rows(reader, pinned, kAllRows, costs, request_of({"Cost"})));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->stats.manifest_version, before);
  EXPECT_EQ(old->rows[0][0], FormulaValue::number(10));
  // Counting obeys the same versions as reading. The key 10 finds the first row at the pinned
  // version, and nothing in `run_b`, where the cost is already 11.
  const std::vector<query::ScanKey> ten = {query::ScanKey{"Cost", keys_of({"10"}), true, query::ValueKind::Number}};
  auto counted_old = run(count_key_matches(reader, pinned, kAllRows, costs, ten));
  auto counted_now = run(count_key_matches(reader, run_b, kAllRows, costs, ten));
  ASSERT_TRUE(counted_old && counted_now);
  EXPECT_EQ(*counted_old, 1u);
  EXPECT_EQ(*counted_now, 0u);
}

TEST_F(WorkbenchHost, AVersionNoLongerKeptAsksToRunAgain) {
  const RunCaller reader = admin();
  RunVersions pinned;
  // Version 999 was never written, which gives the same answer as a version that has been dropped:
  // the source is gone and the batch has to be run again.
  pinned.pin(lib().sales, 999);
  auto read = run(read_dataset_rows(reader, pinned, kAllRows, lib().sales, request_of({"Region"})));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().number, query::kScriptSourceGone);
  EXPECT_EQ(read.error().message, fmt::format("The dataset changed while the batch ran (dataset {} version 999 "
                                              "is no longer available). Run it again",
                                              lib().sales));
  // The failed read leaves no trace, so a run's list of read datasets holds only those that gave
  // rows.
  EXPECT_TRUE(pinned.read_datasets().empty());
  // Here 999 is a dataset id and has nothing to do with the pin above. A dataset that does not
  // exist is a plain refusal in the engine's words, since running the batch again would not help.
  auto missing = run(read_dataset_rows(reader, pinned, kAllRows, 999, request_of({"Region"})));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ScriptError::make("not found: dataset 999", query::kScriptRefused));
}

}  // namespace
}  // namespace tabrix::api
