// Typed chunk columns against the records they were built from: every value as the record read of
// its field gives it, numbers as doubles only when all are numbers, the marks and cells as stored;
// where columns come from (the column cache, shared by views of the same chunk, never the frame
// cache) and that they are gone with the dataset's caches; a damaged chunk fails as a record read
// of it fails.
#include "tabrix-engine/views/chunk_columns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generation_fixture.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "tabrix-engine/views/view_loading.hpp"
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

TEST_F(ChunkColumnsTest, ViewsOfAChunkShareItsColumnsUntilTheDatasetsCachesGo) {
  auto m = manifest(1, 1);
  m.chunks = {put_chunk("gen1/chunks/0.bin", {rec(1, "a"), rec(2, "b")})};
  const std::vector<ColumnRequest> requests = {{1, FormulaType::Text, false}};
  auto first = run(load_chunk_columns(*view(m), 0, requests));
  ASSERT_TRUE(first) << first.error().to_string();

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

}  // namespace
}  // namespace tabrix::engine
