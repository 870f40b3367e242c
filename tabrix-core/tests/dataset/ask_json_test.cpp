// The stored form of a dataset's Ask settings, as the schema's `ask` member holds it.

#include <gtest/gtest.h>

#include "tabrix-core/dataset/ask.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"

namespace tabrix::core {
namespace {

using Ask = std::optional<AskSettings>;

// A text that reads gives "ok", so a case that ought to be refused but is accepted shows up as
// "ok" set against the expected message.
std::string ask_error(std::string_view text) {
  auto r = json::read_json_text<Ask>(text);
  return r ? "ok" : r.error().to_string();
}

AskSettings full_settings() {
  AskSettings a;
  // The empty note for "Region" still appears in the written text, with an empty description and
  // an empty unit: an entry is kept for its name even when it says nothing.
  a.notes = AiNotes{"one order line", {{"Amount", {"net of tax", "EUR"}}, {"Region", {}}}, "Use \"net\" amounts."};
  // "Customer" is given first, yet the expected text starts with "Amount", because policies are
  // written in the order of their names and not in the order they were added.
  a.field_policy = {{"Customer", AiFieldPolicy::Exclude}, {"Amount", AiFieldPolicy::Allow}};
  return a;
}

// Each value goes through three checks: the written text must match to the byte, and then both
// that text and a parsed value made from it must read back as an equal record.
TEST(AskSettingsJson, WrittenByteForByteAndReadBack) {
  struct Case {
    AskSettings value;
    const char* text;
  };
  // The first two rows separate absent notes from empty ones: without notes the record is `{}`,
  // while default notes write all three of their members. An empty policy map is left out in both.
  // In the third row "B" (0x42) comes before "b" (0x62), so names sort by byte.
  const Case cases[] = {
      {AskSettings{}, "{}"},
      {AskSettings{AiNotes{}, {}}, R"({"notes":{"rowGrain":"","fields":{},"rules":""}})"},
      {AskSettings{std::nullopt, {{"b", AiFieldPolicy::Allow}, {"B", AiFieldPolicy::Exclude}}},
       R"({"fieldPolicy":{"B":"exclude","b":"allow"}})"},
      {full_settings(),
       R"({"notes":{"rowGrain":"one order line","fields":{"Amount":{"description":"net of tax","unit":"EUR"},)"
       R"("Region":{"description":"","unit":""}},"rules":"Use \"net\" amounts."},)"
       R"("fieldPolicy":{"Amount":"allow","Customer":"exclude"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write_json_text(c.value), c.text);
    auto from_text = json::read_json_text<Ask>(c.text);
    // ASSERT leaves the test at the first failure, so the dereference below is reached only when
    // the read gave a value.
    ASSERT_TRUE(from_text) << c.text << ": " << from_text.error().to_string();
    // An optional is compared with a plain record here, and an empty optional equals no record.
    // Reading `{}` as nullopt would therefore fail, although both hold no settings.
    EXPECT_EQ(*from_text, c.value) << c.text;
    auto from_value = json::read_json_value<Ask>(json::parse_value(c.text).value());
    ASSERT_TRUE(from_value) << c.text << ": " << from_value.error().to_string();
    EXPECT_EQ(*from_value, c.value) << c.text;
  }
}

TEST(AskSettingsJson, StoredShapesRead) {
  const std::string long_grain(501, 'g');
  struct Case {
    // The last case is joined at run time from long_grain, so the text has to be owned; a pointer
    // into that temporary string would dangle.
    std::string text;
    Ask expected;
  };
  // Arrays give members by position: notes then policies in the settings, grain, fields and rules
  // in the notes, description and unit in a field note. Values left off the end take their
  // defaults, so `["net"]` has an empty unit. A policy may also be an object with one key and a
  // null value, as in `{"allow":null}`. When a field name repeats, the later note replaces the
  // earlier one whole: unit "x" is gone once `{"description":"y"}` is read.
  const Case cases[] = {
      {"null", std::nullopt},
      {" {} ", AskSettings{}},
      {"[]", AskSettings{}},
      {R"({"notes":null})", AskSettings{}},
      // Empty notes are notes, not the absence of them.
      {R"({"notes":{}})", AskSettings{AiNotes{}, {}}},
      {R"({"notes":[]})", AskSettings{AiNotes{}, {}}},
      {R"([{"rowGrain":"r"}])", AskSettings{AiNotes{"r", {}, ""}, {}}},
      {R"([null,{"a":"exclude"}])", AskSettings{std::nullopt, {{"a", AiFieldPolicy::Exclude}}}},
      {R"({"notes":["r",{"A":[]},"x"]})", AskSettings{AiNotes{"r", {{"A", {}}}, "x"}, {}}},
      {R"({"fieldPolicy":{"a":"exclude","b":{"allow":null}}})",
       AskSettings{std::nullopt, {{"a", AiFieldPolicy::Exclude}, {"b", AiFieldPolicy::Allow}}}},
      {R"({"fieldPolicy":{"\u0061":"ex\u0063lude"}})", AskSettings{std::nullopt, {{"a", AiFieldPolicy::Exclude}}}},
      // A name given twice in a map keeps its later value; only records refuse repeats.
      {R"({"fieldPolicy":{"a":"exclude","a":"allow"}})", AskSettings{std::nullopt, {{"a", AiFieldPolicy::Allow}}}},
      {R"({"notes":{"fields":{"A":{"unit":"x"},"A":{"description":"y"}}}})",
       AskSettings{AiNotes{"", {{"A", {"y", ""}}}, ""}, {}}},
      {R"({"notes":{"fields":{"Amount":{"unit":"EUR"}}}})", AskSettings{AiNotes{"", {{"Amount", {"", "EUR"}}}, ""}, {}}},
      {R"({"notes":{"fields":{"Amount":["net","EUR"]}}})",
       AskSettings{AiNotes{"", {{"Amount", {"net", "EUR"}}}, ""}, {}}},
      {R"({"notes":{"fields":{"Amount":["net"]}}})", AskSettings{AiNotes{"", {{"Amount", {"net", ""}}}, ""}, {}}},
      {R"({"theme":{"x":[1,{"y":null}]},"notes":{"extra":1,"rules":"r"},"fieldPolicy":{}})",
       AskSettings{AiNotes{"", {}, "r"}, {}}},
      // Lengths are the settings check's business, not the reader's.
      {R"({"notes":{"rowGrain":")" + long_grain + R"("}})", AskSettings{AiNotes{long_grain, {}, ""}, {}}},
  };
  for (const Case& c : cases) {
    auto read = json::read_json_text<Ask>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
    // Both sides are optionals, which lets the "null" row expect nullopt while the `{}` row
    // expects settings that are present and empty.
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(AskSettingsJson, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The column tells how far the reader got. A wrong scalar is reported at its last character: in
  // `{"notes":{"rowGrain":null}}` null fills columns 22 to 25. A wrong array is reported just
  // before its bracket, so the `[` in column 16 gives 15. A repeated key is reported at its
  // closing quote, before its value is read, and a surplus array element at its first character.
  const Case cases[] = {
      {R"("ask")", "invalid type: string \"ask\", expected struct AskSettings at line 1 column 5"},
      {R"({"notes":{"rowGrain":null}})", "invalid type: null, expected a string at line 1 column 25"},
      {R"({"notes":{"rules":7}})", "invalid type: integer `7`, expected a string at line 1 column 19"},
      {R"({"notes":{"fields":null}})", "invalid type: null, expected a map at line 1 column 23"},
      {R"({"notes":{"fields":{"A":{"description":null}}}})",
       "invalid type: null, expected a string at line 1 column 43"},
      {R"({"notes":{"fields":{"A":"net"}}})", "invalid type: string \"net\", expected struct AiFieldNote at line 1 column 29"},
      {R"({"notes":{"fields":{"A":["d","u","x"]}}})", "trailing characters at line 1 column 34"},
      {R"({"notes":7})", "invalid type: integer `7`, expected struct AiNotes at line 1 column 10"},
      {R"({"fieldPolicy":[]})", "invalid type: sequence, expected a map at line 1 column 15"},
      {R"({"fieldPolicy":null})", "invalid type: null, expected a map at line 1 column 19"},
      {R"({"fieldPolicy":{"a":"block"}})",
       "unknown variant `block`, expected `exclude` or `allow` at line 1 column 27"},
      {R"({"fieldPolicy":{"a":"Allow"}})",
       "unknown variant `Allow`, expected `exclude` or `allow` at line 1 column 27"},
      {R"({"fieldPolicy":{"a":1}})", "expected value at line 1 column 21"},
      {R"({"fieldPolicy":{"a":{"allow":1}}})", "invalid type: integer `1`, expected unit at line 1 column 30"},
      {R"({"fieldPolicy":{"a":{"allow":null,"exclude":null}}})", "expected value at line 1 column 33"},
      {R"({"notes":{},"notes":null})", "duplicate field `notes` at line 1 column 19"},
      {R"({"notes":{"rules":"a","rules":"b"}})", "duplicate field `rules` at line 1 column 29"},
      {R"({"notes":{"fields":{"A":{"unit":"a","unit":"b"}}}})", "duplicate field `unit` at line 1 column 42"},
      {R"([null,{},1])", "trailing characters at line 1 column 10"},
      {R"({"notes":null} {})", "trailing characters at line 1 column 16"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask_error(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace tabrix::core
