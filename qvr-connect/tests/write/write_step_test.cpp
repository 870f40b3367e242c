/*
 * Checks the JSON written for a write step's target, which is a table, a procedure or a query text
 * with its parameters. Two helpers fill the inputs, and the results are compared as compact text,
 * so the order of the keys and the presence of null members count as well as the values.
 */
#include "qvr-connect/write/write_step.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-core/json/write.hpp"

namespace qvr::connect {
namespace write_step_test {

namespace core = tabrix::core;
using core::TextParameter;
using core::ValueType;

// Leaves `delimiter`, `required` and `default_value` as they are by default; a test that needs
// them sets them afterwards.
TextParameter write_step_parameter(std::string name, ValueType type, bool list = false) {
  TextParameter p;
  p.name = std::move(name);
  p.type = type;
  p.list = list;
  return p;
}

// The hash is stored as given and not computed from the text, so a case can pair any two.
WriteStepText write_step_text(std::string text, std::string hash, std::vector<TextParameter> parameters,
                              std::uint64_t id) {
  WriteStepText t;
  t.text = std::move(text);
  t.text_hash = std::move(hash);
  t.parameters = std::move(parameters);
  t.query_text_id = id;
  return t;
}

TEST(WriteStepTargetJson, EachTargetByteForByte) {
  TextParameter ids = write_step_parameter("@ids", ValueType::Int, true);
  ids.delimiter = ",";
  // This parameter is required and has a default, yet the expected JSON shows neither: only name,
  // type, list and, where set, the delimiter are written.
  TextParameter day = write_step_parameter("@day", ValueType::Date);
  day.required = true;
  day.default_value = core::json::Value("2024-01-01");
  struct Case {
    WriteStepTarget target;
    std::string_view json;
  };
  // Tables and procedures carry the text members as 0 or null and have no "parameters"; a text has
  // a null object and writes "parameters" even when empty. An empty hash stays "" and does not
  // become null. The largest 64-bit id must appear with all its digits, which a detour through a
  // double or a signed integer would lose.
  const Case cases[] = {
      {WriteStepTable{"dbo.Orders"},
       R"({"kind":"table","object":{"name":"dbo.Orders","type":"table"},"queryTextId":0,"statement":null,"textHash":null})"},
      // The name as given: neither parsed nor quoted.
      {WriteStepProcedure{"[dbo].[Close Order]"},
       R"({"kind":"procedure","object":{"name":"[dbo].[Close Order]","type":"procedure"},"queryTextId":0,"statement":null,"textHash":null})"},
      {write_step_text("UPDATE t SET a = @a", "", {}, 7),
       R"({"kind":"text","object":null,"queryTextId":7,"statement":"UPDATE t SET a = @a","textHash":"","parameters":[]})"},
      {write_step_text("EXEC p @ids, @day", "ab12", {ids, day}, std::numeric_limits<std::uint64_t>::max()),
       R"({"kind":"text","object":null,"queryTextId":18446744073709551615,"statement":"EXEC p @ids, @day",)"
       R"("textHash":"ab12","parameters":[{"name":"@ids","type":"int","list":true,"delimiter":","},)"
       R"({"name":"@day","type":"date","list":false}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::json::to_compact(write_step_target_json(c.target)), c.json);
}

TEST(WriteStepTargetJson, ParameterTypeWords) {
  // The words are written out here so that a changed word fails, whatever the enumerators are
  // called.
  const std::pair<ValueType, std::string_view> words[] = {
      {ValueType::Text, "text"}, {ValueType::Int, "int"},           {ValueType::Decimal, "decimal"},
      {ValueType::Date, "date"}, {ValueType::Datetime, "datetime"}, {ValueType::Bool, "bool"},
  };
  for (const auto& [type, word] : words) {
    const TextParameter parameter = write_step_parameter("p", type);
    // The function takes a pointer and a count, so a single parameter serves as a list of one.
    EXPECT_EQ(core::json::to_compact(core::json::Value(text_parameters_json({&parameter, 1}))),
              R"([{"name":"p","type":")" + std::string(word) + R"(","list":false}])");
  }
}

}  // namespace write_step_test
}  // namespace qvr::connect
