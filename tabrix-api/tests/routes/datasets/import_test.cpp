// The import request over a real engine, recording fakes of the route services and a fake body
// that hands its bytes over in chunks cut where the test says: rows split anywhere arrive whole
// (checked by a Python reader of the stored chunks), bad lines with their exact answers and the
// dataset left as it was, every refusal with its exact answer and what it leaves unasked and
// unread, the permit held while rows are read, a repeated import id answered from its record,
// and the reload start noted only for incrementally reloaded datasets.
#include "tabrix-api/routes/datasets/import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "routes/datasets/fakes.hpp"
#include "engine_errors.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/row_line.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/binding_samples.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/row_lines.hpp"

namespace tabrix::api {
namespace import_route_test {
namespace {

using core::BindingMode;
using core::json::Object;
using testing::answer_text;
using testing::ChunkedBody;
using testing::cut;
using testing::FakeDatasetRouteServices;
using namespace std::chrono;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;

core::DatasetBinding binding(BindingMode mode, std::optional<core::BindingSource> source = std::nullopt) {
  core::DatasetBinding b;
  b.mode = mode;
  b.home = core::BindingHome::Web;
  b.workspace_id = kTenant;
  b.dataset_id = kDataset;
  b.source = std::move(source);
  return b;
}

/// Every row of `chunks` as the reader gives them, or the error's status and body.
std::string read_all(std::vector<std::string> chunks, std::optional<std::string> breaks_with = std::nullopt,
                     std::size_t max_line = kMaxNdjsonLineBytes) {
  boost::asio::io_context io;
  ChunkedBody body(std::move(chunks), std::move(breaks_with));
  NdjsonRowReader reader(body, max_line);
  std::string out;
  while (true) {
    auto batch = engine::test::run_on(io, reader.next_batch());
    if (!batch) return out + std::to_string(batch.error().status) + " " + batch.error().body_text();
    if (!*batch) return out;
    for (const Object& row : **batch) out += core::json::to_compact(core::json::Value(row)) + "\n";
  }
}

class ImportRouteTest : public testing::DatasetRouteTest {
 protected:
  ImportRouteTest() : DatasetRouteTest(kTenant) {}

  /// Dataset 7 ("Sales": Region text, Day date; a case-folding filter on Region) bound by
  /// `stored`, with an empty first version; `edit` changes the schema before it is stored.
  void put_dataset(const core::DatasetBinding& stored, const std::function<void(core::DatasetSchema&)>& edit = {}) {
    put_sales_schema(stored, edit);
    const core::DatasetManifest m = core::new_manifest(1, "first", engine::utc_now(*engine));
    put_manifest(kTenant, kDataset, m);
    put_pins(kTenant, kDataset, core::first_pins(m));
    engine::invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
  }

  /// Replaces only the schema, keeping the versions stored.
  void put_sales_schema(const core::DatasetBinding& stored,
                        const std::function<void(core::DatasetSchema&)>& edit = {}) {
    core::DatasetSchema s = engine::test::sales_by_day(kDataset, stored);
    s.filters = {core::FilterDef{1, 1, core::FieldType::Text, true, {}, {}}};
    s.next_filter_id = 2;
    if (edit) edit(s);
    put_schema(kTenant, s);
    engine::invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
  }

  std::expected<core::json::Value, ApiError> import(ImportQuery query, ByteChunkSource& body,
                                                    std::uint64_t dataset = kDataset, ImportModes* modes = nullptr) {
    return run(handle_import_request(engine, services, caller, std::move(query), dataset, body, modes));
  }

  static ImportQuery with_id(std::string id) {
    ImportQuery q;
    q.import_id = std::move(id);
    return q;
  }

  std::uint64_t current_version() {
    return run(store::get_json<core::Pins>(store, engine::dataset_pins_path(kTenant, kDataset))).value()->document.current;
  }

  std::optional<std::string> refresh_text() { return bytes(engine::dataset_refresh_path(kTenant, kDataset)); }

};

TEST(ImportQueryTest, ReadsFromTheQueryStringAsSent) {
  ImportQuery want;
  want.owner = 3;
  want.import_id = "a-1";
  want.mode = "";
  want.read_started_at = "2024-03-09T08:30:00+02:00";
  want.window = "{\"field\":\"Day\"}";
  want.keys = "Region,Day";
  want.on_collision = "add";
  EXPECT_EQ(read_query_params<ImportQuery>("/v1/datasets/7/import?owner=3&importId=a-1&mode=&readStartedAt=2024-03-"
                                           "09T08%3A30%3A00%2B02%3A00&window=%7B%22field%22%3A%22Day%22%7D&keys="
                                           "Region,Day&onCollision=add&other=1"),
            want);
  EXPECT_EQ(read_query_params<ImportQuery>("/import?mode=append&mode=replace").error().failure,
            "duplicate field `mode`");
  EXPECT_EQ(read_query_params<ImportQuery>("/import?owner=x").error().failure, "owner: invalid digit found in string");
}

TEST(NdjsonRowReaderTest, RowsCutAnywhereReadAsTheWholeBodyDoes) {
  // Blank lines of every skipped kind, CRLF endings, a character of several bytes and escapes, and a
  // last line without its line feed.
  const std::string body =
      "{\"Region\":\"Z\xC3\xBCrich\",\"Day\":\"2024-03-05\"}\r\n"
      "  \t\f\r\n"
      "\n"
      "{\"Region\":\"a\\nb\\u00e9\",\"n\":[1,{\"x\":null}]}\n"
      "{}\n"
      "{\"Region\":\"\xF0\x9F\x98\x80\"}";
  const std::string whole = read_all({body});
  ASSERT_EQ(whole,
            "{\"Region\":\"Z\xC3\xBCrich\",\"Day\":\"2024-03-05\"}\n"
            "{\"Region\":\"a\\nb\xC3\xA9\",\"n\":[1,{\"x\":null}]}\n"
            "{}\n"
            "{\"Region\":\"\xF0\x9F\x98\x80\"}\n");
  for (std::size_t i = 0; i <= body.size(); ++i) {
    for (std::size_t j = i; j <= body.size(); j += 3) EXPECT_EQ(read_all(cut(body, {i, i, j})), whole) << i << " " << j;
  }
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  EXPECT_EQ(read_all(bytes), whole);
}

TEST(NdjsonRowReaderTest, BadLinesAnswerWithTheirLineNumber) {
  struct Case {
    std::vector<std::string> chunks;
    std::optional<std::string> breaks_with;
    std::string answer;
    std::size_t max_line = kMaxNdjsonLineBytes;
  };
  const Case cases[] = {
      {{"{}\n\n{\"a\":1}\n[1,2]\n"}, {}, "{}\n{\"a\":1}\n400 {\"error\":\"invalid\",\"message\":\"line 4: not a JSON object\"}"},
      {{"{}\n\"x\"\n"}, {}, "{}\n400 {\"error\":\"invalid\",\"message\":\"line 2: not a JSON object\"}"},
      {{"{}\n{\"a\":", "}\n"}, {}, "{}\n400 {\"error\":\"invalid\",\"message\":\"line 2: expected value at column 6\"}"},
      {{"{\"a\":1} {}\n"}, {}, "400 {\"error\":\"invalid\",\"message\":\"line 1: trailing characters at column 9\"}"},
      {{"{}\n{\"a\":1"}, {}, "{}\n400 {\"error\":\"invalid\",\"message\":\"line 2: EOF while parsing an object at column 6\"}"},
      {{"{}\n{\"a\"", ":1}"}, "connection reset",
       "{}\n400 {\"error\":\"invalid\",\"message\":\"upload interrupted: connection reset\"}"},
      {{"{}\n{\"a\":\"12345\"}\n"}, {}, "{}\n400 {\"error\":\"invalid\",\"message\":\"line 2: longer than 12 bytes\"}", 12},
      {{"{}\n{\"a\":\"1", "2345\"}\n"}, {}, "{}\n400 {\"error\":\"invalid\",\"message\":\"line 2: longer than 12 bytes\"}", 12},
      {{"{\"a\":\"1234\"}\n"}, {}, "{\"a\":\"1234\"}\n", 12},
      {{"{}\n{\"a\"", ":\"1", "23", "45\"}\n"}, {}, "{}\n400 {\"error\":\"invalid\",\"message\":\"line 2: longer than 12 bytes\"}", 12},
      {{"{\"a", "\":\"1", "23", "4\"}"}, {}, "{\"a\":\"1234\"}\n", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(read_all(c.chunks, c.breaks_with, c.max_line), c.answer) << c.chunks[0];
}

/// `texts` as the cutter hands them over: the first as a line joined from earlier chunks when
/// `joined`, the others in one chunk, numbered from `first_line`.
NdjsonLines ndjson_lines(const std::vector<std::string>& texts, std::uint64_t first_line, bool joined,
                         std::optional<ApiError> failure = std::nullopt) {
  NdjsonLines lines;
  lines.first_line = first_line;
  lines.failure = std::move(failure);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i == 0 && joined) {
      lines.joined = texts[0];
      lines.joined_first = true;
      continue;
    }
    lines.spans.emplace_back(lines.chunk.size(), texts[i].size());
    lines.chunk += texts[i];
    lines.chunk += '\n';
  }
  return lines;
}

/// The lines' records read directly where the reader takes them, against the general way alone:
/// the same records (and stored bytes), the same refusal and the same failure.
void expect_direct_reading_answers_alike(const NdjsonLines& lines, const core::DatasetSchema& schema,
                                         const core::RowLineReader& reader, std::string_view what) {
  const NdjsonRecords direct = ndjson_import_records(lines, schema, &reader);
  const NdjsonRecords general = ndjson_import_records(lines, schema, nullptr);
  EXPECT_EQ(core::chunk_json_part(direct.records).json, core::chunk_json_part(general.records).json) << what;
  EXPECT_TRUE(direct.records == general.records) << what;
  // Records handed back by earlier chunks, fewer than the lines, each holding what a record may.
  std::vector<core::Record> spare(lines.size() / 2 + 1);
  for (core::Record& used : spare) {
    used.record_id = 3;
    used.version = 4;
    used.deleted = true;
    used.key = "k";
    used.fields.insert_or_assign(1, core::CellValue("left"));
    used.fields.insert_or_assign(900, core::CellValue(2.5));
    used.field_versions.insert_or_assign(900, 4);
  }
  const NdjsonRecords reused = ndjson_import_records(lines, schema, &reader, std::move(spare));
  EXPECT_EQ(core::chunk_json_part(reused.records).json, core::chunk_json_part(general.records).json) << what;
  EXPECT_TRUE(reused.records == general.records) << what;
  EXPECT_EQ(reused.refusal, general.refusal) << what;
  EXPECT_EQ(direct.refusal, general.refusal) << what;
  ASSERT_EQ(direct.failure.has_value(), general.failure.has_value()) << what;
  if (direct.failure) {
    EXPECT_EQ(direct.failure->status, general.failure->status) << what;
    EXPECT_EQ(direct.failure->code, general.failure->code) << what;
    EXPECT_EQ(direct.failure->message, general.failure->message) << what;
  }
}

TEST(NdjsonImportRecordsTest, ReadingLinesDirectlyAnswersAsTheGeneralWay) {
  for (const core::DateTimeMode mode : {core::DateTimeMode::WallClock, core::DateTimeMode::Zoned}) {
    const core::DatasetSchema schema = core::test::row_line_schema(mode);
    const core::RowLineReader reader(schema);
    // Each picked line after a plain one and a blank one, and before another plain one: its record,
    // refusal or error (line 3, at its column) comes after the first record and stops the rest.
    for (const auto& [line, taken] : core::test::row_line_cases()) {
      for (const bool joined : {false, true}) {
        const NdjsonLines lines = ndjson_lines({R"({"Region":"a"})", " \t", line, R"({"Amount":2})"}, 1, joined);
        expect_direct_reading_answers_alike(lines, schema, reader, line);
      }
      expect_direct_reading_answers_alike(ndjson_lines({line}, 41, true, invalid_error("upload interrupted: x")), schema,
                                          reader, line);
    }
    // Bodies of random lines, blank ones among them, some broken: the first fault in line order,
    // whichever way reads the lines before it, is the answer.
    core::test::CaseRandom random(mode == core::DateTimeMode::Zoned ? 0xb0d2 : 0xb0d1);
    for (std::size_t body = 0; body < 3000; ++body) {
      std::vector<std::string> texts(1 + random.below(12));
      for (std::string& text : texts) text = random.chance(8) ? std::string("\r") : core::test::random_row_line(random);
      const NdjsonLines lines = ndjson_lines(texts, 1 + random.below(1000), random.chance(2));
      expect_direct_reading_answers_alike(lines, schema, reader, fmt::format("body {}", body));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_F(ImportRouteTest, RowsSplitAcrossChunksAreStoredAsPythonReadsThem) {
  put_dataset(binding(BindingMode::Kept));
  const std::vector<std::string> regions = {"North", "north", " S\xC3\xBC" "d ", "\xE6\x9D\xB1\xE4\xBA\xAC", ""};
  std::mt19937_64 random(20261218);
  std::string body;
  for (int i = 0; i < 20000; ++i) {
    const auto pick = random();
    if (pick % 97 == 0) body += " \t\r\n";
    body += fmt::format("{{\"Region\":\"{}\"", regions[pick % regions.size()]);
    if (pick % 5 != 0) body += fmt::format(",\"Day\":\"2024-03-{:02}\"", 1 + (pick >> 8) % 28);
    if (pick % 7 == 0) body += ",\"__hidden\":1";
    body += (pick % 3 == 0) ? "}\r\n" : "}\n";
  }
  std::vector<std::size_t> at;
  for (std::size_t p = 1 + random() % 700; p < body.size(); p += 1 + random() % 700) at.push_back(p);
  ChunkedBody chunks(cut(body, at));
  const auto answer = import(with_id("bulk-1"), chunks);
  ASSERT_EQ(answer_text(answer),
            "{\"datasetId\":7,\"importId\":\"bulk-1\",\"generation\":2,\"manifestVersion\":2,\"firstRecordId\":1,"
            "\"recordCount\":20000}");

  if (!core::test::has_program("python3") || !core::test::has_program("zstd")) GTEST_SKIP() << "python3 or zstd missing";
  const std::filesystem::path rows = folder.path() / "rows.ndjson";
  std::ofstream(rows, std::ios::binary) << body;
  const std::filesystem::path checker =
      std::filesystem::path(TABRIX_TEST_DATA) / "../../../tabrix-engine/tests/data/store_check.py";
  const auto checked = core::test::run_program(fmt::format("python3 '{}' '{}' {} {} --rows '{}' 2>&1; true",
                                                           checker.string(), folder.path().string(), kTenant,
                                                           kDataset, rows.string()));
  EXPECT_EQ(checked, "ok\n");
}

// What the rows of a body leave in a pending import, and the answer: the route's writer, which
// parses ahead on the pool while chunks are written, against the plain loop of a batch read and
// then written.
struct WrittenRows {
  std::string answer;
  std::uint64_t next_record_id = 0;
  std::vector<std::string> chunks;  ///< count and first and last id of each chunk written
  std::size_t pending = 0;
  friend bool operator==(const WrittenRows&, const WrittenRows&) = default;
};

boost::asio::awaitable<std::expected<void, ApiError>> read_then_write(engine::Engine& engine,
                                                                      engine::PendingImport& import,
                                                                      ByteChunkSource& body) {
  NdjsonRowReader reader(body);
  while (true) {
    auto batch = co_await reader.next_batch();
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    if (!*batch) co_return std::expected<void, ApiError>{};
    auto written = co_await engine::write_import_rows(engine, import, std::span<const Object>(**batch));
    if (!written) co_return std::unexpected(api_error_from_engine(std::move(written.error())));
  }
}

TEST_F(ImportRouteTest, ParsingAheadWhileChunksAreWrittenLeavesWhatReadingThenWritingLeaves) {
  put_dataset(binding(BindingMode::Kept));
  std::mt19937_64 random(20261220);
  auto body_of = [&random](std::size_t rows, std::size_t bad_at, int bad_kind) {
    std::string body;
    for (std::size_t i = 1; i <= rows; ++i) {
      if (i == bad_at && bad_kind == 0) {
        body += "{\"Colour\":\"red\"}\n";
      } else if (i == bad_at && bad_kind == 1) {
        body += "{\"Region\":}\n";
      } else {
        body += fmt::format("{{\"Region\":\"R{}\",\"Day\":\"2024-03-{:02}\"}}\n", random() % 40, 1 + random() % 28);
      }
    }
    return body;
  };
  struct Case {
    std::size_t rows;
    std::size_t bad_at;  ///< 0: none
    int bad_kind;        ///< 0 a refused row, 1 a line that does not read, 2 the body broken off after the rows
    int failed_chunk = -1;  ///< the chunk file whose write the store refuses; -1: none
  };
  const Case cases[] = {
      {100, 0, 0},        {8191, 0, 0},          {8192, 0, 0},    {8193, 0, 0},    {20000, 0, 0},
      {20000, 8192, 0},   {20000, 8193, 0},      {20000, 8500, 0}, {20000, 16390, 0}, {20000, 9000, 1},
      {20000, 8192, 1},   {20000, 16384 + 700, 1}, {17000, 0, 2},   {8192, 0, 2},
      // More chunks than are written at once, with a refusal, a bad line or a refused write late.
      {50000, 0, 0},      {50000, 49000, 0},     {50000, 45000, 1}, {50000, 0, 2},
      // A chunk refused by the store comes before every later row's refusal.
      {50000, 0, 0, 0},   {50000, 0, 0, 3},      {50000, 41000, 0, 1}, {50000, 45000, 1, 2}, {50000, 0, 2, 5},
  };
  for (const Case& c : cases) {
    const std::string body = body_of(c.rows, c.bad_at, c.bad_kind);
    std::vector<std::size_t> at;
    for (std::size_t p = 1 + random() % 3000; p < body.size(); p += 1 + random() % 3000) at.push_back(p);
    const std::vector<std::string> pieces = cut(body, at);
    const std::optional<std::string> breaks =
        c.bad_kind == 2 ? std::optional<std::string>("connection reset") : std::nullopt;
    auto write_with = [&](bool reading_on) {
      auto begun = run(engine::import_into_dataset(*engine, kTenant, kDataset, "rows", 0));
      EXPECT_TRUE(begun && std::holds_alternative<engine::PendingImport>(*begun));
      engine::PendingImport import = std::move(std::get<engine::PendingImport>(*begun));
      ChunkedBody chunks(pieces, breaks);
      if (c.failed_chunk >= 0)
        faults->add_hook(store::HookPoint{"chunk", "*/chunks/*", store::HookPoint::When::Before,
                                          store::HookPoint::Action::Fail, static_cast<std::uint64_t>(c.failed_chunk)});
      auto written = reading_on ? run(write_ndjson_import_rows(*engine, import, chunks))
                                : run(read_then_write(*engine, import, chunks));
      if (c.failed_chunk >= 0) faults->release_hook("chunk");
      WrittenRows out;
      // Each run writes into a generation of its own, under names drawn afresh.
      out.answer = std::regex_replace(
          written ? "ok" : std::to_string(written.error().status) + " " + written.error().body_text(),
          std::regex("gen[0-9]+/chunks/[0-9a-f]{32}"), "gen{g}/chunks/{uuid}");
      out.next_record_id = import.next_record_id;
      for (const core::ChunkRef& chunk : import.chunks)
        out.chunks.push_back(
            fmt::format("{} {}-{} {:08x}", chunk.count, chunk.min_record_id, chunk.max_record_id, chunk.checksum));
      out.pending = import.pending.size();
      run(engine::abort_import(*engine, std::move(import)));
      return out;
    };
    SCOPED_TRACE(fmt::format("{} rows, bad at {} ({}), chunk {} refused", c.rows, c.bad_at, c.bad_kind, c.failed_chunk));
    const WrittenRows plain = write_with(false);
    const WrittenRows read_on = write_with(true);
    EXPECT_EQ(read_on.answer, plain.answer);
    if (c.failed_chunk >= 0) {
      // Chunks written at once reach the store in any order, so the refused write may be another
      // chunk's; what is listed runs from the first row without a gap, and the answer is the same.
      EXPECT_NE(plain.answer, "ok");
      std::uint64_t next = 1;
      for (const std::string& chunk : read_on.chunks) {
        EXPECT_TRUE(chunk.starts_with(fmt::format("8192 {}-{} ", next, next + 8191))) << chunk;
        next += 8192;
      }
      continue;
    }
    EXPECT_EQ(read_on.chunks, plain.chunks);
    EXPECT_EQ(read_on.next_record_id, plain.next_record_id);
    EXPECT_EQ(read_on.pending, plain.pending);
  }
}

TEST_F(ImportRouteTest, AFailedBodyLeavesTheDatasetAsItWasAndItsLeaseFree) {
  struct Case {
    std::vector<std::string> chunks;
    std::optional<std::string> breaks_with;
    std::string answer;
  };
  const Case cases[] = {
      {{"{\"Region\":\"a\"}\n{}\n[\"Region\"]\n{\"Region\":\"b\"}\n"}, {},
       "400 {\"error\":\"invalid\",\"message\":\"line 3: not a JSON object\"}"},
      {{"{\"Region\":\"a\"}\n{\"Reg", "ion\":}\n"}, {},
       "400 {\"error\":\"invalid\",\"message\":\"line 2: expected value at column 11\"}"},
      {{"{\"Region\":\"a\"}\n{\"Region\":"}, "connection reset",
       "400 {\"error\":\"invalid\",\"message\":\"upload interrupted: connection reset\"}"},
      {{"{\"Region\":\"a\"}\n{\"Colour\":\"red\"}\n"}, {},
       "400 {\"error\":\"invalid\",\"message\":\"invalid: row 2: unknown field 'Colour'\"}"},
      // A refused row comes first even when a later line of the same chunk does not read.
      {{"{\"Region\":\"a\"}\n{\"Colour\":\"red\"}\n{\"Region\"\n"}, {},
       "400 {\"error\":\"invalid\",\"message\":\"invalid: row 2: unknown field 'Colour'\"}"},
  };
  put_dataset(binding(BindingMode::Kept));
  for (const Case& c : cases) {
    ChunkedBody body(c.chunks, c.breaks_with);
    EXPECT_EQ(answer_text(import(with_id("bad"), body)), c.answer);
    EXPECT_EQ(current_version(), 1u) << c.answer;
    EXPECT_EQ(services.permits_held, 0) << c.answer;
  }
  // The lease went back with each failure, and the id was never recorded: the same id imports now.
  ChunkedBody good({"{\"Region\":\"a\"}\n"});
  const auto answer = import(with_id("bad"), good);
  ASSERT_TRUE(answer) << answer_text(answer);
  EXPECT_NE(current_version(), 1u);
}

TEST_F(ImportRouteTest, RefusalsAnswerExactlyAndReadNoBody) {
  using Kind = DatasetAccessKind;
  struct Case {
    const char* name;
    ImportQuery query;
    std::string answer;
    std::size_t questions;  ///< access questions asked
    int permits = 0;        ///< permits taken
    std::uint64_t dataset = kDataset;
    std::function<void(core::DatasetSchema&)> edit = {};
    std::optional<Kind> refused = std::nullopt;
    bool limit_full = false;
  };
  auto query = [](std::optional<std::string> mode, std::optional<std::string> read_started_at = std::nullopt,
                  std::optional<std::string> id = "i1") {
    ImportQuery q;
    q.mode = std::move(mode);
    q.read_started_at = std::move(read_started_at);
    q.import_id = std::move(id);
    return q;
  };
  const std::string mode_text = "400 {\"error\":\"invalid\",\"message\":\"mode must be 'replace', 'append' or "
                                "'incremental', not '";
  const Case cases[] = {
      {"dataset 0", query({}), "404 {\"error\":\"notFound\",\"message\":\"dataset 0\"}", 0, 0, 0},
      {"no access", query({}), "403 {\"error\":\"forbidden\",\"message\":\"no\"}", 1, 0, kDataset, {},
       Kind::ManageDatasets},
      {"no dataset", query({}), "404 {\"error\":\"notFound\",\"message\":\"not found: dataset 8\"}", 1, 0, 8},
      {"query dataset", query("append"),
       "400 {\"error\":\"invalid\",\"message\":\"a query dataset's rows come from its query; refresh it instead of "
       "importing\"}",
       1, 0, kDataset, [](core::DatasetSchema& s) { s.query_definition = core::QueryDefinition{}; }},
      {"live dataset", query("incremental"),
       "409 {\"error\":\"liveDataset\",\"message\":\"dataset 7 is live: its rows are read from the data source when "
       "a report is used, never stored\"}",
       1, 0, kDataset, [](core::DatasetSchema& s) { s.binding.mode = BindingMode::ReadThrough; }},
      {"gateway source", query({}),
       "409 {\"error\":\"linkedDataset\",\"message\":\"dataset 7 is filled from a data source; refresh it from the "
       "data source, or detach it first\"}",
       1, 0, kDataset, [](core::DatasetSchema& s) { s.binding.source = engine::test::gateway_source(5); }},
      {"limit", query({}), "429 {\"error\":\"limit\",\"message\":\"too many concurrent requests for this tenant\"}", 1,
       0, kDataset, {}, {}, true},
      {"capital mode", query("Replace"), mode_text + "Replace'\"}", 1, 1},
      {"padded mode", query(" append"), mode_text + " append'\"}", 1, 1},
      {"date only", query("", "2024-03-05"),
       "400 {\"error\":\"invalid\",\"message\":\"readStartedAt: " + core::parse_rfc3339("2024-03-05").error() + "\"}",
       1, 1},
      {"input dataset", query("replace"),
       "400 {\"error\":\"invalid\",\"message\":\"invalid: only source datasets are imported; input rows are upserted "
       "by key\"}",
       1, 1, kDataset, [](core::DatasetSchema& s) { s.rows.input = core::InputKeys{{"Region"}, "Sales"}; }},
      {"no import id", query({}, {}, std::nullopt),
       "400 {\"error\":\"invalid\",\"message\":\"invalid: importId must be 1-128 of [A-Za-z0-9_-]\"}", 1, 1},
      {"bad import id", query({}, {}, "a/b"),
       "400 {\"error\":\"invalid\",\"message\":\"invalid: importId must be 1-128 of [A-Za-z0-9_-]\"}", 1, 1},
      {"no append access", query("append"), "403 {\"error\":\"forbidden\",\"message\":\"no\"}", 2, 1, kDataset, {},
       Kind::AppendRows},
      {"append not here", query("append"),
       "501 {\"error\":\"notImplemented\",\"message\":\"mode 'append' is not available on this server\"}", 2, 1},
      {"incremental not here", query("incremental"),
       "501 {\"error\":\"notImplemented\",\"message\":\"mode 'incremental' is not available on this server\"}", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_dataset(binding(BindingMode::Kept), c.edit);
    services = {};
    if (c.refused) services.refuse_access[*c.refused] = forbidden_error("no");
    services.limit_full = c.limit_full;
    ChunkedBody body({"{\"Region\":\"a\"}\n"});
    EXPECT_EQ(answer_text(import(c.query, body, c.dataset)), c.answer);
    EXPECT_EQ(body.reads, 0);
    EXPECT_EQ(services.access_questions.size(), c.questions);
    if (!services.access_questions.empty()) {
      EXPECT_EQ(services.access_questions[0],
                (FakeDatasetRouteServices::AccessQuestion{kTenant, import_access_request(Kind::ManageDatasets, c.dataset)}));
    }
    EXPECT_EQ(services.permits_taken, c.permits);
    EXPECT_EQ(services.permits_held, 0);
    EXPECT_EQ(current_version(), 1u);
  }
}

TEST_F(ImportRouteTest, ThePermitIsHeldWhileTheRowsAreRead) {
  put_dataset(binding(BindingMode::Kept));
  ChunkedBody body({"{\"Region\":\"a\"}\n{\"Re", "gion\":\"b\"}\n", ""}, std::nullopt, &services);
  ImportQuery q = with_id("held");
  q.owner = kTenant;
  ASSERT_TRUE(import(q, body));
  EXPECT_EQ(body.permits_held_at_reads, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(services.permits_taken, 1);
  EXPECT_EQ(services.permits_held, 0);
}

TEST_F(ImportRouteTest, TheSameImportIdAgainAnswersTheRecordedResultWithoutReadingItsBody) {
  put_dataset(binding(BindingMode::Kept));
  ChunkedBody first({"{\"Region\":\"a\"}\n{\"Region\":\"b\"}\n"});
  const auto answer = import(with_id("same-1"), first);
  ASSERT_EQ(answer_text(answer),
            "{\"datasetId\":7,\"importId\":\"same-1\",\"generation\":2,\"manifestVersion\":2,\"firstRecordId\":1,"
            "\"recordCount\":2}");
  const auto pins = bytes(engine::dataset_pins_path(kTenant, kDataset));

  ChunkedBody second({"{\"Region\":\"c\"}\n"});
  EXPECT_EQ(answer_text(import(with_id("same-1"), second)), answer_text(answer));
  EXPECT_EQ(second.reads, 0);
  EXPECT_EQ(bytes(engine::dataset_pins_path(kTenant, kDataset)), pins);
  EXPECT_EQ(services.permits_held, 0);
}

TEST_F(ImportRouteTest, AnEmptyBodyPublishesAGenerationWithoutRows) {
  put_dataset(binding(BindingMode::Kept));
  ChunkedBody body({"", "\n \n"});
  EXPECT_EQ(answer_text(import(with_id("empty"), body)),
            "{\"datasetId\":7,\"importId\":\"empty\",\"generation\":2,\"manifestVersion\":2,\"firstRecordId\":1,"
            "\"recordCount\":0}");
  EXPECT_EQ(current_version(), 2u);
}

TEST_F(ImportRouteTest, TheReadStartIsNotedOnlyForAnIncrementalRule) {
  struct Case {
    const char* name;
    core::DatasetBinding stored;
    std::optional<std::string> read_started_at;
    bool noted;
  };
  core::DatasetBinding incremental = binding(BindingMode::Kept);
  incremental.reload = engine::test::window_rule("Day");
  const Case cases[] = {
      {"incremental", incremental, " 2024-03-09T08:30:00+02:00\t", true},
      {"incremental, blank time", incremental, "   ", false},
      {"incremental, no time", incremental, std::nullopt, false},
      {"replace rule", binding(BindingMode::Kept), "2024-03-09T08:30:00+02:00", false},
  };
  int n = 0;
  put_dataset(binding(BindingMode::Kept));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_sales_schema(c.stored);
    run(store.delete_object(engine::dataset_refresh_path(kTenant, kDataset)));
    ImportQuery q = with_id(fmt::format("r{}", ++n));
    q.read_started_at = c.read_started_at;
    ChunkedBody body({"{\"Region\":\"a\"}\n"});
    const auto answer = import(q, body);
    ASSERT_TRUE(answer) << answer_text(answer);
    const auto refresh = refresh_text();
    if (!c.noted) {
      EXPECT_EQ(refresh, std::nullopt);
      continue;
    }
    ASSERT_TRUE(refresh);
    EXPECT_NE(refresh->find("\"reloadSinceAt\":\"2024-03-09T08:30:00+02:00\""), std::string::npos) << *refresh;
    // The same time again (as another import) leaves the document as it is.
    const auto before = run(store::get_json<core::RefreshState>(store, engine::dataset_refresh_path(kTenant, kDataset)));
    q.import_id = fmt::format("r{}", ++n);
    ChunkedBody again({"{\"Region\":\"b\"}\n"});
    ASSERT_TRUE(import(q, again));
    const auto after = run(store::get_json<core::RefreshState>(store, engine::dataset_refresh_path(kTenant, kDataset)));
    EXPECT_EQ(after.value()->version, before.value()->version);
  }
}

// A query dataset is refused above, so the job the replace import brings in step is one the
// dataset no longer qualifies for; the read start noted on the way syncs nothing more.
TEST_F(ImportRouteTest, AReplaceImportBringsTheWorkspacesJobsInStepOnceItPublished) {
  core::DatasetBinding incremental = binding(BindingMode::Kept);
  incremental.reload = engine::test::window_rule("Day");
  put_dataset(incremental);
  keep_jobs_with_a_stale_refresh_job(kTenant, kDataset);
  ChunkedBody refused({"{\"Region\":\"a\"}\n", "not json\n"});
  EXPECT_FALSE(import(with_id("bad"), refused));
  EXPECT_EQ(services.jobs_syncs, 0);

  ImportQuery q = with_id("good");
  q.read_started_at = "2024-03-09T08:30:00+02:00";
  ChunkedBody body({"{\"Region\":\"a\"}\n"});
  ASSERT_TRUE(import(q, body));
  EXPECT_EQ(services.jobs_syncs, 1);
  EXPECT_EQ(job_names(kTenant), std::vector<std::string>{"datasets"});
}

TEST_F(ImportRouteTest, AnotherImporterHoldingTheDatasetAnswersBusyWithoutReadingTheBody) {
  engine::EngineSettings settings(engine::CacheSettings{}, core::BindingHome::Web);
  settings.lease_wait = 0s;
  engine = std::make_shared<engine::Engine>(store, settings, clock);
  put_dataset(binding(BindingMode::Kept));
  auto first = run(engine::import_into_dataset(*engine, kTenant, kDataset, "first", 0));
  ASSERT_TRUE(first && std::holds_alternative<engine::PendingImport>(*first));

  ChunkedBody body({"{\"Region\":\"a\"}\n"});
  EXPECT_EQ(answer_text(import(with_id("second"), body)),
            "503 {\"error\":\"busy\",\"message\":\"busy: " + engine::dataset_lease_path(kTenant, kDataset) + "\"}");
  EXPECT_EQ(body.reads, 0);
  EXPECT_EQ(services.permits_held, 0);
  ASSERT_TRUE(run(engine::publish_import(*engine, std::get<engine::PendingImport>(std::move(*first)))));
}

TEST_F(ImportRouteTest, TheRequestsStorageLimitRefusesAnImportPastATenthMore) {
  auto import_rows = [this] {
    ChunkedBody body({"{\"Region\":\"North\",\"Day\":\"2024-03-05\"}\n{\"Region\":\"South\"}\n"});
    const std::string answer = answer_text(import(with_id("sized"), body));
    EXPECT_EQ(services.storage_questions, std::vector<std::uint64_t>{kTenant});
    EXPECT_EQ(services.permits_held, 0);
    return answer;
  };
  // The refused attempt recorded its result before the check; that record answers for nothing,
  // so the same id without a limit imports the rows.
  auto again = [&] {
    services = {};
    EXPECT_EQ(import_rows(),
              "{\"datasetId\":7,\"importId\":\"sized\",\"generation\":3,\"manifestVersion\":3,"
              "\"firstRecordId\":1,\"recordCount\":2}");
  };
  check_storage_limit_cases(kTenant, kDataset, [this] { put_dataset(binding(BindingMode::Kept)); }, import_rows, again);
}

/// Modes built elsewhere: records what they were given and the permits held meanwhile.
class RecordingModes final : public ImportModes {
 public:
  explicit RecordingModes(const FakeDatasetRouteServices& services) : services_(services) {}
  boost::asio::awaitable<std::expected<core::json::Value, ApiError>> append_rows(ImportModeRequest r) override {
    co_return note("append", r);
  }
  boost::asio::awaitable<std::expected<core::json::Value, ApiError>> incremental_import(ImportModeRequest r) override {
    co_return note("incremental", r);
  }
  std::vector<std::string> calls;

 private:
  core::json::Value note(std::string_view mode, const ImportModeRequest& r) {
    calls.push_back(fmt::format("{} w{} d{} by{} id={} fill={} permits={}", mode, r.workspace, r.dataset, r.by,
                                r.query->import_id.value_or("-"), r.query->fill.value_or("-"),
                                services_.permits_held));
    core::json::Object out;
    out.insert("mode", std::string(mode));
    return out;
  }
  const FakeDatasetRouteServices& services_;
};

TEST_F(ImportRouteTest, AppendAndIncrementalGoToTheirModesAfterTheirOwnAccessCheck) {
  put_dataset(binding(BindingMode::Kept));
  RecordingModes modes(services);
  ImportQuery q = with_id("m1");
  q.owner = 9;
  q.fill = "{\"Region\":\"x\"}";
  for (std::string mode : {"append", "incremental"}) {
    services = {};
    q.mode = mode;
    ChunkedBody body({"{}\n"});
    const auto answer = run(handle_import_request(engine, services, caller, q, kDataset, body, &modes));
    // Workspace 9 holds no dataset 7 in the store, so the schema read refuses before any mode runs.
    EXPECT_EQ(answer_text(answer), "404 {\"error\":\"notFound\",\"message\":\"not found: dataset 7\"}");
  }
  q.owner = std::nullopt;
  for (std::string mode : {"append", "incremental"}) {
    services = {};
    q.mode = mode;
    ChunkedBody body({"{}\n"});
    EXPECT_EQ(answer_text(import(q, body, kDataset, &modes)), fmt::format("{{\"mode\":\"{}\"}}", mode));
    const DatasetAccessKind second = mode == "append" ? DatasetAccessKind::AppendRows : DatasetAccessKind::ReloadRows;
    ASSERT_EQ(services.access_questions.size(), 2u);
    EXPECT_EQ(services.access_questions[1].request, import_access_request(second, kDataset));
    EXPECT_EQ(services.permits_held, 0);
  }
  EXPECT_EQ(modes.calls, (std::vector<std::string>{"append w3 d7 by41 id=m1 fill={\"Region\":\"x\"} permits=1",
                                                   "incremental w3 d7 by41 id=m1 fill={\"Region\":\"x\"} permits=1"}));
}

}  // namespace
}  // namespace import_route_test
}  // namespace tabrix::api
