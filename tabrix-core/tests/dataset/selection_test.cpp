// The columns of a selection a client sends: the five column types, the optional source and the
// whole-number dataset id it names.

#include "tabrix-core/dataset/selection.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::expect_form;
using test::expect_reads;

TEST(ColumnRead, TypesAndSource) {
  using Case = test::ReadCase<Column>;
  // Each case gives the text, the expected error (null when the read succeeds) and the expected
  // column. A column also reads from an array in the order name, type, source; the source may be
  // left off the end, but the type may not. Dataset ids take the full u64 range:
  // 18446744073709551615 reads, while one more no longer fits an integer, becomes a floating point
  // number and is refused by type. 4.0 and 4e2 are refused too, although their values are whole,
  // and -4 is an integer but out of range.
  const Case cases[] = {
      {R"({"name":"Flag","type":"boolean"})", nullptr, Column{"Flag", ColumnType::Boolean, std::nullopt}},
      {R"({"name":"Mixed","type":"any","source":null})", nullptr, Column{"Mixed", ColumnType::Any, std::nullopt}},
      {R"({"name":"Day","type":"date","source":{"datasetId":0,"field":"When"}})", nullptr,
       Column{"Day", ColumnType::Date, ColumnSource{0, "When"}}},
      {R"({"source":{"field":"R","datasetId":18446744073709551615},"type":"text","name":"R"})", nullptr,
       Column{"R", ColumnType::Text, ColumnSource{18446744073709551615u, "R"}}},
      {R"(["Amount","number"])", nullptr, Column{"Amount", ColumnType::Number, std::nullopt}},
      {R"(["Amount","number",[4,"Total"]])", nullptr, Column{"Amount", ColumnType::Number, ColumnSource{4, "Total"}}},
      {R"({"name":"Flag","type":"Boolean"})",
       "unknown variant `Boolean`, expected one of `text`, `number`, `date`, `boolean`, `any` at line 1 column 31"},
      {R"({"name":"Flag"})", "missing field `type` at line 1 column 15"},
      {R"(["Amount"])", "invalid length 1, expected struct Column with 3 elements at line 1 column 10"},
      {R"(["Amount","number",null,1])", "trailing characters at line 1 column 25"},
      {R"({"name":"R","type":"text","source":{"datasetId":4}})", "missing field `field` at line 1 column 50"},
      {R"({"name":"R","type":"text","source":{"datasetId":-4,"field":"R"}})",
       "invalid value: integer `-4`, expected u64 at line 1 column 50"},
      {R"({"name":"R","type":"text","source":{"datasetId":4.0,"field":"R"}})",
       "invalid type: floating point `4.0`, expected u64 at line 1 column 51"},
      {R"({"name":"R","type":"text","source":{"datasetId":4e2,"field":"R"}})",
       "invalid type: floating point `400.0`, expected u64 at line 1 column 51"},
      {R"({"name":"R","type":"text","source":{"datasetId":"4","field":"R"}})",
       "invalid type: string \"4\", expected u64 at line 1 column 51"},
      {R"({"name":"R","type":"text","source":{"datasetId":18446744073709551616,"field":"R"}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 68"},
  };
  expect_reads<Column>(cases);
}

// An unset source leaves its key out instead of writing null, while the reader above takes both.
// Text that came in with "source":null is therefore not what the writer gives back.
TEST(ColumnWrite, SourceOnlyWhenThereIsOne) {
  expect_form(Column{"Flag", ColumnType::Boolean, std::nullopt}, R"({"name":"Flag","type":"boolean"})");
  // Keys come out in a fixed order, name, type, source, whatever order a client used when sending
  // them.
  expect_form(Column{"Day", ColumnType::Date, ColumnSource{4, "When"}},
              R"({"name":"Day","type":"date","source":{"datasetId":4,"field":"When"}})");
}

}  // namespace
}  // namespace tabrix::core
