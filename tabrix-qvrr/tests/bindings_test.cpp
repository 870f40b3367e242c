/*
 * Checks what becomes of a dataset's binding when it is written to a file and when it is imported
 * from one, and how a JSON value becomes a cell. `schema_with` builds a fully filled dataset from
 * a mode and a source text. The tests run tables of cases through `binding_for_import` and
 * `binding_for_file`, once each alone and once in sequence, and compare most results as JSON text.
 * The last test covers `cell_value_for_field`.
 */
#include "bindings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::qvrr::bindings_test {

using core::BindingHome;
using core::BindingMode;
namespace json = core::json;

constexpr auto kKept = BindingMode::Kept;
constexpr auto kThrough = BindingMode::ReadThrough;
constexpr auto kDoc = BindingHome::Document;
constexpr auto kLocal = BindingHome::Local;
constexpr auto kWeb = BindingHome::Web;

// Sources as their JSON form writes them. The local query carries the copy of its connection that
// a file embeds; kLocalQueryBare is the same query without it.
const char* const kLocalQuery =
    R"({"kind":"query","connection":{"kind":"local","connectionId":"c1","connection":{"connectionId":"c1",)"
    R"("name":"Sales DB","sourceType":"postgresql","host":"db.example","port":5432,"database":"sales"}},)"
    R"("query":{"object":{"name":"public.sales","type":"table"},"columns":["id"],"filters":[],"parameters":[]},)"
    R"("queryKey":"k1"})";
const char* const kLocalQueryBare =
    R"({"kind":"query","connection":{"kind":"local","connectionId":"c1"},)"
    R"("query":{"object":{"name":"public.sales","type":"table"},"columns":["id"],"filters":[],"parameters":[]},)"
    R"("queryKey":"k1"})";
const char* const kGatewayQuery =
    R"({"kind":"query","connection":{"kind":"gateway","dataSourceId":7},)"
    R"("query":{"object":{"name":"public.sales","type":"table"},"columns":[],"filters":[],"parameters":[]}})";
const char* const kSheet = R"({"kind":"spreadsheet","fileName":"sales.xlsx"})";
const char* const kDatasetSrc = R"({"kind":"dataset","workspaceId":5,"datasetId":8})";
const char* const kReplay = R"({"kind":"replay","replayQueryId":4})";
const char* const kQvql = R"({"kind":"qvql"})";
// Read by `source_of` as an empty optional, so in the tables it means a binding without a source.
const char* const kNone = "null";

// Text that can't be read fails the test but still returns no source, so the remaining cases run.
// `kNone` gives the same result without a failure.
std::optional<core::BindingSource> source_of(const char* text) {
  auto read = json::read_json_text<std::optional<core::BindingSource>>(text);
  EXPECT_TRUE(read.has_value()) << text;
  return read.value_or(std::nullopt);
}

core::UtcDateTime at_unix(std::int64_t seconds) { return core::UtcDateTime::from_unix_seconds(seconds).value(); }

// Every member set to something other than its default, so that a member carried or dropped by
// mistake shows in the result.
core::DatasetSchema schema_with(BindingMode mode, const char* source) {
  core::DatasetSchema schema;
  schema.dataset_id = 41;
  schema.name = "Sales";
  core::DatasetBinding& b = schema.binding;
  b.mode = mode;
  b.home = kLocal;
  // Import is called with workspace 60 and dataset 900, so a 3 or 41 left in its result stands
  // out.
  b.workspace_id = 3;
  b.dataset_id = 41;
  b.source = source_of(source);
  b.overwrite_on_refresh = true;
  b.refresh_on_open = true;
  b.refresh_schedule = core::refresh::Interval{.minutes = 30};
  b.reload = core::IncrementalRule{.window = {}, .keys = core::ReloadKeys{.fields = {"id"}}, .deleted = {}};
  b.published_to = core::PublishedTo{.workspace_id = 9, .dataset_id = 77, .data_source_id = 7};
  b.imported_at = at_unix(1'709'287'200);  // 2024-03-01T10:00:00Z
  b.rows = 12;
  return schema;
}

// A source survives import in two forms: a local query going into a local home, and a spreadsheet
// whose rows are kept. Any other source in the table is dropped with a note. A dataset that had no
// source gets no note and keeps its refresh settings.
TEST(BindingsTest, ImportKeepsTheSourceOnlyWhereItCanBeReadAndSaysWhyOtherwise) {
  struct Case {
    BindingMode mode;
    const char* source;
    // The home imported into, not the one the dataset came from, which is local in all cases.
    BindingHome home;
    const char* kept_source;  // the result's source
    bool refreshing;          // refreshSchedule and overwriteOnRefresh kept
    bool reload;              // the file's reload rule kept
    // Stays `ReadThrough` only for a local query going into a local home; the other read-through
    // cases turn into `Kept`.
    BindingMode result_mode;
    const char* note;  // nullptr: none
  };
  // One text for each read-through source that is dropped, whatever its kind. With kept rows the
  // text depends on the kind, and replay and qvql sources share one. The name in front is the one
  // passed to the call, "Sales (2)", not the schema's "Sales".
  const char* const kWithoutRows = "Sales (2): it is read from a source this workspace can't reach, so it comes without rows";
  const char* const kFromDatabase =
      "Sales (2): its rows came with the file; Refresh can't read a database on another computer from here";
  const char* const kFromGateway =
      "Sales (2): its rows came with the file; Refresh can't read a data source of the live workspace from here";
  const char* const kFromDataset =
      "Sales (2): its rows came with the file; Refresh can't read a dataset of the live workspace from here";
  const char* const kFromQuery =
      "Sales (2): its rows came with the file; Refresh can't read a query of another workspace from here";
  const Case cases[] = {
      {kKept, kNone, kWeb, kNone, true, false, kKept, nullptr},
      {kThrough, kNone, kLocal, kNone, true, false, kKept, nullptr},
      {kThrough, kLocalQuery, kLocal, kLocalQueryBare, true, true, kThrough, nullptr},
      {kThrough, kLocalQuery, kWeb, kNone, false, false, kKept, kWithoutRows},
      {kThrough, kLocalQuery, kDoc, kNone, false, false, kKept, kWithoutRows},
      {kThrough, kGatewayQuery, kLocal, kNone, false, false, kKept, kWithoutRows},
      {kThrough, kGatewayQuery, kWeb, kNone, false, false, kKept, kWithoutRows},
      {kThrough, kSheet, kLocal, kNone, false, false, kKept, kWithoutRows},
      {kThrough, kDatasetSrc, kWeb, kNone, false, false, kKept, kWithoutRows},
      {kKept, kSheet, kLocal, kSheet, true, false, kKept, nullptr},
      {kKept, kSheet, kWeb, kSheet, true, false, kKept, nullptr},
      {kKept, kLocalQuery, kLocal, kLocalQueryBare, true, true, kKept, nullptr},
      {kKept, kLocalQueryBare, kLocal, kLocalQueryBare, true, true, kKept, nullptr},
      {kKept, kLocalQuery, kWeb, kNone, false, false, kKept, kFromDatabase},
      {kKept, kLocalQuery, kDoc, kNone, false, false, kKept, kFromDatabase},
      {kKept, kGatewayQuery, kLocal, kNone, false, false, kKept, kFromGateway},
      {kKept, kGatewayQuery, kWeb, kNone, false, false, kKept, kFromGateway},
      {kKept, kDatasetSrc, kLocal, kNone, false, false, kKept, kFromDataset},
      {kKept, kDatasetSrc, kWeb, kNone, false, false, kKept, kFromDataset},
      {kKept, kReplay, kLocal, kNone, false, false, kKept, kFromQuery},
      {kKept, kQvql, kWeb, kNone, false, false, kKept, kFromQuery},
  };
  for (const Case& c : cases) {
    const core::DatasetSchema schema = schema_with(c.mode, c.source);
    const core::DatasetBinding& file = schema.binding;
    // Starts from defaults, so what is not set below has to be absent from the result:
    // `published_to`, for one, must not pass to the new dataset.
    core::DatasetBinding expected;
    expected.mode = c.result_mode;
    expected.home = c.home;
    expected.workspace_id = 60;
    expected.dataset_id = 900;
    expected.source = source_of(c.kept_source);
    // The schedule and the overwrite setting go together: both are lost when a source is dropped,
    // and both stay when there was none to begin with.
    if (c.refreshing) {
      expected.refresh_schedule = file.refresh_schedule;
      expected.overwrite_on_refresh = true;
    }
    if (c.reload) expected.reload = file.reload;
    // Kept in all cases, even where the source is dropped.
    expected.refresh_on_open = true;
    expected.imported_at = file.imported_at;
    expected.rows = 12;

    const ImportBinding got = binding_for_import(schema, c.home, 60, 900, "Sales (2)");
    const std::string where = std::string(json::write_json_text(file)) + " into home " +
                              json::write_json_text(c.home);
    EXPECT_EQ(json::write_json_text(got.binding), json::write_json_text(expected)) << where;
    // A string is built only from a note that is not null; a null one means that the result must
    // carry no note.
    EXPECT_EQ(got.note, c.note ? std::optional<std::string>(c.note) : std::nullopt) << where;
  }
}

// Only a local query or a spreadsheet goes into a file as it is, and only from a local or document
// home. From the web home the file gets a reference to the dataset instead, and the reload rule is
// left out even for a local query.
TEST(BindingsTest, FileBindingKeepsOnlyWhatTravels) {
  const core::UtcDateTime now = at_unix(1'717'000'000);
  // Name and host differ from the copy inside `kLocalQuery`, so the result shows which of the two
  // was written.
  core::PortableConnection given{.connection_id = "c1", .name = "Here", .settings = {}};
  given.settings.host = "here.example";
  std::string given_source = kLocalQueryBare;
  // Replaces the five characters `"c1"}` of the bare query, closing brace included, by the id
  // followed by the embedded connection and both closing braces. If the text were not found,
  // `replace` would throw.
  given_source.replace(given_source.find(R"("c1"})"), 5,
                       R"("c1","connection":{"connectionId":"c1","name":"Here","sourceType":"sqlserver","host":"here.example"}})");
  struct Case {
    BindingMode mode;
    const char* source;
    ExportPlace place;
    bool with_connection;
    const char* file_source;
    bool reload;
  };
  // The workspace is 12, from the place exported from, and not the 3 in the binding. The dataset
  // id is the schema's 41.
  const std::string cloud_dataset = R"({"kind":"dataset","workspaceId":12,"datasetId":41})";
  const Case cases[] = {
      // The given settings stand in for any copy the library's binding happened to hold.
      {kKept, kLocalQuery, {kLocal, 3}, true, given_source.c_str(), true},
      {kThrough, kLocalQuery, {kLocal, 3}, true, given_source.c_str(), true},
      {kKept, kLocalQuery, {kLocal, 3}, false, kLocalQueryBare, true},
      {kKept, kLocalQuery, {kDoc, 0}, true, given_source.c_str(), true},
      {kKept, kSheet, {kLocal, 3}, true, kSheet, false},
      {kThrough, kSheet, {kDoc, 0}, false, kSheet, false},
      {kKept, kGatewayQuery, {kLocal, 3}, true, kNone, false},
      {kKept, kDatasetSrc, {kLocal, 3}, false, kNone, false},
      {kKept, kReplay, {kLocal, 3}, false, kNone, false},
      {kKept, kQvql, {kLocal, 3}, false, kNone, false},
      {kKept, kNone, {kLocal, 3}, false, kNone, false},
      // From a cloud workspace the file points back at the dataset, whatever its source.
      {kKept, kLocalQuery, {kWeb, 12}, true, cloud_dataset.c_str(), false},
      {kThrough, kGatewayQuery, {kWeb, 12}, false, cloud_dataset.c_str(), false},
      {kKept, kNone, {kWeb, 12}, false, cloud_dataset.c_str(), false},
  };
  for (const Case& c : cases) {
    const core::DatasetSchema schema = schema_with(c.mode, c.source);
    // Mode, ids, refresh settings and `published_to` are left at their defaults: none of them may
    // travel in the file, so a read-through dataset loses its mode as well.
    core::DatasetBinding expected;
    expected.home = kDoc;
    expected.source = source_of(c.file_source);
    if (c.reload) expected.reload = schema.binding.reload;
    expected.imported_at = schema.binding.imported_at;
    expected.rows = 12;

    const std::optional<core::PortableConnection> connection =
        c.with_connection ? std::optional(given) : std::nullopt;
    // `now` differs from the dataset's own import time, so it would show in the result if it were
    // used here.
    const core::DatasetBinding got = binding_for_file(schema, c.place, connection, now);
    EXPECT_EQ(json::write_json_text(got), json::write_json_text(expected))
        << json::write_json_text(schema.binding) << " from home " << json::write_json_text(c.place.home);
  }
}

TEST(BindingsTest, FileBindingStampsTheImportTimeOnlyWhenTheDatasetHasNone) {
  const core::UtcDateTime now = at_unix(1'717'000'000);
  core::DatasetSchema schema = schema_with(kKept, kSheet);
  EXPECT_EQ(binding_for_file(schema, {kLocal, 3}, std::nullopt, now).imported_at, at_unix(1'709'287'200));
  // With no import time of its own, the dataset gets `now`, whether exported from a local or a web
  // home.
  schema.binding.imported_at.reset();
  EXPECT_EQ(binding_for_file(schema, {kLocal, 3}, std::nullopt, now).imported_at, now);
  EXPECT_EQ(binding_for_file(schema, {kWeb, 12}, std::nullopt, now).imported_at, now);
  // An unknown row count stays unknown and does not turn into zero.
  schema.binding.rows.reset();
  EXPECT_EQ(binding_for_file(schema, {kLocal, 3}, std::nullopt, now).rows, std::nullopt);
}

// A dataset's binding taken out of one library into a file and from the file into another.
TEST(BindingsTest, ThroughAFileASourceSurvivesOnlyIntoAPlaceThatCanReadIt) {
  struct Case {
    BindingMode mode;
    const char* source;
    BindingHome exported_from;
    BindingHome imported_into;
    // A local query is expected back in its bare form: export embeds the connection settings and
    // import takes them out again.
    const char* imported_source;
    const char* note;
  };
  // The notes speak of what the file holds, not of the first source. Exported from the web, a
  // gateway query and a spreadsheet both became dataset references, so both get the dataset note,
  // and even the spreadsheet is lost.
  const Case cases[] = {
      {kKept, kLocalQueryBare, kLocal, kLocal, kLocalQueryBare, nullptr},
      {kKept, kLocalQueryBare, kLocal, kWeb,
       kNone, "Sales: its rows came with the file; Refresh can't read a database on another computer from here"},
      {kThrough, kGatewayQuery, kWeb, kLocal,
       kNone, "Sales: its rows came with the file; Refresh can't read a dataset of the live workspace from here"},
      {kKept, kSheet, kLocal, kWeb, kSheet, nullptr},
      {kKept, kSheet, kWeb, kWeb,
       kNone, "Sales: its rows came with the file; Refresh can't read a dataset of the live workspace from here"},
  };
  const core::PortableConnection settings{.connection_id = "c1", .name = "Sales DB", .settings = {}};
  for (const Case& c : cases) {
    core::DatasetSchema schema = schema_with(c.mode, c.source);
    schema.binding.home = c.exported_from;
    // The file's binding takes the place of the library's, as if the schema had been read from the
    // file. Time 0 is just the fallback and is not needed, since `schema_with` sets an import
    // time.
    schema.binding = binding_for_file(schema, {c.exported_from, 3}, settings, at_unix(0));
    const ImportBinding got = binding_for_import(schema, c.imported_into, 60, 900, "Sales");
    const std::string where = std::string(c.source) + " from " + json::write_json_text(c.exported_from) + " into " +
                              json::write_json_text(c.imported_into);
    EXPECT_EQ(json::write_json_text(got.binding.source), json::write_json_text(source_of(c.imported_source))) << where;
    // Holds for the read-through case too. The file does not carry that mode, so its note says
    // that the rows came along instead of that there are none.
    EXPECT_EQ(got.binding.mode, kKept) << where;
    EXPECT_EQ(got.note, c.note ? std::optional<std::string>(c.note) : std::nullopt) << where;
  }
}

TEST(BindingsTest, CellValueIsKeptTypedOrTurnedIntoItsText) {
  struct Case {
    const char* value;  // JSON text
    bool keep;
    const char* cell;  // JSON text of the result
  };
  // Without `keep`, null stays null, text stays as it is and other values become text: booleans in
  // capitals, arrays and objects as compact JSON with their members in the given order. 12.0 keeps
  // its ".0", and 18446744073709551615, the largest unsigned 64-bit number, keeps all digits,
  // which a double could not hold.
  const Case cases[] = {
      {"null", false, "null"},
      {"null", true, "null"},
      {"true", false, R"("TRUE")"},
      {"false", false, R"("FALSE")"},
      {"12.5", false, R"("12.5")"},
      {"12", false, R"("12")"},
      {"-3", false, R"("-3")"},
      {"12.0", false, R"("12.0")"},
      {"18446744073709551615", false, R"("18446744073709551615")"},
      {"1e300", false, R"("1e+300")"},
      {"0.1", false, R"("0.1")"},
      {R"("12")", false, R"("12")"},
      {R"("")", false, R"("")"},
      {"[1, 2.5]", false, R"("[1,2.5]")"},
      {R"({"b": [true, null], "a": "x"})", false, R"("{\"b\":[true,null],\"a\":\"x\"}")"},
      {"[]", false, R"("[]")"},
      {"true", true, "true"},
      {"12.5", true, "12.5"},
      {"12", true, "12"},
      {"[1, 2.5]", true, "[1,2.5]"},
      {R"({"b": 1, "a": 2})", true, R"({"b":1,"a":2})"},
  };
  for (const Case& c : cases) {
    const json::Value value = json::parse_value(c.value).value();
    const json::Value got = cell_value_for_field(value, c.keep);
    const json::Value expected = json::parse_value(c.cell).value();
    EXPECT_EQ(got.kind(), expected.kind()) << c.value << " keep " << c.keep;
    // Compared with the table's text itself, so that column must be written in compact form: "[1,
    // 2.5]" goes in and "[1,2.5]" is expected.
    EXPECT_EQ(json::to_compact(got), c.cell) << c.value << " keep " << c.keep;
  }
}

}  // namespace tabrix::qvrr::bindings_test
