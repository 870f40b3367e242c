// Two of the name rules the dataset routes share, each as a table over real HTTP: the fields a
// profile request names (GET /v1/datasets/{id}/profile?fields=: A to Z matched in either case,
// every other character exactly, each field once and in the dataset's order, no names meaning
// every field), and the month files a write-back audit read takes (GET
// /v1/datasets/{id}/writeback/audit: "YYYY-MM.ndjson" with a month from 01 to 12, nothing else);
// and the field pairs of a connection trimmed of Unicode white space, a pair of two blanks
// dropped and one with a single blank kept for the field checks to refuse.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-engine/access/dataset_connections.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::api::name_helpers_table_test {
namespace {

using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// The "name" of each element of the answer's `member` array, joined by ",".
std::string name_helpers_listed(const std::string& body, std::string_view member) {
  auto parsed = core::json::parse_value(body);
  const core::json::Value* list = parsed && parsed->if_object() ? parsed->if_object()->find(member) : nullptr;
  EXPECT_TRUE(list != nullptr && list->if_array() != nullptr) << body;
  if (list == nullptr || list->if_array() == nullptr) return "?";
  std::string out;
  for (const core::json::Value& entry : *list->if_array()) {
    if (!out.empty()) out += ",";
    const core::json::Value* name = entry.if_object() ? entry.if_object()->find("name") : nullptr;
    out += name != nullptr && name->if_text() ? std::string(*name->if_text()) : "?";
  }
  return out;
}

TEST(NameHelpersTable, TheFieldsAProfileNames) {
  RouteWorld world;
  const std::uint64_t dataset = Seed(world).dataset(
      "Orders", {"Status", "Stat\xC3\xBCs", "Amount:number"},
      {R"({"Status":"open","Stat\u00fcs":"x","Amount":3})", R"({"Status":"shut","Stat\u00fcs":"y","Amount":4})"});
  struct Case {
    const char* fields;  // the query's text, already URL-encoded
    std::string columns;
  };
  const std::vector<Case> cases = {
      {"STATUS", "Status"},
      {"amount,status,AMOUNT", "Status,Amount"},
      {"%20Amount%20,,status", "Status,Amount"},
      {"stat%C3%BCs", "Stat\xC3\xBCs"},
      {"", "Status,Stat\xC3\xBCs,Amount"},
  };
  for (const Case& c : cases) {
    const auto answer = world.http("GET", fmt::format("/v1/datasets/{}/profile?owner=7&fields={}", dataset, c.fields),
                                   RouteWorld::launch_key());
    ASSERT_EQ(answer.status, 200) << c.fields << ": " << shown(answer);
    EXPECT_EQ(name_helpers_listed(answer.body, "columns"), c.columns) << c.fields;
  }
  // An accented letter is no case of a plain one: "STATÜS" names no field.
  EXPECT_EQ(shown(world.http("GET", fmt::format("/v1/datasets/{}/profile?owner=7&fields=STAT%C3%9CS", dataset),
                             RouteWorld::launch_key())),
            "404 {\"error\":\"notFound\",\"message\":\"Orders has no field 'STAT\xC3\x9CS' that you can read\"}");
}

TEST(NameHelpersTable, TheMonthFilesAnAuditReadTakes) {
  RouteWorld world;
  const std::uint64_t dataset = Seed(world).dataset("Ledger", {"Region"});
  test::Headers service = RouteWorld::launch_key();
  service.emplace_back("x-requested-with", "qzd");
  const auto posted = world.http(
      "POST", fmt::format("/v1/datasets/{}/writeback/audit?owner=7", dataset), test::with_json(service),
      R"({"entries":[{"runId":1,"at":"2024-03-05T10:00:00Z","invokerUserId":1,"authorUserId":1,)"
      R"("actionId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","operation":"update","target":"qvql","rowIndex":0,)"
      R"("key":{"n":1},"outcome":"ok","affected":1}]})");
  ASSERT_EQ(posted.status, 200) << shown(posted);
  const std::string folder = engine::dataset_writeback_audit_path(7, dataset);
  const std::string month = world.file(folder + "/2024-03.ndjson").value_or("");
  ASSERT_FALSE(month.empty());
  // The same entry under names that are no month file: were any read, it would be listed again.
  for (const char* name : {"2024-13.ndjson", "2024-00.ndjson", "2024-3.ndjson", "2024-03-01.ndjson", "2024-03.json",
                           "24-03.ndjson", "2024_03.ndjson", "x2024-03.ndjson"}) {
    auto put = world.run(world.state.engine->store().put_object(folder + "/" + name, month));
    ASSERT_TRUE(put) << name << ": " << put.error().to_string();
  }
  const auto read = world.http("GET", fmt::format("/v1/datasets/{}/writeback/audit?owner=7", dataset),
                               RouteWorld::launch_key());
  ASSERT_EQ(read.status, 200) << shown(read);
  auto parsed = core::json::parse_value(read.body);
  ASSERT_TRUE(parsed && parsed->if_object()) << read.body;
  const core::json::Value* entries = parsed->if_object()->find("entries");
  ASSERT_TRUE(entries && entries->if_array()) << read.body;
  EXPECT_EQ(entries->if_array()->size(), 1u) << read.body;
}

TEST(NameHelpersTable, AConnectionsFieldPairsTrimmed) {
  const std::string wide = "\xE3\x80\x80";  // U+3000, an ideographic space
  struct Case {
    const char* what;
    std::vector<core::ConnectionField> pairs;
    std::vector<core::ConnectionField> tidied;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"white space of every kind at both ends", {{" Region\t", wide + "Area\u00a0"}}, {{"Region", "Area"}}},
      {"two blank names dropped, the rest kept in order",
       {{"A", "B"}, {" ", wide}, {"C", "D"}},
       {{"A", "B"}, {"C", "D"}}},
      {"one blank name kept", {{"", "Region"}, {"Region", " "}}, {{"", "Region"}, {"Region", ""}}},
      {"inner blanks stay", {{"Sales Region", " Sales  Region "}}, {{"Sales Region", "Sales  Region"}}},
      {"nothing left", {{" ", ""}}, {}},
  };
  for (const Case& c : cases) {
    auto tidied = engine::tidy_connection_pairs(1, 2, c.pairs);
    if (c.tidied.empty()) {
      ASSERT_FALSE(tidied) << c.what;
      EXPECT_EQ(tidied.error().to_string(), "invalid: a connection needs at least one pair of matched fields");
      continue;
    }
    ASSERT_TRUE(tidied) << c.what << ": " << tidied.error().to_string();
    EXPECT_EQ(*tidied, c.tidied) << c.what;
  }
}

}  // namespace
}  // namespace tabrix::api::name_helpers_table_test
