// A Workbench session's temp tables as GET /v1/query/sessions/{id}/temps lists them over real
// HTTP (the label is "#" and the name the script first wrote, whatever the case of a later
// replacement; keys in byte order; no tables, no entries), and the rows the shared store keeps for
// a table, read back with zstd and JSON as any reader would: a blank and NaN and the infinities
// null, a whole number as a float, rows of their own lengths, an empty row and an empty table kept.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zstd.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "query/temp_store.hpp"
#include "query/temp_table_rows.hpp"

namespace tabrix::api::temp_listing_table_test {
namespace {

using formula::FormulaValue;
using test::route_answers::shown;
using test::RouteWorld;

// The JSON text inside the packed rows.
std::string unpacked_temp_json(const std::string& packed) {
  const unsigned long long size = ZSTD_getFrameContentSize(packed.data(), packed.size());
  EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
  EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN) << "the frame names its content size";
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  const std::size_t got = ZSTD_decompress(text.data(), text.size(), packed.data(), packed.size());
  EXPECT_FALSE(ZSTD_isError(got));
  return text;
}

TEST(TempListingTable, StoredRowsAsJson) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<query::Row> rows;
    const char* json;
  };
  const std::vector<Case> cases = {
      {"an empty table", {}, "[]"},
      {"an empty row", {{}}, "[[]]"},
      {"every kind of cell",
       {{FormulaValue::blank(), FormulaValue::number(3), FormulaValue::number(-0.5), FormulaValue::text("a\"b"),
         FormulaValue::text(""), FormulaValue::boolean(true), FormulaValue::boolean(false)}},
       R"([[null,3.0,-0.5,"a\"b","",true,false]])"},
      {"NaN and the infinities",
       {{FormulaValue::number(std::nan("")), FormulaValue::number(kInf), FormulaValue::number(-kInf)}},
       "[[null,null,null]]"},
      {"rows keep their own lengths and order",
       {{FormulaValue::number(1)}, {}, {FormulaValue::text("x"), FormulaValue::number(2.25)}},
       R"([[1.0],[],["x",2.25]])"},
  };
  for (const Case& c : cases) {
    const std::string packed = pack_temp_rows(query::TempRows(c.rows));
    EXPECT_EQ(unpacked_temp_json(packed), c.json) << c.what;
  }
}

TEST(TempListingTable, ASessionsTablesAreListedUnderTheNamesTheyWereFirstStoredUnder) {
  RouteWorld world;
  const auto opened = world.http("POST", "/v1/query/sessions?owner=7", RouteWorld::launch_key());
  std::smatch id;
  ASSERT_TRUE(std::regex_search(opened.body, id, std::regex(R"re("sessionId":"([^"]+)")re"))) << shown(opened);
  const std::string session = id[1].str();
  const auto listing = [&] {
    return shown(world.http("GET", fmt::format("/v1/query/sessions/{}/temps?owner=7", session), RouteWorld::launch_key()));
  };
  EXPECT_EQ(listing(), R"(200 {"tables":[]})") << "a session without temp tables";

  const query::TempRows two(std::vector<query::Row>{{FormulaValue::number(1)}, {FormulaValue::number(2)}});
  const query::TempRows none;
  struct Put {
    const char* name;
    const query::TempRows* rows;
  };
  // "ALPHA" replaces "Alpha" (one key) and keeps its label; "b" sorts after "alpha" by key.
  for (const Put& put : {Put{"b", &none}, Put{"Alpha", &none}, Put{"ALPHA", &two}}) {
    auto stored = world.run(temps_put(*world.state.query_store, 7, session, put.name,
                                      {{"n", core::ColumnType::Number, std::nullopt}}, *put.rows, {}));
    ASSERT_TRUE(stored) << put.name << ": " << stored.error().message;
  }
  EXPECT_EQ(listing(), R"(200 {"tables":[{"name":"#Alpha","rows":2,"columns":[{"name":"n","type":"number"}]},)"
                       R"({"name":"#b","rows":0,"columns":[{"name":"n","type":"number"}]}]})");
}

}  // namespace
}  // namespace tabrix::api::temp_listing_table_test
