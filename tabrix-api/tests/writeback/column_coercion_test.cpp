// Submitted values brought to a column's type: only the listed combinations convert.
#include "tabrix-api/writeback/column_coercion.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::api::column_coercion_test {
namespace {

using core::json::Value;

// Expected values are parsed by the same helper as the inputs, so a table row can be written as
// plain JSON on both sides.
Value json(const std::string& text) { return core::test::parsed(text); }

TEST(CoerceToColumnType, ConvertsOnlyTheListedCombinations) {
  struct Case {
    const char* type;
    const char* values;  // JSON array
    const char* coerced;
  };
  // Each array is coerced in one call and compared position by position. NUMBER accepts
  // surrounding spaces (" 2.5 " gives 2.5) where BOOLEAN does not (" true" stays text). "1e999" is
  // beyond the range of a double and stays text, and the lower-case type "text" converts nothing,
  // so type names match exactly.
  const Case cases[] = {
      {"TEXT", R"([true,false,12.5,3,-4,"x",null])", R"(["TRUE","FALSE","12.5","3","-4","x",null])"},
      {"NUMBER", R"([" 2.5 ","-1e3","+7",".5","5.","12a","inf","Infinity","NaN","0x10","",true,4])",
       R"([2.5,-1000.0,7.0,0.5,5.0,"12a","inf","Infinity","NaN","0x10","",true,4])"},
      {"NUMBER", R"(["1e999"])", R"(["1e999"])"},
      {"BOOLEAN", R"([1,0,2,0.0,"FALSE","True"," true","yes",null])",
       R"([true,false,2,false,false,true," true","yes",null])"},
      {"DATE", R"([true,"2024-01-01",1])", R"([true,"2024-01-01",1])"},
      {"text", R"([true])", R"([true])"},
  };
  for (const Case& c : cases) {
    // Comparing the written text keeps kinds apart: 4 and "4" differ here.
    EXPECT_EQ(core::json::to_compact(coerce_to_column_type(json(c.values), c.type)),
              core::json::to_compact(json(c.coerced)))
        << c.type << " " << c.values;
  }
}

}  // namespace
}  // namespace tabrix::api::column_coercion_test
