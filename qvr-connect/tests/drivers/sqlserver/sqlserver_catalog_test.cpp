/*
 * Checks how rows read from the SQL Server catalog become column and parameter descriptions, and
 * how parameters become the declaration and argument lists of a T-SQL statement. No server is
 * involved: catalog_row builds each row by hand from typed cells, so a test can supply a NULL, a
 * cell of the wrong type or a row cut short. The conversions find their cells by position, so the
 * order of the values in a row is part of what is tested. Whole descriptions are compared, which
 * means a field that should stay absent is checked as strictly as one that is filled.
 */
#include "drivers/sqlserver/sqlserver_catalog.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/cell/field_type.hpp"

namespace qvr::connect {
namespace sqlserver_catalog_test {

namespace core = tabrix::core;
using connect::ColumnDescription;
using connect::ColumnKind;
using core::FieldType;
using connect::ParameterDescription;
using tesmark::ColumnValue;
using tesmark::ResultRow;

/// A row of `data`, with one column per value unless `columns` says fewer or more.
ResultRow catalog_row(std::vector<ColumnValue> data, std::optional<std::size_t> columns = std::nullopt) {
  ResultRow row;
  // The size is taken before the next line moves data away. The columns are default-made and carry
  // no useful names, so what a test gets back can depend on their number but not on what they are
  // called.
  row.columns = std::make_shared<const std::vector<tesmark::ResultColumn>>(columns.value_or(data.size()));
  row.data = std::move(data);
  return row;
}

// These makers fix the exact type of a cell, and the type matters: int32(1) in the place of a bit
// is not read as true, and text("6") in the place of a number is not read as 6.
ColumnValue text(const char* value) { return ColumnValue::of<std::string>(value); }
ColumnValue int32(std::int32_t value) { return ColumnValue::of<std::int32_t>(value); }
ColumnValue bit(bool value) { return ColumnValue::of<bool>(value); }
// A NULL cell still has a type, so a NULL text and a NULL int are different values to build,
// though both read as absent.
const ColumnValue kNullText = ColumnValue::null<std::string>();
const ColumnValue kNullInt = ColumnValue::null<std::int32_t>();

// Integers of 8 to 64 bits widen to int64. A bit, a numeric, a text or a double gives nullopt even
// when it holds a whole value such as 7.0, and so does NULL.
TEST(TdsRowWholeNumber, WidensWholeNumbersOnly) {
  struct Case {
    ResultRow row;
    std::size_t index;
    std::optional<std::int64_t> number;
  };
  // The lowest 32-bit value is written as a subtraction because 2'147'483'648 does not fit an int.
  // 9'007'199'254'740'993 is 2^53 + 1, which a double cannot hold, so a detour through floating
  // point would return a neighbour and fail the case.
  const Case cases[] = {
      {catalog_row({ColumnValue::of<std::uint8_t>(255)}), 0, 255},
      {catalog_row({ColumnValue::of<std::int16_t>(7)}), 0, 7},
      {catalog_row({int32(-2'147'483'647 - 1)}), 0, -2'147'483'648LL},
      {catalog_row({ColumnValue::of<std::int64_t>(9'007'199'254'740'993LL)}), 0, 9'007'199'254'740'993LL},
      {catalog_row({kNullInt}), 0, std::nullopt},
      {catalog_row({ColumnValue::null<std::int16_t>()}), 0, std::nullopt},
      {catalog_row({bit(true)}), 0, std::nullopt},
      {catalog_row({ColumnValue::of<tesmark::Numeric>(tesmark::Numeric{})}), 0, std::nullopt},
      {catalog_row({text("7")}), 0, std::nullopt},
      {catalog_row({ColumnValue::of<double>(7.0)}), 0, std::nullopt},
      // Past the values, and past the columns although a value is there.
      {catalog_row({int32(1)}, 2), 1, std::nullopt},
      {catalog_row({int32(1), int32(2)}, 1), 1, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The rows have no label of their own, so the position in the table identifies a failing case.
    SCOPED_TRACE(i);
    EXPECT_EQ(tds_row_whole_number(cases[i].row, cases[i].index), cases[i].number);
  }
}

// An empty text is a value and is kept, while a NULL, an integer and a row without cells are
// passed over: six rows give three names, in their original order.
TEST(SqlServerCatalogRows, FirstTextCellsSkipRowsWithoutOne) {
  const std::vector<ResultRow> rows{catalog_row({text("master")}), catalog_row({kNullText}),
                                    catalog_row({text("")}), catalog_row({int32(3)}), catalog_row({}),
                                    catalog_row({text("sales")})};
  EXPECT_EQ(tds_first_text_cells(rows), (std::vector<std::string>{"master", "", "sales"}));
}

// The cells are name, ordinal, type and nullable. The type is trimmed, cut at its parenthesis and
// lower-cased, so " datetime2(7) " becomes "datetime2" and "DECIMAL(18,2)" becomes "decimal"; the
// numbers inside the parentheses are not carried into precision or scale.
TEST(SqlServerCatalogRows, DescribedColumnsTakeTheTypeBeforeItsParenthesis) {
  // The ordinal may arrive as a 16, 32 or 64-bit integer. The last three rows hold unusable cells:
  // a NULL name becomes "", a NULL, textual or missing ordinal becomes 0, and a nullable cell that
  // is NULL, missing or not a bit becomes false.
  const std::vector<ResultRow> rows{
      catalog_row({text("id"), int32(1), text("int"), bit(false)}),
      catalog_row({text("name"), ColumnValue::of<std::int16_t>(2), text("nvarchar(50)"), bit(true)}),
      catalog_row({text("amount"), ColumnValue::of<std::int64_t>(3), text("DECIMAL(18,2)"), bit(true)}),
      catalog_row({text("notes"), int32(4), text("varchar(max)"), ColumnValue::null<bool>()}),
      catalog_row({kNullText, kNullInt, text(" datetime2(7) "), bit(true)}),
      catalog_row({text("blob"), text("6"), kNullText, int32(1)}),
      catalog_row({text("short")}),
  };
  const auto column = [](const char* name, std::int32_t ordinal, const char* type, bool nullable, ColumnKind kind,
                         std::optional<FieldType> field) {
    // The three absent values are length, precision and scale, which this conversion leaves empty
    // for each of the rows.
    return ColumnDescription{name, ordinal, type, std::nullopt, std::nullopt, std::nullopt, nullable, kind, field};
  };
  const std::vector<ColumnDescription> expected{
      column("id", 1, "int", false, ColumnKind::Integer, FieldType::Number),
      column("name", 2, "nvarchar", true, ColumnKind::Text, FieldType::Text),
      column("amount", 3, "decimal", true, ColumnKind::Decimal, FieldType::Number),
      column("notes", 4, "varchar", false, ColumnKind::Text, FieldType::Text),
      column("", 0, "datetime2", true, ColumnKind::DateTime, FieldType::Date),
      column("blob", 0, "", false, ColumnKind::Unsupported, std::nullopt),
      column("short", 0, "", false, ColumnKind::Unsupported, std::nullopt),
  };
  EXPECT_EQ(describe_rows_to_columns(rows), expected);
}

// The cells are name, id, type, length in bytes, precision, scale and nullable. Which facts
// survive depends on the type: nvarchar halves its 100 bytes to 50 characters, char keeps its 10,
// decimal keeps 10 and 2, datetime2 keeps its scale of 3 but not its precision, and int keeps none
// of them.
TEST(SqlServerCatalogRows, CatalogColumnsGetLengthsPrecisionAndScaleByType) {
  const auto row = [](const char* name, std::int32_t id, const char* type, std::int32_t bytes, std::int32_t precision,
                      std::int32_t scale, bool nullable) {
    return catalog_row({text(name), int32(id), text(type), int32(bytes), int32(precision), int32(scale), bit(nullable)});
  };
  const std::vector<ResultRow> rows{
      row("name", 1, "nvarchar", 100, 0, 0, true),
      row("notes", 2, "nvarchar", -1, 0, 0, true),
      row("code", 3, "char", 10, 0, 0, false),
      row("amount", 4, "decimal", 9, 10, 2, false),
      row("at", 5, "datetime2", 7, 23, 3, true),
      row("count", 6, "int", 4, 10, 0, false),
      row("hash", 7, "varbinary", 32, 0, 0, true),
      row("Total", 8, "NUMERIC", 9, 18, 4, true),
      // A row cut short and NULL facts read as 0.
      catalog_row({text("odd"), kNullInt, text("decimal"), kNullInt, kNullInt}),
  };
  // A length of -1 marks an unlimited type and is passed on as it is, not halved. The cut-short
  // "odd" row still yields a column: its decimal type asks for precision and scale, so they are
  // present as 0, and the missing nullable cell reads as false.
  const std::vector<ColumnDescription> expected{
      {"name", 1, "nvarchar", 50, std::nullopt, std::nullopt, true, ColumnKind::Text, FieldType::Text},
      {"notes", 2, "nvarchar", -1, std::nullopt, std::nullopt, true, ColumnKind::Text, FieldType::Text},
      {"code", 3, "char", 10, std::nullopt, std::nullopt, false, ColumnKind::Text, FieldType::Text},
      {"amount", 4, "decimal", std::nullopt, 10, 2, false, ColumnKind::Decimal, FieldType::Number},
      {"at", 5, "datetime2", std::nullopt, std::nullopt, 3, true, ColumnKind::DateTime, FieldType::Date},
      {"count", 6, "int", std::nullopt, std::nullopt, std::nullopt, false, ColumnKind::Integer, FieldType::Number},
      {"hash", 7, "varbinary", 32, std::nullopt, std::nullopt, true, ColumnKind::Unsupported, std::nullopt},
      {"Total", 8, "numeric", std::nullopt, 18, 4, true, ColumnKind::Decimal, FieldType::Number},
      {"odd", 0, "decimal", std::nullopt, 0, 0, false, ColumnKind::Decimal, FieldType::Number},
  };
  EXPECT_EQ(column_rows_to_columns(rows), expected);
}

TEST(SqlServerCatalogRows, ParametersTakeDefaultsFromTheCatalogOrTheDefinition) {
  const auto row = [](const char* name, std::int32_t id, const char* type, std::int32_t bytes, std::int32_t precision,
                      std::int32_t scale, bool output, bool readonly, bool has_default, bool table_type) {
    return catalog_row({text(name), int32(id), text(type), int32(bytes), int32(precision), int32(scale), bit(output),
                          bit(readonly), bit(has_default), bit(table_type)});
  };
  const std::vector<ResultRow> rows{
      row("@From", 1, "date", 3, 10, 0, false, false, false, false),
      row("@amount", 2, "decimal", 9, 10, 2, false, false, true, false),
      row("@name", 3, "nvarchar", 40, 0, 0, true, false, false, false),
      row("@at", 4, "datetime2", 8, 27, 7, false, false, false, false),
      row("@rows", 5, "table type", -1, 0, 0, false, true, false, true),
      row("@ids", 6, "table type", -1, 0, 0, false, true, false, false),
      row("@raw", 7, "varbinary", -1, 0, 0, false, false, false, false),
  };
  // Names are lower-cased here, the form in which scan_procedure_defaults returns them. "@from"
  // must therefore match the catalog's "@From" regardless of case, and "@nobody", which matches no
  // row, must add nothing.
  const std::vector<std::string> defaulted{"@from", "@nobody"};
  // The three flags after the scale are default, output and table-valued. "@From" has its default
  // from the list and "@amount" from its catalog bit, so either source is enough. "@ids" shows
  // that the readonly bit alone marks a table-valued parameter, without the table type bit.
  const std::vector<ParameterDescription> expected{
      {"@From", 1, "date", std::nullopt, std::nullopt, std::nullopt, true, false, false, ColumnKind::Date},
      {"@amount", 2, "decimal", std::nullopt, 10, 2, true, false, false, ColumnKind::Decimal},
      {"@name", 3, "nvarchar", 20, std::nullopt, std::nullopt, false, true, false, ColumnKind::Text},
      // The time types keep no scale as parameters.
      {"@at", 4, "datetime2", std::nullopt, std::nullopt, std::nullopt, false, false, false, ColumnKind::DateTime},
      {"@rows", 5, "table type", std::nullopt, std::nullopt, std::nullopt, false, false, true, ColumnKind::Unsupported},
      {"@ids", 6, "table type", std::nullopt, std::nullopt, std::nullopt, false, false, true, ColumnKind::Unsupported},
      {"@raw", 7, "varbinary", -1, std::nullopt, std::nullopt, false, false, false, ColumnKind::Unsupported},
  };
  EXPECT_EQ(parameter_rows_to_parameters(rows, defaulted), expected);
}

// Names come without "@" and get it here. The declaration follows the kind of the value and not
// its size: 1.5 is declared decimal(38,10) like any other decimal. A typed null uses its stated
// kind, an empty list uses the kind of its elements, and an unsupported kind falls back to
// nvarchar(max).
TEST(SqlServerCatalogRows, StatementParametersAreDeclaredByTheirKind) {
  const std::vector<SqlParam> params{
      {"name", SourceValue(std::string("x"))},
      {"id", SourceValue(std::int64_t{1})},
      {"amount", SourceValue(Decimal::parse("1.5").value())},
      {"ratio", SourceValue(0.5)},
      {"on", SourceValue(true)},
      {"day", TypedNull{ColumnKind::Date}},
      {"at", TypedNull{ColumnKind::DateTime}},
      {"zoned", TypedNull{ColumnKind::DateTimeOffset}},
      {"clock", TypedNull{ColumnKind::Time}},
      {"key", TypedNull{ColumnKind::Guid}},
      {"odd", TypedNull{ColumnKind::Unsupported}},
      {"ids", ValueList{{}, ColumnKind::Integer}},
      {"wide", DecimalText{"1e40"}},
  };
  EXPECT_EQ(statement_parameter_declarations(params),
            "@name nvarchar(max), @id bigint, @amount decimal(38,10), @ratio float, @on bit, @day date, "
            "@at datetime2, @zoned datetimeoffset, @clock time, @key uniqueidentifier, @odd nvarchar(max), "
            "@ids bigint, @wide decimal(38,10)");
  EXPECT_EQ(statement_parameter_declarations({}), "");
}

TEST(SqlServerCatalogRows, ProcedureParametersAreDeclaredAndPassedThrough) {
  const auto parameter = [](const char* name, const char* type, std::optional<std::int32_t> length,
                            std::optional<std::int32_t> precision, std::optional<std::int32_t> scale) {
    // Fields not set below keep their defaults, since the two lists are built from name, type,
    // length, precision and scale.
    ParameterDescription p;
    p.name = name;
    p.data_type = type;
    p.max_length = length;
    p.precision = precision;
    p.scale = scale;
    return p;
  };
  // Here the names already carry their "@". A text type with length -1 or no length is declared
  // with max, numeric without a precision becomes numeric(18,0), and the scale of datetime2 is not
  // written out.
  const std::vector<ParameterDescription> parameters{
      parameter("@name", "nvarchar", 50, std::nullopt, std::nullopt),
      parameter("@notes", "varchar", -1, std::nullopt, std::nullopt),
      parameter("@code", "char", std::nullopt, std::nullopt, std::nullopt),
      parameter("@amount", "decimal", std::nullopt, 10, 2),
      parameter("@total", "numeric", std::nullopt, std::nullopt, std::nullopt),
      parameter("@at", "datetime2", std::nullopt, std::nullopt, 3),
      parameter("@id", "int", std::nullopt, std::nullopt, std::nullopt),
  };
  EXPECT_EQ(parameter_declarations(parameters),
            "@name nvarchar(50), @notes varchar(max), @code char(max), @amount decimal(10,2), "
            "@total numeric(18,0), @at datetime2, @id int");
  // In an argument list the left side names the procedure's parameter and the right side the
  // variable holding the value. That variable is the one parameter_declarations declares, so both
  // functions must use the same names.
  EXPECT_EQ(parameter_pass_through_list(parameters),
            "@name = @name, @notes = @notes, @code = @code, @amount = @amount, @total = @total, @at = @at, @id = @id");
  EXPECT_EQ(parameter_declarations({}), "");
  EXPECT_EQ(parameter_pass_through_list({}), "");
}

}  // namespace sqlserver_catalog_test
}  // namespace qvr::connect
