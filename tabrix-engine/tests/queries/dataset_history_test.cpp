// Dataset history over stored generations: positions and cursors of the listing, the field history
// (values compared strictly), and the reader's history, in which an entry is shown whole only when
// the reader's filter admits the version it holds, checked against an oracle that derives every
// entry's item from the records' version chains on its own.
#include "tabrix-engine/queries/dataset_history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "generation_fixture.hpp"
#include "queries/row_access_draws.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-core/storage/record_filter.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

using core::CellValue;
using core::HistoryEntry;
using core::Record;
using test::access_draw::kAmount;
using test::access_draw::kDay;
using test::access_draw::kRegion;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

core::UtcDateTime history_time(std::int64_t n) { return core::UtcDateTime::from_unix_seconds(1'709'000'000 + n).value(); }

/// A version of a record over the drawn fields; a missing Amount is left out.
Record version_of(std::uint64_t id, std::uint64_t version, const std::string& region,
                  std::optional<CellValue> amount, const std::string& day = "2024-03-01", bool deleted = false) {
  Record r;
  r.record_id = id;
  r.version = version;
  r.fields.insert_or_assign(kRegion, CellValue(region));
  if (amount) r.fields.insert_or_assign(kAmount, std::move(*amount));
  r.fields.insert_or_assign(kDay, CellValue(day));
  for (const auto& [field, value] : r.fields) r.field_versions.insert_or_assign(field, version);
  r.deleted = deleted;
  return r;
}

HistoryEntry replaced(Record r, std::string op, std::uint64_t who, std::int64_t at = 0) {
  return HistoryEntry{std::move(r), std::move(op), history_time(at), who};
}

/// A page as text: the operation of each item, restricted ones marked "~".
std::vector<std::string> page_ops(const HistoryPage& page) {
  std::vector<std::string> out;
  for (const HistoryItem& item : page.items) {
    if (const auto* full = std::get_if<HistoryEntry>(&item)) out.push_back(full->replaced_by);
    else out.push_back("~" + std::get<RestrictedChange>(item).operation_id);
  }
  return out;
}

class DatasetHistoryTest : public ::testing::Test, protected test::GenerationFixture {
 protected:
  DatasetHistoryTest() {
    core::DatasetSchema s;
    s.dataset_id = kDataset;
    s.fields = test::access_draw::drawn_fields();
    s.next_field_id = 4;
    schema = std::make_shared<const core::DatasetSchema>(std::move(s));
  }

  /// A generation whose history files hold `files` in order, oldest first, and whose current
  /// records are `current` (one chunk).
  core::DatasetManifest history_generation(const std::vector<std::vector<HistoryEntry>>& files,
                                           const std::vector<Record>& current) {
    auto m = manifest(4, 2);
    if (!current.empty()) m.chunks = {put_chunk("gen2/chunks/1.bin", current)};
    for (std::size_t i = 0; i < files.size(); ++i)
      m.history.push_back(put_history(history_chunk_path(2, i + 1, "h" + std::to_string(i)), i + 1, files[i]));
    return m;
  }

  HistoryPage listing(const GenerationView& v, const HistoryRequest& request) {
    auto page = run(view_history(v, request));
    EXPECT_TRUE(page) << page.error().to_string();
    return page ? *page : HistoryPage{};
  }
  HistoryPage reader(const GenerationView& v, const core::RowFilter& filter, std::uint64_t user,
                     const HistoryRequest& request) {
    auto page = run(reader_view_history(v, filter, user, request));
    EXPECT_TRUE(page) << page.error().to_string();
    return page ? *page : HistoryPage{};
  }
};

// ---- listing ----

TEST_F(DatasetHistoryTest, ListingPagesCountPositionsAcrossFilesNewestFirst) {
  // Positions 0-2 in the older file, 3-4 in the newer; "op-N" replaced the entry at position N.
  const auto at = [](std::uint64_t record, std::uint64_t version, int position) {
    return replaced(version_of(record, version, "North", CellValue(position)), "op-" + std::to_string(position), 8,
                    position);
  };
  auto v = view(history_generation({{at(1, 1, 0), at(2, 1, 1), at(1, 2, 2)}, {at(2, 2, 3), at(1, 3, 4)}},
                                   {version_of(1, 4, "North", std::nullopt), version_of(2, 3, "North", std::nullopt)}));
  ASSERT_NE(v, nullptr);
  struct Case {
    std::optional<std::uint64_t> record;
    std::optional<std::uint64_t> cursor;
    std::uint64_t limit;
    std::vector<std::string> ops;
    std::optional<std::uint64_t> next;
  } cases[] = {
      {std::nullopt, std::nullopt, 2, {"op-4", "op-3"}, 3},
      {std::nullopt, 3, 2, {"op-2", "op-1"}, 1},
      {std::nullopt, 1, 2, {"op-0"}, std::nullopt},
      {std::nullopt, 0, 2, {}, std::nullopt},
      {std::nullopt, 5, 2, {"op-4", "op-3"}, 3},
      {std::nullopt, 1000, 2, {"op-4", "op-3"}, 3},
      // A page exactly full with nothing after it has no cursor.
      {std::nullopt, std::nullopt, 5, {"op-4", "op-3", "op-2", "op-1", "op-0"}, std::nullopt},
      {std::nullopt, std::nullopt, kNoLimit, {"op-4", "op-3", "op-2", "op-1", "op-0"}, std::nullopt},
      {std::nullopt, std::nullopt, 0, {"op-4"}, 4},
      {1, std::nullopt, 2, {"op-4", "op-2"}, 2},
      {1, 2, 2, {"op-0"}, std::nullopt},
      {1, std::nullopt, 3, {"op-4", "op-2", "op-0"}, std::nullopt},
      {2, std::nullopt, 1, {"op-3"}, 3},
      {9, std::nullopt, 2, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "record " << c.record.value_or(0) << " cursor " << c.cursor.value_or(99)
                                      << " limit " << c.limit);
    const HistoryPage page = listing(*v, {c.record, std::nullopt, c.cursor, c.limit});
    EXPECT_EQ(page_ops(page), c.ops);
    EXPECT_EQ(page.next_cursor, c.next);
  }
  // The items are the stored entries themselves.
  const HistoryPage first = listing(*v, {std::nullopt, std::nullopt, std::nullopt, 1});
  ASSERT_EQ(first.items.size(), 1U);
  EXPECT_EQ(std::get<HistoryEntry>(first.items[0]), at(1, 3, 4));
}

TEST_F(DatasetHistoryTest, AGenerationWithoutHistoryGivesAnEmptyPageInEveryMode) {
  auto v = view(history_generation({}, {version_of(1, 1, "North", std::nullopt)}));
  ASSERT_NE(v, nullptr);
  const HistoryRequest requests[] = {{std::nullopt, std::nullopt, std::nullopt, 10}, {1, "Amount", std::nullopt, 10}};
  for (const HistoryRequest& request : requests) {
    EXPECT_EQ(listing(*v, request), HistoryPage{});
    EXPECT_EQ(reader(*v, core::AllRows{}, 8, request), HistoryPage{});
  }
}

TEST_F(DatasetHistoryTest, FilesAtOrAboveTheCursorAndPastAFullPageAreNeverRead) {
  const auto at = [](int position) {
    return replaced(version_of(1, static_cast<std::uint64_t>(position) + 1, "North", std::nullopt),
                    "op-" + std::to_string(position), 8, position);
  };
  const auto m = history_generation({{at(0), at(1)}, {at(2), at(3)}, {at(4), at(5)}},
                                    {version_of(1, 7, "North", std::nullopt)});
  // The newest and the oldest file are gone from the store: only reads that reach them fail.
  remove_file(m.history[2].path);
  remove_file(m.history[0].path);
  auto v = view(m);
  ASSERT_NE(v, nullptr);
  const HistoryPage middle = listing(*v, {std::nullopt, std::nullopt, 4, 1});
  EXPECT_EQ(page_ops(middle), (std::vector<std::string>{"op-3"}));
  EXPECT_EQ(middle.next_cursor, 3U);

  const std::string missing = "corrupt: manifest names missing file " + dataset_subpath(kTenant, kDataset, m.history[2].path);
  auto newest = run(view_history(*v, {std::nullopt, std::nullopt, std::nullopt, 1}));
  ASSERT_FALSE(newest);
  EXPECT_EQ(newest.error().to_string(), missing);
  // No partial page: the reader's mode walks from the newest file whatever the cursor.
  auto walked = run(reader_view_history(*v, core::AllRows{}, 8, {std::nullopt, std::nullopt, 4, 1}));
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().to_string(), missing);
}

TEST_F(DatasetHistoryTest, ArgumentsAreCheckedBeforeAnyHistoryFileIsRead) {
  const auto m = history_generation({{replaced(version_of(1, 1, "North", std::nullopt), "op-0", 8)}},
                                    {version_of(1, 2, "North", std::nullopt)});
  remove_file(m.history[0].path);
  auto v = view(m);
  ASSERT_NE(v, nullptr);
  auto empty = view(history_generation({}, {}));
  ASSERT_NE(empty, nullptr);
  struct Case {
    HistoryRequest request;
    std::string error;
  } cases[] = {
      {{std::nullopt, "Amount", std::nullopt, 1}, "invalid: field history needs recordId"},
      {{std::nullopt, "Nope", std::nullopt, 1}, "invalid: field history needs recordId"},
      {{1, "Nope", std::nullopt, 1}, "invalid: unknown field 'Nope'"},
      {{1, "amount", 3, 1}, "invalid: unknown field 'amount'"},
  };
  for (const Case& c : cases) {
    for (const GenerationView* target : {v.get(), empty.get()}) {
      auto listed = run(view_history(*target, c.request));
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().to_string(), c.error);
      auto read = run(reader_view_history(*target, core::NoRows{}, 8, c.request));
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string(), c.error);
    }
  }
  // A field without a record is refused before the dataset is even opened.
  auto unopened = run(dataset_history(engine, ReadScope::for_request(), kTenant, 404, {std::nullopt, "Amount", {}, 1}));
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().to_string(), "invalid: field history needs recordId");
}

// ---- field history and the reader's history ----

// Record 1 goes North 2 → North 2.0 → West (no Amount) → West (no Amount, another day) → West 3;
// record 2 goes West → North → deleted; record 3 goes West → deleted West → West again. Reader 7
// sees West.
class RecordChainsTest : public DatasetHistoryTest {
 protected:
  void SetUp() override {
    const auto r1 = [](std::uint64_t v, const char* region, std::optional<CellValue> amount, const char* day) {
      return version_of(1, v, region, std::move(amount), day);
    };
    const std::vector<HistoryEntry> entries = {
        replaced(r1(1, "North", CellValue(2), "2024-03-01"), "a1", 7, 0),
        replaced(version_of(2, 1, "West", CellValue(1.0)), "b1", 8, 1),
        replaced(r1(2, "North", CellValue(2.0), "2024-03-01"), "a2", 7, 2),
        replaced(version_of(3, 1, "West", CellValue(5.0)), "c1", 8, 3),
        replaced(version_of(2, 2, "North", CellValue(1.0)), "b2", 7, 4),
        replaced(r1(3, "West", std::nullopt, "2024-03-01"), "a3", 8, 5),
        replaced(version_of(3, 2, "West", CellValue(5.0), "2024-03-01", true), "c2", 7, 6),
        replaced(r1(4, "West", std::nullopt, "2024-03-02"), "a4", 8, 7),
    };
    const std::vector<Record> current = {r1(5, "West", CellValue(3), "2024-03-02"),
                                         version_of(2, 3, "North", CellValue(1.0), "2024-03-01", true),
                                         version_of(3, 3, "West", CellValue(6))};
    view_ = view(history_generation({{entries[0], entries[1], entries[2]}, {entries[3], entries[4], entries[5]},
                                     {entries[6], entries[7]}},
                                    current));
    ASSERT_NE(view_, nullptr);
  }
  std::shared_ptr<GenerationView> view_;
  const core::RowFilter west_ = core::ValueRules{{{{"Region", {"West"}}}}};
};

TEST_F(RecordChainsTest, FieldHistoryListsStrictChangesAndKeepsTrackAcrossPages) {
  // a1 wrote 2.0 over 2: a change as JSON; a3 left Amount missing as it found it.
  EXPECT_EQ(page_ops(listing(*view_, {1, "Amount", std::nullopt, kNoLimit})),
            (std::vector<std::string>{"a4", "a2", "a1"}));
  EXPECT_EQ(page_ops(listing(*view_, {1, "Region", std::nullopt, kNoLimit})), (std::vector<std::string>{"a2"}));
  EXPECT_EQ(page_ops(listing(*view_, {1, "Day", std::nullopt, kNoLimit})), (std::vector<std::string>{"a3"}));
  // Page by page, each below the last one's cursor, the value each entry's operation wrote stays
  // known: the walk goes through the entries above the cursor too.
  std::vector<std::string> joined;
  std::optional<std::uint64_t> cursor;
  std::vector<std::uint64_t> cursors;
  do {
    const HistoryPage page = listing(*view_, {1, "Amount", cursor, 1});
    for (const std::string& op : page_ops(page)) joined.push_back(op);
    cursor = page.next_cursor;
    if (cursor) cursors.push_back(*cursor);
  } while (cursor);
  EXPECT_EQ(joined, (std::vector<std::string>{"a4", "a2", "a1"}));
  EXPECT_EQ(cursors, (std::vector<std::uint64_t>{7, 2}));
}

TEST_F(RecordChainsTest, ReaderSeesWholeOnlyVersionsTheFilterAdmits) {
  const HistoryRequest everything{std::nullopt, std::nullopt, std::nullopt, kNoLimit};
  // Record 1 moved into the reader's rows: a1 and a2 held North versions, never readable, so only
  // the reader's own operations show, cut down to what they changed. Record 2's West version stays
  // readable although the record is deleted now; c2's entry holds a deleted version.
  const HistoryPage page = reader(*view_, west_, 7, everything);
  EXPECT_EQ(page_ops(page), (std::vector<std::string>{"a4", "~c2", "a3", "~b2", "c1", "~a2", "b1", "~a1"}));
  EXPECT_FALSE(page.next_cursor);
  const std::vector<RestrictedChange> restricted = {
      {3, "c2", history_time(6), {{"Amount", CellValue(5.0), CellValue(6)}}, false},
      {2, "b2", history_time(4), {}, true},
      {1, "a2", history_time(2), {{"Region", CellValue("North"), CellValue("West")}, {"Amount", CellValue(2.0), CellValue()}}, false},
      // 2 → 2.0 in a number field is no change.
      {1, "a1", history_time(0), {}, false},
  };
  std::vector<RestrictedChange> got;
  for (const HistoryItem& item : page.items)
    if (const auto* change = std::get_if<RestrictedChange>(&item)) got.push_back(*change);
  EXPECT_EQ(got, restricted);

  EXPECT_EQ(page_ops(reader(*view_, west_, 8, everything)), (std::vector<std::string>{"a4", "a3", "c1", "b1"}));
  EXPECT_EQ(page_ops(reader(*view_, core::NoRows{}, 7, everything)),
            (std::vector<std::string>{"~c2", "~b2", "~a2", "~a1"}));
  // Region limited to ["*"] alone, as row access writes "all values", places no limit.
  EXPECT_EQ(page_ops(reader(*view_, core::ValueRules{{{{"Region", {"*"}}}}}, 9, {2, std::nullopt, std::nullopt, 9})),
            (std::vector<std::string>{"b2", "b1"}));
}

TEST_F(RecordChainsTest, ReaderFieldHistoryComparesNumbersByValue) {
  // a1's 2 → 2.0 changed nothing for the reader; a3 left Amount missing.
  EXPECT_EQ(page_ops(reader(*view_, core::AllRows{}, 8, {1, "Amount", std::nullopt, kNoLimit})),
            (std::vector<std::string>{"a4", "a2"}));
  const HistoryPage own = reader(*view_, core::NoRows{}, 7, {1, "Amount", std::nullopt, kNoLimit});
  ASSERT_EQ(page_ops(own), (std::vector<std::string>{"~a2"}));
  EXPECT_EQ(std::get<RestrictedChange>(own.items[0]).changes,
            (std::vector<FieldChange>{{"Amount", CellValue(2.0), CellValue()}}));
}

TEST_F(RecordChainsTest, AFullReaderPageCarriesThePositionOfTheItemThatFilledIt) {
  struct Case {
    std::optional<std::uint64_t> cursor;
    std::vector<std::string> ops;
    std::optional<std::uint64_t> next;
  } cases[] = {
      {std::nullopt, {"a4", "~c2"}, 6},
      {6, {"a3", "~b2"}, 4},
      {4, {"c1", "~a2"}, 2},
      {2, {"b1", "~a1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const HistoryPage page = reader(*view_, west_, 7, {std::nullopt, std::nullopt, c.cursor, 2});
    EXPECT_EQ(page_ops(page), c.ops) << c.cursor.value_or(99);
    EXPECT_EQ(page.next_cursor, c.next) << c.cursor.value_or(99);
  }
}

TEST_F(DatasetHistoryTest, ReaderPageEndedByTheCapCarriesTheOldestExaminedPosition) {
  // 300 entries of a record the reader never sees and never changed, but one West version at 10.
  std::vector<HistoryEntry> entries;
  for (int p = 0; p < 300; ++p)
    entries.push_back(replaced(version_of(5, static_cast<std::uint64_t>(p) + 1, p == 10 ? "West" : "North", std::nullopt),
                               "op-" + std::to_string(p), 8, p));
  auto v = view(history_generation({entries}, {version_of(5, 301, "North", std::nullopt)}));
  ASSERT_NE(v, nullptr);
  const core::RowFilter west = core::ValueRules{{{{"Region", {"West"}}}}};
  // max(4 × 1, 256) entries examined, none shown: the cursor is the oldest of them.
  const HistoryPage first = reader(*v, west, 7, {std::nullopt, std::nullopt, std::nullopt, 1});
  EXPECT_TRUE(first.items.empty());
  EXPECT_EQ(first.next_cursor, 300U - 256U);
  const HistoryPage second = reader(*v, west, 7, {std::nullopt, std::nullopt, first.next_cursor, 1});
  EXPECT_EQ(page_ops(second), (std::vector<std::string>{"op-10"}));
  EXPECT_EQ(second.next_cursor, 10U);
  EXPECT_EQ(reader(*v, west, 7, {std::nullopt, std::nullopt, 10, 1}), HistoryPage{});
  // Under 64 × 4 = 256 the cap is 256 too; above it the cap follows the limit.
  EXPECT_EQ(reader(*v, west, 7, {std::nullopt, std::nullopt, std::nullopt, 64}).next_cursor, 300U - 256U);
  EXPECT_EQ(page_ops(reader(*v, west, 7, {std::nullopt, std::nullopt, std::nullopt, 75})),
            (std::vector<std::string>{"op-10"}));
  EXPECT_EQ(page_ops(reader(*v, west, 7, {std::nullopt, std::nullopt, std::nullopt, kNoLimit})),
            (std::vector<std::string>{"op-10"}));
}

TEST_F(DatasetHistoryTest, TheEngineEntriesReadTheDatasetsCurrentVersionAsTheViewFunctionsDo) {
  // Record 1 goes North, West, North 1, West 2 and is West 3 now; one entry per file.
  const std::vector<HistoryEntry> entries = {
      replaced(version_of(1, 1, "North", std::nullopt), "op-0", 7, 0),
      replaced(version_of(1, 2, "West", std::nullopt), "op-1", 8, 1),
      replaced(version_of(1, 3, "North", CellValue(1)), "op-2", 7, 2),
      replaced(version_of(1, 4, "West", CellValue(2)), "op-3", 8, 3)};
  auto m = history_generation({{entries[0]}, {entries[1]}, {entries[2]}, {entries[3]}},
                              {version_of(1, 5, "West", CellValue(3))});
  ASSERT_TRUE(run(store::put_json(store, dataset_schema_path(kTenant, kDataset), *schema)));
  put_manifest(kTenant, kDataset, m);
  put_pins(kTenant, kDataset, pins(m.version, m.version + 1));
  auto v = view(m);
  ASSERT_NE(v, nullptr);
  const ReadScope scope = ReadScope::for_request();
  const core::RowFilter west = core::ValueRules{{{{"Region", {"West"}}}}};
  struct Case {
    std::optional<core::RowFilter> filter;
    HistoryRequest request;
    std::vector<std::string> ops;
  } cases[] = {
      {std::nullopt, {std::nullopt, std::nullopt, std::nullopt, 10}, {"op-3", "op-2", "op-1", "op-0"}},
      {std::nullopt, {1, "Amount", 3, 10}, {"op-2", "op-1"}},
      {west, {std::nullopt, std::nullopt, std::nullopt, 10}, {"op-3", "~op-2", "op-1", "~op-0"}},
      // Below a cursor the files above it are read ahead: the page is the same.
      {west, {std::nullopt, std::nullopt, 3, 1}, {"~op-2"}},
      {west, {1, "Region", 2, 10}, {"op-1", "~op-0"}},
  };
  for (const Case& c : cases) {
    auto got = run(reader_dataset_history(engine, scope, kTenant, kDataset, c.filter, 7, c.request));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(page_ops(*got), c.ops);
    EXPECT_EQ(*got, c.filter ? reader(*v, *c.filter, 7, c.request) : listing(*v, c.request));
    if (c.filter) continue;
    auto unread = run(dataset_history(engine, scope, kTenant, kDataset, c.request));
    ASSERT_TRUE(unread) << unread.error().to_string();
    EXPECT_EQ(*unread, *got);
  }
  // A file read ahead that is missing fails the request as the walk would.
  remove_file(m.history[3].path);
  auto failed = run(reader_dataset_history(engine, scope, kTenant, kDataset, west, 7, {std::nullopt, std::nullopt, 2, 1}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "corrupt: manifest names missing file " + dataset_subpath(kTenant, kDataset, m.history[3].path));
  auto missing = run(dataset_history(engine, scope, kTenant, kDataset + 1, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::NotFound);
}

// ---- the reader's history against the row-access oracle ----

/// Every record's versions in order: all but the last are in the history, the last is the current
/// version unless the record was removed from the generation.
struct VersionChain {
  std::vector<Record> versions;
  bool has_current = true;
};

/// The next version of `r`: a move to fresh values, one field changed, Amount rewritten as the same
/// number of another JSON kind, a deletion or an undeletion.
Record next_version(const Record& r, std::mt19937_64& random) {
  Record next = r;
  switch (random() % 6) {
    case 0:
    case 1: next = test::access_draw::row(r.record_id, r.version + 1, random, r.deleted); break;
    case 2: {
      const auto& regions = test::access_draw::regions();
      next.fields.insert_or_assign(kRegion, CellValue(regions[random() % regions.size()]));
      break;
    }
    case 3:
      if (auto it = next.fields.find(kAmount); it != next.fields.end() && it->second.if_float() != nullptr)
        it->second = CellValue(static_cast<std::uint64_t>(*it->second.if_float()));
      else next.fields.erase(kAmount);
      break;
    default: next.deleted = !next.deleted; break;
  }
  next.version = r.version + 1;
  return next;
}

std::vector<FieldChange> oracle_changes(const core::DatasetSchema& s, const std::optional<std::string>& only,
                                        const Record& before, const Record& after) {
  std::vector<FieldChange> out;
  for (const core::FieldDef& field : s.fields) {
    if (only && field.name != *only) continue;
    const auto a = before.fields.find(field.field_id);
    const auto b = after.fields.find(field.field_id);
    const CellValue from = a == before.fields.end() ? CellValue() : a->second;
    const CellValue to = b == after.fields.end() ? CellValue() : b->second;
    const bool same = field.type == core::FieldType::Number && from.is_number() && to.is_number()
                          ? from.as_f64() == to.as_f64()
                          : from == to;
    if (!same) out.push_back({field.name, from, to});
  }
  return out;
}

TEST_F(DatasetHistoryTest, ReaderPagesShowExactlyTheVersionsTheFilterAdmitsAndTheReadersOwnChanges) {
  std::mt19937_64 random(20250611);
  constexpr std::uint64_t kRecords = 240;
  std::map<std::uint64_t, VersionChain> chains;
  std::vector<std::uint64_t> slots;  // one per history entry, shuffled: which record's next entry goes there
  for (std::uint64_t id = 1; id <= kRecords; ++id) {
    VersionChain chain;
    chain.versions.push_back(test::access_draw::row(id, 1, random, random() % 10 == 0));
    const std::size_t replaced_versions = random() % 7;
    for (std::size_t i = 0; i < replaced_versions; ++i)
      chain.versions.push_back(next_version(chain.versions.back(), random));
    chain.has_current = random() % 25 != 0;
    for (std::size_t i = 0; i + 1 < chain.versions.size(); ++i) slots.push_back(id);
    chains.emplace(id, std::move(chain));
  }
  std::shuffle(slots.begin(), slots.end(), random);
  std::vector<HistoryEntry> entries;
  std::map<std::uint64_t, std::size_t> taken;
  for (const std::uint64_t id : slots) {
    const Record& held = chains.at(id).versions[taken[id]++];
    entries.push_back(replaced(held, "op-" + std::to_string(entries.size()), 1 + random() % 3,
                               static_cast<std::int64_t>(entries.size())));
  }
  // The positions' files: sizes from 1 to 60.
  std::vector<std::vector<HistoryEntry>> files;
  for (std::size_t at = 0; at < entries.size();) {
    const std::size_t n = std::min<std::size_t>(entries.size() - at, 1 + random() % 60);
    files.emplace_back(entries.begin() + static_cast<std::ptrdiff_t>(at),
                       entries.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  std::vector<Record> chunk_rows;
  std::vector<Record> overlay;
  for (const auto& [id, chain] : chains)
    if (chain.has_current) (id % 3 == 0 ? overlay : chunk_rows).push_back(chain.versions.back());
  core::DatasetManifest m = history_generation(files, chunk_rows);
  m.deltas = {put_deltas("gen2/deltas/1.bin", 1, overlay)};
  auto v = view(m);
  ASSERT_NE(v, nullptr);

  // The version each entry's operation wrote: the record's next entry, else its current version.
  std::vector<std::optional<Record>> written(entries.size());
  std::map<std::uint64_t, std::size_t> newest_seen;
  for (std::size_t p = entries.size(); p-- > 0;) {
    const std::uint64_t id = entries[p].record.record_id;
    if (auto it = newest_seen.find(id); it != newest_seen.end()) written[p] = entries[it->second].record;
    else if (chains.at(id).has_current) written[p] = chains.at(id).versions.back();
    newest_seen[id] = p;
  }

  test::access_draw::FilterDraw draw{random};
  const std::uint64_t limits[] = {1, 2, 5, 17, 120, kNoLimit};
  std::size_t shown = 0;
  std::size_t restricted = 0;
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE("draw " + std::to_string(i));
    const core::RowFilter filter = draw.filter(0);
    const std::uint64_t who = 1 + random() % 3;
    HistoryRequest request;
    if (random() % 4 == 0) request.record_id = 1 + random() % kRecords;
    if (request.record_id && random() % 2 == 0) request.field = schema->fields[random() % 3].name;
    request.limit = limits[random() % std::size(limits)];

    const core::RowFilter open = without_all_values_entries(filter);
    std::vector<HistoryItem> expected;
    for (std::size_t p = entries.size(); p-- > 0;) {
      const HistoryEntry& e = entries[p];
      if (request.record_id && e.record.record_id != *request.record_id) continue;
      if (!written[p]) continue;
      std::vector<FieldChange> changes = oracle_changes(*schema, request.field, e.record, *written[p]);
      if (request.field && changes.empty()) continue;
      if (!e.record.deleted && core::filter_matches(open, schema->fields, e.record)) expected.emplace_back(e);
      else if (e.who == who)
        expected.emplace_back(RestrictedChange{e.record.record_id, e.replaced_by, e.at, std::move(changes),
                                               written[p]->deleted && !e.record.deleted});
    }

    std::vector<HistoryItem> joined;
    for (;;) {
      auto page = run(reader_view_history(*v, filter, who, request));
      ASSERT_TRUE(page) << page.error().to_string();
      ASSERT_LE(page->items.size(), request.limit);
      for (const HistoryItem& item : page->items) {
        // Whole only what the reader could have read.
        if (const auto* full = std::get_if<HistoryEntry>(&item)) {
          EXPECT_FALSE(full->record.deleted);
          EXPECT_TRUE(core::filter_matches(open, schema->fields, full->record)) << full->replaced_by;
        }
        joined.push_back(item);
      }
      if (!page->next_cursor) break;
      if (request.cursor) {
        ASSERT_LT(*page->next_cursor, *request.cursor);
      }
      request.cursor = page->next_cursor;
    }
    // And every such version of the pages' records, each once, in position order.
    ASSERT_EQ(joined, expected);
    for (const HistoryItem& item : joined) ++(std::holds_alternative<HistoryEntry>(item) ? shown : restricted);
  }
  EXPECT_GE(shown, 3000U);
  EXPECT_GE(restricted, 2000U);
}

}  // namespace
}  // namespace tabrix::engine
