// Stored uploads: rows staged as numbered chunk files with a state document, the kinds a column is
// seen to hold, refused rows, repeats of an import id, and what two fillers of one id, or two ids
// that a store folds together, may do to each other's rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/imports/append_uploads.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/case_folding_store.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::engine {
namespace {

using namespace std::chrono_literals;
using namespace tabrix::engine::test;
using core::json::Object;
using core::json::Value;

constexpr std::uint64_t kUploadTenant = 3;
constexpr std::uint64_t kUploadDataset = 7;

// The text must be a JSON object, since the result of if_object is dereferenced without a check.
// Returning by value copies the row out of the parsed temporary before that is destroyed.
Object object_row(std::string_view text) { return *core::test::parsed(text).if_object(); }

// Gives a row as one line of JSON, which is what the newline-separated rows file for the Python
// check needs.
std::string compact(const Object& object) {
  std::string out;
  core::json::write_compact(out, Value(object));
  return out;
}

// One engine and its store, opening, filling and reading uploads of one dataset.
struct Uploads {
  template <class T>
  T run(asio::awaitable<T> a) {
    return run_on(io, std::move(a));
  }

  // Opens in two steps, as a caller of the engine does: read the state stored under the id, then
  // hand it to the open. A non-void function cannot use ASSERT, so failures are recorded with
  // EXPECT; the last line still needs a successful open, because it moves the session out of the
  // result.
  AppendSession open(const std::string& id) {
    auto stored = run(read_append_scratch(engine, kUploadTenant, kUploadDataset, id));
    EXPECT_TRUE(stored) << stored.error().to_string();
    // A failed read is passed on as no state, so the open is still tried and reports its own
    // error.
    auto opened = run(open_append_session(engine, kUploadTenant, kUploadDataset, id, 9, stored.value_or(std::nullopt)));
    EXPECT_TRUE(opened) << opened.error().to_string();
    return std::move(opened.value());
  }
  // ASSERT_TRUE returns only from this helper. After a refused row the remaining rows are skipped,
  // but the calling test carries on and meets the shortfall in its own checks.
  void push_all(AppendSession& session, const std::vector<Object>& rows) {
    for (const Object& r : rows) {
      auto pushed = run(push_append_row(engine, session, r));
      ASSERT_TRUE(pushed) << pushed.error().to_string();
    }
  }
  // Returns an empty state when the read fails or nothing is stored, so callers can go on
  // comparing fields after the failure is recorded.
  core::AppendScratch stored_state(const std::string& id) {
    auto got = run(read_append_scratch(engine, kUploadTenant, kUploadDataset, id));
    EXPECT_TRUE(got && *got) << (got ? "no state" : got.error().to_string());
    return got && *got ? **got : core::AppendScratch{};
  }
  // The records of every chunk the state lists, decoded by the engine's own reader.
  std::vector<core::Record> stored_records(const core::AppendScratch& state) {
    std::vector<core::Record> out;
    // Chunks are taken in the order the state lists them and never sorted, so a test that compares
    // record ids by position also checks that order.
    for (const core::ChunkRef& ref : state.chunks) {
      // The state holds paths relative to the dataset, such as appends/up-1/000000.bin, so the
      // dataset's own prefix has to be added before the store can find the object.
      auto got = run(engine.store().get_object(dataset_subpath(kUploadTenant, kUploadDataset, ref.path))).value();
      EXPECT_TRUE(got) << ref.path;
      if (!got) continue;
      auto chunk = core::decode_chunk(got->bytes, ref.checksum);
      EXPECT_TRUE(chunk) << ref.path;
      auto records = core::decode_chunk_records(*chunk).value();
      out.insert(out.end(), records.begin(), records.end());
    }
    return out;
  }
  // Lists full store paths. The state document lies in the same folder and is counted once it is
  // written, while a held lease is not: one flushed chunk under a live lease gives a size of 1.
  std::vector<std::string> files_under(const std::string& id) {
    auto listed = run(engine.store().list_objects(dataset_append_dir_path(kUploadTenant, kUploadDataset, id))).value();
    std::vector<std::string> out;
    for (const auto& entry : listed) out.push_back(entry.path);
    return out;
  }

  // Both are references, so whatever owns the io context and the engine must outlive this helper.
  asio::io_context& io;
  Engine& engine;
};

struct UploadFixture : EngineFixture {
  // The base class is constructed before this member, so io and engine already exist when the
  // references are bound.
  Uploads uploads{io, *engine};
};

// An engine over the shared file store in `root`, as another process would have it: its own pool
// and manual clock, and no waiting for a held lease.
struct FolderEngine {
  explicit FolderEngine(const std::filesystem::path& root) {
    EngineSettings settings;
    // With no wait, opening an id whose lease is held answers Busy at once. On a manual clock that
    // nobody advances, a wait would have nothing to end it.
    settings.lease_wait = 0s;
    engine = std::make_unique<Engine>(folder_document_store(root).value(), settings, clock);
  }
  // Each engine starts from the same fixed moment, 20440 days after the epoch, so lease times
  // written by one make sense to the other until a test moves one clock. The member initializer
  // runs before the constructor body, which passes the clock to the engine.
  std::shared_ptr<qvr::platform::ManualClock> clock =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{} + 24h * 365 * 56);
  std::unique_ptr<Engine> engine;
};

// Two processes' engines over one folder, each with its own clock.
struct TwoFillers {
  // Declaration order matters: the engines need the folder, and the helpers hold references to io
  // and the engines. Destruction runs in reverse, so the folder goes last.
  TempFolder folder;
  asio::io_context io;
  FolderEngine a{folder.path()};
  FolderEngine b{folder.path()};
  Uploads ua{io, *a.engine};
  Uploads ub{io, *b.engine};
  // The tuple holds references, so structured bindings made from it name the members themselves
  // and copy no engine.
  auto parts() { return std::tie(a, b, ua, ub); }
};

// Values count from 0 while record ids count from 1, so the row with n = 0 becomes record 1. The
// tests use this shift to tell a value from a number.
std::vector<Object> numbered_rows(std::size_t count) {
  std::vector<Object> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) rows.push_back(Object{{"n", Value(static_cast<std::int64_t>(i))}});
  return rows;
}

// Walks the chunk limit from both sides: no rows, one row, exactly one full chunk and one row
// more. With 8193 rows, the first chunk holds records 1 to 8192 and the second holds record 8193
// alone.
TEST(StoredUploadTest, RowsGoIntoChunksOf8192NumberedFromOne) {
  struct Chunk {
    std::string path;
    std::uint64_t count, first, last;
  };
  struct Case {
    std::size_t rows;
    std::vector<Chunk> chunks;
  };
  const Case cases[] = {
      {0, {}},
      {1, {{"appends/up-1/000000.bin", 1, 1, 1}}},
      {8192, {{"appends/up-8192/000000.bin", 8192, 1, 8192}}},
      {8193, {{"appends/up-8193/000000.bin", 8192, 1, 8192}, {"appends/up-8193/000001.bin", 1, 8193, 8193}}},
  };
  UploadFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    // The cases share one engine and store, so each needs its own id to start from an empty
    // folder.
    const std::string id = fmt::format("up-{}", c.rows);
    AppendSession session = f.uploads.open(id);
    f.uploads.push_all(session, numbered_rows(c.rows));
    // A full buffer is written as soon as it fills, not at the end.
    EXPECT_EQ(f.uploads.files_under(id).size(), c.rows / kAppendChunkRecords);
    ASSERT_TRUE(f.run(store_append_upload(*f.engine, session)));

    const core::AppendScratch state = f.uploads.stored_state(id);
    EXPECT_EQ(state.rows, c.rows);
    EXPECT_TRUE(state.complete);
    EXPECT_EQ(state.import_id, id);
    // Columns come from the rows seen, so an upload of no rows is complete with no columns and no
    // chunks.
    EXPECT_EQ(state.columns.empty(), c.rows == 0);
    ASSERT_EQ(state.chunks.size(), c.chunks.size());
    for (std::size_t k = 0; k < c.chunks.size(); ++k) {
      EXPECT_EQ(state.chunks[k].path, c.chunks[k].path);
      EXPECT_EQ(state.chunks[k].count, c.chunks[k].count);
      EXPECT_EQ(state.chunks[k].min_record_id, c.chunks[k].first);
      EXPECT_EQ(state.chunks[k].max_record_id, c.chunks[k].last);
    }
    const std::vector<core::Record> records = f.uploads.stored_records(state);
    ASSERT_EQ(records.size(), c.rows);
    for (std::size_t i = 0; i < records.size(); ++i) {
      ASSERT_EQ(records[i].record_id, i + 1);
      // Fields are keyed by column index, and n is the first and only column, hence 0.
      ASSERT_EQ(records[i].fields.at(0), Value(static_cast<std::int64_t>(i)));
    }
  }
}

TEST(StoredUploadTest, WideRowsAreCutIntoChunksBySize) {
  UploadFixture f;
  AppendSession session = f.uploads.open("wide");
  std::vector<Object> rows;
  // Each row is a 1 MiB text of its own letter, from a to j, so a lost, repeated or swapped row
  // shows up in the comparison below.
  for (int i = 0; i < 10; ++i) rows.push_back(Object{{"w", Value(std::string(std::size_t{1} << 20, 'a' + i))}});
  f.uploads.push_all(session, rows);
  ASSERT_TRUE(f.run(store_append_upload(*f.engine, session)));
  const core::AppendScratch state = f.uploads.stored_state("wide");
  std::vector<std::uint64_t> counts;
  for (const core::ChunkRef& ref : state.chunks) counts.push_back(ref.count);
  // Ten rows are far short of 8192, so the cuts come from size alone: after rows 4 and 8, with the
  // last two written by the store call.
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{4, 4, 2}));
  const std::vector<core::Record> records = f.uploads.stored_records(state);
  ASSERT_EQ(records.size(), rows.size());
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].fields.at(0), *rows[i].find("w"));
}

// Python works out the columns, their kinds and the records from the rows alone and reads the
// chunk files with zstd.
TEST(StoredUploadTest, PythonReadsBackExactlyTheRowsGiven) {
  if (!core::test::has_program("python3") || !core::test::has_program("zstd")) GTEST_SKIP() << "python3 or zstd missing";
  // Twelve texts mix dates, zoned times, near misses that are plain text, an empty text and one
  // with a non-ASCII letter, so a single column gathers several kinds.
  const std::vector<std::string> texts = {"2024-03-01",        "2024-03-01T10:15",       "2024-03-01T10:15:30.125",
                                          "2024-03-01T10:15Z", "2024-03-01T10:15:30+02:00", "2024-03-01T10:15:30+24:00",
                                          "2024-03-01Z",       "2024-3-1",               "",
                                          "Zürich",            "2024-03-01T10:15:30.1234", "North"};
  // The fixed seed gives the same rows on each run, so a failure can be repeated.
  std::mt19937_64 random(20261218);
  std::vector<Object> rows;
  for (std::size_t i = 0; i < 20000; ++i) {
    const auto pick = random();
    Object r;
    // About a third of the rows leave Region out here, which tests records that lack a column
    // other rows have.
    if (pick % 3 != 0) r.push_back_unchecked("Region", Value(texts[pick % texts.size()]));
    if (pick % 5 == 0) r.push_back_unchecked("Amount", Value(nullptr));
    else if (pick % 2 == 0) r.push_back_unchecked("Amount", Value(static_cast<double>(pick % 1000) / 8));
    else r.push_back_unchecked("Amount", Value(static_cast<std::int64_t>(pick % 100000) - 50000));
    // A hidden member with a valid value: it must produce neither a column nor a field.
    if (pick % 7 == 0) r.push_back_unchecked("__rowId", Value(static_cast<std::int64_t>(i)));
    // The shift takes the text from other bits than the remainders above. Region is skipped when
    // pick is a multiple of 3, so texts 0, 3, 6 and 9 cannot appear there, but they can appear in
    // these columns.
    if (pick % 11 == 0) r.push_back_unchecked(fmt::format("_c{}", pick % 4), Value(texts[(pick >> 8) % texts.size()]));
    // When Region was already added this makes a second member of the same name, so the row tests
    // that the later value wins; otherwise Region is simply a number.
    if (pick % 13 == 0) r.push_back_unchecked("Region", Value(static_cast<std::int64_t>(pick % 9)));
    rows.push_back(std::move(r));
  }
  UploadFixture f;
  AppendSession session = f.uploads.open("py-check");
  f.uploads.push_all(session, rows);
  ASSERT_TRUE(f.run(store_append_upload(*f.engine, session)));

  TempFolder scratch;
  const std::string rows_path = (scratch.path() / "rows.ndjson").string();
  {
    // The inner scope closes the stream, which flushes the rows to disk before the checker opens
    // the file.
    std::ofstream out(rows_path, std::ios::binary);
    for (const Object& r : rows) out << compact(r) << '\n';
  }
  // Error output is merged into the compared text and the trailing true makes the shell end with
  // status 0, so a failing checker shows its message in the comparison.
  const std::string command = fmt::format("python3 '{}/upload_check.py' '{}' {} {} py-check '{}' 2>&1; true",
                                          TABRIX_TEST_DATA, f.folder.path().string(), kUploadTenant, kUploadDataset, rows_path);
  EXPECT_EQ(core::test::run_program(command).value_or("could not run the checker"), "ok\n");
}

TEST(StoredUploadTest, EachTextSetsTheKindItIs) {
  enum Kind { Dates, Zoned, Texts, Numbers };
  struct Case {
    std::string value;  // JSON
    Kind kind;
  };
  // The cases sit on the edges of each form: an offset of 23:59 is zoned but 24:00 and 02:60 are
  // text, three fraction digits are a date but four are text, and a zone after a bare date is
  // text.
  const Case cases[] = {
      {R"("2024-03-01")", Dates},
      {R"("2024-03-01T10:15")", Dates},
      {R"("2024-03-01T10:15:30")", Dates},
      {R"("2024-03-01T10:15:30.125")", Dates},
      {R"("2024-03-01T10:15Z")", Zoned},
      {R"("2024-03-01T10:15:30Z")", Zoned},
      {R"("2024-03-01T10:15:30+02:00")", Zoned},
      {R"("2024-03-01T10:15:30.1-23:59")", Zoned},
      {R"("2024-03-01T10:15:30+24:00")", Texts},
      {R"("2024-03-01T10:15:30+02:60")", Texts},
      {R"("2024-03-01Z")", Texts},
      {R"("2024-03-01T10:15:30.1234")", Texts},
      {R"("2024-3-1")", Texts},
      {R"("")", Texts},
      {R"("North")", Texts},
      {"0", Numbers},
      {"-1.5e300", Numbers},
  };
  UploadFixture f;
  AppendSession session = f.uploads.open("kinds");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Every case gets a column of its own, such as c3 for the fourth, because kinds add up within
    // a column and would hide one another.
    ASSERT_TRUE(
        f.run(push_append_row(*f.engine, session, object_row(fmt::format(R"({{"c{}":{}}})", i, cases[i].value)))));
  }
  ASSERT_EQ(session.scratch.columns.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const core::ScratchColumn& c = session.scratch.columns[i];
    EXPECT_EQ(c.name, fmt::format("c{}", i));
    // The flags stand in the order number, date, zoned, text. Comparing the whole column also
    // proves that no second flag was set.
    const core::ScratchColumn want{c.name, cases[i].kind == Numbers, cases[i].kind == Dates, cases[i].kind == Zoned,
                                   cases[i].kind == Texts};
    EXPECT_EQ(c, want) << cases[i].value;
  }
  // Only the columns in the session are checked, so it is closed without storing its rows.
  f.run(close_append_session(session));
}

// Hidden members and nulls make no column, yet the row keeps its number; names are exact.
TEST(StoredUploadTest, HiddenMembersAndNullsAreLeftOutAndEveryRowKeepsItsNumber) {
  UploadFixture f;
  AppendSession session = f.uploads.open("hidden");
  Object twice = object_row(R"({"b":1})");
  // Appended directly so that the object really holds b twice, first as the number 1 and then as a
  // text.
  twice.push_back_unchecked("b", Value("later"));
  const std::vector<Object> rows = {
      object_row(R"({"__rowId":1,"__deleted":true,"_x":"a","__":[1]})"),
      object_row(R"({"a":null})"),
      twice,
      object_row(R"({"B":2,"_":3})"),
  };
  f.uploads.push_all(session, rows);
  ASSERT_TRUE(f.run(store_append_upload(*f.engine, session)));

  const core::AppendScratch state = f.uploads.stored_state("hidden");
  // Columns keep the order in which they were first seen. Column b is marked both number and text
  // although its 1 is overwritten by the later value: each member counts towards the kinds, while
  // only the last is kept as the field. The names b and B stay apart.
  EXPECT_EQ(state.columns, (std::vector<core::ScratchColumn>{{"_x", false, false, false, true},
                                                             {"b", true, false, false, true},
                                                             {"B", true, false, false, false},
                                                             {"_", true, false, false, false}}));
  const std::vector<core::Record> records = f.uploads.stored_records(state);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields.at(0), Value("a"));
  EXPECT_EQ(records[1].record_id, 2u);
  // A row holding nothing but a null still becomes a record with no fields, so record ids keep
  // matching the positions of the rows given.
  EXPECT_TRUE(records[1].fields.empty());
  EXPECT_EQ(records[2].fields.size(), 1u);
  EXPECT_EQ(records[2].fields.at(1), Value("later"));
  EXPECT_EQ(records[3].fields.at(2), Value(std::int64_t{2}));
  EXPECT_EQ(records[3].fields.at(3), Value(std::int64_t{3}));
  // Staged records carry no version, key or deletion mark, and the hidden __deleted in the first
  // row does not set one.
  for (const core::Record& r : records) {
    EXPECT_EQ(r.version, 0u);
    EXPECT_FALSE(r.key);
    EXPECT_FALSE(r.deleted);
  }
}

// A refused row changes nothing: no column, no number used up, nothing buffered.
TEST(StoredUploadTest, ARowHoldingABooleanListOrObjectIsRefusedWithItsNumber) {
  const std::string values[] = {"true", "false", "[1]", R"({"a":1})"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    UploadFixture f;
    AppendSession session = f.uploads.open("refused");
    f.uploads.push_all(session, {object_row(R"({"region":"North"})"), object_row(R"({"region":"South"})")});
    // The new and valid amount comes before the refused active. A push that applied members as it
    // went would leave amount behind as a second column, which the column count below would show.
    auto refused = f.run(push_append_row(*f.engine, session, object_row(R"({"amount":2,"active":)" + value + "}")));
    ASSERT_FALSE(refused);
    // The number in the message is the one the row would have received: two rows are held, so this
    // is row 3.
    EXPECT_EQ(refused.error().to_string(), "invalid: row 3: 'active' is not a text, number or date");
    EXPECT_EQ(session.scratch.rows, 2u);
    EXPECT_EQ(session.scratch.columns.size(), 1u);
    EXPECT_EQ(session.buffer.size(), 2u);
    f.uploads.push_all(session, {object_row(R"({"amount":3})")});
    // The next good row takes number 3, the one the refused row did not use up.
    EXPECT_EQ(session.buffer.back().record_id, 3u);
  }
}

TEST(StoredUploadTest, ARepeatOverStoredRowsTakesNoRowsAndWritesNothing) {
  UploadFixture f;
  AppendSession first = f.uploads.open("again");
  f.uploads.push_all(first, numbered_rows(3));
  ASSERT_TRUE(f.run(store_append_upload(*f.engine, first)));
  // Storing marks the session itself, so further pushes on it are refused just as they are on a
  // reopened one.
  EXPECT_TRUE(first.rows_stored);
  auto after_first = f.run(push_append_row(*f.engine, first, object_row(R"({"n":4})")));
  ASSERT_FALSE(after_first);
  EXPECT_EQ(after_first.error().to_string(), "invalid: this importId's rows are already stored; retry without rows");

  // Counted before the repeat is opened, so the comparison at the end covers the open, the refused
  // push and the store together: not even a lease is written.
  const std::uint64_t writes = f.faults->writes_seen();
  AppendSession again = f.uploads.open("again");
  EXPECT_TRUE(again.rows_stored);
  EXPECT_EQ(again.scratch, f.uploads.stored_state("again"));
  // The name index is filled from the stored columns, although this session never saw a row.
  EXPECT_EQ(again.column_index.at("n"), 0u);
  auto pushed = f.run(push_append_row(*f.engine, again, object_row(R"({"n":4})")));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().kind, EngineError::Kind::Invalid);
  // Storing a session whose rows are already stored succeeds and does nothing, which lets a retry
  // run the same steps as the first attempt.
  ASSERT_TRUE(f.run(store_append_upload(*f.engine, again)));
  EXPECT_EQ(f.faults->writes_seen(), writes);
  EXPECT_EQ(f.uploads.stored_state("again").rows, 3u);
}

TEST(StoredUploadTest, OpeningClearsTheChunksOfAnAttemptThatStoppedWhileFilling) {
  UploadFixture f;
  // There is no state document, which is how an unfinished attempt looks. The gap in the numbers
  // and the nested file show that everything in the folder is cleared, not just a run of chunks
  // counted from zero.
  for (const char* name : {"000000.bin", "000007.bin", "extra/leftover.bin"})
    ASSERT_TRUE(f.run(f.store.put_object(dataset_append_dir_path(kUploadTenant, kUploadDataset, "left") + "/" + name, "old")));
  AppendSession session = f.uploads.open("left");
  EXPECT_FALSE(session.rows_stored);
  EXPECT_TRUE(f.uploads.files_under("left").empty());
  f.uploads.push_all(session, numbered_rows(2));
  ASSERT_TRUE(f.run(store_append_upload(*f.engine, session)));
  // The new upload starts again at 000000.bin. Chunk writes do not replace an existing file, so an
  // old one left under that name would have made this store fail.
  EXPECT_EQ(f.uploads.files_under("left"),
            (std::vector<std::string>{dataset_append_dir_path(kUploadTenant, kUploadDataset, "left") + "/000000.bin",
                                      dataset_append_state_path(kUploadTenant, kUploadDataset, "left")}));
  EXPECT_EQ(f.uploads.stored_records(f.uploads.stored_state("left")).size(), 2u);
}

TEST(StoredUploadTest, BadIdsAndUnreadableStatesAreRefusedBeforeAnyWrite) {
  UploadFixture f;
  // The JSON is cut off in the middle, so the state exists but cannot be parsed. It is written
  // before the write count is taken.
  ASSERT_TRUE(f.run(f.store.put_object(dataset_append_state_path(kUploadTenant, kUploadDataset, "broken"), "{\"rows\":")));
  const std::uint64_t writes = f.faults->writes_seen();
  // The ids are empty, climb out of the folder, contain a slash, contain a dot, or are 129
  // characters long. Reading and opening must both refuse them, since either can be called first.
  for (const std::string& id : std::vector<std::string>{"", "../../7", "a/b", "a.lease", std::string(129, 'a')}) {
    auto read = f.run(read_append_scratch(*f.engine, kUploadTenant, kUploadDataset, id));
    ASSERT_FALSE(read) << id;
    EXPECT_EQ(read.error().to_string(), "invalid: " + std::string(kInvalidImportIdText));
    auto opened = f.run(open_append_session(*f.engine, kUploadTenant, kUploadDataset, id, 0, std::nullopt));
    ASSERT_FALSE(opened) << id;
    EXPECT_EQ(opened.error().to_string(), "invalid: " + std::string(kInvalidImportIdText));
  }
  auto broken = f.run(read_append_scratch(*f.engine, kUploadTenant, kUploadDataset, "broken"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, EngineError::Kind::Store);
  // The caller claims that no state exists, yet the open fails with a store error because it reads
  // the state itself. Trusting the claim would have cleared the folder.
  auto opened = f.run(open_append_session(*f.engine, kUploadTenant, kUploadDataset, "broken", 0, std::nullopt));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, EngineError::Kind::Store);
  // Only the lease of the refused open was written; the unreadable state is still there to look at.
  EXPECT_EQ(f.faults->writes_seen(), writes + 2);
  EXPECT_TRUE(f.bytes(dataset_append_state_path(kUploadTenant, kUploadDataset, "broken")));
}

// On a store that folds case, "Batch-A" and "batch-a" share a folder: the second neither gets the
// first's rows nor clears them.
TEST(StoredUploadTest, AnUploadOfAnIdDifferingOnlyInCaseIsNeitherUsedNorCleared) {
  TempFolder folder;
  asio::io_context io;
  // The wrapper makes the shared file store fold case, so the test behaves the same on a disk that
  // tells the two names apart.
  auto folding = std::make_shared<store::test::CaseFoldingStore>(store::SharedFileStore::open(folder.path()).value());
  store::DocumentStore docs = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(folding),
                                                           std::make_shared<qvr::platform::BlockingPool>(2));
  EngineSettings settings;
  settings.lease_wait = 0s;
  Engine engine(docs, settings, std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{}));
  Uploads uploads{io, engine};

  AppendSession first = uploads.open("Batch-A");
  uploads.push_all(first, numbered_rows(5));
  ASSERT_TRUE(uploads.run(store_append_upload(engine, first)));
  // Taken after the rows are stored, so the later comparison covers the state document as well as
  // the chunk.
  const std::vector<std::string> files = uploads.files_under("Batch-A");

  const std::string refusal = "invalid: upload state of 'batch-a' belongs to import 'Batch-A'";
  auto read = uploads.run(read_append_scratch(engine, kUploadTenant, kUploadDataset, "batch-a"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), refusal);
  // Passing no state skips the refusal that the read gave, so this shows that the open compares
  // the ids on its own before it clears anything.
  auto opened = uploads.run(open_append_session(engine, kUploadTenant, kUploadDataset, "batch-a", 0, std::nullopt));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), refusal);

  EXPECT_EQ(uploads.files_under("Batch-A"), files);
  const core::AppendScratch state = uploads.stored_state("Batch-A");
  EXPECT_EQ(state.rows, 5u);
  EXPECT_EQ(uploads.stored_records(state).size(), 5u);
}

// Two processes' engines over one folder: while one fills, the other's open with the same id is
// Busy and leaves the first's chunks alone; once the rows are stored, the other finds them.
TEST(StoredUploadTest, ASecondFillerOfTheSameIdIsBusyAndNeverMixesRows) {
  TwoFillers f;
  auto [a, b, ua, ub] = f.parts();

  AppendSession first = ua.open("same");
  ua.push_all(first, numbered_rows(3));
  // Forces a chunk of three rows out early. The next two stay in the buffer, so the first filler
  // has rows both on disk and in memory when the second one arrives.
  ASSERT_TRUE(ua.run(flush_append_rows(*a.engine, first)));
  ua.push_all(first, numbered_rows(2));

  auto none = ub.run(read_append_scratch(*b.engine, kUploadTenant, kUploadDataset, "same"));
  // The state document is written only when the upload is stored, so a reader sees nothing of a
  // fill in progress, even with a chunk already on disk.
  ASSERT_TRUE(none && !*none);
  auto second = ub.run(open_append_session(*b.engine, kUploadTenant, kUploadDataset, "same", 0, std::nullopt));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "busy: " + dataset_append_lease_path(kUploadTenant, kUploadDataset, "same"));
  // The one flushed chunk is still there: the refused open cleared nothing.
  EXPECT_EQ(ub.files_under("same").size(), 1u);

  ASSERT_TRUE(ua.run(store_append_upload(*a.engine, first)));
  // Opened on the read from before the rows were stored: the state is read again under the lease
  // rather than the stored upload cleared.
  auto later = ub.run(open_append_session(*b.engine, kUploadTenant, kUploadDataset, "same", 0, std::nullopt));
  ASSERT_TRUE(later) << later.error().to_string();
  EXPECT_TRUE(later->rows_stored);
  EXPECT_EQ(later->scratch, ub.stored_state("same"));
  const std::vector<core::Record> records = ub.stored_records(later->scratch);
  ASSERT_EQ(records.size(), 5u);
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].record_id, i + 1);
  // The second batch counts n from 0 again, so the fourth record holds 0 while its id runs on to 4
  // across the two chunks.
  EXPECT_EQ(records[3].fields.at(0), Value(std::int64_t{0}));
}

// A filler that stalled past its lease while another took the folder over: once it knows the lease
// is gone it stops; a write that slips through before it knows fails instead of replacing a chunk.
TEST(StoredUploadTest, AFillerThatStalledPastItsLeaseCannotTouchTheNewFillersRows) {
  TwoFillers f;
  auto [a, b, ua, ub] = f.parts();

  AppendSession stalled = ua.open("slow");
  // This row stays in the buffer with no chunk written, so the stalled filler's first file name is
  // still ahead of it.
  ua.push_all(stalled, {object_row(R"({"who":"a"})")});
  // Only the new filler's clock moves: the stalled one still believes its lease valid.
  b.clock->advance(b.engine->settings().lease_ttl + 1s);
  AppendSession taker = ub.open("slow");
  // Two rows against the stalled filler's one, with different values, so both the count and the
  // contents show whose rows survive.
  ub.push_all(taker, {object_row(R"({"who":"b"})"), object_row(R"({"who":"b"})")});
  ASSERT_TRUE(ub.run(flush_append_rows(*b.engine, taker)));

  // The stalled filler's clock has not moved, so its own lease check passes and it tries to write
  // 000000.bin. The new filler already has that file, and the create fails instead of overwriting
  // it.
  auto slipped = ua.run(flush_append_rows(*a.engine, stalled));
  ASSERT_FALSE(slipped);
  EXPECT_TRUE(slipped.error().store.value().is_already_exists())
      << slipped.error().to_string();

  // Now the stalled filler's own clock passes the end of its lease, so the next push is refused
  // before a row is taken.
  a.clock->advance(a.engine->settings().lease_ttl + 1s);
  auto pushed = ua.run(push_append_row(*a.engine, stalled, object_row(R"({"who":"a"})")));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().to_string(), "concurrent update: " + std::string(kLostUploadLeaseText));
  auto stored = ua.run(store_append_upload(*a.engine, stalled));
  ASSERT_FALSE(stored);
  EXPECT_FALSE(stalled.rows_stored);

  // The new filler took its lease after its clock was advanced, and that clock has stood still
  // since, so its lease is still valid here.
  ASSERT_TRUE(ub.run(store_append_upload(*b.engine, taker)));
  const std::vector<core::Record> records = ub.stored_records(ub.stored_state("slow"));
  ASSERT_EQ(records.size(), 2u);
  for (const core::Record& r : records) EXPECT_EQ(r.fields.at(0), Value("b"));
}

TEST(StoredUploadTest, APublicationCountsOnlyWhenTheVersionCarriesExactlyThisId) {
  UploadFixture f;
  f.put_pins(kUploadTenant, kUploadDataset, EngineFixture::pins(12, 14));
  // Builds a manifest that differs only in version and import id, so those two alone decide the
  // answers below.
  auto with_id = [](std::uint64_t version, std::optional<std::string> id) {
    core::DatasetManifest m = EngineFixture::manifest(version, 1);
    m.import_id = std::move(id);
    return m;
  };
  f.put_manifest(kUploadTenant, kUploadDataset, with_id(11, "up-1"));
  f.put_manifest(kUploadTenant, kUploadDataset, with_id(12, std::nullopt));
  f.put_manifest(kUploadTenant, kUploadDataset, with_id(13, "up-1"));  // reserved past current, never published
  struct Case {
    std::string id;
    std::uint64_t version;
    bool published;
  };
  // Version 11 counts although 12 is current, so an older publication is still recognised. The id
  // must match in case and full length, a version without an id never matches, 13 carries the id
  // but lies past current, and 10, which has no manifest here, answers false instead of failing.
  const Case cases[] = {
      {"up-1", 11, true}, {"UP-1", 11, false}, {"up-", 11, false}, {"up-1", 12, false},
      {"up-1", 13, false}, {"up-1", 10, false},
  };
  for (const Case& c : cases) {
    auto answer = f.run(append_already_published(*f.engine, kUploadTenant, kUploadDataset, c.id, c.version));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, c.published) << c.id << " " << c.version;
  }
  // An unknown dataset is an error and not false, so a caller cannot mistake it for an upload that
  // was not yet published.
  auto no_dataset = f.run(append_already_published(*f.engine, kUploadTenant, kUploadDataset + 1, "up-1", 11));
  ASSERT_FALSE(no_dataset);
  EXPECT_EQ(no_dataset.error().kind, EngineError::Kind::NotFound);
}

}  // namespace
}  // namespace tabrix::engine
