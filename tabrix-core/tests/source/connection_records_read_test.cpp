// A desktop source connection's stored record and its approvals document as read back: the members
// a record gathers, what an absent credential means, and what the approvals body keeps unchecked.
#include <gtest/gtest.h>

#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::parsed;
using test::read_error;

using test::value_error;

TEST(ConnectionRead, GatheredMembersGiveTheSettingsAndAnAbsentCredentialIsIntegrated) {
  auto c = json::read_json_text<Connection>(
      R"({"port":5432,"connectionId":"c1","note":{"any":[1,null]},"name":"Sales","sourceType":"postgresql",)"
      R"("owner":{"kind":"document"},"host":"db"})");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->connection_id, "c1");
  EXPECT_EQ(c->name, "Sales");
  EXPECT_EQ(c->settings.source_type, SourceType::PostgreSql);
  EXPECT_EQ(c->settings.host, "db");
  EXPECT_EQ(c->settings.port, 5432);
  EXPECT_EQ(c->credential, Credential{IntegratedCredential{}});  // not "none"
  EXPECT_EQ(json::read_json_text<Connection>(json::write_json_text(*c)).value(), *c);
}

TEST(ConnectionRead, RequiredMembersInTableOrderThenTheSettings) {
  const char* owner = R"("owner":{"kind":"document"})";
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"sourceType":"mysql"})", "missing field `connectionId` at line 1 column 22"},
      {std::string(R"({"name":"n",)") + owner + R"(,"sourceType":"mysql"})", "missing field `connectionId` at line 1 column 61"},
      {R"({"connectionId":"c","name":"n","sourceType":"mysql"})", "missing field `owner` at line 1 column 52"},
      // The settings are read once the object has closed, so their refusal stands there.
      {std::string(R"({"connectionId":"c","name":"n",)") + owner + R"(,"host":"h"})",
       "missing field `sourceType` at line 1 column 70"},
      {std::string(R"({"connectionId":"c","name":"n",)") + owner + R"(,"sourceType":"mysql","port":"1"})",
       "invalid type: string, expected u16 at line 1 column 91"},
      {std::string(R"({"connectionId":"c","connectionId":"d","name":"n",)") + owner + R"(,"sourceType":"mysql"})",
       "duplicate field `connectionId` at line 1 column 34"},
      {R"(["c","n",{"kind":"document"},"mysql"])", "invalid type: sequence, expected struct Connection at line 1 column 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_error<Connection>(c.text), c.error) << c.text;
    const std::string_view message(c.error);
    if (message.starts_with("duplicate")) continue;  // a parsed value holds each name once
    EXPECT_EQ(value_error<Connection>(c.text), message.substr(0, message.find(" at line "))) << c.text;
  }
}

TEST(ApprovalsDocRead, TheIdIsTakenOutAndEveryOtherMemberKeptUnchecked) {
  struct Case {
    const char* text;
    const char* id;
    const char* body;  // the body written back as text
  } cases[] = {
      {R"({"connectionId":"c1"})", "c1", "{}"},
      // A body member named twice keeps its first place and its later value.
      {R"({"texts":[1],"connectionId":"c2","approvedTexts":[],"texts":[2]})", "c2", R"({"texts":[2],"approvedTexts":[]})"},
      // Values a ConnectionWriteback refuses still read here: the body is judged when it is read.
      {R"({"connectionId":"c3","approvedActions":"nope","pendingActions":null,"other":{"a":1}})", "c3",
       R"({"approvedActions":"nope","pendingActions":null,"other":{"a":1}})"},
  };
  for (const Case& c : cases) {
    auto doc = json::read_json_text<ApprovalsDoc>(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().to_string();
    EXPECT_EQ(doc->connection_id, c.id);
    EXPECT_EQ(json::write_json_text(doc->body), c.body) << c.text;
    EXPECT_EQ(json::read_json_value<ApprovalsDoc>(parsed(c.text)).value(), *doc) << c.text;
  }
}

TEST(ApprovalsDocRead, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"texts":[]})", "missing field `connectionId` at line 1 column 12"},
      {R"({"connectionId":"a","texts":[],"connectionId":"b"})", "duplicate field `connectionId` at line 1 column 45"},
      {R"({"connectionId":7})", "invalid type: integer `7`, expected a string at line 1 column 17"},
      // Only the object form: a body has no positions for an array to fill.
      {R"(["c1",{}])", "invalid type: sequence, expected struct ApprovalsDoc at line 1 column 0"},
      {"null", "invalid type: null, expected struct ApprovalsDoc at line 1 column 4"},
      {R"({"connectionId":"c","texts":[})", "expected value at line 1 column 30"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<ApprovalsDoc>(c.text), c.error) << c.text;
  EXPECT_EQ(value_error<ApprovalsDoc>(R"(["c1",{}])"), "invalid type: sequence, expected struct ApprovalsDoc");
}

// A record that gathers unnamed members into a JSON object, yet leaves its array form on: the
// gathered member has no position, so an array is refused like any other non-object.
struct Gathered {
  std::string id;
  json::Object rest;
  friend bool operator==(const Gathered&, const Gathered&) = default;
};
constexpr json::FieldForm kGatheredFields[] = {json::field<&Gathered::id>("id"), json::rest<&Gathered::rest>()};
constexpr json::RecordForm kGathered{"struct Gathered", kGatheredFields};
const json::RecordForm& json_form(std::type_identity<Gathered>) { return kGathered; }

TEST(GatheredMembersForm, AnArrayIsRefusedNotReadByPosition) {
  EXPECT_EQ(read_error<Gathered>(R"(["a",{"b":1}])"), "invalid type: sequence, expected struct Gathered at line 1 column 0");
  EXPECT_EQ(value_error<Gathered>(R"(["a",{"b":1}])"), "invalid type: sequence, expected struct Gathered");
  EXPECT_EQ(json::read_json_text<Gathered>(R"({"b":1,"id":"a"})").value(), (Gathered{"a", json::Object{{"b", 1u}}}));
}

}  // namespace
}  // namespace tabrix::core
