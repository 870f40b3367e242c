// The "columns" and "calculated" lists of GET /v1/query/catalog over real HTTP, one dataset per
// case: the field type words, the key, index, row-access and personal-data flags (names compared
// byte for byte: a key list naming "region" marks no field "Region"; only an index's leading
// field is indexed; row access marks its fields only while it is on), a calculated field's stored
// formula and result type, and an Ask scope, whose column names match the fields lower-cased, for
// stored and calculated fields alike (a dataset in the scope without columns shows none).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"

namespace tabrix::api::catalog_fields_table_test {
namespace {

using test::route_answers::shown;
using test::RouteWorld;
using test::Seed;

// The "columns" and "calculated" of every dataset entry of a catalog answer, by dataset name.
std::map<std::string, std::pair<std::string, std::string>> catalog_field_lists(const std::string& answer) {
  std::map<std::string, std::pair<std::string, std::string>> lists;
  auto parsed = core::json::parse_value(answer);
  EXPECT_TRUE(parsed && parsed->if_object()) << answer;
  if (!parsed || !parsed->if_object()) return lists;
  const core::json::Value* datasets = parsed->if_object()->find("datasets");
  if (datasets == nullptr || datasets->if_array() == nullptr) return lists;
  for (const core::json::Value& entry : *datasets->if_array()) {
    const core::json::Object& object = *entry.if_object();
    lists[std::string(*object.find("name")->if_text())] = {core::json::to_compact(*object.find("columns")),
                                                             core::json::to_compact(*object.find("calculated"))};
  }
  return lists;
}

// A column entry as the catalog writes it.
std::string catalog_column(const char* name, const char* type, bool key, bool indexed, bool row_access) {
  return fmt::format(R"({{"name":"{}","type":"{}","key":{},"indexed":{},"rowAccess":{},"pii":false}})", name, type,
                     key, indexed, row_access);
}

class CatalogFieldsTable : public ::testing::Test {
 protected:
  // A dataset of Region (text), Amount (number) and Day (date), then `edit` on its schema.
  std::uint64_t dataset(std::string name, engine::SchemaEdit edit = nullptr) {
    const std::uint64_t id = seed.dataset(std::move(name), {"Region", "Amount:number", "Day:date"});
    if (edit) {
      auto edited = world.run(engine::update_dataset_schema(*world.state.engine, 7, id, std::move(edit)));
      EXPECT_TRUE(edited) << edited.error().to_string();
    }
    return id;
  }
  static std::uint32_t field_id(const core::DatasetSchema& schema, std::string_view name) {
    const auto found = std::ranges::find(schema.fields, name, &core::FieldDef::name);
    EXPECT_NE(found, schema.fields.end()) << name;
    return found != schema.fields.end() ? found->field_id : 0;
  }
  static std::expected<void, engine::EngineError> add_double(core::DatasetSchema& schema) {
    schema.display.calculated_fields.push_back({"Double", "[Amount] * 2", core::FieldType::Number, ""});
    return {};
  }

  RouteWorld world;
  Seed seed{world};
};

TEST_F(CatalogFieldsTable, FlagsTypesAndScopesOfEachField) {
  dataset("Plain", &add_double);
  dataset("Indexed", [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
    // One index over Region then Day: only its leading field counts.
    core::FilterDef both;
    both.filter_id = 1;
    both.field_id = field_id(s, "Region");
    both.fields = {{field_id(s, "Region"), core::FieldType::Text, false}, {field_id(s, "Day"), core::FieldType::Date, false}};
    s.filters.push_back(both);
    return {};
  });
  dataset("Keyed", [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
    s.rows.input = core::InputKeys{{"region", "Amount"}, ""};
    return {};
  });
  for (const bool enabled : {false, true}) {
    engine::RowAccessInput rules;
    rules.enabled = enabled;
    rules.field_names = {"Region"};
    seed.row_access(dataset(enabled ? "Guarded on" : "Guarded off"), rules);
  }

  const auto answer = world.http("GET", "/v1/query/catalog?owner=7", RouteWorld::launch_key());
  ASSERT_EQ(answer.status, 200) << shown(answer);
  const auto lists = catalog_field_lists(answer.body);
  const auto columns = [](std::vector<std::string> entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]";
  };
  struct Case {
    const char* dataset;
    std::string columns;
    std::string calculated;
  };
  const std::string none = "[]";
  const std::vector<Case> cases = {
      {"Plain",
       columns({catalog_column("Region", "text", false, false, false), catalog_column("Amount", "number", false, false, false),
                catalog_column("Day", "date", false, false, false)}),
       R"([{"name":"Double","type":"number","formula":"[Amount] * 2","reportOnly":false,"pii":false}])"},
      {"Indexed",
       columns({catalog_column("Region", "text", false, true, false), catalog_column("Amount", "number", false, false, false),
                catalog_column("Day", "date", false, false, false)}),
       none},
      {"Keyed",
       columns({catalog_column("Region", "text", false, false, false), catalog_column("Amount", "number", true, false, false),
                catalog_column("Day", "date", false, false, false)}),
       none},
      {"Guarded off",
       columns({catalog_column("Region", "text", false, false, false), catalog_column("Amount", "number", false, false, false),
                catalog_column("Day", "date", false, false, false)}),
       none},
      // Row access keeps an index of its own on each of its fields.
      {"Guarded on",
       columns({catalog_column("Region", "text", false, true, true), catalog_column("Amount", "number", false, false, false),
                catalog_column("Day", "date", false, false, false)}),
       none},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(lists.contains(c.dataset)) << c.dataset << ": " << answer.body;
    EXPECT_EQ(lists.at(c.dataset).first, c.columns) << c.dataset;
    EXPECT_EQ(lists.at(c.dataset).second, c.calculated) << c.dataset;
  }
}

TEST_F(CatalogFieldsTable, AnAskScopeListsTheFieldsItNamesInLowerCase) {
  const std::uint64_t plain = dataset("Plain", &add_double);
  const std::uint64_t bare = dataset("Bare", &add_double);
  dataset("Elsewhere", &add_double);
  struct Case {
    const char* what;
    std::string scope;  // the Ask's datasets, a JSON object text
    std::map<std::string, std::pair<std::string, std::string>> lists;
  };
  const std::string region = "[" + catalog_column("Region", "text", false, false, false) + "]";
  const std::string doubled = R"([{"name":"Double","type":"number","formula":"[Amount] * 2","reportOnly":false,"pii":false}])";
  const std::vector<Case> cases = {
      {"lower-case names of a stored and a calculated field",
       fmt::format(R"({{"{}":["region","double"]}})", plain),
       {{"Plain", {region, doubled}}}},
      {"names written in another case than the field's lower case match nothing",
       fmt::format(R"({{"{}":["Region","DOUBLE"]}})", plain),
       {{"Plain", {"[]", "[]"}}}},
      {"a dataset in the scope without columns shows no field",
       fmt::format(R"({{"{}":["region"],"{}":[]}})", plain, bare),
       {{"Plain", {region, "[]"}}, {"Bare", {"[]", "[]"}}}},
  };
  for (const Case& c : cases) {
    const auto answer = world.http("GET", "/v1/query/catalog?owner=7", RouteWorld::local_ask(7, 11, c.scope));
    ASSERT_EQ(answer.status, 200) << c.what << ": " << shown(answer);
    EXPECT_EQ(catalog_field_lists(answer.body), c.lists) << c.what << ": the scope leaves out the datasets it does not name";
  }
}

}  // namespace
}  // namespace tabrix::api::catalog_fields_table_test
