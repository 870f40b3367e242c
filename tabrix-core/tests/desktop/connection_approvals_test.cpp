// The approvals record's JSON form: the id first, the body's members flattened after it.
#include "tabrix-core/desktop/connection_approvals.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

TEST(ApprovalsDoc, WritesTheIdFirstAndTheBodyFlattenedInItsOwnOrder) {
  const std::string text = R"({"connectionId":"c1","texts":[],"approvedTexts":["a"],"pendingActions":{}})";
  auto read = json::read_json_text<ApprovalsDoc>(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->connection_id, "c1");
  ASSERT_EQ(read->body.size(), 3u);
  EXPECT_NE(read->body.find("approvedTexts"), nullptr);
  EXPECT_EQ(json::write_json_text(*read), text);

  // The id may stand anywhere when read; it is written first.
  auto moved = json::read_json_text<ApprovalsDoc>(R"({"texts":[1],"connectionId":"c2"})");
  ASSERT_TRUE(moved);
  EXPECT_EQ(json::write_json_text(*moved), R"({"connectionId":"c2","texts":[1]})");

  EXPECT_FALSE(json::read_json_text<ApprovalsDoc>(R"({"texts":[]})"));
  EXPECT_EQ(json::write_json_text(ApprovalsDoc{"c3", {}}), R"({"connectionId":"c3"})");
}

TEST(ApprovalsDoc, BuiltFromAnApprovalsValueOnlyWhenItHasMembersToFlatten) {
  struct Case {
    const char* approvals;
    const char* out;  // the record's text, or the refusal
  } cases[] = {
      {"null", R"({"connectionId":"c1"})"},
      {"{}", R"({"connectionId":"c1"})"},
      {R"({"texts":[],"approvedTexts":[{"queryTextId":5}]})",
       R"({"connectionId":"c1","texts":[],"approvedTexts":[{"queryTextId":5}]})"},
      {"[]", "can only flatten structs and maps (got a sequence)"},
      {"true", "can only flatten structs and maps (got a boolean)"},
      {"7", "can only flatten structs and maps (got an integer)"},
      {"-7", "can only flatten structs and maps (got an integer)"},
      {"7.5", "can only flatten structs and maps (got a float)"},
      {R"("texts")", "can only flatten structs and maps (got a string)"},
      // A body sent with an id of its own is stored under the record's id alone.
      {R"({"texts":[1],"connectionId":"c9","approvedTexts":[]})", R"({"connectionId":"c1","texts":[1],"approvedTexts":[]})"},
      {R"({"connectionId":7})", R"({"connectionId":"c1"})"},
  };
  for (const Case& c : cases) {
    auto written = write_connection_approvals("c1", test::parsed(c.approvals));
    EXPECT_EQ(written ? *written : written.error().to_string(), c.out) << c.approvals;
    if (!written) continue;
    // What is stored reads back as the record it was built as.
    auto stored = json::read_json_text<ApprovalsDoc>(*written);
    ASSERT_TRUE(stored) << *written << ": " << stored.error().to_string();
    EXPECT_EQ(*stored, approvals_doc("c1", test::parsed(c.approvals)).value()) << c.approvals;
  }
}

}  // namespace
}  // namespace tabrix::core
