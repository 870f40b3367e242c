// A dataset's definition in its three written forms (value, compact text, pretty text): the same
// keys in the same order, name-keyed maps in byte order, empty settings as {}; and the readers of
// words and lists that the definition's documents lean on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-core/dataset/ask.hpp"
#include "tabrix-core/dataset/display.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::core::schema_writer_forms_test {
namespace {

// The text without the white space that stands outside strings.
std::string without_layout(const std::string& text) {
  // Only a space and a newline count as layout here. A tab or carriage return outside a string
  // would be kept, and so would show up as a difference in the comparisons below.
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // Copies the character after a backslash at once, so an escaped quote does not end the
      // string. For "a\" b" the scan stays inside the string up to the last quote and keeps the
      // space. The bound check covers a text that ends in a backslash.
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

// Sets the optional parts that a default definition leaves out, so both ends of the writer are
// tried. The double space in the name and the comma, colon and space in "a, b: c" would be lost or
// changed if layout were handled without regard to strings.
DatasetSchema filled() {
  DatasetSchema s;
  s.dataset_id = 3;
  s.name = "Sales by  region";
  s.fields = {{1, "id", FieldType::Number}, {2, "Région", FieldType::Text}};
  s.next_field_id = 3;
  s.display.calculated_fields = {{"Total", "[id] + 1", FieldType::Number, "a, b: c"}};
  // Added lower case first: the maps still come out upper case first.
  s.display.column_formats["id"].decimals = 2;
  s.display.column_formats["Total"].style = "currency";
  AskSettings ask;
  ask.notes = AiNotes{"one sale", {{"id", {"number", ""}}, {"Région", {"where", ""}}}, ""};
  ask.field_policy["id"] = AiFieldPolicy::Allow;
  ask.field_policy["Région"] = AiFieldPolicy::Exclude;
  // Differs from "id" only in case and still gets its own entry, since keys are compared byte by
  // byte.
  ask.field_policy["ID"] = AiFieldPolicy::Exclude;
  s.ask = ask;
  s.query_editors = {5};
  return s;
}

TEST(SchemaWriterForms, TheThreeFormsCarryTheSameKeysInTheSameOrder) {
  // An all-default definition and a filled one go through the same checks, so both left-out and
  // written keys are covered.
  for (const DatasetSchema& schema : {DatasetSchema{}, filled()}) {
    const std::string compact = json::write_json_text(schema);
    const std::string pretty = json::write_json_pretty(schema);
    // Ties the three writers together: the value form printed compactly, and the pretty text
    // stripped of its layout, must both equal the compact text byte for byte. A key written in
    // another order by one of them fails here.
    EXPECT_EQ(json::to_compact(json::write_json_value(schema)), compact);
    EXPECT_EQ(without_layout(pretty), compact);
    // Stripping must change nothing, which proves that the compact text has no space or newline
    // outside its strings.
    EXPECT_EQ(without_layout(compact), compact);
    // One key a line, two spaces a level, from the outermost level.
    EXPECT_TRUE(pretty.starts_with("{\n  \"datasetId\": ")) << pretty;
    // The default definition has no calculated fields to look into, so the deeper indent is
    // checked on the filled one: 2, 4, 6 and 8 spaces for the key, the list, its element and the
    // element's first key.
    if (!schema.display.calculated_fields.empty()) {
      EXPECT_NE(pretty.find("\n  \"display\": {\n    \"calculatedFields\": [\n      {\n        \"name\""),
                std::string::npos)
          << pretty;
    }
    auto back = json::read_json_text<DatasetSchema>(pretty);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, schema);
  }
  const std::string text = json::write_json_text(filled());
  // "T" (0x54) sorts before "i" (0x69) although "id" was added first. Each format writes just the
  // settings it has.
  EXPECT_NE(text.find(R"("columnFormats":{"Total":{"style":"currency"},"id":{"decimals":2}})"), std::string::npos)
      << text;
  // "R" sorts before "i" by its first byte, so the accented letter plays no part. An empty unit is
  // still written as "".
  EXPECT_NE(text.find(R"("fields":{"Région":{"description":"where","unit":""},"id":{"description":"number","unit":""}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("fieldPolicy":{"ID":"exclude","Région":"exclude","id":"allow"})"), std::string::npos) << text;
}

TEST(SchemaWriterForms, AnUnsetDefinitionWritesTenKeysEndingWithDisplay) {
  const json::Value value = json::write_json_value(DatasetSchema{});
  // Stops the test before the loop below dereferences a null pointer.
  ASSERT_NE(value.if_object(), nullptr);
  std::vector<std::string> keys;
  for (const auto& member : *value.if_object()) keys.emplace_back(member.name.view());
  // Comparing whole lists checks the order and also fails on an extra key, such as one for the
  // unset ask settings or the empty query editors.
  EXPECT_EQ(keys, (std::vector<std::string>{"datasetId", "name", "deleted", "fields", "nextFieldId", "filters",
                                            "nextFilterId", "binding", "rows", "display"}));
  for (const std::string& empty :
       {json::write_json_text(Display{}), json::write_json_pretty(Display{}), json::write_json_text(AskSettings{}),
        json::write_json_pretty(AskSettings{}), json::write_json_text(ColumnFormat{}),
        json::write_json_pretty(ColumnFormat{}), json::to_compact(json::write_json_value(ColumnFormat{}))})
    EXPECT_EQ(empty, "{}");
}

TEST(SchemaWriterForms, WordsAndListsRead) {
  // The outcome is the value written back as JSON when the read succeeds, or else the full error
  // text. A word may also come as a map from the word to null, and is written back as the plain
  // word. Column 7 for "Allow" is its closing quote.
  const struct {
    const char* text;
    const char* outcome;
  } policies[] = {
      {R"("allow")", R"("allow")"},
      {R"( {"allow":null})", R"("allow")"},
      {R"("Allow")", "unknown variant `Allow`, expected `exclude` or `allow` at line 1 column 7"},
      {R"({"allow":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
  };
  for (const auto& c : policies) {
    SCOPED_TRACE(c.text);
    auto read = json::read_json_text<AiFieldPolicy>(c.text);
    EXPECT_EQ(read ? json::write_json_text(*read) : read.error().to_string(), c.outcome);
  }
  // One bad element fails the whole list: the first field of the third case is valid, but the
  // result is just the error, at the closing quote of "week".
  const struct {
    const char* text;
    const char* outcome;
  } lists[] = {
      {"[]", "[]"},
      {R"([{"name":"a","formula":"1","type":"number"}])", R"([{"name":"a","formula":"1","type":"number"}])"},
      {R"([{"name":"a","formula":"1","type":"number"},{"name":"b","formula":"1","type":"week"}])",
       "unknown variant `week`, expected one of `text`, `number`, `date` at line 1 column 83"},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.text);
    auto read = json::read_json_text<std::vector<CalculatedField>>(c.text);
    EXPECT_EQ(read ? json::write_json_text(*read) : read.error().to_string(), c.outcome);
  }
}

}  // namespace
}  // namespace tabrix::core::schema_writer_forms_test
