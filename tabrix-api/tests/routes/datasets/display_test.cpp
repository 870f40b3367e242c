// PUT "/v1/datasets/{id}/display" over real HTTP on a file store: the display stored as the checks
// normalise it and answered whole, {} clearing it; each limit accepted at its edge and refused one
// past it with the schema left as it was; an input dataset's formats without calculated fields; a
// row-limited editor refused; an unchanged body still noting the dataset on the catalog, which a
// reader's socket hears of; and a catalog note that fails logged, with the display still answered.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "routes/datasets/settings_world.hpp"
#include "routes/world_background.hpp"
#include "access/authorize.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-testing/stored_datasets.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "tabrix-testing/ws_client.hpp"

namespace tabrix::api::dataset_display_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::SettingsWorld;
using test::route_answers::shown;

/// A body of `count` column formats "c0000", "c0001", … each with one decimal.
std::string many_formats(std::size_t count) {
  // The number is padded to four digits so that sorting the names as text keeps them in counting
  // order: c0999 comes before c1000. The limit test compares the stored display with the body as
  // sent, so the body must already be in the order in which it is written back.
  std::string body = R"({"columnFormats":{)";
  for (std::size_t i = 0; i < count; ++i) body += fmt::format(R"({}"c{:04}":{{"decimals":1}})", i ? "," : "", i);
  return body + "}}";
}

// Wraps one member in a format for Amount: "decimals":10 becomes
// {"columnFormats":{"Amount":{"decimals":10}}}. The doubled braces are fmt's escapes for single
// ones; the innermost pair is the placeholder.
std::string amount_format(std::string_view member) {
  return fmt::format(R"({{"columnFormats":{{"Amount":{{{}}}}}}})", member);
}

TEST(DatasetDisplay, TheDisplayIsStoredAsTheChecksNormaliseItAndAnEmptyBodyClearsIt) {
  SettingsWorld w;
  // The key with the leading blank sorts first, so the format sent under "Amount" itself wins.
  const std::string body =
      R"({"calculatedFields":[{"name":" Double ","formula":" [Amount] * 2 ","type":"number","description":" twice "}],)"
      R"("columnFormats":{" Amount":{"decimals":2},"Amount":{"decimals":3,"thousands":true},"Day":{},)"
      R"("Region":{"style":"general"}}})";
  // What normalising does to the body: name, formula and description lose their outer blanks, "
  // Amount" and "Amount" fall together with decimals 3 kept and 2 lost, and the empty format of
  // Day is dropped. Blanks inside the formula stay.
  const std::string stored =
      R"({"calculatedFields":[{"name":"Double","formula":"[Amount] * 2","type":"number","description":"twice"}],)"
      R"("columnFormats":{"Amount":{"decimals":3,"thousands":true},"Region":{"style":"general"}}})";
  EXPECT_EQ(shown(w.put("display", body)), "200 " + stored);
  EXPECT_EQ(w.schema_member("display"), stored);

  // The body replaces the display as a whole; an absent member is not kept from the one stored
  // before.
  EXPECT_EQ(shown(w.put("display", "{}")), "200 {}");
  EXPECT_EQ(w.schema_member("display"), "{}");
}

TEST(DatasetDisplay, EachLimitTakesItsEdgeAndRefusesOneMoreWithNothingWritten) {
  SettingsWorld w;
  struct Case {
    std::string what;
    std::string body;
    // The text after "invalid: " included, as it stands in the message. The loop puts it into JSON
    // without escaping, so it must hold no double quote or backslash.
    std::string refusal;  ///< empty: stored and answered as sent
  };
  // The letter takes two bytes in UTF-8, so 256 of them are 512 bytes: the limit is shown to count
  // characters, not bytes. The euro sign does the same for the symbol, where 8 characters are 24
  // bytes.
  const std::string key256 = test::repeated_text("é", 256);
  // Limits come in pairs, the edge and one past it. "Number" with a capital is refused, so style
  // names are matched by case, while names of calculated fields are compared without it. The last
  // case has two faults and shows that calculated fields are checked before formats.
  const std::vector<Case> cases = {
      {"1000 formats", many_formats(1000), ""},
      {"1001 formats", many_formats(1001), "invalid: a dataset keeps at most 1000 column formats"},
      {"a key of 256 characters", fmt::format(R"({{"columnFormats":{{"{}":{{"decimals":1}}}}}})", key256), ""},
      {"a key of 257 characters", fmt::format(R"({{"columnFormats":{{"{}é":{{"decimals":1}}}}}})", key256),
       "invalid: a column format needs a column name of up to 256 characters"},
      {"a blank key", R"({"columnFormats":{" ":{"decimals":1}}})",
       "invalid: a column format needs a column name of up to 256 characters"},
      {"decimals 10", amount_format(R"("decimals":10)"), ""},
      {"decimals 11", amount_format(R"("decimals":11)"), "invalid: column format of 'Amount': decimals must be 0 to 10"},
      {"a symbol of 8", amount_format(fmt::format(R"("symbol":"{}")", test::repeated_text("€", 8))), ""},
      {"a symbol of 9", amount_format(fmt::format(R"("symbol":"{}")", test::repeated_text("€", 9))),
       "invalid: column format of 'Amount': the currency symbol is longer than 8 characters"},
      {"a date pattern of 60", amount_format(fmt::format(R"("date":"{}")", test::repeated_text("d", 60))), ""},
      {"a date pattern of 61", amount_format(fmt::format(R"("date":"{}")", test::repeated_text("d", 61))),
       "invalid: column format of 'Amount': the date pattern is longer than 60 characters"},
      {"an unknown style", amount_format(R"("style":"Number")"),
       "invalid: column format of 'Amount': unknown style 'Number'"},
      {"an unknown negative style", amount_format(R"("negative":"blue")"),
       "invalid: column format of 'Amount': unknown negative style 'blue'"},
      {"a calculated field named like a column in other case",
       R"({"calculatedFields":[{"name":"amount","formula":"1","type":"number"}]})",
       "invalid: calculated field 'amount' has the name of a column of Sales"},
      {"two calculated fields differing in case",
       R"({"calculatedFields":[{"name":"Twice","formula":"1","type":"number"},)"
       R"({"name":"TWICE","formula":"2","type":"number"}]})",
       "invalid: two calculated fields are named 'TWICE'"},
      {"a bad calculated field before a bad format",
       R"({"calculatedFields":[{"name":"a[b]","formula":"1","type":"number"}],"columnFormats":{"Amount":{"decimals":11}}})",
       "invalid: calculated field 'a[b]': the name cannot contain [ or ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read anew for each case, because an accepted case before it has replaced the stored display.
    const std::string before = w.schema_text();
    const core::test::HttpAnswer answer = w.put("display", c.body);
    if (c.refusal.empty()) {
      // The answer is expected to be the body as sent, so an accepted case has to be written in
      // its normalised form: trimmed, sorted and without empty formats.
      EXPECT_EQ(shown(answer), "200 " + c.body);
      EXPECT_EQ(w.schema_member("display"), c.body);
      continue;
    }
    EXPECT_EQ(shown(answer), R"(400 {"error":"invalid","message":")" + c.refusal + "\"}");
    EXPECT_EQ(w.schema_text(), before);
  }
  // 256 is the first number that does not fit a byte, so it fails while the body is read and gives
  // 422, whereas 11 fits and is refused by the range check with 400. Only the status is compared.
  EXPECT_EQ(shown(w.put("display", R"({"columnFormats":{"Amount":{"decimals":256}}})")).substr(0, 4), "422 ")
      << "decimals beyond a byte are the body's shape";
}

TEST(DatasetDisplay, AnInputDatasetTakesColumnFormatsButNoCalculatedField) {
  SettingsWorld w;
  // Giving the rows input keys is what makes dataset 5 an input dataset. The edit goes through the
  // engine, as the test needs that state and not the route that leads to it.
  engine::SchemaEdit typed_in = [](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
    schema.rows.input = core::InputKeys{{"Region"}, "Regions"};
    return {};
  };
  ASSERT_TRUE(w.world.run(engine::update_dataset_schema(*w.world.state.engine, 7, 5, typed_in)));
  const std::string before = w.schema_text();
  EXPECT_EQ(shown(w.put("display", R"({"calculatedFields":[{"name":"Double","formula":"[Amount]*2","type":"number"}]})")),
            R"(400 {"error":"invalid","message":"invalid: calculated fields are for source datasets"})");
  EXPECT_EQ(w.schema_text(), before);
  const std::string formats = R"({"columnFormats":{"Amount":{"style":"currency","symbol":"€"}}})";
  // An empty list of calculated fields is not refused, since it holds none, and it is left out of
  // what is stored and answered.
  EXPECT_EQ(shown(w.put("display", R"({"calculatedFields":[],"columnFormats":{"Amount":{"style":"currency","symbol":"€"}}})")),
            "200 " + formats);
  EXPECT_EQ(w.schema_member("display"), formats);
}

TEST(DatasetDisplay, AnEditorWhomRowAccessLimitsIsRefusedWithNothingWritten) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  SettingsWorld w;
  Seed seed(w.world);
  const std::uint64_t report = seed.report("Board", {5});
  // Gives user 30 admin access on a report over dataset 5, so the refusal below comes from the row
  // rules and not from a lack of access to the dataset.
  seed.grant_report(report, 30, core::AccessLevel::Admin);
  core::RowAccessDoc rules;
  rules.enabled = true;
  rules.field_names = {"Region"};
  rules.users[30] = {{"Region", {"North"}}};
  // Others start with all values, so the limit on user 30 comes from that user's own entry.
  rules.starting_access["Region"] = core::StartingAccess::AllValues;
  ASSERT_TRUE(w.world.run(engine::test::store_row_access(*w.world.state.engine, 7, 5, rules)));
  const std::string schema = w.schema_text();
  const std::string catalog = w.catalog_text();
  EXPECT_EQ(shown(w.put("display", R"({"columnFormats":{"Amount":{"decimals":1}}})",
                        w.world.person(30, {test::member_of(7, AccountRole::Editor)}))),
            R"(403 {"error":"forbidden","message":"row access filtering limits you to some of this dataset's rows, )"
            R"(so you cannot replace or delete it"})");
  EXPECT_EQ(w.schema_text(), schema);
  EXPECT_EQ(w.catalog_text(), catalog);
}

TEST(DatasetDisplay, AnUnchangedBodyWritesNoSchemaButStillNotesTheCatalogAndASocketHearsOfIt) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  SettingsWorld w;
  RouteWorld& world = w.world;
  const std::uint64_t report = Seed(world).report("Board", {5});
  Seed(world).grant_report(report, 30, core::AccessLevel::View);
  const std::string display = R"({"columnFormats":{"Amount":{"decimals":2}}})";
  // Stores the display once, so that the same body sent later is an unchanged one.
  ASSERT_EQ(shown(w.put("display", display)), "200 " + display);

  test::WorldBackground background(world);
  core::test::SocketClient socket;
  // The socket has to subscribe while the grant still stands; taken away earlier, there would be
  // no access left to revoke.
  ASSERT_TRUE(socket.open(world.port(), "/v1/ws", world.person(30, {test::member_of(7, AccountRole::Viewer)})));
  ASSERT_TRUE(socket.next().is("authenticated"));
  socket.send_text(R"({"subscribeDataset":{"datasetId":5,"ownerId":7}})");
  socket.expect_open();

  // The reader's grant goes behind the engine's back: only a catalog change makes the sockets
  // look at their access again.
  auto catalog = world.run(engine::load_catalog(*world.state.engine, 7));
  ASSERT_TRUE(catalog);
  catalog->reports.at(report).grants.clear();
  ASSERT_TRUE(world.run(world.documents.put_object(engine::catalog_path(7), core::write_catalog(*catalog))));

  const std::string schema = w.schema_text();
  const core::DatasetSummary before = w.entry();
  // Moves the clock between the two saves; otherwise updated_at would be the same with or without
  // the note on the catalog.
  world.engine_clock->advance(5s);
  EXPECT_EQ(shown(w.put("display", display)), "200 " + display);
  EXPECT_EQ(w.schema_text(), schema) << "an equal display writes no schema";
  const core::DatasetSummary after = w.entry();
  EXPECT_EQ(after.updated_at, engine::utc_now(*world.state.engine));
  EXPECT_NE(after.updated_at, before.updated_at);
  // The message can only follow from the catalog note, as the schema was not written. It therefore
  // proves that the note reaches the sockets as a change.
  EXPECT_EQ(socket.next().shown(), R"({"datasetAccessRevoked":{"ownerId":7,"datasetId":5}})");
}

TEST(DatasetDisplay, AFailedCatalogNoteIsLoggedAndTheDisplayIsStillStoredAndAnswered) {
  SettingsWorld w;
  const core::DatasetSummary before = w.entry();
  // Without the step in time an unchanged updated_at would not show that the note failed.
  w.world.engine_clock->advance(5s);
  // More lost races than any catalog update survives.
  w.world.lose_races("u7/catalog.json", 60);
  core::trace::test::CaptureEvents capture;
  const std::string display = R"({"columnFormats":{"Amount":{"decimals":2}}})";
  EXPECT_EQ(shown(w.put("display", display)), "200 " + display);
  // Ends the staged races before the checks, so that leftover ones cannot disturb what follows.
  w.world.racing->races = 0;
  EXPECT_EQ(w.schema_member("display"), display);
  EXPECT_EQ(w.entry().updated_at, before.updated_at);
  // Other events may be captured during the request too, so the one meant is picked by its message
  // and must occur exactly once.
  std::vector<core::trace::test::CapturedEvent> noted;
  for (auto& event : capture.events())
    if (event.message == "noting the display change on the catalog failed") noted.push_back(std::move(event));
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].level, core::trace::Level::Warn);
  EXPECT_EQ(noted[0].target, "tabrix_engine::datasets");
  // Names and values are two lists matched by position: tenant 7, dataset 5, then the error text.
  // The ids are expected as numbers, not as text.
  EXPECT_EQ(noted[0].fields, (std::vector<std::string>{"tenant", "dataset", "error"}));
  EXPECT_EQ(noted[0].values, (std::vector<std::variant<std::uint64_t, std::string>>{
                                 std::uint64_t{7}, std::uint64_t{5}, "concurrent update: catalog for tenant 7"}));
}

}  // namespace
}  // namespace tabrix::api::dataset_display_test
