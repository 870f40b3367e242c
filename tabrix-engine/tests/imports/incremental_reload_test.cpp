/*
 * Tests the reload that replaces part of a dataset with an upload: which kept rows go, what the
 * published version then holds, and how the reload is finished. The removal is computed two ways,
 * from the stored indexes and by walking the rows, and both are compared with each other and with
 * a Python reading of dates and zones. The end-to-end tests publish a version, store an upload,
 * reload it under the dataset's lease and read the current version back. The last tests call the
 * finishing step on a hand-made result, so no reload runs there. A shared fixture writes the
 * versions and numbers each one, so that one test can store many side by side.
 */
#include "tabrix-engine/imports/incremental_reload.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "generation_fixture.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/storage/import_result.hpp"
#include "tabrix-engine/imports/append_uploads.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/imports/reload_preview.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "views/view_loading.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::engine::test {
namespace {

using core::CellValue;
using core::FieldType;

// Field ids double as the keys of a record's value map and as the lookup keys for its indexes.
// They run from 1 to 3, so the schema below starts its next id at 4.
constexpr std::uint32_t kDay = 1;
constexpr std::uint32_t kRegion = 2;
constexpr std::uint32_t kNumber = 3;

// The order of the filters matters to callers: the end-to-end test reads the Day index as entry 0
// of a fresh builder and the Region/N index as entry 1, and another test retypes
// `filters[1].fields[1]`, the N part. Only the date-time mode depends on `zoned`.
core::DatasetSchema reload_schema(bool zoned) {
  core::DatasetSchema s;
  s.dataset_id = GenerationFixture::kDataset;
  s.name = "Orders";
  s.fields = {{kDay, "Day", FieldType::Date}, {kRegion, "Region", FieldType::Text}, {kNumber, "N", FieldType::Number}};
  s.next_field_id = 4;
  core::FilterDef day;
  day.filter_id = 1;
  day.field_id = kDay;
  day.value_type = FieldType::Date;
  core::FilterDef pair;
  pair.filter_id = 2;
  // The two-part filter names its first part here as well as in `fields`, so the two have to stay
  // in step.
  pair.field_id = kRegion;
  pair.fields = {{kRegion, FieldType::Text, false}, {kNumber, FieldType::Number, false}};
  s.filters = {day, pair};
  s.next_filter_id = 3;
  if (zoned) s.rows.date_time_mode = core::DateTimeMode::Zoned;
  return s;
}

/// A kept row: values absent where `nullopt`.
struct KeptRow {
  // The defaults let a test list only the leading values: `{CellValue("2024-04-02")}` is a row
  // with a day and neither region nor number. To reach a later column, the ones before it are
  // passed as `nullopt`.
  KeptRow(std::optional<CellValue> d = std::nullopt, std::optional<CellValue> r = std::nullopt,
          std::optional<CellValue> n = std::nullopt)
      : day(std::move(d)), region(std::move(r)), number(std::move(n)) {}
  std::optional<CellValue> day;
  std::optional<CellValue> region;
  std::optional<CellValue> number;
};

// Builds the record as first written, with the record and each of its values at version 1. The
// churn in `write_version` raises the record's version to 2 when it rewrites or deletes it.
core::Record kept_record(std::uint64_t id, const KeptRow& row, bool deleted = false) {
  core::Record r;
  r.record_id = id;
  r.version = 1;
  // An absent value leaves no entry in either map, which is how a blank cell differs from an empty
  // text. `current_rows` prints "-" for the first, and a row lacking a key part matches no
  // incoming key.
  auto put = [&r](std::uint32_t field, const std::optional<CellValue>& value) {
    if (!value) return;
    r.fields.insert_or_assign(field, *value);
    r.field_versions.insert_or_assign(field, 1);
  };
  put(kDay, row.day);
  put(kRegion, row.region);
  put(kNumber, row.number);
  r.deleted = deleted;
  return r;
}

// Stores versions, uploads and reloads for the tests. `write_version` does the work for both
// `store_version`, which opens a view on the result without making it current, and
// `publish_version`, which makes it current so that `reload` and `current_rows` can find it
// through the engine.
struct ReloadFixture : GenerationFixture {
  /// Stores `rows` (ids from 1) as a version of two chunks, with a delta file that rewrites every
  /// fifth row to the row after it and deletes every seventh, and the indexes of the schema's
  /// filters built over the rows as the delta leaves them (when `indexes`).
  std::shared_ptr<GenerationView> store_version(const core::DatasetSchema& s, const std::vector<KeptRow>& rows,
                                                bool indexes = true, bool churn = true) {
    return view(write_version(s, rows, indexes, churn));
  }

  /// The version of `store_version` as the dataset's current one (version 1), with its schema.
  core::DatasetManifest publish_version(const core::DatasetSchema& s, const std::vector<KeptRow>& rows,
                                        bool churn = true) {
    // Indexes are built in every published version, since the reload test later compares the
    // stored postings with freshly built ones. The manifest goes in as version 1, so a successful
    // reload publishes version 2.
    core::DatasetManifest m = write_version(s, rows, true, churn);
    EXPECT_TRUE(run(store::put_json(store, dataset_schema_path(kTenant, kDataset), s)));
    put_manifest(kTenant, kDataset, m);
    put_pins(kTenant, kDataset, pins(1, 2));
    return m;
  }

  core::DatasetManifest write_version(const core::DatasetSchema& s, const std::vector<KeptRow>& rows, bool indexes,
                                      bool churn = true) {
    // Replaces the inherited schema on each call, so the view opened next is read with the schema
    // its rows were written for.
    schema = std::make_shared<const core::DatasetSchema>(s);
    std::vector<core::Record> records;
    // Ids follow the position in `rows`, counted from 1. Hence `records[id - 1]` is the record
    // with that id, which the step that folds the changes back in depends on.
    for (std::size_t i = 0; i < rows.size(); ++i) records.push_back(kept_record(i + 1, rows[i]));
    // Rounds down, so an odd row goes to the second chunk: 7 rows give chunks of 3 and 4. One row
    // gives only the second chunk and no rows give none, because an empty chunk is not written.
    const std::size_t half = records.size() / 2;
    core::DatasetManifest m = manifest(1, 1);
    // The counter goes into every path and the commit id, so a later version of the same test
    // never overwrites the objects of an earlier one that a view may still read.
    const std::string tag = std::to_string(++versions_);
    // The overlay cache knows a version by its number and commit id.
    m.commit_id = "c" + tag;
    if (half > 0)
      m.chunks.push_back(put_chunk("gen1/chunks/a" + tag + ".bin", {records.begin(), records.begin() + half}));
    if (records.size() > half)
      m.chunks.push_back(put_chunk("gen1/chunks/b" + tag + ".bin", {records.begin() + half, records.end()}));
    std::vector<core::Record> changed;
    // Walks the ids `i + 1`. The test for seven comes first, so id 35 is deleted and not
    // rewritten. A last row whose id is a multiple of five stays as it is, having no row after it.
    // With 8 rows, id 5 takes the values of row 6 and id 7 is deleted.
    for (std::size_t i = 0; churn && i < records.size(); ++i) {
      if ((i + 1) % 7 == 0) {
        core::Record gone = records[i];
        gone.version = 2;
        gone.deleted = true;
        changed.push_back(gone);
      } else if ((i + 1) % 5 == 0 && i + 1 < records.size()) {
        // Copies from `rows`, the values as given, so the result does not depend on what the churn
        // did to the neighbour. Row 6 keeps its own values too, which leaves ids 5 and 6 alike.
        core::Record moved = kept_record(i + 1, rows[i + 1]);
        moved.version = 2;
        changed.push_back(moved);
      }
    }
    if (!changed.empty()) m.deltas.push_back(put_deltas("gen1/deltas/000000000001-d" + tag + ".bin", 1, changed));
    // Folds the delta into the local copies after it is stored. The chunks written above still
    // hold the old values, while the indexes and the record count below must describe the rows
    // with the delta applied; without this step the two would disagree with what a reader sees.
    for (const core::Record& c : changed) records[c.record_id - 1] = c;
    if (indexes) {
      IndexBuilder builder(s.filters);
      // Deleted records are handed over as well, with their flag set, so the builder sees the same
      // list that a reader of chunks and delta ends up with.
      for (const core::Record& r : records) builder.add(r);
      std::vector<core::IndexState> built = builder.take_indexes();
      for (const core::IndexState& state : built)
        m.indexes.push_back(put_index(fmt::format("gen1/index/{}/{}/postings.bin", state.filter_id, tag), state, 1));
    }
    // Counts deleted rows too, so their ids are not given out again. Eight rows, one of them
    // deleted, give 9 as the next id but 7 as the record count.
    m.next_record_id = records.size() + 1;
    m.record_count = std::ranges::count(records, false, &core::Record::deleted);
    // The delta above was written under sequence number 1, so the next one is 2. A reload that
    // writes one more delta moves this to 3.
    m.next_seq = 2;
    return m;
  }

  /// A stored upload of `rows` under `import_id`, its rows all stored.
  AppendSession upload(const std::string& import_id, const std::vector<core::json::Object>& rows) {
    // Opens the session, pushes the rows one by one and then stores the upload; the order is
    // fixed, as the rows are only complete once the last has been pushed. An empty list is allowed
    // and gives an upload without rows.
    auto session = run(open_append_session(*engine, kTenant, kDataset, import_id, 0, std::nullopt));
    EXPECT_TRUE(session) << session.error().to_string();
    for (const core::json::Object& row : rows) EXPECT_TRUE(run(push_append_row(*engine, *session, row)));
    EXPECT_TRUE(run(store_append_upload(*engine, *session)));
    return std::move(*session);
  }

  /// The reload under the dataset's lease, given back afterwards.
  std::expected<core::ReloadResult, EngineError> reload(AppendSession& session, const IncrementalPlan& plan) {
    // The lease is taken before the reload starts and released whatever its outcome, so a test can
    // run several refused reloads in a row on the same dataset. The result is held until the
    // release is done.
    auto lease = run(acquire_dataset_lease(*engine, kTenant, kDataset));
    EXPECT_TRUE(lease) << lease.error().to_string();
    auto result = run(run_incremental_reload(engine, session, plan, *lease));
    run(store::release_lease(std::move(*lease)));
    return result;
  }

  /// The current version's live rows as (Day, Region, N) texts, ascending by record id.
  std::vector<std::string> current_rows(std::vector<core::Record>* records = nullptr) {
    auto opened = run(open_dataset_view(ReadScope::for_request(), std::nullopt, engine, kTenant, kDataset));
    EXPECT_TRUE(opened) << opened.error().to_string();
    std::vector<std::string> out;
    // Runs once per batch and appends to `out`, so the texts stay in the order the batches arrive.
    // It captures by reference, which holds because the walk has finished before this method
    // returns.
    RecordBatchStep step = [&](std::vector<core::Record> batch) -> std::expected<void, EngineError> {
      for (core::Record& r : batch) {
        // Formats one value of the record, with "-" for a field the record does not hold. A row
        // with only a day thus reads "2024-04-09|-|-".
        auto text = [&r](std::uint32_t field) {
          auto it = r.fields.find(field);
          return it == r.fields.end() ? std::string("-") : core::value_text(&it->second);
        };
        out.push_back(fmt::format("{}|{}|{}", text(kDay), text(kRegion), text(kNumber)));
        // Comes after the text is made, because moving the record leaves `r` without its values.
        if (records != nullptr) records->push_back(std::move(r));
      }
      return {};
    };
    EXPECT_TRUE(run(for_each_record_batch(**opened, false, std::move(step))));
    return out;
  }

  // An empty result means the indexes cannot settle the question and the rows have to be walked;
  // that is an answer, not an error. A real error fails the test here. The list of retyped filters
  // is left empty, and the one test that needs it calls `removal_from_indexes` itself.
  std::optional<ReloadRemoval> by_index(const GenerationView& v, const core::ResolvedIncrementalRule& rule,
                                        const IncomingKeys& incoming, bool zoned) {
    auto got = run(removal_from_indexes(v, *v.schema, rule, {}, incoming, zoned));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : std::nullopt;
  }
  // The row walk has an answer for every version, indexed or not, which is why the tests treat it
  // as the reference for `by_index`.
  ReloadRemoval by_rows(const GenerationView& v, const core::ResolvedIncrementalRule& rule,
                        const IncomingKeys& incoming, bool zoned) {
    auto got = run(removal_from_rows(v, *v.schema, rule, incoming, zoned));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : ReloadRemoval{};
  }

  // Raised before each use, so the first version gets the tag "1".
  int versions_ = 0;
};

std::vector<std::uint64_t> ids(const core::RecordIdSet& set) { return set.ids(); }

// ---------------------------------------------------------------------------------------------
// The index path and the row walk agree.

/// Random kept values of the window field, of every kind a stored row can hold.
CellValue random_day(std::mt19937& random, bool suffixes) {
  // Kinds 0 to 8 carry no zone suffix and 9 to 11 do, so the upper bound alone switches suffixes
  // on. Plain dates and date-times fill two kinds each and come up twice as often as the others.
  std::uniform_int_distribution<int> kind(0, suffixes ? 11 : 8);
  std::uniform_int_distribution<int> day(1, 20);
  std::uniform_int_distribution<int> hour(0, 23);
  switch (kind(random)) {
    case 0:
    case 1:
      return CellValue(fmt::format("2024-04-{:02}", day(random)));
    case 2:
    case 3:
      return CellValue(fmt::format("2024-04-{:02}T{:02}:30:00", day(random), hour(random)));
    case 4:
      return CellValue(fmt::format("2024-04-{:02}T{:02}:00", day(random), hour(random)));
    case 5:
      // Bytes that do not sort with the "YYYY-MM-DD" keys, still read as dates.
      return CellValue(fmt::format("+2024-04-{:02}", day(random)));
    case 6:
      return CellValue(std::string("n/a"));
    case 7:
      return CellValue(5.0);
    case 8:
      return CellValue(fmt::format("2024-04-{:02}T{:02}:30:00.250", day(random), hour(random)));
    case 9:
      return CellValue(fmt::format("2024-04-{:02}T{:02}:30:00Z", day(random), hour(random)));
    case 10:
      return CellValue(fmt::format("2024-04-{:02}T{:02}:30:00+13:45", day(random), hour(random)));
    default:
      return CellValue(fmt::format("2024-04-{:02}T{:02}:30:00-09:30", day(random), hour(random)));
  }
}

/// A kept row's region; `rare_separators` keeps values holding the key separator to one in forty.
std::optional<CellValue> random_region(std::mt19937& random, bool rare_separators = false) {
  // The first four hold no separator and the last two do. The literal "\x1F" "B" is split because
  // a hex escape takes every hex digit that follows, and B is one. Number 6 has no entry and
  // stands for an absent region, so it must be caught before the array is read.
  static const char* const kRegions[] = {"EU", "US", "", "B", "A\x1F", "\x1F" "B"};
  std::uniform_int_distribution<int> pick(0, 6);
  int n = pick(random);
  // Moves 4, 5 and 6 down to 0, 1 and 2 nineteen times in twenty. The absent region becomes rare
  // along with the separators, as 6 turns into the empty text.
  if (rare_separators && n >= 4 && random() % 20 != 0) n -= 4;
  if (n == 6) return std::nullopt;
  return CellValue(std::string(kRegions[n]));
}

std::optional<CellValue> random_number(std::mt19937& random) {
  std::uniform_int_distribution<int> pick(0, 3);
  const int n = pick(random);
  // Zero, one and two become numbers and three a blank, so there are few distinct keys and random
  // incoming ones often meet a kept row.
  if (n == 3) return std::nullopt;
  return CellValue(static_cast<double>(n));
}

// Draws bounds that fall among the days of `random_day`, April 1 to 20. The start is on day 2 to
// 12 and takes one of four forms; the end, the drop bound and the zone are each drawn or left out
// on their own.
core::ResolvedWindow random_window(std::mt19937& random, bool suffixes) {
  static const char* const kZones[] = {"Pacific/Kiritimati", "America/New_York", "Asia/Kathmandu", "Etc/GMT+12"};
  std::uniform_int_distribution<int> day(2, 12);
  std::uniform_int_distribution<int> length(1, 6);
  std::uniform_int_distribution<int> coin(0, 3);
  core::ResolvedWindow w;
  w.field = "Day";
  const int from = day(random);
  switch (coin(random)) {
    case 0:
      w.from = fmt::format("2024-04-{:02}", from);
      break;
    case 1:
      w.from = fmt::format("2024-04-{:02}T06:00", from);
      break;
    case 2:
      w.from = suffixes ? fmt::format("2024-04-{:02}T00:00:00+14:00", from) : fmt::format("2024-04-{:02}", from);
      break;
    default:
      w.from = fmt::format("2024-04-{:02}T23:59:59", from);
  }
  // The length is at least 1, so the end is at least two days after the start, and at most on day
  // 12 + 6 + 1 = 19, which stays a valid date.
  if (coin(random) != 0) w.to = fmt::format("2024-04-{:02}", from + length(random) + 1);
  // A start on day 2 with a length of 6 would give day -4, which is raised to day 1. As the start
  // is never before day 2, the bound is written with an earlier day than the start.
  if (coin(random) == 0) w.drop_before = fmt::format("2024-04-{:02}T12:00", std::max(1, from - length(random)));
  // The second draw is the index, so the range of `coin`, 0 to 3, has to match the four zones.
  if (coin(random) != 0) w.time_zone = kZones[coin(random)];
  return w;
}

TEST(ReloadRemovalPaths, IndexesAndRowsGiveTheSameSetsOnRandomData) {
  ReloadFixture f;
  // The fixed seed repeats the same trials on every run with one standard library. The
  // distributions may turn the same random bits into other values on another library.
  std::mt19937 random(20240401);
  int trials = 0;
  int answered_by_index = 0;
  for (int trial = 0; trial < 120; ++trial) {
    const bool zoned = trial % 2 == 0;
    // Wall-clock datasets mostly hold no zone suffixes; a few do, and then only the rows can tell.
    const bool suffixes = zoned || trial % 8 == 1;
    const core::DatasetSchema schema = reload_schema(zoned);
    std::vector<KeptRow> rows;
    std::uniform_int_distribution<int> count(0, 120);
    const int n = count(random);
    for (int i = 0; i < n; ++i) {
      KeptRow row;
      if (random() % 9 != 0) row.day = random_day(random, suffixes);
      row.region = random_region(random);
      row.number = random_number(random);
      rows.push_back(std::move(row));
    }
    auto view = f.store_version(schema, rows);
    ASSERT_TRUE(view);

    core::ResolvedIncrementalRule rule;
    // Shape 0 has a window only, shape 1 keys only and shape 2 both. Since the zoned mode turns
    // with every second trial and the shape with every third, each pairing comes up once in six
    // trials.
    const int shape = trial % 3;
    // Passes `zoned` and not `suffixes`: in a wall-clock trial the bounds carry no suffix even
    // when the rows do.
    if (shape != 1) rule.window = random_window(random, zoned);
    IncomingKeys incoming;
    if (shape != 0) {
      rule.keys = std::vector<std::string>{"Region", "N"};
      // Incoming keys come from rows with both parts, as the upload's checks let through; a value
      // with the separator shows up now and then.
      for (int k = 0; k < 6; ++k) {
        core::ReloadRow row;
        if (auto region = random_region(random, true)) row.insert("Region", *region);
        if (auto number = random_number(random)) row.insert("N", *number);
        // The key text depends on the type of each part, so the types come from the schema that
        // the kept rows are stored under. Both names are fields of that schema, so the lookup
        // finds them. A row without one of the parts gives no key and adds nothing to the set.
        auto key = core::row_key_text(*rule.keys, row, [&schema](std::string_view name) {
          return core::find_field(schema, name)->type;
        });
        if (key) incoming.all_keys.insert(*key);
      }
    }
    ++trials;
    const ReloadRemoval walked = f.by_rows(*view, rule, incoming, zoned);
    const std::optional<ReloadRemoval> indexed = f.by_index(*view, rule, incoming, zoned);
    // Skips the comparison but not the count of trials, so the check after the loop notices when
    // the indexes stand aside too often.
    if (!indexed) continue;
    ++answered_by_index;
    EXPECT_EQ(ids(indexed->removed), ids(walked.removed)) << "trial " << trial;
    EXPECT_EQ(ids(indexed->dropped), ids(walked.dropped)) << "trial " << trial;
  }
  // The comparison means something only when the indexes answered most of the time.
  EXPECT_GT(answered_by_index, trials / 2);
}

TEST(ReloadRemovalPaths, TheIndexPathStandsAsideWhereItsKeysCannotStandForTheRows) {
  ReloadFixture f;
  core::ResolvedIncrementalRule window;
  // The values are the field, the start, the end, the drop bound and the time zone, in that order.
  // The start belongs to the window and the end does not.
  window.window = core::ResolvedWindow{"Day", "2024-04-01", "2024-04-05", std::nullopt, std::nullopt};
  IncomingKeys none;

  // On the wall clock a suffixed value is read as written: the index holds it in UTC.
  auto wall = f.store_version(reload_schema(false), {{CellValue("2024-03-31T23:30:00-02:00")}});
  EXPECT_FALSE(f.by_index(*wall, window, none, false));
  EXPECT_TRUE(ids(f.by_rows(*wall, window, none, false).removed).empty());
  auto zoned = f.store_version(reload_schema(true), {{CellValue("2024-03-31T23:30:00-02:00")}});
  ASSERT_TRUE(f.by_index(*zoned, window, none, true));
  EXPECT_EQ(ids(f.by_index(*zoned, window, none, true)->removed), std::vector<std::uint64_t>{1});

  // A key part holding the separator: ("A", "b\x1F") prints as the kept ("A\x1Fb", none) does in
  // the index, and a kept row without a key part never matches.
  core::DatasetSchema texts = reload_schema(true);
  // The field and its filter part change together, so that the index prints N as text, as the rows
  // hold it. The text "b\x1F" used below would not fit a number field.
  texts.fields[2].type = FieldType::Text;
  texts.filters[1].fields[1].value_type = FieldType::Text;
  core::ResolvedIncrementalRule keys;
  keys.keys = std::vector<std::string>{"Region", "N"};
  IncomingKeys separator;
  separator.all_keys = {std::string("A\x1F") + "b\x1F"};
  // Joined with the separator, both rows come out as A, 1F, b, 1F: the first as "A\x1Fb" with
  // nothing after the separator, the second as "A" and "b\x1F". One posting therefore cannot tell
  // them apart, while the row walk sees that the first has no N and removes only the second.
  auto kept = f.store_version(texts, {{std::nullopt, CellValue("A\x1F" "b")},
                                      {std::nullopt, CellValue("A"), CellValue("b\x1F")}});
  EXPECT_FALSE(f.by_index(*kept, keys, separator, true));
  EXPECT_EQ(ids(f.by_rows(*kept, keys, separator, true).removed), std::vector<std::uint64_t>{2});

  // A filter retyped by the upload, or a version without the index, leaves the rows to decide.
  const std::uint32_t retyped[] = {1};
  auto indexed = f.store_version(reload_schema(true), {{CellValue("2024-04-02")}});
  auto answer = f.run(removal_from_indexes(*indexed, *indexed->schema, window, retyped, none, true));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  auto bare = f.store_version(reload_schema(true), {{CellValue("2024-04-02")}}, false);
  EXPECT_FALSE(f.by_index(*bare, window, none, true));
  EXPECT_EQ(ids(f.by_rows(*bare, window, none, true).removed), std::vector<std::uint64_t>{1});
}

TEST(ReloadRemovalPaths, EdgesOfTheWindowAndTheDropBound) {
  ReloadFixture f;
  core::ResolvedIncrementalRule rule;
  // Leaves a gap between the drop bound, April 5, and the start of the window, April 10. Row 8
  // falls on April 7, in that gap, and so survives.
  rule.window = core::ResolvedWindow{"Day", "2024-04-10", "2024-04-20", "2024-04-05", std::nullopt};
  rule.keys = std::vector<std::string>{"Region", "N"};
  IncomingKeys incoming;
  // The number 1.0 is written as "1" in a key, without decimals.
  incoming.all_keys = {std::string("EU\x1F") + "1"};
  // 1 equals from: inside. 2 equals to: outside. 3 older than the drop bound. 4 blank, older in
  // no sense, but its key comes back. 5 blank with no key. 6 older and its key comes back: replaced,
  // not dropped. 7 unreadable. 8 kept.
  const std::vector<KeptRow> rows = {
      {CellValue("2024-04-10")},
      {CellValue("2024-04-20")},
      {CellValue("2024-04-01")},
      {std::nullopt, CellValue("EU"), CellValue(1.0)},
      {std::nullopt, CellValue("US"), CellValue(1.0)},
      {CellValue("2024-04-01T08:00"), CellValue("EU"), CellValue(1.0)},
      {CellValue("soon")},
      {CellValue("2024-04-07")},
  };
  // Storing the same rows with and without indexes shows that the row walk gives the same sets
  // either way and that only the index path depends on them.
  for (bool with_indexes : {true, false}) {
    auto v = f.store_version(reload_schema(false), rows, with_indexes);
    // Rows 5 and 7 are superseded or deleted by the fixture's delta: 5 takes row 6's values.
    const ReloadRemoval walked = f.by_rows(*v, rule, incoming, false);
    // Id 1 is in the window and id 3 is older than the bound. Ids 4, 5 and 6 all have the key
    // EU/1, where id 5 has it only through the delta. A row can be old and have its key come back,
    // as 5 and 6 do; it then counts as removed but not as dropped.
    EXPECT_EQ(ids(walked.removed), (std::vector<std::uint64_t>{1, 3, 4, 5, 6})) << with_indexes;
    EXPECT_EQ(ids(walked.dropped), (std::vector<std::uint64_t>{3})) << with_indexes;
    const auto indexed = f.by_index(*v, rule, incoming, false);
    // Checks both directions: with indexes the path has to answer, and without them it must not.
    ASSERT_EQ(indexed.has_value(), with_indexes);
    if (indexed) {
      EXPECT_EQ(*indexed, walked);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Windows against an outside reading of dates, times and zones.

TEST(ReloadWindows, ZonedAndWallClockWindowsAgreeWithPythonZoneinfo) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  ReloadFixture f;
  // Around the gaps and overlaps of New York, London and Lord Howe (a half-hour change), and zones
  // far from UTC.
  const std::vector<std::string> zones = {"America/New_York", "Europe/London", "Australia/Lord_Howe",
                                          "Pacific/Kiritimati", "Asia/Kathmandu", ""};
  // Each case keeps to three days around one change of clocks, so that zones decide often.
  const std::vector<std::vector<std::string>> day_groups = {{"2024-03-09", "2024-03-10", "2024-03-11"},
                                                            {"2024-03-30", "2024-03-31", "2024-04-01"},
                                                            {"2024-04-06", "2024-04-07", "2024-04-08"},
                                                            {"2024-11-02", "2024-11-03", "2024-11-04"}};
  const std::vector<std::string> times = {"", "T00:00", "T01:30:00", "T02:15:00", "T02:30", "T23:45:00.500"};
  // The empty suffix is listed twice, so a third of the values with a time carry none and are read
  // in the window's zone.
  const std::vector<std::string> suffixes = {"", "", "Z", "+14:00", "-09:30", "+05:45"};
  std::mt19937 random(1667);
  auto pick = [&random](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  // The lambda below reads this pointer through a reference, so setting it at the top of each case
  // is enough to move all the values drawn after it to another group of days.
  const std::vector<std::string>* days = &day_groups[0];
  auto value = [&] {
    // The time is drawn first because a suffix may only follow a time; a plain date is left
    // without one.
    std::string t = pick(times);
    return pick(*days) + t + (t.empty() ? "" : pick(suffixes));
  };

  std::vector<std::string> lines;
  std::vector<std::string> ours;
  for (int c = 0; c < 64; ++c) {
    const bool zoned = c % 2 == 0;
    // Halving `c` first gives a zoned case and the wall-clock case after it the same days: 0 and 1
    // use the first group, 2 and 3 the second, and 8 starts over.
    days = &day_groups[(c / 2) % day_groups.size()];
    core::ResolvedWindow window;
    window.field = "Day";
    window.from = value();
    // The bounds are drawn freely, so the end may come before the start, the drop bound after it,
    // and either may name a local time that its zone skips. Both readings have to agree on those
    // cases too.
    if (c % 3 != 0) window.to = value();
    if (c % 4 == 0) window.drop_before = value();
    if (const std::string zone = pick(zones); !zone.empty()) window.time_zone = zone;
    std::vector<KeptRow> rows;
    std::string values;
    for (int i = 0; i < 30; ++i) {
      // Wall-clock datasets keep what was written; zoned ones may hold any suffix.
      std::string v = value();
      // Only the kept values lose their suffix here. The bounds of the window may still carry one,
      // which the wall-clock mode reads as if it were not there.
      if (!zoned) {
        if (auto split = core::split_zone_suffix(v)) v = std::string(split->base);
      }
      rows.push_back(KeptRow{CellValue(v)});
      values += " " + v;
    }
    core::ResolvedIncrementalRule rule;
    rule.window = window;
    // Churn is off because the Python program numbers the values by their place in the line, and a
    // rewritten or deleted row would no longer match its number.
    auto v = f.store_version(reload_schema(zoned), rows, true, false);
    const IncomingKeys none;
    const ReloadRemoval walked = f.by_rows(*v, rule, none, zoned);
    const auto indexed = f.by_index(*v, rule, none, zoned);
    // The index path may stand aside in a case. The row walk is compared with Python in every
    // case, so such a case is still checked.
    if (indexed) {
      EXPECT_EQ(*indexed, walked) << c;
    }
    auto join = [](const core::RecordIdSet& set) {
      std::string out;
      for (std::uint64_t id : set.ids()) out += (out.empty() ? "" : ",") + std::to_string(id);
      return out;
    };
    // Has the form the program prints: the removed ids, a semicolon, then the dropped ones. When
    // both sets are empty the line is ";".
    ours.push_back(join(walked.removed) + ";" + join(walked.dropped));
    // The program splits the line at spaces, so "-" marks a missing zone, end or bound and keeps
    // the columns in place. The values bring their own leading space, which is why the last two
    // placeholders touch.
    lines.push_back(fmt::format("{} {} {} {} {}{}", zoned ? "zoned" : "wall", window.time_zone.value_or("-"),
                                window.from, window.to.value_or("-"), window.drop_before.value_or("-"), values));
  }
  // Reads each line as one case and prints one line for it, comparing all times as naive values in
  // UTC. A local time the clock passes twice is taken as its first pass. One it skips is found by
  // a round trip: 02:15 on March 10 in New York comes back as 03:15 and so counts as unreadable. A
  // value is tried against the window first and against the drop bound only if it is outside, so
  // none inside the window is listed as dropped.
  const char* program = R"(import re, sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
SUFFIX = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d(?::\d\d(?:\.\d{1,3})?)?)(Z|[+-]\d\d:\d\d)$")
def reading(text):
    for shape in ("%Y-%m-%d", "%Y-%m-%dT%H:%M", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M:%S.%f"):
        try:
            return datetime.strptime(text, shape)
        except ValueError:
            pass
    return None
def instant(text, zoned, zone):
    m = SUFFIX.match(text)
    if m:
        at = reading(m.group(1))
        if at is None or not zoned:
            return at
        if m.group(2) == "Z":
            return at
        sign = 1 if m.group(2)[0] == "+" else -1
        return at - sign * timedelta(hours=int(m.group(2)[1:3]), minutes=int(m.group(2)[4:6]))
    at = reading(text)
    if at is None or not zoned or zone is None:
        return at
    local = at.replace(tzinfo=zone, fold=0)
    utc = local.astimezone(timezone.utc)
    if utc.astimezone(zone).replace(tzinfo=None) != at:
        return None  # a local time the zone skips
    return utc.replace(tzinfo=None)
for line in open(sys.argv[1]):
    mode, name, start, end, drop, *values = line.split()
    zoned = mode == "zoned"
    zone = None if name == "-" else ZoneInfo(name)
    lo = instant(start, zoned, zone)
    hi = None if end == "-" else instant(end, zoned, zone)
    cut = None if drop == "-" else instant(drop, zoned, zone)
    removed, dropped = [], []
    for number, text in enumerate(values, 1):
        at = instant(text, zoned, zone)
        if at is not None and lo is not None and lo <= at and (hi is None or at < hi):
            removed.append(number)
        elif at is not None and cut is not None and at < cut:
            removed.append(number)
            dropped.append(number)
    print(",".join(map(str, removed)) + ";" + ",".join(map(str, dropped)))
)";
  auto out = core::test::python_output(program, lines);
  ASSERT_TRUE(out);
  std::istringstream theirs(*out);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string expected;
    // Lines are matched by position. If the output ends early, `expected` stays empty and the
    // comparison fails, because each of our lines holds at least the semicolon.
    std::getline(theirs, expected);
    EXPECT_EQ(ours[i], expected) << lines[i];
  }
}

// ---------------------------------------------------------------------------------------------
// A reload end to end.

core::json::Object upload_row(std::optional<std::string> day, std::optional<std::string> region,
                              std::optional<double> number, std::optional<std::string> gone = std::nullopt) {
  // An argument that is not given leaves its column out of the row, which the reload reports as
  // missing, as in "it has no Day". "Gone" is not a field of the schema; it only carries the
  // deletion flag of an upload.
  core::json::Object row;
  if (day) row.insert("Day", CellValue(*day));
  if (region) row.insert("Region", CellValue(*region));
  if (number) row.insert("N", CellValue(*number));
  if (gone) row.insert("Gone", CellValue(*gone));
  return row;
}

TEST(IncrementalReload, ReplacesTheWindowAndTheKeysAndPublishesOneVersion) {
  ReloadFixture f;
  // Ids 1-8; the fixture's delta gives id 5 the values of row 6 and deletes id 7.
  f.publish_version(reload_schema(false), {
                                              {CellValue("2024-04-10"), CellValue("EU"), CellValue(1.0)},
                                              {CellValue("2024-04-20"), CellValue("US"), CellValue(1.0)},
                                              {CellValue("2024-04-01"), CellValue("EU"), CellValue(2.0)},
                                              {CellValue("2024-03-01"), CellValue("US"), CellValue(2.0)},
                                              {CellValue("2024-04-12"), CellValue("B"), CellValue(3.0)},
                                              {CellValue("2024-02-01"), CellValue("B"), CellValue(3.0)},
                                              {CellValue("2024-04-11"), CellValue("EU"), CellValue(9.0)},
                                              {CellValue("2024-04-02"), CellValue("US"), CellValue(3.0)},
                                          });
  IncrementalPlan plan;
  plan.rule.window = core::ResolvedWindow{"Day", "2024-04-10", "2024-04-20", "2024-03-15", std::nullopt};
  plan.rule.keys = std::vector<std::string>{"Region", "N"};
  plan.rule.deleted = core::DeletedFlag{"Gone", core::DeletedWhen::True};
  // The first two rows share the key EU/2: both are added, and the key is counted once as a
  // duplicate. The third is a deletion, so its day far outside the window is no error, and it is
  // not added; it only takes away the kept row with the key US/3.
  AppendSession session = f.upload("imp-1", {
                                                upload_row("2024-04-15", "EU", 2),
                                                upload_row("2024-04-16", "EU", 2),
                                                upload_row("2031-01-01", "US", 3, "true"),
                                                upload_row("2024-04-19", "NEW", 1),
                                            });
  auto result = f.reload(session, plan);
  ASSERT_TRUE(result) << result.error().to_string();

  // Replaced: 1 (inside), 3 (key EU/2), 8 (key US/3, by a deletion row). Dropped as older than
  // the bound: 4, and 5 and 6 (id 5 holds row 6's values). Kept: 2 (its day is the window's end).
  std::vector<core::Record> records;
  std::vector<std::string> rows = f.current_rows(&records);
  EXPECT_EQ(rows, (std::vector<std::string>{"2024-04-20|US|1", "2024-04-15|EU|2", "2024-04-16|EU|2",
                                            "2024-04-19|NEW|1"}));
  // The stored indexes lost the removed rows and gained the added ones: as if built afresh.
  IndexBuilder rebuilt(reload_schema(false).filters);
  for (const core::Record& r : records) rebuilt.add(r);
  auto opened = f.run(open_dataset_view(ReadScope::for_request(), std::nullopt, f.engine, ReloadFixture::kTenant,
                                        ReloadFixture::kDataset));
  ASSERT_TRUE(opened);
  auto day_index = f.run(find_index_for_fields(**opened, {kDay}));
  auto pair_index = f.run(find_index_for_fields(**opened, {kRegion, kNumber}));
  ASSERT_TRUE(day_index && *day_index && pair_index && *pair_index);
  EXPECT_EQ((*day_index)->postings, rebuilt.indexes()[0].postings);
  EXPECT_EQ((*pair_index)->postings, rebuilt.indexes()[1].postings);
  // The new rows take the ids 9, 10 and 11, straight after the eight stored ones, so the dataset's
  // next id becomes 12 below.
  EXPECT_EQ(result->import, (core::ImportResult{ReloadFixture::kDataset, "imp-1", 1, 2, 9, 3}));
  EXPECT_EQ(result->removed, 6u);
  EXPECT_EQ(result->added, 3u);
  EXPECT_EQ(result->dropped, 3u);
  EXPECT_EQ(result->deleted, 1u);
  EXPECT_EQ(result->duplicate_keys, 1u);

  auto current = f.run(current_manifest(*f.engine, ReloadFixture::kTenant, ReloadFixture::kDataset, std::nullopt));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->version, 2u);
  EXPECT_EQ(current->generation, 1u);
  // Seven rows were live, as id 7 was already deleted. Taking away 6 and adding 3 leaves 4.
  EXPECT_EQ(current->record_count, 4u);
  EXPECT_EQ(current->next_record_id, 12u);
  EXPECT_EQ(current->next_seq, 3u);
  EXPECT_EQ(current->import_id, "imp-1");
  EXPECT_EQ(current->deltas.size(), 2u);  // the fixture's and the removal's
  EXPECT_EQ(current->history.size(), 1u);

  // The upload's state outlives the reload and carries its result, so an attempt that stopped
  // after publishing can find out what was published. Clearing it away is left to `finish_reload`.
  auto state = f.run(read_append_scratch(*f.engine, ReloadFixture::kTenant, ReloadFixture::kDataset, "imp-1"));
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->reload_published, *result);
  EXPECT_FALSE((*state)->reload_since);  // the binding has no reload rule
  auto published = f.run(append_already_published(*f.engine, ReloadFixture::kTenant, ReloadFixture::kDataset,
                                                  "imp-1", result->import.manifest_version));
  ASSERT_TRUE(published);
  EXPECT_TRUE(*published);
}

TEST(IncrementalReload, AnEmptyUploadStillReplacesItsWindow) {
  ReloadFixture f;
  // Three rows are too few for the fixture's churn, so the version has no delta. Only the second
  // row goes: the first is before the start once read in UTC, and the third equals the end, which
  // is outside.
  f.publish_version(reload_schema(true), {{CellValue("2024-04-01T00:30:00+02:00")},  // March 31 in UTC
                                          {CellValue("2024-04-02")},
                                          {CellValue("2024-04-09")}});
  IncrementalPlan plan;
  plan.rule.window = core::ResolvedWindow{"Day", "2024-04-01", "2024-04-09", std::nullopt, std::nullopt};
  AppendSession session = f.upload("none", {});
  auto result = f.reload(session, plan);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->removed, 1u);
  EXPECT_EQ(result->added, 0u);
  EXPECT_EQ(f.current_rows(), (std::vector<std::string>{"2024-04-01T00:30:00+02:00|-|-", "2024-04-09|-|-"}));
}

TEST(IncrementalReload, ThePreviewNamesTheRowsTheReloadThenDropsInBothModes) {
  // Values around the cutoff whose day differs between the value as written and the value in UTC.
  struct Case {
    const char* day;
    // The expected outcomes are written out by hand for each mode, so they do not rest on the date
    // reading under test.
    bool wall_clock_drops;
    bool zoned_drops;
  };
  const Case cases[] = {
      {"2024-03-09T01:00+05:00", false, true},      // the 8th in UTC
      {"2024-03-09T00:30:00+01:00", false, true},   // the 8th in UTC
      {"2024-03-08T23:00:00-05:00", true, false},   // the 9th in UTC
      {"2024-03-08T23:30:00Z", true, true},
      {"2024-03-09T00:00:00Z", false, false},
      {"2024-03-08T23:59:59", true, true},
      {"2024-03-09", false, false},
      {"2024-03-08", true, true},
      {"n/a", false, false},
  };
  for (bool zoned : {false, true}) {
    SCOPED_TRACE(zoned ? "zoned" : "wall clock");
    ReloadFixture f;
    const core::DatasetSchema s = reload_schema(zoned);
    std::vector<KeptRow> rows;
    // Groups the expected rows by their display text, since the preview lists each text once and
    // counts the rows apart. The map keeps the texts sorted, and the preview has to list them in
    // that same order.
    std::map<std::string, std::uint64_t> dropped;
    std::vector<std::string> kept;
    for (const Case& c : cases) {
      rows.push_back({CellValue(std::string(c.day))});
      const CellValue value{std::string(c.day)};
      if (zoned ? c.zoned_drops : c.wall_clock_drops)
        ++dropped[core::cell_text(core::text_mode(FieldType::Date), &value)];
      else
        kept.push_back(std::string(c.day) + "|-|-");
    }
    // With churn, row 5 would take the values of row 6 and row 7 would be deleted, and the
    // expectations worked out above would no longer hold.
    f.publish_version(s, rows, false);
    // The window opens on April 1 and has no end, and no case has a day that late. What the reload
    // removes is therefore exactly what the bound drops, so both counts can be compared with the
    // preview.
    const core::ResolvedWindow window{"Day", "2024-04-01", std::nullopt, "2024-03-09", std::nullopt};

    // Has to run before the reload, while the rows it names are still in the current version.
    auto preview = f.run(reload_preview(f.engine, ReloadFixture::kTenant, ReloadFixture::kDataset, s, window));
    ASSERT_TRUE(preview) << preview.error().to_string();
    std::vector<std::string> named;
    std::uint64_t counted = 0;
    for (const auto& [value, count] : dropped) {
      named.push_back(value);
      counted += count;
    }
    EXPECT_EQ(preview->drop_before, "2024-03-09");
    EXPECT_EQ(preview->remove, named);
    EXPECT_EQ(preview->removed_rows, counted);

    IncrementalPlan plan;
    plan.rule.window = window;
    AppendSession session = f.upload("imp-preview", {});
    auto result = f.reload(session, plan);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->dropped, preview->removed_rows);
    EXPECT_EQ(result->removed, preview->removed_rows);
    EXPECT_EQ(f.current_rows(), kept);
  }
}

TEST(IncrementalReload, RefusesRowsByTheirNumberAcrossChunksAndWritesNothing) {
  ReloadFixture f;
  f.publish_version(reload_schema(true), {{CellValue("2024-04-10"), CellValue("EU"), CellValue(1.0)}});
  // The raw bytes are kept, so even a rewrite of the schema that changes a small detail is noticed
  // at the end.
  const auto schema_before = f.bytes(dataset_schema_path(ReloadFixture::kTenant, ReloadFixture::kDataset));
  IncrementalPlan window_only;
  window_only.rule.window = core::ResolvedWindow{"Day", "2024-04-01", "2024-05-01", std::nullopt, std::nullopt};
  IncrementalPlan keyed = window_only;
  keyed.rule.keys = std::vector<std::string>{"Region"};
  keyed.rule.deleted = core::DeletedFlag{"Gone", core::DeletedWhen::NotBlank};

  struct Case {
    const char* name;
    // A reference, so the two plans above have to live as long as the cases do.
    const IncrementalPlan& plan;
    core::json::Object bad;
    std::string error;
  };
  // The expected number is the row's place in the whole upload, counted from 1, not its place in a
  // chunk. A missing day and one that is no date give the same message. In the last case 21:30 at
  // -02:00 is 23:30 on March 31 in UTC, half an hour before the window.
  const Case cases[] = {
      {"outside", window_only, upload_row("2024-05-01", "EU", 1), "row 8194: its Day is outside the reload's window"},
      {"no date", window_only, upload_row(std::nullopt, "EU", 1), "row 8194: it has no Day"},
      {"unreadable", window_only, upload_row("2024-13-45", "EU", 1), "row 8194: it has no Day"},
      // A deletion skips the window but still needs its key.
      {"deletion without key", keyed, upload_row("1999-01-01", std::nullopt, 1, "x"), "row 8194: it has no Region"},
      // A zone suffix is read as an offset in the zoned mode: 2024-03-31T23:30-02:00 is April 1 in UTC.
      {"zoned", window_only, upload_row("2024-03-31T21:30:00-02:00", "EU", 1),
       "row 8194: its Day is outside the reload's window"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The good rows fill the first chunk and spill one row into the second, which makes the bad
    // row the second of that chunk. With 8192 rows to a chunk its number is 8192 + 2 = 8194. The
    // row added after it is wrong as well, so the message also shows that the first bad row is the
    // one reported.
    std::vector<core::json::Object> rows(kAppendChunkRecords + 1, upload_row("2024-04-02", "EU", 1));
    rows.push_back(c.bad);
    rows.push_back(upload_row("2031-01-01", std::nullopt, std::nullopt));
    AppendSession session = f.upload("bad-" + std::to_string(++n), rows);
    // Guards the setup: with a single chunk the row numbers would not prove that counting goes on
    // across chunks.
    ASSERT_EQ(session.scratch.chunks.size(), 2u) << c.name;
    auto result = f.reload(session, c.plan);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().to_string(), c.error) << c.name;
    EXPECT_EQ(result.error().kind, EngineError::Kind::ReloadRow) << c.name;
  }
  // Texts in the window's column make it a text field first, as they would in an append.
  AppendSession texts = f.upload("texts", {upload_row("2024-04-02", "EU", 1), upload_row("May", "EU", 1)});
  auto retyped = f.reload(texts, window_only);
  ASSERT_FALSE(retyped);
  EXPECT_EQ(retyped.error().to_string(), "invalid: the window field 'Day' is not a date field");
  // The last upload would have turned Day into a text field. The refusal has to come before such a
  // change is stored, so the schema is still byte for byte the same and the version is still 1.
  EXPECT_EQ(f.bytes(dataset_schema_path(ReloadFixture::kTenant, ReloadFixture::kDataset)), schema_before);
  auto current = f.run(current_manifest(*f.engine, ReloadFixture::kTenant, ReloadFixture::kDataset, std::nullopt));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->version, 1u);
}

TEST(IncrementalReload, RefusesDatasetsAndFieldsItCannotReload) {
  ReloadFixture f;
  IncrementalPlan plan;
  plan.rule.window = core::ResolvedWindow{"Day", "2024-04-01", std::nullopt, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    // Gets the copies of the schema and the plan made for its own case, so a change made for one
    // case does not reach the next.
    std::function<void(core::DatasetSchema&, IncrementalPlan&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"input", [](core::DatasetSchema& s, IncrementalPlan&) { s.rows.input = core::InputKeys{{"Region"}, ""}; },
       "invalid: only source datasets are reloaded; input rows are upserted by key"},
      {"read-through", [](core::DatasetSchema& s, IncrementalPlan&) { s.binding.mode = core::BindingMode::ReadThrough; },
       "invalid: a read-through dataset keeps no rows to reload"},
      {"snapshot", [](core::DatasetSchema& s, IncrementalPlan&) { s.rows.snapshot = core::SnapshotSettings{"Day", false, false, {}}; },
       "reloadOnSnapshotDataset"},
      {"unknown key", [](core::DatasetSchema&, IncrementalPlan& p) { p.rule.keys = std::vector<std::string>{"Region", "Shop"}; },
       "invalid: the reload names 'Shop', which is not a field of the dataset or of its rows"},
      {"window not a date", [](core::DatasetSchema&, IncrementalPlan& p) { p.rule.window->field = "Region"; },
       "invalid: the window field 'Region' is not a date field"},
  };
  int n = 0;
  for (const Case& c : cases) {
    core::DatasetSchema s = reload_schema(false);
    IncrementalPlan p = plan;
    c.change(s, p);
    // Publishes version 1 again for every case, with the changed schema and no rows. A refusal
    // therefore comes from the schema or the plan and not from kept data.
    f.publish_version(s, {});
    AppendSession session = f.upload("ds-" + std::to_string(++n), {upload_row("2024-04-02", "EU", 1)});
    auto result = f.reload(session, p);
    ASSERT_FALSE(result) << c.name;
    // Looks for a part of the message, since one of the cases gives only a word from the middle of
    // it.
    EXPECT_EQ(result.error().to_string().find(c.error) != std::string::npos, true)
        << c.name << ": " << result.error().to_string();
  }
}

TEST(IncrementalReload, NewColumnsBecomeFieldsAndAReloadRuleKeepsTheReadStart) {
  ReloadFixture f;
  core::DatasetSchema s = reload_schema(false);
  core::IncrementalRule stored_rule;
  stored_rule.keys = core::ReloadKeys{{"Region"}};
  // The stored rule is what makes the reload keep the time its read began. The end-to-end test
  // above has no such rule, and there the time stays unset.
  s.binding.reload = stored_rule;
  f.publish_version(s, {{CellValue("2024-04-10"), CellValue("EU"), CellValue(1.0)}});
  IncrementalPlan plan;
  plan.rule.keys = std::vector<std::string>{"Region"};
  plan.read_started_at = *core::OffsetDateTime::from_local(*core::NaiveDateTime::from_civil(2024, 4, 9), 7200);
  core::json::Object row = upload_row("2024-04-11", "EU", 4);
  row.insert("Note", CellValue("fresh"));
  // Replaces the number 4 that `upload_row` put in. A text in a number column turns the field into
  // a text field, so the row is kept as "four" and the change is reported for N.
  row.insert("N", CellValue("four"));
  AppendSession session = f.upload("cols", {row});
  auto result = f.reload(session, plan);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->new_fields, std::vector<std::string>{"Note"});
  ASSERT_EQ(result->type_changes.size(), 1u);
  EXPECT_EQ(result->type_changes[0].field, "N");
  EXPECT_EQ(result->removed, 1u);
  auto stored = f.run(load_dataset_schema(*f.engine, ReloadFixture::kTenant, ReloadFixture::kDataset));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(core::find_field(*stored, "Note"));
  EXPECT_EQ(core::find_field(*stored, "N")->type, FieldType::Text);
  // The session went in by reference, so the state that the reload updated can be read here
  // without loading it again.
  EXPECT_EQ(session.scratch.reload_since, plan.read_started_at);
  EXPECT_EQ(f.current_rows(), std::vector<std::string>{"2024-04-11|EU|four"});
}

// ---------------------------------------------------------------------------------------------
// Finishing a reload.

/// An empty dataset, a stored upload of one row under `import_id` and the result of its reload,
/// published as version 2: a record answers for its id only when the dataset shows that.
core::ReloadResult reloaded_upload(ReloadFixture& f, const std::string& import_id) {
  // Stores version 1 first for the schema and the layout, then puts a manifest with version 2 and
  // the import's id over it. No reload takes place: the dataset stays empty and only claims that
  // this import made its current version, which is what the finishing step looks at.
  core::DatasetManifest reloaded = f.publish_version(reload_schema(false), {});
  reloaded.version = 2;
  reloaded.import_id = import_id;
  f.put_manifest(ReloadFixture::kTenant, ReloadFixture::kDataset, reloaded);
  f.put_pins(ReloadFixture::kTenant, ReloadFixture::kDataset, f.pins(2, 3));
  // The session is dropped on purpose; what the tests need are the objects it leaves in the store,
  // which the finishing step has to remove.
  f.upload(import_id, {upload_row("2024-04-02", "EU", 1)});
  core::ReloadResult result;
  result.import = core::ImportResult{ReloadFixture::kDataset, import_id, 1, 2, 1, 1};
  result.added = 1;
  return result;
}

TEST(FinishReload, RecordsTheStartWritesTheRecordAndRemovesTheUpload) {
  ReloadFixture f;
  const core::ReloadResult result = reloaded_upload(f, "fin");
  const auto since = core::OffsetDateTime::from_local(*core::NaiveDateTime::from_civil(2024, 4, 9), -3600);
  const std::string refresh = dataset_refresh_path(ReloadFixture::kTenant, ReloadFixture::kDataset);
  // Shows that the refresh state found below was created by the finishing step and was not left
  // there by the setup.
  ASSERT_FALSE(f.bytes(refresh));

  ASSERT_TRUE(f.run(finish_reload(*f.engine, ReloadFixture::kTenant, ReloadFixture::kDataset, "fin", result, since)));
  auto state = f.run(store::get_json<core::RefreshState>(f.store, refresh));
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->document.reload_since_at, since);
  auto record = f.run(read_result_record<core::ReloadResult>(*f.engine, ReloadFixture::kTenant,
                                                             ReloadFixture::kDataset, "fin"));
  // The record takes the upload's place as the answer for this import: it has to be readable and
  // equal to the result, and the upload's directory has to be empty.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(**record, result);
  auto left = f.run(f.store.list_objects(dataset_append_dir_path(ReloadFixture::kTenant, ReloadFixture::kDataset, "fin")));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  // Again with the same instant at another offset: the refresh state is found unchanged and not
  // written (a write would meet the injected fault).
  f.faults->add_hook({"refresh", "*refresh.json", store::HookPoint::When::Before, store::HookPoint::Action::Fail, 0});
  const auto same = core::OffsetDateTime::from_utc(since->to_utc(), 0);
  // Also shows that finishing twice is allowed: the record exists by now and the upload is gone,
  // and the call still succeeds.
  ASSERT_TRUE(f.run(finish_reload(*f.engine, ReloadFixture::kTenant, ReloadFixture::kDataset, "fin", result, same)));
  // Taken off before the next step, which writes the refresh state itself and would meet the same
  // fault.
  f.faults->release_hook("refresh");

  // Without a time the refresh state is left alone.
  ASSERT_TRUE(f.run(store::put_json(f.store, refresh, core::RefreshState{})));
  ASSERT_TRUE(f.run(finish_reload(*f.engine, ReloadFixture::kTenant, ReloadFixture::kDataset, "fin", result, std::nullopt)));
  EXPECT_FALSE(f.run(store::get_json<core::RefreshState>(f.store, refresh)).value()->document.reload_since_at);
}

TEST(FinishReload, NeverReplacesTheRecordOfAnotherImport) {
  ReloadFixture f;
  const core::ReloadResult result = reloaded_upload(f, "same");
  // What a store that folds case shows for "same" after an import "SAME" recorded its result.
  const std::string path = dataset_import_path(ReloadFixture::kTenant, ReloadFixture::kDataset, "same");
  // Differs from the result in the case of its id and in its row count, so overwriting it would
  // lose another import's answer.
  const core::ImportResult other{ReloadFixture::kDataset, "SAME", 1, 2, 1, 9};
  ASSERT_TRUE(f.run(store::put_json(f.store, path, other)));
  const auto before = f.bytes(path);
  auto finished = f.run(finish_reload(*f.engine, ReloadFixture::kTenant, ReloadFixture::kDataset, "same", result,
                                      std::nullopt));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind, EngineError::Kind::Invalid);
  // The refusal comes before anything is changed: the other record keeps its bytes, and the
  // upload's state below is still there.
  EXPECT_EQ(f.bytes(path), before);
  // The upload stays for a later attempt.
  EXPECT_TRUE(f.bytes(dataset_append_state_path(ReloadFixture::kTenant, ReloadFixture::kDataset, "same")));
}

TEST(FinishReload, AFailedRemovalOfTheUploadStillSucceeds) {
  ReloadFixture f;
  const core::ReloadResult result = reloaded_upload(f, "keep");
  // Makes the store fail on paths under this upload while the path of the result record does not
  // match, so the record can be written and only the clearing away goes wrong.
  f.faults->add_hook({"upload", "*appends/keep/*", store::HookPoint::When::Before, store::HookPoint::Action::Fail, 0});
  ASSERT_TRUE(f.run(finish_reload(*f.engine, ReloadFixture::kTenant, ReloadFixture::kDataset, "keep", result,
                                  std::nullopt)));
  auto record = f.run(read_result_record<core::ReloadResult>(*f.engine, ReloadFixture::kTenant,
                                                             ReloadFixture::kDataset, "keep"));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(**record, result);
  // The first chunk is still in the store, which proves that the fault was met. The call succeeds
  // all the same, because the record is already written and answers for the import.
  EXPECT_TRUE(f.bytes(dataset_subpath(ReloadFixture::kTenant, ReloadFixture::kDataset, append_chunk_path("keep", 0))));
}

}  // namespace
}  // namespace tabrix::engine::test
