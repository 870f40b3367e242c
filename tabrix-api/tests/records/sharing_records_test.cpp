// The sharing answers: grants, a public link's state and tracked-link recipients in their exact
// texts with every member in place, and the sharing enums' texts read byte for byte.
#include "records/sharing_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/written_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/reports/sharing.hpp"

namespace tabrix::api::sharing_records_test {
namespace {

namespace json = core::json;

using records_test::at;
using records_test::written;

// Optional members are written as null in these two records, so a reader finds the same keys
// whatever the state. The recipient entries in the next test leave theirs out instead.
TEST(SharingRecords, GrantsAndLinksWriteEveryMember) {
  EXPECT_EQ(json::write_json_text(std::vector<GrantEntry>{}), "[]");
  // A grant that does not end names `expiresAt` as null.
  EXPECT_EQ(written(std::vector<GrantEntry>{{4, 7, core::AccessLevel::Edit, 2, {}},
                                            {4, 8, core::AccessLevel::Admin, 2, at(3600)}}),
            R"([{"reportId":4,"granteeId":7,"mode":"edit","grantedBy":2,"expiresAt":null},)"
            R"({"reportId":4,"granteeId":8,"mode":"admin","grantedBy":2,"expiresAt":"1970-01-01T01:00:00Z"}])");
  // No group, never opened, no expiry: all ten members still there.
  EXPECT_EQ(written(engine::PublicLinkView{1, 4, "tok", true, {}, {}, false, 2, at(0), {}}),
            R"({"tenantId":1,"reportId":4,"token":"tok","enabled":true,"groupId":null,"expiresAt":null,)"
            R"("expired":false,"createdBy":2,"createdAt":"1970-01-01T00:00:00Z","openedAt":null})");
  // The reverse of the case above: each optional that was empty is set, and the creation time, set
  // there, is empty here and becomes null. An empty token is written as an empty text, not as
  // null.
  EXPECT_EQ(written(engine::PublicLinkView{1, 4, "", false, 9, at(60), true, 2, {}, at(30)}),
            R"({"tenantId":1,"reportId":4,"token":"","enabled":false,"groupId":9,)"
            R"("expiresAt":"1970-01-01T00:01:00Z","expired":true,"createdBy":2,"createdAt":null,)"
            R"("openedAt":"1970-01-01T00:00:30Z"})");
}

// The entry joins a report id and a tag, which the recipient does not hold, to the recipient's own
// members, and puts them in front.
TEST(SharingRecords, RecipientEntriesPutTheReportAndTagFirst) {
  struct Case {
    const char* name;
    core::LinkRecipient recipient;
    std::string members;  // after "reportId" and "tag"
  };
  // The last three initializers are the update time, the opening time and the open count. An empty
  // time drops its key, so the second case goes from `createdAt` straight to `openedAt`. 1250 ms
  // is written with `.250`, while 2000 ms is a whole second and has no fraction.
  const Case cases[] = {
      {"neither optional time: six members", {"Ann", 2, at(0), {}, {}, 0},
       R"("label":"Ann","createdBy":2,"createdAt":"1970-01-01T00:00:00Z","openCount":0)"},
      {"opened, never updated", {"Ann", 2, at(0), {}, at(61), 3},
       R"("label":"Ann","createdBy":2,"createdAt":"1970-01-01T00:00:00Z","openedAt":"1970-01-01T00:01:01Z",)"
       R"("openCount":3)"},
      {"milliseconds keep three digits",
       {"Bo", 5, *core::UtcDateTime::from_unix_millis(1250), *core::UtcDateTime::from_unix_millis(2000), {}, 1},
       R"("label":"Bo","createdBy":5,"createdAt":"1970-01-01T00:00:01.250Z","updatedAt":"1970-01-01T00:00:02Z",)"
       R"("openCount":1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The report id is the largest 64-bit value; all twenty digits must come out, which a detour
    // through a double would not give.
    EXPECT_EQ(written(LinkRecipientEntry{18446744073709551615u, "abcdefghijkl", c.recipient}),
              R"({"reportId":18446744073709551615,"tag":"abcdefghijkl",)" + c.members + "}");
  }
  EXPECT_EQ(json::write_json_text(std::vector<LinkRecipientEntry>{}), "[]");
}

// Case and trailing spaces count: a text is accepted only as the exact name, and a refusal quotes
// it unchanged.
TEST(SharingRecords, EnumTextsAreReadByteForByte) {
  struct Case {
    const char* text;
    const char* refusal;  // empty: accepted
  };
  // The column is that of the closing quote, counted from 1 with both quotes included: `"Manager"`
  // is 9 characters long, and the added space in `"manager "` moves it to 10.
  const Case roles[] = {
      {R"("manager")", ""},
      {R"("owner")", ""},
      {R"("Manager")",
       "unknown variant `Manager`, expected one of `guest`, `viewer`, `editor`, `manager`, `admin`, `owner` "
       "at line 1 column 9"},
      {R"("manager ")", "unknown variant `manager `, expected one of `guest`, `viewer`, `editor`, `manager`, "
                        "`admin`, `owner` at line 1 column 10"},
  };
  // An accepted text is also written back, so reading and writing must agree on the name. The
  // ASSERT comes before the value or the error is used, since a result holds just one of them.
  for (const Case& c : roles) {
    SCOPED_TRACE(c.text);
    auto read = json::read_json_text<core::AccountRole>(c.text);
    if (*c.refusal == '\0') {
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(json::write_json_text(*read), c.text);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().to_string(), c.refusal);
    }
  }
  // Four names are listed after `expected one of`; the two names of the next enum are joined with
  // `or` instead.
  auto level = json::read_json_text<core::AccessLevel>(R"("View")");
  ASSERT_FALSE(level.has_value());
  EXPECT_EQ(level.error().to_string(),
            "unknown variant `View`, expected one of `view`, `edit`, `manage`, `admin` at line 1 column 6");
  auto rule = json::read_json_text<core::GrantRule>(R"("near")");
  ASSERT_FALSE(rule.has_value());
  EXPECT_EQ(rule.error().to_string(), "unknown variant `near`, expected `nearest` or `highest` at line 1 column 6");
  // A rule nobody has set is `nearest`, so changing the enum's default changes this text.
  EXPECT_EQ(json::write_json_text(core::GrantRule{}), R"("nearest")");
}

}  // namespace
}  // namespace tabrix::api::sharing_records_test
