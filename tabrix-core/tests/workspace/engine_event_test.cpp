/*
 * Checks how an engine event turns into JSON and back, and how a stored record becomes the row
 * object that such an event carries. Text is first parsed into a JSON value and the event is read
 * from that value, so a tag that comes after other members is still found. The cases pin the exact
 * text, the error wording and the equality rules. Rows sit behind a shared pointer to const, so
 * copies of an event share one list, and a null pointer stands for an empty list in both writing
 * and comparing.
 */
#include "tabrix-core/workspace/engine_event.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::core {
namespace {

// Events are read from the content of a bus message, held aside until its tag is known.
std::expected<EngineEvent, json::Error> read_held(std::string_view text) {
  // The text has to become a complete value first, since the source below reads from that value
  // and not from the text. Errors from the second step therefore carry no line or column.
  auto value = json::parse_value(text);
  if (!value) return std::unexpected(value.error());
  json::ValueSource held(*value, json::Source::Kind::Buffered);
  EngineEvent e;
  if (auto r = json::read_json(held, e); !r) return std::unexpected(r.error());
  return e;
}

// Success gives the plain text "ok", so a case that is wrongly accepted shows up as a mismatch
// with its expected message.
std::string held_error(std::string_view text) {
  auto e = read_held(text);
  return e ? "ok" : e.error().to_string();
}

// The event holds its rows as a shared pointer to a const list, so the list is moved into shared
// storage once and not changed afterwards.
std::shared_ptr<const RowObjects> rows(RowObjects r) { return std::make_shared<const RowObjects>(std::move(r)); }

TEST(EngineEvent, WritesTheTagFirstAndEveryMember) {
  struct Case {
    EngineEvent event;
    const char* text;
  };
  const Case cases[] = {
      {events::RecordsChanged{1, 2, 4294967295u, 18446744073709551615u,
                              rows({json::Object{{"__rowId", 5}, {"__version", 2}, {"__deleted", true}, {"Region", nullptr}},
                                    json::Object{{"__rowId", 6}, {"__version", 1}, {"Region", "N\u00f6rd\n"}}})},
       R"({"event":"recordsChanged","tenant":1,"dataset_id":2,"generation":4294967295,"manifest_version":18446744073709551615,)"
       R"("records":[{"__rowId":5,"__version":2,"__deleted":true,"Region":null},{"__rowId":6,"__version":1,"Region":"N)"
       "\u00f6"
       R"(rd\n"}]})"},
      {events::RecordsChanged{1, 2, 0, 0, nullptr},
       R"({"event":"recordsChanged","tenant":1,"dataset_id":2,"generation":0,"manifest_version":0,"records":[]})"},
      {events::DatasetReplaced{1, 2, 3, 4},
       R"({"event":"datasetReplaced","tenant":1,"dataset_id":2,"generation":3,"manifest_version":4})"},
      {events::RowAccessChanged{1, 2, 0, 0},
       R"({"event":"rowAccessChanged","tenant":1,"dataset_id":2,"generation":0,"manifest_version":0})"},
      {events::DefinitionChanged{1, 12, 3, 42},
       R"({"event":"definitionChanged","tenant":1,"report_id":12,"version":3,"by":42})"},
      {events::CatalogChanged{1}, R"({"event":"catalogChanged","tenant":1})"},
      {events::ConnectionChanged{1, "c\"1/\x01"}, R"({"event":"connectionChanged","tenant":1,"connection_id":"c\"1/\u0001"})"},
  };
  for (const Case& c : cases) {
    // The text is produced twice, directly and by way of a JSON value, and both must agree to the
    // byte, which also proves that the value keeps the order of members.
    EXPECT_EQ(json::write_json_text(c.event), c.text);
    auto back = read_held(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().to_string();
    // For the case with null rows this relies on null and empty lists being equal, as the text can
    // only bring back an empty list.
    EXPECT_EQ(*back, c.event) << c.text;
    EXPECT_EQ(json::to_compact(json::write_json_value(c.event)), c.text);
  }
}

TEST(EngineEvent, ReadingTakesTheTagAnywhereByIndexOrFirstInAnArray) {
  const EngineEvent catalog = events::CatalogChanged{7};
  // An index counts the variants from zero in the order the unknown variant message lists them, so
  // 4 is catalogChanged. In an array the tag is the first element and the members follow by
  // position. A member the event doesn't know, here "other", is skipped whole.
  const char* same[] = {
      R"({"tenant":7,"event":"catalogChanged"})",
      R"({"event":"catalogChanged","tenant":7,"other":{"x":[null]}})",
      R"({"event":4,"tenant":7})",
      R"(["catalogChanged",7])",
      R"([4,7])",
  };
  for (const char* text : same) EXPECT_EQ(read_held(text).value(), catalog) << text;
  EXPECT_EQ(read_held(R"(["connectionChanged",1,"c"])").value(), EngineEvent(events::ConnectionChanged{1, "c"}));
  EXPECT_EQ(read_held(R"({"event":"recordsChanged","tenant":1,"dataset_id":2,"generation":3,"manifest_version":4,"records":[]})")
                .value(),
            EngineEvent(events::RecordsChanged{1, 2, 3, 4, rows({})}));
  // Row objects are taken as they come: any members, none required.
  auto e = read_held(R"({"event":"recordsChanged","tenant":1,"dataset_id":2,"generation":3,"manifest_version":4,"records":[{},{"b":1,"a":[2]}]})");
  ASSERT_TRUE(e);
  // This refers into the event held by e, so e has to stay alive while the rows are looked at.
  const auto& records = std::get<events::RecordsChanged>(*e).records;
  ASSERT_EQ(records->size(), 2u);
  // Members stay in the order they were read, "b" before "a", and are not sorted.
  EXPECT_EQ(json::to_compact(json::Value((*records)[1])), R"({"b":1,"a":[2]})");
}

TEST(EngineEvent, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Numbers fail just past their range: 4294967296 is one more than a u32 holds, and index 6 is
  // one past the last variant. Lengths in array errors leave out the tag, so four elements are
  // reported as length 3. Tags match by exact case, and a null or absent "records" is refused even
  // though a null pointer is written as an empty array.
  const Case cases[] = {
      {R"({"event":"catalogChanged"})", "missing field `tenant`"},
      {R"({"tenant":1})", "missing field `event`"},
      {R"([])", "missing field `event`"},
      {R"({"event":"datasetReplaced","tenant":1,"dataset_id":2,"generation":4294967296,"manifest_version":4})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"event":"recordsChanged","tenant":-1,"dataset_id":2,"generation":3,"manifest_version":4,"records":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"event":"definitionChanged","tenant":1,"report_id":2,"version":1.5,"by":3})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"event":"definitionChanged","tenant":1,"report_id":2,"version":null,"by":3})",
       "invalid type: null, expected u64"},
      {R"({"event":6,"tenant":1})", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"event":true,"tenant":1})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"event":"CatalogChanged","tenant":1})",
       "unknown variant `CatalogChanged`, expected one of `recordsChanged`, `datasetReplaced`, `rowAccessChanged`, "
       "`definitionChanged`, `catalogChanged`, `connectionChanged`"},
      {R"(["connectionChanged",1,"c",2])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["connectionChanged",1])",
       "invalid length 1, expected struct variant EngineEvent::ConnectionChanged with 2 elements"},
      {R"({"event":"connectionChanged","tenant":1,"connection_id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"event":"recordsChanged","tenant":1,"dataset_id":2,"generation":3,"manifest_version":4,"records":null})",
       "invalid type: null, expected a sequence"},
      {R"({"event":"recordsChanged","tenant":1,"dataset_id":2,"generation":3,"manifest_version":4,"records":[{},1]})",
       "invalid type: integer `1`, expected a map"},
      {R"({"event":"recordsChanged","tenant":1,"dataset_id":2,"generation":3,"manifest_version":4})",
       "missing field `records`"},
      {R"("catalogChanged")", "invalid type: string \"catalogChanged\", expected internally tagged enum EngineEvent"},
  };
  for (const Case& c : cases) EXPECT_EQ(held_error(c.text), c.error) << c.text;
}

TEST(EngineEvent, CopiesShareTheRows) {
  const EngineEvent e = events::RecordsChanged{1, 2, 3, 4, rows({json::Object{{"__rowId", 1}, {"__version", 1}}})};
  const EngineEvent copy = e;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  // Comparing addresses, not contents, proves that the copy points at the same list.
  EXPECT_EQ(std::get<events::RecordsChanged>(copy).records.get(), std::get<events::RecordsChanged>(e).records.get());
  // Equal rows are equal events, wherever they are held; no rows equal an empty list.
  EXPECT_EQ(e, EngineEvent(events::RecordsChanged{1, 2, 3, 4, rows({json::Object{{"__rowId", 1}, {"__version", 1}}})}));
  // One row against none must differ, so the row contents do take part in the comparison.
  EXPECT_NE(e, EngineEvent(events::RecordsChanged{1, 2, 3, 4, rows({})}));
  EXPECT_EQ(EngineEvent(events::RecordsChanged{1, 2, 3, 4, nullptr}), EngineEvent(events::RecordsChanged{1, 2, 3, 4, rows({})}));
}

TEST(EngineEvent, RowObjectsFollowTheSchema) {
  // The ids are out of order on purpose: the row object follows the order of this list (4, 1, 9),
  // not the order of ids.
  const FieldDef fields[] = {{4, "Region", FieldType::Text}, {1, "Amount", FieldType::Number}, {9, "Note", FieldType::Text}};
  Record live;
  live.record_id = 7;
  live.version = 3;
  // Values are matched to the schema by field id. Id 8 has no definition and is dropped, while
  // field 9 has no value and is written as null.
  live.fields = {{1, 12.5}, {4, "North"}, {8, "not in the schema"}};
  EXPECT_EQ(json::to_compact(json::Value(row_object(live, fields))),
            R"({"__rowId":7,"__version":3,"Region":"North","Amount":12.5,"Note":null})");
  // A deleted row keeps its id and version and gains "__deleted" right after them. With its values
  // cleared, the schema's fields are still present, as nulls. The live row above has no
  // "__deleted" member at all.
  Record gone = live;
  gone.deleted = true;
  gone.fields.clear();
  EXPECT_EQ(json::to_compact(json::Value(row_object(gone, fields))),
            R"({"__rowId":7,"__version":3,"__deleted":true,"Region":null,"Amount":null,"Note":null})");
}

}  // namespace
}  // namespace tabrix::core
