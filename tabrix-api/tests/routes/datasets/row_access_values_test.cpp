// The route that replaces a dataset's added row-access values, over real HTTP, read back from the
// stored document: edits trimmed and keyed in their stored field's form, two values edited to one
// key, deletes taking their keys out of every grant, ids never given twice, the refusals (each
// leaving the document as it was), lost races, and the role gate before the body is looked at.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "routes/datasets/row_access_world.hpp"

namespace tabrix::api::row_access_values_route_test {
namespace {

using core::AccountRole;
using test::member_of;
using test::RouteWorld;
using test::RowAccessWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::string_view kValuesPath = "/values";

/// A body of `values` (JSON objects separated by commas) edited from `from`.
std::string values_body(std::string_view values, std::uint64_t from) {
  return fmt::format(R"({{"values":[{}],"editedFromVersion":{}}})", values, from);
}

/// Region rules with three added values: West (1), Central (2), Coast (3); user 42 holds West,
/// Coast and North, user 43 Central, the group East and Coast. Version 1.
std::uint64_t values_seed(RowAccessWorld& w) {
  const std::uint64_t team = Seed(w.world).group("Team", {42});
  const std::string body = fmt::format(
      R"({{"enabled":true,"fieldNames":["Region"],)"
      R"("users":{{"42":{{"Region":["West","Coast","North"]}},"43":{{"Region":["Central"]}}}},)"
      R"("groups":{{"{}":{{"Region":["East","Coast"]}}}},)"
      R"("addedValues":[{{"fieldName":"Region","value":"West"}},{{"fieldName":"Region","value":"Central"}},)"
      R"({{"fieldName":"Region","value":"Coast"}}],"editedFromVersion":0}})",
      team);
  EXPECT_EQ(w.send("PUT", "", body).status, 200);
  return team;
}

std::vector<core::AddedValue> values_of(RowAccessWorld& w) { return w.document().added_values; }

TEST(RowAccessValuesRoute, EditsAreTrimmedMergedByKeyAndDeletesLeaveEveryGrant) {
  RowAccessWorld w;
  const std::uint64_t team = values_seed(w);
  // West and Central both become "Mid"; Coast is left out; Lake is new.
  const core::test::HttpAnswer saved = w.send(
      "PUT", kValuesPath,
      values_body(R"({"valueId":1,"fieldName":"Region","value":" Mid "},)"
                  R"({"valueId":2,"fieldName":"Region","value":"Mid"},{"fieldName":"Region","value":"Lake"})",
                  1));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::optional<std::string> stored = w.stored();
  ASSERT_TRUE(stored && stored->ends_with("}"));
  EXPECT_EQ(saved.body, stored->substr(0, stored->size() - 1) + R"(,"datasetId":5})");
  const core::RowAccessDoc doc = w.document();
  EXPECT_EQ(doc.version, 2u);
  EXPECT_EQ(doc.updated_by, 1u);
  EXPECT_EQ(doc.added_values, (std::vector<core::AddedValue>{{1, "Region", "Mid", "Mid"}, {4, "Region", "Lake", "Lake"}}));
  EXPECT_EQ(doc.last_added_value_id, 4u);
  EXPECT_EQ(doc.users.at(42), (core::RowAccessEntry{{"Region", {"Mid", "North"}}}));
  EXPECT_EQ(doc.users.at(43), (core::RowAccessEntry{{"Region", {"Mid"}}}));
  EXPECT_EQ(doc.groups.at(team), (core::RowAccessEntry{{"Region", {"East"}}}));

  // Deleting the last id and adding a value gives the next id, never a freed one.
  ASSERT_EQ(w.send("PUT", kValuesPath,
                   values_body(R"({"valueId":1,"fieldName":"Region","value":"Mid"},{"fieldName":"Region","value":"**"})",
                               2))
                .status,
            200);
  EXPECT_EQ(values_of(w), (std::vector<core::AddedValue>{{1, "Region", "Mid", "Mid"}, {5, "Region", "**", "**"}}));
  EXPECT_EQ(w.document().users.at(42), (core::RowAccessEntry{{"Region", {"Mid", "North"}}}));

  // An empty list deletes every value and its keys from every grant.
  ASSERT_EQ(w.send("PUT", kValuesPath, values_body("", 3)).status, 200);
  EXPECT_TRUE(values_of(w).empty());
  EXPECT_EQ(w.document().users.at(42), (core::RowAccessEntry{{"Region", {"North"}}}));
  EXPECT_EQ(w.document().last_added_value_id, 5u);
}

TEST(RowAccessValuesRoute, RefusalsLeaveTheDocumentAsItWas) {
  RowAccessWorld w;
  values_seed(w);
  const std::optional<std::string> stored = w.stored();
  const std::string refusals[][2] = {
      {values_body(R"({"fieldName":"Region","value":"*"})", 1),
       R"(400 {"error":"invalid","message":"invalid: '*' can't be added as a value"})"},
      {values_body(R"({"fieldName":"Region","value":"  "})", 1),
       R"(400 {"error":"invalid","message":"invalid: '  ' can't be added as a value"})"},
      {values_body(R"({"valueId":1,"fieldName":"Region","value":" * "})", 1),
       R"(400 {"error":"invalid","message":"invalid: ' * ' can't be added as a value"})"},
      {values_body(R"({"valueId":7,"fieldName":"Region","value":"A"},{"valueId":7,"fieldName":"Region","value":"B"})", 1),
       R"(400 {"error":"invalid","message":"invalid: value 7 is listed twice"})"},
      {values_body(R"({"valueId":9,"fieldName":"Region","value":"A"})", 1),
       R"(404 {"error":"notFound","message":"not found: added value 9"})"},
      // The version is checked before the ids.
      {values_body(R"({"valueId":9,"fieldName":"Region","value":"A"})", 0),
       R"(409 {"error":"version","message":"version conflict: row access was saved from version 0, current is 1"})"},
      // An edit's field is checked before the document is read, a new value's after the version.
      {values_body(R"({"valueId":1,"fieldName":"Nope","value":"A"})", 0),
       R"(400 {"error":"invalid","message":"invalid: unknown field 'Nope'"})"},
      {values_body(R"({"fieldName":"Nope","value":"A"})", 0),
       R"(409 {"error":"version","message":"version conflict: row access was saved from version 0, current is 1"})"},
      {values_body(R"({"fieldName":"Nope","value":"A"})", 1),
       R"(400 {"error":"invalid","message":"invalid: unknown field 'Nope'"})"},
  };
  for (const auto& [body, answer] : refusals) {
    EXPECT_EQ(shown(w.send("PUT", kValuesPath, body)), answer) << body;
    EXPECT_EQ(w.stored(), stored) << body;
  }
  EXPECT_EQ(shown(w.send("PUT", kValuesPath, "{}", RouteWorld::launch_key(), 9)),
            R"(404 {"error":"notFound","message":"not found: dataset 9"})");
}

TEST(RowAccessValuesRoute, AnEditNamingAnotherFieldKeepsItsStoredFieldsKeySoGrantsStillMatch) {
  RowAccessWorld w;
  const std::uint64_t visits =
      Seed(w.world).dataset("Visits", {"Region", "Day:date"});
  const std::string rules =
      R"({"enabled":true,"fieldNames":["Day"],"users":{"42":{"Day":["2024-03-01T10:00:00+01:00"]}},)"
      R"("addedValues":[{"fieldName":"Day","value":"2024-03-01T10:00:00+01:00"}],"editedFromVersion":0})";
  ASSERT_EQ(w.send("PUT", "", rules, RouteWorld::launch_key(), visits).status, 200);
  auto read = w.world.run(engine::read_row_access_doc(w.world.state.engine->store(), 7, visits));
  ASSERT_TRUE(read);
  const core::RowAccessDoc before = read->doc;
  ASSERT_EQ(before.added_values.size(), 1u);
  ASSERT_NE(before.added_values[0].key, "2024-03-01T10:00:00+01:00") << "a date keys in its own form";

  // The edit names the text field Region; its key is still taken as a date, as the value's field is.
  const core::test::HttpAnswer saved =
      w.send("PUT", kValuesPath, values_body(R"({"valueId":1,"fieldName":"Region","value":" 2024-03-01T10:00:00+01:00 "})", 1),
             RouteWorld::launch_key(), visits);
  ASSERT_EQ(saved.status, 200) << saved.body;
  read = w.world.run(engine::read_row_access_doc(w.world.state.engine->store(), 7, visits));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->doc.added_values, before.added_values);
  // The grant still holds the stored key, the form the field's cells compare in.
  EXPECT_EQ(read->doc.users, before.users);
}

TEST(RowAccessValuesRoute, NineteenLostRacesStillSaveAndTwentyAre409WithTheDocumentAsItWas) {
  RowAccessWorld w;
  values_seed(w);
  const core::RowAccessDoc before = w.document();
  const std::string body = values_body(R"({"valueId":1,"fieldName":"Region","value":"Mid"})", 1);
  w.world.lose_races("u7/datasets/5/row-access.json", 20);
  EXPECT_EQ(shown(w.send("PUT", kValuesPath, body)),
            R"(409 {"error":"concurrent","message":"concurrent update: row access of dataset 5"})");
  EXPECT_EQ(w.world.racing->races, 0);
  EXPECT_EQ(w.document(), before);
  w.world.lose_races("u7/datasets/5/row-access.json", 19);
  const core::test::HttpAnswer saved = w.send("PUT", kValuesPath, body);
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(w.world.racing->races, 0);
  EXPECT_EQ(w.document().version, 2u);
}

TEST(RowAccessValuesRoute, OnlyAdminsAndTheOwnerPassAndARefusalComesBeforeTheBody) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RowAccessWorld w;
  values_seed(w);
  const std::optional<std::string> stored = w.stored();
  const std::string bad = values_body(R"({"valueId":9,"fieldName":"Nope","value":"*"})", 0);
  EXPECT_EQ(shown(w.send("PUT", kValuesPath, bad, w.world.person(22, {member_of(7, AccountRole::Editor)}))),
            R"(403 {"error":"forbidden","message":"only the owner or an admin manages row access"})");
  EXPECT_EQ(shown(w.send("PUT", kValuesPath, bad, w.world.person(27, {member_of(8, AccountRole::Owner)}))),
            R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
  EXPECT_EQ(w.stored(), stored);
  const core::test::HttpAnswer admin = w.send("PUT", kValuesPath, values_body("", 1),
                                              w.world.person(24, {member_of(7, AccountRole::Admin)}));
  EXPECT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(w.document().updated_by, 24u);
}

}  // namespace
}  // namespace tabrix::api::row_access_values_route_test
