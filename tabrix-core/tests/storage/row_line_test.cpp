// The direct reading of an imported row's line into its record, held against the general way
// (`parse_value`, then `row_to_record`) line by line: a line it takes gives the very record the
// general way gives, down to the chunk bytes stored for it, and the lines it must take (the plain
// ones) it does take, so that the general way is left only what it alone can answer.
#include "tabrix-core/storage/row_line.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/operation.hpp"
#include "tabrix-testing/row_lines.hpp"

namespace tabrix::core {
namespace row_line_test {
namespace {

using test::RowLineTaken;

// What the general way makes of a line: its record, or why it has none.
std::expected<Record, std::string> general_record(std::string_view line, const DatasetSchema& schema,
                                                  std::uint64_t id) {
  auto value = json::parse_value(line);
  if (!value) return std::unexpected("does not read: " + value.error().message);
  const json::Object* row = value->if_object();
  if (row == nullptr) return std::unexpected(std::string("not an object"));
  return row_to_record(*row, schema, id);
}

std::string stored_bytes(const Record& record) { return chunk_json_part(std::span(&record, 1)).json; }

// A record as an import hands it back to be read into again: every member holds something.
Record used_record() {
  Record used;
  used.record_id = 77;
  used.version = 5;
  used.deleted = true;
  used.key = "left over";
  used.fields.insert_or_assign(1, CellValue("old"));
  used.fields.insert_or_assign(999, CellValue(3.5));
  used.field_versions.insert_or_assign(999, 4);
  used.field_versions.insert_or_assign(2, 2);
  return used;
}

// Whether the direct reading took `line`; fails the test when what it took differs from the
// general way's record, or when reading into a used record takes another line or makes another
// record than reading afresh.
bool check_line(const RowLineReader& reader, const DatasetSchema& schema, const std::string& line) {
  const std::optional<Record> direct = reader.read(line, 9);
  Record used = used_record();
  const bool into = reader.read_into(line, 9, used);
  EXPECT_EQ(into, direct.has_value()) << line;
  if (into && direct) {
    EXPECT_TRUE(used == *direct) << line << ": read into a used record, " << stored_bytes(used);
  }
  if (!direct) return false;
  const auto general = general_record(line, schema, 9);
  EXPECT_TRUE(general) << line << ": taken, but the general way gives " << general.error();
  if (!general) return true;
  EXPECT_EQ(stored_bytes(*direct), stored_bytes(*general)) << line;
  EXPECT_TRUE(*direct == *general) << line;
  return true;
}

constexpr std::array kModes = {DateTimeMode::WallClock, DateTimeMode::Zoned};

TEST(RowLineReader, TakesThePlainLinesAsTheGeneralWayReadsThemAndLeavesItTheRest) {
  for (const DateTimeMode mode : kModes) {
    const DatasetSchema schema = test::row_line_schema(mode);
    const RowLineReader reader(schema);
    for (const auto& [line, taken] : test::row_line_cases()) {
      const bool want = taken == RowLineTaken::Yes || (taken == RowLineTaken::ZonedOnly && mode == DateTimeMode::Zoned);
      EXPECT_EQ(check_line(reader, schema, line), want) << line << (mode == DateTimeMode::Zoned ? " (zoned)" : "");
    }
  }
}

TEST(RowLineReader, RandomAndBrokenLinesGiveWhatTheGeneralWayGives) {
  for (const DateTimeMode mode : kModes) {
    const DatasetSchema schema = test::row_line_schema(mode);
    const RowLineReader reader(schema);
    test::CaseRandom random(mode == DateTimeMode::Zoned ? 0x5eed2 : 0x5eed1);
    std::size_t taken = 0;
    std::size_t recorded = 0;  // lines the general way makes a record of
    constexpr std::size_t kLines = 40'000;
    for (std::size_t i = 0; i < kLines; ++i) {
      const std::string line = test::random_row_line(random);
      if (check_line(reader, schema, line)) ++taken;
      if (general_record(line, schema, 9)) ++recorded;
      if (::testing::Test::HasFailure()) return;
    }
    // The draw makes plenty of both kinds; most lines the general way records are plain ones.
    EXPECT_GT(taken, kLines / 20);
    EXPECT_GT(recorded - taken, kLines / 50);
  }
}

TEST(RowLineReader, WideSchemasAndRepeatedFieldNames) {
  DatasetSchema wide;
  for (std::uint32_t i = 1; i <= 300; ++i) wide.fields.push_back({i, "f" + std::to_string(i), FieldType::Number});
  wide.fields.push_back({301, "f7", FieldType::Text});  // a second "f7", never read
  const RowLineReader reader(wide);
  std::string line = "{";
  for (std::uint32_t i = 300; i >= 1; --i) line += "\"f" + std::to_string(i) + "\":" + std::to_string(i) + (i > 1 ? "," : "}");
  EXPECT_TRUE(check_line(reader, wide, line));
  EXPECT_EQ(reader.read(line, 1)->fields.size(), 300u);
  // The last field of the table given twice: the seen marks reach past the first words.
  EXPECT_FALSE(check_line(reader, wide, R"({"f300":1,"f299":2,"f300":3})"));
  EXPECT_FALSE(check_line(reader, wide, R"({"f7":"x"})"));
  EXPECT_TRUE(check_line(reader, wide, R"({"f7":7})"));
}

}  // namespace
}  // namespace row_line_test
}  // namespace tabrix::core
