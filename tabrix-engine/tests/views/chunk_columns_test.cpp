// Typed chunk columns against the records they were built from: every value as the record read of
// its field gives it, numbers as doubles only when all are numbers, the marks and cells as stored;
// where columns come from (the column cache, shared by views of the same chunk, never the frame
// cache) and that they are gone with the dataset's caches; a damaged chunk fails as a record read
// of it fails.
#include "tabrix-engine/views/chunk_columns.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "generation_fixture.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/record_id_set.hpp"
#include "views/view_loading.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::engine {
namespace {

using core::CellValue;
using core::Record;
using formula::FormulaType;
using formula::FormulaValue;

class ChunkColumnsTest : public ::testing::Test, protected test::GenerationFixture {};

Record row(std::uint64_t id, std::vector<std::pair<std::uint32_t, CellValue>> fields, bool deleted = false) {
  Record r;
  r.record_id = id;
  r.version = id + 1;
  for (auto& [field, value] : fields) {
    r.fields.insert_or_assign(field, value);
    r.field_versions.insert_or_assign(field, 1);
  }
  r.deleted = deleted;
  return r;
}

TEST_F(ChunkColumnsTest, ColumnsHoldEachRecordsValueAsTheRecordReadGivesIt) {
  // Field 1 numbers only, 2 numbers with a blank and a text among them, 3 texts that read as
  // numbers or not, 4 held by no record.
  const std::vector<Record> records = {
      row(1, {{1, CellValue(1.5)}, {2, CellValue(2.0)}, {3, CellValue("05")}}),
      row(4, {{1, CellValue(-3.0)}, {2, CellValue()}, {3, CellValue(7.0)}}, true),
      row(9, {{1, CellValue(0.0)}, {2, CellValue("12")}, {3, CellValue("a rather longer text than fits inline")}}),
      row(12, {{1, CellValue(1e6)}, {3, CellValue("")}}),
  };
  auto m = manifest(1, 1);
  m.chunks = {put_chunk("gen1/chunks/0.bin", records)};
  auto v = view(m);
  const std::vector<ColumnRequest> requests = {
      {1, FormulaType::Number, false}, {2, FormulaType::Number, false}, {3, FormulaType::Text, false},
      {3, FormulaType::Number, false}, {4, FormulaType::Date, false},   {2, FormulaType::Text, true},
  };
  auto got = run(load_chunk_columns(*v, 0, requests));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->columns.size(), requests.size());

  const ChunkMarks& marks = *got->marks->marks();
  EXPECT_EQ(marks.ids, (std::vector<std::uint64_t>{1, 4, 9, 12}));
  EXPECT_EQ(marks.versions, (std::vector<std::uint64_t>{2, 5, 10, 13}));
  EXPECT_EQ(marks.deleted, (std::vector<std::uint8_t>{0, 1, 0, 0}));

  for (std::size_t c = 0; c < requests.size(); ++c) {
    const ColumnRequest& request = requests[c];
    const ChunkColumn& column = *got->columns[c];
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto found = records[i].fields.find(request.field_id);
      const bool present = found != records[i].fields.end();
      if (request.cells) {
        ASSERT_NE(column.cells(), nullptr);
        EXPECT_EQ(column.cells()->present[i] != 0, present) << c << " " << i;
        if (present) {
          EXPECT_EQ(column.cells()->cells[i], found->second) << c << " " << i;
        }
        continue;
      }
      FormulaValue expected;
      read_field_value(expected, records[i], request.field_id, request.type);
      const FormulaValue held =
          column.numbers() ? FormulaValue::number((*column.numbers())[i]) : (*column.values())[i];
      EXPECT_EQ(held, expected) << "request " << c << " record " << i;
    }
  }
  EXPECT_NE(got->columns[0]->numbers(), nullptr) << "numbers alone go as doubles";
  EXPECT_EQ(got->columns[1]->numbers(), nullptr) << "a blank among numbers keeps values";
  EXPECT_EQ(got->columns[4]->numbers(), nullptr) << "a field no record holds reads blank";

  std::uint64_t weight = chunk_column_weight(*got->marks);
  for (std::size_t c = 0; c < requests.size(); ++c) weight += chunk_column_weight(*got->columns[c]);
  EXPECT_EQ(engine->caches().column_cache.used(), weight);
  EXPECT_EQ(engine->caches().chunk_cache.used(), 0u) << "the column read leaves the frame out of its cache";
}

// A chunk frame whose records are `texts` as given, laid out as the writer lays them; entry
// `long_entry` (when below the count) claims two bytes past its text, past the section's end for
// the last entry.
core::ChunkRef put_texts(test::GenerationFixture& fixture, const std::string& path,
                         const std::vector<std::pair<std::uint64_t, std::string>>& texts,
                         std::size_t long_entry = SIZE_MAX) {
  const auto le = [](std::string& out, std::uint64_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  };
  std::string table, section;
  le(table, texts.size(), 4);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& [id, text] = texts[i];
    le(table, id, 8);
    le(table, section.size(), 4);
    le(table, i == long_entry ? text.size() + 2 : text.size(), 4);
    section += text;
    section += '\n';
  }
  auto frame = core::encode_frame(core::FrameKind::Chunk, table + section).value();
  core::ChunkRef ref;
  ref.path = path;
  ref.checksum = frame.checksum;
  ref.count = texts.size();
  ref.bytes = frame.bytes.size();
  ref.min_record_id = texts.front().first;
  ref.max_record_id = texts.back().first;
  fixture.put_file(path, std::move(frame.bytes));
  return ref;
}

std::string written(const Record& record) {
  std::string text;
  core::write_record_json(record, text);
  return text;
}

TEST_F(ChunkColumnsTest, AColumnOfRepeatedTextsNumbersItsValuesByIdentity) {
  // Field 1 a few texts (letter case, spaces, a date at midnight and the same day short, empty
  // and missing) over many records; field 2 a text per record; field 3 texts and a number.
  const std::vector<CellValue> few = {CellValue("emea"), CellValue("EMEA"), CellValue(" emea"),
                                      CellValue("2024-01-05T00:00:00"), CellValue("2024-01-05"), CellValue("")};
  std::vector<Record> records;
  for (std::uint64_t id = 1; id <= 400; ++id) {
    std::vector<std::pair<std::uint32_t, CellValue>> fields = {{2, CellValue("r" + std::to_string(id))},
                                                               {3, id == 200 ? CellValue(4.0) : CellValue("x")}};
    if (id % 7 != 0) fields.emplace_back(1, few[id * 5 % few.size()]);
    records.push_back(row(id, fields));
  }
  auto m = manifest(1, 1);
  m.chunks = {put_chunk("gen1/chunks/0.bin", records)};
  const std::vector<ColumnRequest> requests = {{1, FormulaType::Text, false},
                                               {1, FormulaType::Date, false},
                                               {2, FormulaType::Text, false},
                                               {3, FormulaType::Text, false}};
  auto got = run(load_chunk_columns(*view(m), 0, requests));
  ASSERT_TRUE(got) << got.error().to_string();
  for (const std::size_t c : {std::size_t{0}, std::size_t{1}}) {
    const ChunkColumn& column = *got->columns[c];
    const std::vector<FormulaValue>& values = *column.values();
    ASSERT_EQ(column.codes.size(), values.size()) << c;
    EXPECT_NE(column.codes_source, 0u);
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_LT(column.codes[i], column.code_count);
      for (std::size_t j = 0; j < i; ++j) ASSERT_EQ(column.codes[i] == column.codes[j], values[i] == values[j]) << c;
    }
  }
  EXPECT_NE(got->columns[0]->codes_source, got->columns[1]->codes_source) << "each numbering has a name of its own";
  EXPECT_TRUE(got->columns[2]->codes.empty()) << "texts that do not repeat";
  EXPECT_TRUE(got->columns[3]->codes.empty()) << "a number among the texts";
  // The cache weighs the numbers beside the values.
  ChunkColumn uncoded = *got->columns[0];
  uncoded.codes = {};
  EXPECT_EQ(chunk_column_weight(*got->columns[0]), chunk_column_weight(uncoded) + 4 * records.size());
}

// Columns are read from each record's text without making the record: every column must hold what
// the whole record's reading and `read_field_value` give, whatever the cells, the read type, the
// record's spelling (the writer's, or another the general reader takes) or its marks.
TEST_F(ChunkColumnsTest, ColumnsReadFromRecordTextsAsWholeRecordsReadThem) {
  const std::vector<CellValue> pool = {
      CellValue(), CellValue(""), CellValue(" "), CellValue("12"), CellValue(" 1,234.5 "), CellValue("$7"),
      CellValue("12abc"), CellValue("2024-03-05"), CellValue("2024-03-05T10:20:30Z"), CellValue("05/03/2024"),
      CellValue("true"), CellValue("false"), CellValue("a\"quoted\\ text\n"), CellValue("Z\xC3\xBCrich"),
      CellValue("a text rather longer than any that fits in place"), CellValue(std::uint64_t{0}),
      CellValue(std::uint64_t{42}), CellValue(std::int64_t{-7}), CellValue(12.5), CellValue(-0.0), CellValue(1e300),
      CellValue(5e-324), CellValue(1700000000000.0), CellValue(true), CellValue(false),
      CellValue(core::json::Array{CellValue(1), CellValue("x")}),
      CellValue(core::json::Object{{"a", CellValue(1)}})};
  // Spellings of a record that the writer never makes but the general reader takes.
  const std::pair<std::string, std::string> respellings[] = {
      {"{", "{ "}, {",", " ,\n"}, {"\"fields\"", "\"other\":[1,{\"b\":2}],\"fields\""}, {"\":1", "\":1.0"},
      {"\"recordId\"", "\"deleted\":false,\"recordId\""}, {"North", "Nor\\u0074h"}};
  std::mt19937 random(76);
  std::vector<Record> records;
  std::vector<std::pair<std::uint64_t, std::string>> texts;
  std::uint64_t id = 0;
  for (int n = 0; n < 400; ++n) {
    Record r;
    r.record_id = id += 1 + random() % 3;
    r.version = 1 + random() % 5;
    for (std::uint32_t field = 1; field <= 6; ++field) {
      if (random() % 4 == 0) continue;
      r.fields.insert_or_assign(field, pool[random() % pool.size()]);
      r.field_versions.insert_or_assign(field, r.version);
    }
    r.fields.insert_or_assign(7, CellValue(static_cast<double>(random() % 1000) / 8));
    if (random() % 6 == 0) r.field_versions.insert_or_assign(11, 1);  // a field the record no longer holds
    if (random() % 3 == 0) r.fields.insert_or_assign(8, CellValue("North"));
    r.deleted = random() % 5 == 0;
    if (random() % 7 == 0) r.key = "k" + std::to_string(r.record_id);
    std::string text = written(r);
    if (random() % 4 == 0) {
      const auto& [from, to] = respellings[random() % std::size(respellings)];
      std::string other = text;
      if (const auto at = other.find(from); at != std::string::npos) other.replace(at, from.size(), to);
      if (core::read_record_json(other)) text = std::move(other);
    }
    records.push_back(std::move(r));
    texts.emplace_back(records.back().record_id, std::move(text));
  }
  auto m = manifest(1, 1);
  m.chunks = {put_texts(*this, "gen1/chunks/0.bin", texts)};
  std::vector<ColumnRequest> requests;
  for (const std::uint32_t field : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) {
    for (const FormulaType type : {FormulaType::Number, FormulaType::Text, FormulaType::Date, FormulaType::Boolean,
                                   FormulaType::Blank})
      requests.push_back({field, type, false});
    requests.push_back({field, FormulaType::Text, true});
  }
  auto got = run(load_chunk_columns(*view(m), 0, requests));
  ASSERT_TRUE(got) << got.error().to_string();
  auto chunk = core::decode_chunk(run(read_manifest_file(*engine, kTenant, kDataset, m.chunks[0].path)).value());
  ASSERT_TRUE(chunk);

  const ChunkMarks& marks = *got->marks->marks();
  ASSERT_EQ(marks.ids.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    Record whole;
    ASSERT_TRUE(core::decode_chunk_record_into(*chunk, i, whole));
    EXPECT_EQ(marks.ids[i], whole.record_id);
    EXPECT_EQ(marks.versions[i], whole.version);
    EXPECT_EQ(marks.deleted[i] != 0, whole.deleted) << texts[i].second;
    for (std::size_t c = 0; c < requests.size(); ++c) {
      const ColumnRequest& request = requests[c];
      const ChunkColumn& column = *got->columns[c];
      const auto found = whole.fields.find(request.field_id);
      if (request.cells) {
        const bool present = found != whole.fields.end();
        ASSERT_EQ(column.cells()->present[i] != 0, present) << texts[i].second;
        if (present) {
          EXPECT_EQ(column.cells()->cells[i], found->second) << texts[i].second;
        }
        continue;
      }
      FormulaValue expected;
      read_field_value(expected, whole, request.field_id, request.type);
      const FormulaValue held = column.numbers() ? FormulaValue::number((*column.numbers())[i]) : (*column.values())[i];
      EXPECT_EQ(held, expected) << "field " << request.field_id << " type " << static_cast<int>(request.type) << ": "
                                << texts[i].second;
    }
  }
  EXPECT_NE(got->columns[36]->numbers(), nullptr) << "a field of numbers alone reads as doubles";
}

// A record that does not read fails the chunk's columns with the error a record read of the chunk
// gives, also where the fault lies in a member no column asks for.
TEST_F(ChunkColumnsTest, ARecordThatDoesNotReadFailsAsTheRecordReadFails) {
  struct Case {
    std::string text;
    bool past_end = false;
  };
  const std::string good = R"({"recordId":2,"version":1,"fields":{"1":"a","5":3},"fieldVersions":{"1":1,"5":1}})";
  const Case cases[] = {
      {R"({"recordId":2,"version":1,"fields":{"1":"a","5":1e400},"fieldVersions":{"1":1,"5":1}})"},
      {"{\"recordId\":2,\"version\":1,\"fields\":{\"1\":\"a\",\"5\":\"\xFF\"},\"fieldVersions\":{\"1\":1}}"},
      {R"({"recordId":2,"version":1,"fields":{"1":"a","5":[1,}},"fieldVersions":{"1":1}})"},
      {R"({"recordId":2,"version":1,"fields":{"1":"a"},"fieldVersions":{"1":-1}})"},
      {R"({"recordId":2,"version":1,"fields":{"1":"a","x":1},"fieldVersions":{"1":1}})"},
      {R"({"recordId":2,"version":1,"fields":{"1":"a"},"fieldVersions":{"1":1},"key":5})"},
      {R"({"recordId":2,"version":1,"fields":{"1":"a"},"fieldVersions":{"1":1}} x)"},
      {R"({"recordId":2,"version":1,"fields":{"1":"a"})"},
      {R"({"version":1,"fields":{"1":"a"},"fieldVersions":{"1":1}})"},
      {R"({"recordId":2,"version":1.5,"fields":{"1":"a"},"fieldVersions":{"1":1}})"},
      {good, true},
  };
  const std::vector<ColumnRequest> requests = {{1, FormulaType::Text, false}, {1, FormulaType::Number, false}};
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const std::string path = "gen1/chunks/" + std::to_string(k) + ".bin";
    auto m = manifest(1, 1);
    m.chunks = {put_texts(*this, path, {{1, good}, {2, cases[k].text}, {3, good}}, cases[k].past_end ? 2 : SIZE_MAX)};
    auto v = view(m);
    auto records = run(scan_version_rows(*v, 0, 10, nullptr, false, {}));
    ASSERT_FALSE(records) << cases[k].text;
    auto columns = run(load_chunk_columns(*v, 0, requests));
    ASSERT_FALSE(columns) << cases[k].text;
    EXPECT_EQ(columns.error().to_string(), records.error().to_string()) << cases[k].text;
  }
  EXPECT_EQ(engine->caches().column_cache.used(), 0u);
}

// A long chunk's columns in entry order: a column of numbers turns to values at its first text,
// however late, and of two records that do not read, the first one's error is the answer.
TEST_F(ChunkColumnsTest, ALongChunksColumnsKeepEntryOrderAndAnswerTheFirstFault) {
  std::vector<std::pair<std::uint64_t, std::string>> texts;
  for (std::uint64_t id = 1; id <= 7000; ++id)
    texts.emplace_back(id, written(row(id, {{1, CellValue(static_cast<double>(id))},
                                            {2, id == 6500 ? CellValue("x") : CellValue(std::to_string(id))}},
                                       id % 3 == 0)));
  auto m = manifest(1, 1);
  m.chunks = {put_texts(*this, "gen1/chunks/0.bin", texts)};
  const std::vector<ColumnRequest> requests = {
      {1, FormulaType::Number, false}, {2, FormulaType::Number, false}, {2, FormulaType::Text, true}};
  auto got = run(load_chunk_columns(*view(m), 0, requests));
  ASSERT_TRUE(got) << got.error().to_string();
  const ChunkMarks& marks = *got->marks->marks();
  ASSERT_EQ(marks.ids.size(), texts.size());
  ASSERT_NE(got->columns[0]->numbers(), nullptr);
  ASSERT_NE(got->columns[1]->values(), nullptr) << "a text near the end keeps the column's values";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::uint64_t id = i + 1;
    EXPECT_EQ(marks.ids[i], id);
    EXPECT_EQ(marks.deleted[i] != 0, id % 3 == 0);
    EXPECT_EQ((*got->columns[0]->numbers())[i], static_cast<double>(id));
    EXPECT_EQ((*got->columns[1]->values())[i],
              id == 6500 ? FormulaValue{} : FormulaValue::number(static_cast<double>(id)));
    EXPECT_EQ(got->columns[2]->cells()->cells[i], id == 6500 ? CellValue("x") : CellValue(std::to_string(id)));
  }

  // Two faults of their own kinds.
  texts[3000].second = R"({"recordId":3001})";
  texts[6900].second = R"({"recordId":6901,"version":x})";
  m.chunks = {put_texts(*this, "gen1/chunks/1.bin", texts)};
  auto v = view(m);
  auto records = run(scan_version_rows(*v, 0, 8000, nullptr, false, {}));
  ASSERT_FALSE(records);
  auto columns = run(load_chunk_columns(*v, 0, requests));
  ASSERT_FALSE(columns);
  EXPECT_EQ(columns.error().to_string(), records.error().to_string());
}

TEST_F(ChunkColumnsTest, ViewsOfAChunkShareItsColumnsUntilTheDatasetsCachesGo) {
  auto m = manifest(1, 1);
  m.chunks = {put_chunk("gen1/chunks/0.bin", {rec(1, "a"), rec(2, "b")})};
  const std::vector<ColumnRequest> requests = {{1, FormulaType::Text, false}};
  EXPECT_FALSE(held_chunk_columns(*view(m), 0, requests)) << "nothing is held before a load";
  auto first = run(load_chunk_columns(*view(m), 0, requests));
  ASSERT_TRUE(first) << first.error().to_string();
  // What a load cached is held as it is; a column not loaded yet, or a chunk past the manifest's,
  // is not held, even beside columns that are.
  const auto held = held_chunk_columns(*view(m), 0, requests);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->columns[0].get(), first->columns[0].get());
  EXPECT_EQ(held->marks.get(), first->marks.get());
  const std::vector<ColumnRequest> with_cells = {{1, FormulaType::Text, false}, {1, FormulaType::Text, true}};
  EXPECT_FALSE(held_chunk_columns(*view(m), 0, with_cells));
  EXPECT_FALSE(held_chunk_columns(*view(m), 1, requests));

  // Without the file only the cache can answer, and a later view of the chunk gets the same columns.
  remove_file("gen1/chunks/0.bin");
  auto shared = run(load_chunk_columns(*view(m), 0, requests));
  ASSERT_TRUE(shared) << shared.error().to_string();
  EXPECT_EQ(shared->columns[0].get(), first->columns[0].get());
  EXPECT_EQ(shared->marks.get(), first->marks.get());

  // Another read type of the field is a column of its own, built from the chunk.
  const std::vector<ColumnRequest> as_number = {{1, FormulaType::Number, false}};
  EXPECT_EQ(run(load_chunk_columns(*view(m), 0, as_number)).error().to_string(),
            "corrupt: manifest names missing file u3/datasets/7/gen1/chunks/0.bin");

  invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
  EXPECT_EQ(engine->caches().column_cache.used(), 0u);
  EXPECT_FALSE(held_chunk_columns(*view(m), 0, requests));
  EXPECT_EQ(run(load_chunk_columns(*view(m), 0, requests)).error().to_string(),
            "corrupt: manifest names missing file u3/datasets/7/gen1/chunks/0.bin");
}

TEST_F(ChunkColumnsTest, ADamagedChunkFailsAsARecordReadOfItFailsAndCachesNothing) {
  auto m = manifest(1, 1);
  m.chunks = {put_chunk("gen1/chunks/0.bin", {rec(1, "a")})};
  put_chunk("gen1/chunks/0.bin", {rec(1, "other")});
  auto v = view(m);
  auto records = run(scan_version_rows(*v, 0, 10, nullptr, false, {}));
  ASSERT_FALSE(records);
  const std::vector<ColumnRequest> requests = {{1, FormulaType::Text, false}};
  auto columns = run(load_chunk_columns(*v, 0, requests));
  ASSERT_FALSE(columns);
  EXPECT_EQ(columns.error().to_string(), records.error().to_string());
  EXPECT_EQ(engine->caches().column_cache.used(), 0u);

  EXPECT_EQ(run(load_chunk_columns(*v, 1, requests)).error().to_string(),
            "corrupt: chunk position 1 is past the manifest's 1 chunk files");
}

// ---- The walk over many chunks

// Whether two columns hold the same values, numbers compared by their bits (a sign of zero or a NaN
// lost on the way shows).
bool same_column(const ChunkColumn& a, const ChunkColumn& b) {
  if (a.data.index() != b.data.index()) return false;
  const auto same_value = [](const FormulaValue& x, const FormulaValue& y) {
    if (x.is_number() && y.is_number()) return std::bit_cast<std::uint64_t>(x.as_number()) == std::bit_cast<std::uint64_t>(y.as_number());
    return x == y;
  };
  if (const auto* x = a.numbers()) {
    const auto* y = b.numbers();
    return x->size() == y->size() && (x->empty() || std::memcmp(x->data(), y->data(), 8 * x->size()) == 0);
  }
  if (const auto* x = a.values()) return std::ranges::equal(*x, *b.values(), same_value);
  if (const auto* x = a.cells()) return x->present == b.cells()->present && x->cells == b.cells()->cells;
  const ChunkMarks& x = *a.marks();
  const ChunkMarks& y = *b.marks();
  return x.ids == y.ids && x.versions == y.versions && x.deleted == y.deleted;
}

// Records of every kind of cell a column meets, `per_chunk` to a chunk: blanks, texts with escapes
// and beyond ASCII, dates as texts, numbers at the edges of what a double and the integer kinds
// hold, booleans; some records deleted, some without a field.
std::vector<std::vector<Record>> assorted_chunks(std::size_t chunks, std::size_t per_chunk) {
  const std::vector<CellValue> pool = {
      CellValue(), CellValue(""), CellValue("a\"quoted\\ text\nwith a line feed"), CellValue("Z\xC3\xBCrich \xE2\x82\xAC"),
      CellValue("\x01\x1F"), CellValue("a text rather longer than any that fits in place"), CellValue("2024-02-29"),
      CellValue("2024-03-05T10:20:30Z"), CellValue("12"), CellValue(" 1,234.5 "), CellValue(std::uint64_t{0}),
      CellValue(std::numeric_limits<std::uint64_t>::max()), CellValue(std::numeric_limits<std::int64_t>::min()),
      CellValue(std::uint64_t{9007199254740993}), CellValue(-0.0), CellValue(0.1), CellValue(123456789012345.6),
      CellValue(std::numeric_limits<double>::max()), CellValue(-std::numeric_limits<double>::max()),
      CellValue(std::numeric_limits<double>::denorm_min()), CellValue(1e-300), CellValue(1e21), CellValue(true),
      CellValue(false)};
  std::mt19937 random(143);
  std::vector<std::vector<Record>> out(chunks);
  std::uint64_t id = 0;
  for (auto& chunk : out) {
    for (std::size_t n = 0; n < per_chunk; ++n) {
      std::vector<std::pair<std::uint32_t, CellValue>> fields;
      for (std::uint32_t field = 1; field <= 4; ++field) {
        if (random() % 5 != 0) fields.emplace_back(field, pool[random() % pool.size()]);
      }
      // Field 5 holds numbers alone, so that its column is one of doubles.
      fields.emplace_back(5, CellValue(static_cast<double>(random() % 100'000) / 100 - 500));
      chunk.push_back(row(id += 1 + random() % 3, std::move(fields), random() % 7 == 0));
    }
  }
  return out;
}

const std::vector<ColumnRequest>& assorted_requests() {
  static const std::vector<ColumnRequest> requests = [] {
    std::vector<ColumnRequest> out;
    for (const std::uint32_t field : {1u, 2u, 3u, 4u, 5u, 6u}) {
      for (const FormulaType type : {FormulaType::Number, FormulaType::Text, FormulaType::Date})
        out.push_back({field, type, false});
      out.push_back({field, FormulaType::Text, true});
    }
    return out;
  }();
  return requests;
}

// The walk hands each chunk's columns in the order asked for, built side by side on the pool (the
// fixture's two threads, so at most four ahead of the chunk being taken), and they are the columns
// a build of that chunk alone makes on another engine; a second walk takes them from the cache.
TEST_F(ChunkColumnsTest, AWalkHandsEachChunksColumnsInTheOrderAskedAsABuildOfThatChunkAloneMakesThem) {
  const auto records = assorted_chunks(13, 300);
  auto m = manifest(1, 1);
  for (std::size_t k = 0; k < records.size(); ++k) m.chunks.push_back(put_chunk("gen1/chunks/" + std::to_string(k) + ".bin", records[k]));
  const std::vector<ColumnRequest>& requests = assorted_requests();
  auto alone = std::make_shared<Engine>(store, CacheSettings{}, clock);
  const auto alone_view = run(view_for_generation(alone, schema, kTenant, kDataset, m)).value();
  std::vector<ChunkColumns> serial;
  for (std::size_t k = 0; k < records.size(); ++k) serial.push_back(run(load_chunk_columns(*alone_view, k, requests)).value());

  const std::vector<std::vector<std::size_t>> orders = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {12, 3, 7, 0, 11, 5}, {4}, {}};
  for (const auto& order : orders) {
    invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
    for (int pass = 0; pass < 2; ++pass) {
      auto v = view(m);
      std::vector<std::size_t> seen;
      const ChunkColumnsStep take = [&](std::size_t k, ChunkColumns columns) {
        seen.push_back(k);
        EXPECT_TRUE(same_column(*columns.marks, *serial[k].marks)) << "chunk " << k;
        EXPECT_EQ(columns.columns.size(), requests.size());
        for (std::size_t c = 0; c < requests.size() && c < columns.columns.size(); ++c) {
          EXPECT_TRUE(same_column(*columns.columns[c], *serial[k].columns[c]))
              << "chunk " << k << " field " << requests[c].field_id << " type " << static_cast<int>(requests[c].type)
              << (requests[c].cells ? " cells" : "");
        }
        if (pass == 1) {
          EXPECT_TRUE(held_chunk_columns(*v, k, requests)) << "the first walk cached chunk " << k;
        }
        return true;
      };
      auto walked = run(for_each_chunk_columns(*v, order, requests, take));
      ASSERT_TRUE(walked) << walked.error().to_string();
      EXPECT_EQ(seen, order);
    }
  }
  const auto numbers = run(load_chunk_columns(*view(m), 0, requests)).value();
  EXPECT_NE(numbers.columns[16]->numbers(), nullptr) << "field 5 holds numbers alone";
}

// A walk for a change keeps whole, from the frames it reads, the records of the ids it is given
// that each chunk holds (deleted ones too), and hands them instead of columns where they are few; a record lookup then answers them as the chunk
// holds them without reading any chunk, and reads the chunk for any other record. The manifest lists
// its chunks out of id order, with a gap between two ranges, so that the chunk lookup must search.
TEST_F(ChunkColumnsTest, AWalkForAChangeKeepsTheRecordsAskedForAsTheChunksHoldThem) {
  std::vector<std::vector<Record>> chunks(3);
  for (std::uint64_t id = 1; id <= 120; ++id) {
    if (id % 10 == 7 || (id > 40 && id < 50)) continue;  // ids no chunk holds
    chunks[id <= 40 ? 1 : id <= 80 ? 2 : 0].push_back(
        row(id, {{1, CellValue(static_cast<double>(id))}, {3, CellValue("t" + std::to_string(id))}}, id % 9 == 0));
  }
  auto m = manifest(1, 1);
  for (std::size_t k = 0; k < chunks.size(); ++k)
    m.chunks.push_back(put_chunk("gen1/chunks/" + std::to_string(k) + ".bin", chunks[k]));
  const auto held_record = [&](std::uint64_t id) -> std::optional<Record> {
    for (const auto& chunk : chunks)
      for (const Record& r : chunk)
        if (r.record_id == id) return r;
    return std::nullopt;
  };
  auto v = view(m);
  for (std::uint64_t id = 0; id <= 125; ++id) {
    std::optional<std::size_t> linear;
    for (std::size_t k = 0; k < m.chunks.size() && !linear; ++k)
      if (m.chunks[k].min_record_id <= id && id <= m.chunks[k].max_record_id) linear = k;
    EXPECT_EQ(chunk_holding(*v, id), linear) << id;
  }

  // Kept: records alive and deleted in every chunk, the first and last of one, ids no chunk holds.
  const core::RecordIdSet keep{1, 3, 9, 17, 40, 45, 50, 54, 81, 117, 120, 500};
  const std::vector<ColumnRequest> requests = {{1, FormulaType::Number, false}};
  const std::vector<std::size_t> positions = {0, 1, 2};
  // Chunks 0 and 2 hold few of them (at most an eighth of their records' range): the walk hands
  // those records and builds no column; chunk 1's five in 36 records are worth its columns.
  std::vector<std::shared_ptr<const KeptRecords>> handed(chunks.size());
  std::vector<std::size_t> columns_of(chunks.size());
  auto walked = run(for_each_chunk_columns(
      *v, positions, requests,
      [&](std::size_t k, ChunkColumns columns) {
        EXPECT_EQ(columns.marks == nullptr, columns.columns.empty()) << k;
        handed[k] = columns.records;
        columns_of[k] = columns.columns.size();
        return true;
      },
      &keep));
  ASSERT_TRUE(walked) << walked.error().to_string();
  EXPECT_EQ(columns_of, (std::vector<std::size_t>{0, 1, 0}));
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    auto kept = kept_chunk_records(*v, k);
    ASSERT_NE(kept, nullptr) << k;
    EXPECT_EQ(handed[k], k == 1 ? nullptr : kept) << k;
    std::vector<std::uint64_t> want;
    for (const Record& r : chunks[k])
      if (keep.contains(r.record_id)) want.push_back(r.record_id);
    std::vector<std::uint64_t> got;
    for (const auto& [id, record] : *kept) {
      got.push_back(id);
      EXPECT_EQ(record, *held_record(id)) << id;
    }
    EXPECT_EQ(got, want) << "chunk " << k;
  }

  auto fresh = view(m);
  for (const std::uint64_t id : keep.ids()) {
    if (!held_record(id) && chunk_holding(*fresh, id)) continue;  // only its chunk can tell it is not there
    auto found = run(find_record(*fresh, id));
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, held_record(id)) << id;
  }
  EXPECT_EQ(engine->caches().chunk_cache.used(), 0u) << "kept records are found without a chunk read";
  for (std::uint64_t id = 0; id <= 125; ++id) {
    auto found = run(find_record(*fresh, id));
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, held_record(id)) << id;
  }
  EXPECT_GT(engine->caches().chunk_cache.used(), 0u) << "other records are read from their chunks";

  // A record changed since is the overlay's, kept or not.
  Record changed = row(3, {{1, CellValue(-1.0)}});
  changed.version = 9;
  m.version = 2;
  m.deltas.push_back(put_deltas("gen1/deltas/1.bin", 1, {changed}));
  auto after = view(m);
  auto found = run(find_record(*after, 3));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, changed);

  // Columns already held need no build, and a walk over them keeps nothing more.
  invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
  ASSERT_TRUE(run(for_each_chunk_columns(*view(m), positions, requests, [](std::size_t, ChunkColumns) { return true; })));
  const core::RecordIdSet other{2};
  ASSERT_TRUE(run(for_each_chunk_columns(*view(m), positions, requests, [](std::size_t, ChunkColumns) { return true; },
                                         &other)));
  EXPECT_EQ(kept_chunk_records(*view(m), 1), nullptr);
}

// A chunk that fails ends the walk with its own error, as its build alone gives it, after every
// chunk before it and none after, whichever build finished first; the failed chunk caches nothing.
TEST_F(ChunkColumnsTest, AWalkEndsAtTheFirstChunkThatFailsWithThatChunksError) {
  const auto records = assorted_chunks(10, 200);
  const std::vector<ColumnRequest> requests = {{2, FormulaType::Text, false}, {5, FormulaType::Number, false}};
  struct Case {
    std::vector<std::size_t> damaged, missing;
    std::size_t first;  // the position the walk ends at
  };
  const Case cases[] = {{{3}, {}, 3}, {{}, {0}, 0}, {{8}, {2}, 2}, {{9, 4}, {7}, 4}, {{}, {9}, 9}};
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    auto m = manifest(1, 1);
    for (std::size_t k = 0; k < records.size(); ++k) {
      const std::string path = "gen" + std::to_string(n) + "/chunks/" + std::to_string(k) + ".bin";
      m.chunks.push_back(put_chunk(path, records[k]));
      // A frame rewritten under the recorded path fails its checksum; a gone file is missing.
      if (std::ranges::find(c.damaged, k) != c.damaged.end()) put_chunk(path, {records[k].front()});
      if (std::ranges::find(c.missing, k) != c.missing.end()) remove_file(path);
    }
    auto alone = std::make_shared<Engine>(store, CacheSettings{}, clock);
    const auto alone_view = run(view_for_generation(alone, schema, kTenant, kDataset, m)).value();
    const auto expected = run(load_chunk_columns(*alone_view, c.first, requests));
    ASSERT_FALSE(expected);

    invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
    auto v = view(m);
    std::vector<std::size_t> positions(records.size()), seen;
    for (std::size_t k = 0; k < positions.size(); ++k) positions[k] = k;
    const ChunkColumnsStep take = [&](std::size_t k, ChunkColumns) {
      seen.push_back(k);
      return true;
    };
    auto walked = run(for_each_chunk_columns(*v, positions, requests, take));
    ASSERT_FALSE(walked) << "case " << n;
    EXPECT_EQ(walked.error().to_string(), expected.error().to_string()) << "case " << n;
    EXPECT_EQ(seen, std::vector<std::size_t>(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(c.first)))
        << "case " << n;
    EXPECT_FALSE(held_chunk_columns(*v, c.first, requests)) << "case " << n;
  }
}

// The walk ends where `take` says so, and what `take` throws reaches the caller; either way only
// the chunks before were taken and the walk waits for the builds it started.
TEST_F(ChunkColumnsTest, AWalkEndsWhereTakeStopsItAndPassesOnWhatTakeThrows) {
  const auto records = assorted_chunks(9, 100);
  auto m = manifest(1, 1);
  for (std::size_t k = 0; k < records.size(); ++k) m.chunks.push_back(put_chunk("gen1/chunks/" + std::to_string(k) + ".bin", records[k]));
  const std::vector<ColumnRequest> requests = {{1, FormulaType::Text, false}};
  std::vector<std::size_t> positions(records.size());
  for (std::size_t k = 0; k < positions.size(); ++k) positions[k] = k;
  for (const bool throws : {false, true}) {
    invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
    auto v = view(m);
    std::vector<std::size_t> seen;
    const ChunkColumnsStep take = [&](std::size_t k, ChunkColumns) {
      seen.push_back(k);
      if (k == 2 && throws) throw std::runtime_error("taken badly");
      return k != 2;
    };
    if (throws) {
      EXPECT_THROW((void)run(for_each_chunk_columns(*v, positions, requests, take)), std::runtime_error);
    } else {
      EXPECT_TRUE(run(for_each_chunk_columns(*v, positions, requests, take)));
    }
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2}));
  }
}

}  // namespace
}  // namespace tabrix::engine
