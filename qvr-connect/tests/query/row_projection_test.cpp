/*
 * Checks how a prepared read and a row of source texts become one JSON record.
 * project_rows_to_columns first settles the column names into positions; the projection it returns
 * then goes with a row to project_row, which builds an object or drops the row, and to
 * append_projected_row, which writes the same record onto the end of a string. Both add the cells
 * they had to blank to a counter owned by the caller. Hand-written cases pin the expected JSON,
 * and a random run then holds the direct writer to the output of the object.
 */
#include "qvr-connect/query/row_projection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"

namespace qvr::connect {
namespace {

namespace core = tabrix::core;
using connect::ColumnKind;
using core::FieldType;
using core::FilterOperator;

// The target type defaults to Text, so a test names one where it matters. std::nullopt is a value
// of its own here: a column with no target type, which still gets its place in the record.
connect::ColumnDescription row_projection_column(std::string name, ColumnKind kind,
                                              std::optional<FieldType> target = FieldType::Text) {
  connect::ColumnDescription column;
  column.name = std::move(name);
  column.kind = kind;
  column.tabrix_type = target;
  return column;
}

// Stands for a NULL cell in the rows below. That differs from an empty text, which is a cell with
// a value.
constexpr std::nullopt_t kRowProjectionNull = std::nullopt;

// A name that occurs twice resolves to its first position, so the second "a" gets 0 and not 3. Its
// head still keeps its own kind and target, which is why the heads differ while the positions
// agree.
TEST(ProjectRowsToColumns, PositionsAreSettledByNameOnce) {
  PreparedRead table;
  table.columns = {row_projection_column("a", ColumnKind::Text), row_projection_column("b", ColumnKind::Integer),
                   row_projection_column("c", ColumnKind::Date, FieldType::Date),
                   row_projection_column("a", ColumnKind::Integer, FieldType::Number)};
  // One filter names a chosen column and the other a name found nowhere, so the filter positions
  // are 1 and kNoColumn. A missing filter column is no error at this stage; what it means is
  // decided when a row is tested.
  table.filters = {BoundFilter{row_projection_column("b", ColumnKind::Integer), {SourceValue{std::int64_t{1}}},
                               FilterOperator::Gt},
                   BoundFilter{row_projection_column("z", ColumnKind::Text), {}, FilterOperator::IsBlank}};
  const RowProjection projection = project_rows_to_columns(table, true);
  EXPECT_EQ(projection.heads, (std::vector<ColumnHead>{{"a", ColumnKind::Text, FieldType::Text},
                                                       {"b", ColumnKind::Integer, FieldType::Text},
                                                       {"c", ColumnKind::Date, FieldType::Date},
                                                       {"a", ColumnKind::Integer, FieldType::Number}}));
  EXPECT_EQ(projection.column_positions, (std::vector<std::size_t>{0, 1, 2, 0}));
  EXPECT_EQ(projection.filters, table.filters);
  EXPECT_EQ(projection.filter_positions, (std::vector<std::size_t>{1, kNoColumn}));
  EXPECT_TRUE(projection.keep_offsets);

  // A read whose result has columns of its own finds the chosen ones among them; an empty result
  // list finds none.
  PreparedRead text = table;
  // From here the names are looked up in result_columns instead of the chosen columns: "a" is
  // third and gives 2, "b" is absent and gives kNoColumn, "c" is first and gives 0. The "A" behind
  // "a" does not take its place.
  text.result_shape = ResultShape::ResultColumns;
  text.result_columns = {row_projection_column("c", ColumnKind::Text), row_projection_column("x", ColumnKind::Text),
                         row_projection_column("a", ColumnKind::Text), row_projection_column("A", ColumnKind::Text)};
  EXPECT_EQ(project_rows_to_columns(text, false).column_positions, (std::vector<std::size_t>{2, kNoColumn, 0, 2}));
  // The shape is still ResultColumns, so an empty list must not fall back to the order of the
  // chosen columns. The four chosen columns give kNoColumn four times.
  text.result_columns.clear();
  EXPECT_EQ(project_rows_to_columns(text, false).column_positions,
            (std::vector<std::size_t>(4, kNoColumn)));
}

// Runs one table of cases through both writers, so a new rule for a cell needs a single entry here
// to be checked in the object and in the directly written text.
TEST(ProjectRow, RecordsFiltersAndTheBlankedCounter) {
  struct Case {
    const char* what;
    std::vector<connect::ColumnDescription> columns;
    std::vector<BoundFilter> filters;
    SourceRow row;
    // True writes 10:00:00+02 with its offset, false turns it into 08:00:00 without one. The flag
    // affects the record alone: filters compare the UTC reading either way, as the last case
    // shows.
    bool keep_offsets;
    std::optional<std::string> record;  // nothing: the row is left out
    // How many cells this row adds to the counter, not the total. A cell counts when it held a
    // text that its target type cannot take: "1,234", "1" and "7" in the second case make 3, while
    // the NULL beside them is written as null and not counted.
    std::uint64_t blanked;
  };
  const auto col = [](std::string name, ColumnKind kind, std::optional<FieldType> target = FieldType::Text) {
    return row_projection_column(std::move(name), kind, target);
  };
  const auto text_filter = [col](std::string column, FilterOperator op, std::vector<SourceValue> values) {
    return BoundFilter{col(std::move(column), ColumnKind::Text, FieldType::Text), std::move(values), op};
  };
  // The kind of the source column decides as well as the text: "7" from a Text column is blanked
  // under a Number target, though " 42" from an Integer column becomes 42. In the failing filter
  // case the first filter passes, since Eq ignores case, and 10 > 10 then fails; the "abc" under a
  // Number target would have been blanked, so the expected 0 shows that a dropped row leaves the
  // counter alone.
  const Case cases[] = {
      {"kinds and nulls",
       {col("t", ColumnKind::Text), col("i", ColumnKind::Integer, FieldType::Number),
        col("f", ColumnKind::Float, FieldType::Number), col("b", ColumnKind::Boolean, FieldType::Text),
        col("n", ColumnKind::Text, std::nullopt)},
       {},
       {"  x ", " 42", "1.5", "yes", kRowProjectionNull},
       false,
       R"({"t":"  x ","i":42,"f":1.5,"b":"TRUE","n":null})",
       0},
      {"a number column blanks texts and bools but not NULLs",
       {col("i", ColumnKind::Integer, FieldType::Number), col("b", ColumnKind::Boolean, FieldType::Number),
        col("t", ColumnKind::Text, FieldType::Number), col("z", ColumnKind::Integer, FieldType::Number)},
       {},
       {"1,234", "1", "7", kRowProjectionNull},
       false,
       R"({"i":null,"b":null,"t":null,"z":null})",
       3},
      {"a date column keeps date and date-time texts only",
       {col("d", ColumnKind::Date, FieldType::Date), col("w", ColumnKind::Text, FieldType::Date),
        col("n", ColumnKind::Integer, FieldType::Date), col("o", ColumnKind::Text, FieldType::Date),
        col("s", ColumnKind::Text, FieldType::Date), col("z", ColumnKind::Date, FieldType::Date)},
       {},
       {"2024-05-01", "word", "42", "2024-03-01T10:00:00+02:00", "2024-03-01 10:00", kRowProjectionNull},
       false,
       R"({"d":"2024-05-01","w":null,"n":null,"o":"2024-03-01T10:00:00+02:00","s":"2024-03-01 10:00","z":null})",
       2},
      {"offsets kept when asked",
       {col("o", ColumnKind::DateTimeOffset, FieldType::Date)},
       {},
       {"2024-03-01 10:00:00+02"},
       true,
       R"({"o":"2024-03-01T10:00:00+02:00"})",
       0},
      {"offsets brought to UTC otherwise",
       {col("o", ColumnKind::DateTimeOffset, FieldType::Date)},
       {},
       {"2024-03-01 10:00:00+02"},
       false,
       R"({"o":"2024-03-01T08:00:00"})",
       0},
      {"a short row gives nulls for the missing cells",
       {col("a", ColumnKind::Text), col("b", ColumnKind::Integer, FieldType::Number)},
       {},
       {"x"},
       false,
       R"({"a":"x","b":null})",
       0},
      {"two heads of one name: the later value in the first's place",
       {col("a", ColumnKind::Text), col("b", ColumnKind::Text), col("a", ColumnKind::Text, FieldType::Number)},
       {},
       {"x", "y"},
       false,
       R"({"a":null,"b":"y"})",
       1},
      {"names are escaped in the record",
       {col("a\"b", ColumnKind::Text), col("\n", ColumnKind::Integer, FieldType::Number)},
       {},
       {"x", "3"},
       false,
       R"({"a\"b":"x","\n":3})",
       0},
      {"a passing filter",
       {col("a", ColumnKind::Text), col("i", ColumnKind::Integer, FieldType::Number)},
       {text_filter("a", FilterOperator::Eq, {SourceValue{std::string("ABC")}}),
        BoundFilter{col("i", ColumnKind::Integer), {SourceValue{std::int64_t{9}}}, FilterOperator::Gt}},
       {"abc", "10"},
       false,
       R"({"a":"abc","i":10})",
       0},
      {"a failing filter leaves the row out and the counter alone",
       {col("a", ColumnKind::Text, FieldType::Number), col("i", ColumnKind::Integer, FieldType::Number)},
       {text_filter("a", FilterOperator::Eq, {SourceValue{std::string("ABC")}}),
        BoundFilter{col("i", ColumnKind::Integer), {SourceValue{std::int64_t{10}}}, FilterOperator::Gt}},
       {"abc", "10"},
       false,
       std::nullopt,
       0},
      {"a filter on a column the result lacks sees no value",
       {col("a", ColumnKind::Text)},
       {text_filter("gone", FilterOperator::Eq, {SourceValue{std::string("")}})},
       {"x"},
       false,
       std::nullopt,
       0},
      {"isBlank passes a missing column",
       {col("a", ColumnKind::Text)},
       {text_filter("gone", FilterOperator::IsBlank, {})},
       {"x"},
       false,
       R"({"a":"x"})",
       0},
      {"filters read offsets in UTC whatever the flag",
       {col("o", ColumnKind::DateTimeOffset, FieldType::Date)},
       // A hand-made text pattern, which sees the cell's text as the filter reads it.
       {BoundFilter{col("o", ColumnKind::DateTimeOffset),
                    {SourceValue{std::string("2024-03-01T08:00")}},
                    FilterOperator::StartsWith}},
       {"2024-03-01T10:00:00+02:00"},
       true,
       R"({"o":"2024-03-01T10:00:00+02:00"})",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PreparedRead read;
    read.columns = c.columns;
    read.filters = c.filters;
    // The filters' columns are result columns too where the chosen ones lack them.
    read.result_shape = ResultShape::ResultColumns;
    // A filter on "gone" is in neither list, so it gets kNoColumn: Eq then fails even against an
    // empty text, and IsBlank passes.
    read.result_columns = c.columns;
    const RowProjection projection = project_rows_to_columns(read, c.keep_offsets);
    // Starts at 5 and not 0, so a writer that sets the counter instead of adding to it is caught.
    std::uint64_t blanked = 5;
    const auto record = project_row(projection, c.row, blanked);
    // Must stop the test on a mismatch, because the expected record is dereferenced below once a
    // record exists.
    ASSERT_EQ(record.has_value(), c.record.has_value());
    if (record) {
      EXPECT_EQ(core::json::write_json_text(core::json::Value(*record)), *c.record);
    }
    EXPECT_EQ(blanked, 5 + c.blanked);
    // Written straight after what the buffer holds, as the object would be written.
    std::string written = "before\n";
    blanked = 5;
    EXPECT_EQ(append_projected_row(written, projection, c.row, blanked), c.record.has_value());
    // Covers two rules at once: the text already in the buffer stays, and a dropped row adds
    // nothing to it, not even a brace or a comma.
    EXPECT_EQ(written, "before\n" + c.record.value_or(""));
    EXPECT_EQ(blanked, 5 + c.blanked);
  }
}


// The row writer writes some cells straight from their texts; every cell must come out as the
// record's object writes it, blanks counted alike, whatever the column's kind, target and text.
TEST(AppendProjectedRow, WritesTheBytesOfTheRecordsObject) {
  // Picked for the borders of number and text handling: the int64 limits and one past them, a
  // double overflow in 1e400, leading zeros and signs, dates with and without offset, control
  // characters and broken UTF-8. The text with a NUL is given its length of 8, since a plain
  // literal would end at the NUL.
  const std::vector<std::optional<std::string>> texts = {
      std::nullopt, "", " ", "0", "-0", "+0", "00", "007", "1", "-1", "+5", " 42", "42 ", "12345678901234567",
      "123456789012345678", "-123456789012345678", "1234567890123456789", "9223372036854775807",
      "-9223372036854775808", "9223372036854775808", "99999999999999999999999", "1.0", "1.50", "-.5", "1e3",
      "1E-2", "2.5e+10", "1e400", "Infinity", "-inf", "NaN", "1,234", "0x10", "12a", "-", "--1",
      "t", "yes", "FALSE", "2024-03-01", "2024-03-01 10:00:00.5", "2024-03-01T10:00:00+02:00", "1 day 02:03:04",
      "12:30", "say \"hi\"\\ \n\t\r\x01\x1f end", "caf\xc3\xa9", "bad \xff\xfe utf8", "\xc3", "\xed\xa0\x80",
      std::string("nul\0byte", 8), "{\"json\":[1]}", "\xe2\x80\xa8 line separator"};
  const std::vector<ColumnKind> kinds = {ColumnKind::Text,     ColumnKind::Guid,          ColumnKind::Boolean,
                                         ColumnKind::Date,     ColumnKind::DateTime,      ColumnKind::DateTimeOffset,
                                         ColumnKind::Time,     ColumnKind::Integer,       ColumnKind::Decimal,
                                         ColumnKind::Float,    ColumnKind::Unsupported};
  const std::vector<std::optional<FieldType>> targets = {std::nullopt, FieldType::Text, FieldType::Number,
                                                         FieldType::Date};
  // The fixed seed makes a failing round come back on the next run. The distributions are left to
  // the standard library, so another library may draw other rounds.
  std::mt19937 random(20261230);
  // The bounds of the distribution are inclusive, hence n - 1. An n of 0 would wrap around, so the
  // lists above must not be empty.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 4000; ++round) {
    PreparedRead read;
    // One to four columns named c0, c1 and so on. The names are distinct and no filter is set, so
    // duplicate heads and dropped rows stay with the hand-written cases.
    const std::size_t width = 1 + pick(4);
    for (std::size_t c = 0; c < width; ++c) {
      read.columns.push_back(row_projection_column("c" + std::to_string(c), kinds[pick(kinds.size())],
                                                   targets[pick(targets.size())]));
    }
    SourceRow row;
    // Sometimes a cell short, so that a column finds no text.
    const std::size_t cells = pick(8) == 0 ? width - 1 : width;
    for (std::size_t c = 0; c < cells; ++c) row.push_back(texts[pick(texts.size())]);
    const RowProjection projection = project_rows_to_columns(read, pick(2) == 0);
    std::uint64_t object_blanked = 0;
    const auto record = project_row(projection, row, object_blanked);
    // Without filters no row may be left out, not even the empty row that a single column with a
    // missing cell gives.
    ASSERT_TRUE(record.has_value());
    std::string written = "x";
    std::uint64_t written_blanked = 0;
    ASSERT_TRUE(append_projected_row(written, projection, row, written_blanked));
    // The object's compact form is the reference. Someone adding a shortcut to the row writer
    // should see it fail here with the round number if it changes one byte.
    ASSERT_EQ(written, "x" + core::json::to_compact(core::json::Value(*record))) << round;
    ASSERT_EQ(written_blanked, object_blanked) << round;
  }
}

}  // namespace
}  // namespace qvr::connect
