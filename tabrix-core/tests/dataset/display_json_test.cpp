// The stored form of a dataset's display settings, as the schema's `display` member holds it.

#include <gtest/gtest.h>

#include "tabrix-core/dataset/display.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"

namespace tabrix::core {
namespace {

// Success comes back as "ok", a text that none of the expected errors uses, so a case that reads
// when it should be refused shows up as an ordinary mismatch in the comparison.
std::string display_error(std::string_view text) {
  auto r = json::read_json_text<Display>(text);
  return r ? "ok" : r.error().to_string();
}

// Leaves `date` unset, so the written form of this format must end after `negative`. The symbol is
// spelled as the three UTF-8 bytes of the euro sign, which the expected texts hold as a plain
// character.
ColumnFormat currency() {
  ColumnFormat f;
  f.style = "currency";
  f.decimals = 2;
  f.thousands = true;
  f.symbol = "\xe2\x82\xac";
  f.negative = "parentheses";
  return f;
}

TEST(DisplayJson, WrittenByteForByteAndReadBack) {
  // Zero and false are set values, not missing ones: the writer has to keep them as "decimals":0
  // and "thousands":false. A writer that tested for truth instead of presence would drop both and
  // the format would come back empty.
  ColumnFormat zeroes;
  zeroes.decimals = 0;
  zeroes.thousands = false;
  ColumnFormat dated;
  dated.date = "dd.MM.yyyy";
  // With all six members set, the expected text pins their written order: style, decimals,
  // thousands, symbol, negative, date.
  ColumnFormat everything = currency();
  everything.date = "yyyy";

  struct Case {
    Display value;
    std::string text;
  };
  // Empty parts are left out when written: an empty list or map gives no member, and an empty
  // description gives none either, as in Margin and Due. Column names are kept byte for byte, so "
  // amount " and "amount" stay two entries. The Label line needs the js delimiter because its
  // formula holds a parenthesis followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {Display{}, "{}"},
      // A format that sets nothing is still a format of the map, written as {}.
      {Display{{}, {{"Amount", ColumnFormat{}}}}, R"({"columnFormats":{"Amount":{}}})"},
      {Display{{}, {{"x", zeroes}, {"y", everything}}},
       R"({"columnFormats":{"x":{"decimals":0,"thousands":false},"y":{"style":"currency","decimals":2,)"
       R"("thousands":true,"symbol":"€","negative":"parentheses","date":"yyyy"}}})"},
      {Display{{CalculatedField{"Margin", "[Revenue] - [Cost]", FieldType::Number, ""},
                CalculatedField{"Label", "upper([Region])", FieldType::Text, "for users"},
                CalculatedField{"Due", "[Date] + 30", FieldType::Date, ""}},
               {{" amount ", currency()}, {"Date", dated}, {"amount", ColumnFormat{}}}},
       R"({"calculatedFields":[{"name":"Margin","formula":"[Revenue] - [Cost]","type":"number"},)"
       R"js({"name":"Label","formula":"upper([Region])","type":"text","description":"for users"},)js"
       R"({"name":"Due","formula":"[Date] + 30","type":"date"}],)"
       R"("columnFormats":{" amount ":{"style":"currency","decimals":2,"thousands":true,"symbol":"€",)"
       R"("negative":"parentheses"},"Date":{"date":"dd.MM.yyyy"},"amount":{}}})"},
  };
  // Each text is read back by two routes, straight from the text and from an already parsed value,
  // and both must give the value that was written. The ASSERT lines stop the test before a failed
  // result is dereferenced.
  for (const Case& c : cases) {
    EXPECT_EQ(json::write_json_text(c.value), c.text);
    auto from_text = json::read_json_text<Display>(c.text);
    ASSERT_TRUE(from_text) << c.text << ": " << from_text.error().to_string();
    EXPECT_EQ(*from_text, c.value) << c.text;
    auto from_value = json::read_json_value<Display>(json::parse_value(c.text).value());
    ASSERT_TRUE(from_value) << c.text << ": " << from_value.error().to_string();
    EXPECT_EQ(*from_value, c.value) << c.text;
  }
}

// Reading accepts more shapes than writing produces. Objects may list members in any order and
// carry unknown ones such as theme, note or color, which are ignored; arrays give the members by
// position.
TEST(DisplayJson, StoredShapesReadAsTheyAre) {
  // Expected from the four-element array ["currency",2,true,"$"]: the elements fill the members in
  // their written order, and the two that are not reached, negative and date, stay unset.
  ColumnFormat short_array;
  short_array.style = "currency";
  short_array.decimals = 2;
  short_array.thousands = true;
  short_array.symbol = "$";
  ColumnFormat unchecked;
  unchecked.style = "fancy";
  unchecked.decimals = 20;
  unchecked.negative = "blue";
  // 255 is the largest value that fits the u8 behind `decimals`; 256 is among the refusals below.
  ColumnFormat widest;
  widest.decimals = 255;

  struct Case {
    const char* text;
    Display expected;
  };
  // In [[["m","f","number"]]] the outer array is the Display, its first element is the list of
  // calculated fields, and the innermost array is one field whose description is left out and
  // reads as empty. For a column format, null means the same as a missing member, in an object as
  // well as in an array.
  const Case cases[] = {
      {"{}", Display{}},
      {"[]", Display{}},
      {R"({"theme":{"dark":true},"calculatedFields":[],"columnFormats":{}})", Display{}},
      {R"([[["m","f","number"]]])", Display{{CalculatedField{"m", "f", FieldType::Number, ""}}, {}}},
      {R"({"calculatedFields":[["m","f","date","d"],{"type":"text","note":1,"formula":"g","name":"n"}]})",
       Display{{CalculatedField{"m", "f", FieldType::Date, "d"}, CalculatedField{"n", "g", FieldType::Text, ""}}, {}}},
      {R"({"columnFormats":{"A":["currency",2,true,"$"]}})", Display{{}, {{"A", short_array}}}},
      {R"({"columnFormats":{"A":[null,null,null,null,null,null]}})", Display{{}, {{"A", ColumnFormat{}}}}},
      {R"({"columnFormats":{"A":{"style":null,"decimals":null,"thousands":null,"symbol":null,"negative":null,)"
       R"("date":null,"color":"red"}}})",
       Display{{}, {{"A", ColumnFormat{}}}}},
      // Values the settings check would refuse still read.
      {R"({"columnFormats":{"A":{"style":"fancy","decimals":20,"negative":"blue"}}})", Display{{}, {{"A", unchecked}}}},
      {R"({"columnFormats":{"A":{"decimals":255}}})", Display{{}, {{"A", widest}}}},
      // A column named twice keeps its later format.
      {R"({"columnFormats":{"A":{"decimals":20},"A":{"decimals":255}}})", Display{{}, {{"A", widest}}}},
  };
  for (const Case& c : cases) {
    auto read = json::read_json_text<Display>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
  // A repeated column name collapses to one entry, so writing the value again gives a single A.
  // This holds for map keys; a repeated member of a struct is refused instead, as the next test
  // shows.
  EXPECT_EQ(json::write_json_text(json::read_json_text<Display>(R"({"columnFormats":{"A":{},"A":{"date":"d"}}})").value()),
            R"({"columnFormats":{"A":{"date":"d"}}})");
}

// The whole message is compared, position included, so a change in wording or in where the reader
// stops breaks these cases.
TEST(DisplayJson, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The column is the last character consumed. A null after "calculatedFields": ends at column 24,
  // while a wrong opening brace is reported at column 20, the colon before it. A missing member is
  // reported at the closing brace, a duplicate at the end of the repeated key. Three elements are
  // enough for a calculated field although the message speaks of 4, since the description may be
  // left out. That description may not be null, unlike the members of a column format.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Display at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct Display at line 1 column 3"},
      {R"({"calculatedFields":null})", "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"calculatedFields":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"columnFormats":null})", "invalid type: null, expected a map at line 1 column 21"},
      {R"({"columnFormats":[]})", "invalid type: sequence, expected a map at line 1 column 17"},
      {R"({"columnFormats":{"A":null}})", "invalid type: null, expected struct ColumnFormat at line 1 column 26"},
      {R"({"calculatedFields":[{"name":"m"}]})", "missing field `formula` at line 1 column 33"},
      {R"({"calculatedFields":[{"formula":"f","type":"text"}]})", "missing field `name` at line 1 column 50"},
      {R"({"calculatedFields":[["a","f","text"],{"name":"b"}]})", "missing field `formula` at line 1 column 50"},
      {R"({"calculatedFields":[["m","f"]]})",
       "invalid length 2, expected struct CalculatedField with 4 elements at line 1 column 30"},
      {R"({"calculatedFields":[["m","f","text","d",1]]})", "trailing characters at line 1 column 42"},
      {R"({"calculatedFields":[{"name":"m","formula":"f","type":"Number"}]})",
       "unknown variant `Number`, expected one of `text`, `number`, `date` at line 1 column 62"},
      {R"({"calculatedFields":[{"name":"m","formula":"f","type":"text","description":null}]})",
       "invalid type: null, expected a string at line 1 column 79"},
      {R"({"calculatedFields":[{"name":"m","name":"n"}]})", "duplicate field `name` at line 1 column 39"},
      {R"({"calculatedFields":[],"calculatedFields":[]})", "duplicate field `calculatedFields` at line 1 column 41"},
      {R"({"columnFormats":{"A":{"decimals":256}}})", "invalid value: integer `256`, expected u8 at line 1 column 37"},
      {R"({"columnFormats":{"A":{"decimals":-1}}})", "invalid value: integer `-1`, expected u8 at line 1 column 36"},
      {R"({"columnFormats":{"A":{"decimals":2.0}}})", "invalid type: floating point `2.0`, expected u8 at line 1 column 37"},
      {R"({"columnFormats":{"A":{"decimals":"2"}}})", "invalid type: string \"2\", expected u8 at line 1 column 37"},
      {R"({"columnFormats":{"A":{"thousands":"yes"}}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 40"},
      {R"({"columnFormats":{"A":{"style":"a","style":"b"}}})", "duplicate field `style` at line 1 column 42"},
      {R"({"columnFormats":{"A":[null,null,null,null,null,null,null]}})", "trailing characters at line 1 column 54"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_error(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace tabrix::core
