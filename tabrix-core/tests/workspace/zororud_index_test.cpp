#include "tabrix-core/workspace/zororud_index.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

constexpr std::string_view kEntry =
    R"({"zororudId":7,"userId":3,"createdAt":"2024-05-31T23:59:59.500Z","question":"q","workflow":"w","type":"t",)"
    R"("outcome":"o","sources":[{"kind":"dataset","id":4,"name":"Sales"}],"filters":["Region: North"],)"
    R"("savedReportId":null,"savedQueryId":null,"pageTarget":{"reportId":12,"pageName":"P"},)"
    R"("addedAsPageIndex":null,"parentZororudId":null,"rerunOf":2,"hasError":false})";

TEST(ZororudIndexForm, RoundTripsAndLeavesOutEmptyErasures) {
  const std::string with = std::string(R"({"entries":[)") + std::string(kEntry) +
                           R"(],"erasures":[{"date":"2024-02-29","count":3}]})";
  auto index = json::read_json_text<ZororudIndex>(with);
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_EQ(json::write_json_text(*index), with);
  ASSERT_EQ(index->entries.size(), 1U);
  EXPECT_EQ(index->entries[0].rerun_of, 2U);
  EXPECT_EQ(index->entries[0].page_target, (PageTarget{12, "P"}));

  auto empty = json::read_json_text<ZororudIndex>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::write_json_text(*empty), R"({"entries":[]})");
}

TEST(ZororudIndexForm, RefusesBadMembers) {
  const std::string_view bad[] = {
      R"({"entries":null})",
      R"({"erasures":[{"date":"2024-02-30","count":1}]})",
      R"({"entries":[{"zororudId":-1}]})",
      R"({"entries":[{"ZororudId":1}]})",
      R"({"entries":[],"entries":[]})",
  };
  for (std::string_view text : bad) {
    EXPECT_FALSE(json::read_json_text<ZororudIndex>(text)) << text;
  }
  auto missing = json::read_json_text<ZororudIndex>(R"({"entries":[{"zororudId":1}]})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `userId`"), std::string::npos)
      << missing.error().to_string();
}

// An erasure's date is read like any other value: after the white space before it, and refused
// by its kind when it is not a text at all.
TEST(ZororudIndexForm, ErasureDateIsATextNamingARealDay) {
  struct Case {
    std::string_view text;
    std::string_view read;  ///< the erasure written back, or the refusal
  };
  const Case cases[] = {
      {R"({"date": "2024-05-31","count":3})", R"({"date":"2024-05-31","count":3})"},
      {"{\n  \"date\":\t\"2024-02-29\",\n  \"count\": 1\n}", R"({"date":"2024-02-29","count":1})"},
      {R"(["2024-05-31", 3])", R"({"date":"2024-05-31","count":3})"},
      {R"({"date": "2024-02-30","count":1})",
       R"(invalid value: string "2024-02-30", expected a date YYYY-MM-DD at line 1 column 21)"},
      {R"({"date": 20240531,"count":1})", "invalid type: integer `20240531`, expected a date YYYY-MM-DD at line 1 column 17"},
      {R"({"date":null,"count":1})", "invalid type: null, expected a date YYYY-MM-DD at line 1 column 12"},
      {R"({"date":["2024-05-31"],"count":1})", "invalid type: sequence, expected a date YYYY-MM-DD at line 1 column 8"},
  };
  for (const Case& c : cases) {
    auto r = json::read_json_text<MonthErasure>(c.text);
    EXPECT_EQ(r ? json::write_json_text(*r) : r.error().to_string(), c.read) << c.text;
  }
}

}  // namespace
}  // namespace tabrix::core
