// Reading a query dataset's replay binding and its arguments back from the stored schema: the
// keys each requires, what an absent key gives, and the short array forms.

#include <gtest/gtest.h>

#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/dataset/query_definition.hpp"

namespace tabrix::core {
namespace {

using test::expect_reads;
using test::parsed;

// The smallest argument that reads: name, type and kind. The other members keep their defaults,
// which is what the texts with absent or null keys are expected to give.
ReplayArg input_arg() {
  ReplayArg a;
  a.name = "p";
  a.type = "TEXT";
  a.kind = ReplayArgKind::Input;
  return a;
}

// Takes JSON text, not a plain string, so the quotes matter: `5` gives a number and `"5"`, with
// its quotes, gives a text. The kind is switched to Fixed to match the texts these values are
// compared with.
ReplayArg with_value(std::string_view value) {
  ReplayArg a = input_arg();
  a.kind = ReplayArgKind::Fixed;
  a.value = parsed(value);
  return a;
}

TEST(ReplayBindingRead, FolderMayBeMissingOrNullTheRestMustBeThere) {
  const ReplayBinding sales{3, std::nullopt, "Sales", {}};
  using Case = test::ReadCase<ReplayBinding>;
  // A null error pointer marks a text that must read and give the value beside it; the others must
  // fail with exactly that message. In `[3]` the missing folder at index 1 is passed over and the
  // name at index 2 is the first needed element, so the length reported is 2, the same as for
  // `[3,"F"]`. The bare text `null` is refused because the target here is the binding itself, not
  // an optional one.
  const Case cases[] = {
      {R"({"replayQueryId":3,"name":"Sales","args":[]})", nullptr, sales},
      {R"({"replayQueryId":3,"folder":null,"name":"Sales","args":[]})", nullptr, sales},
      {R"([3,null,"Sales",[]])", nullptr, sales},
      {R"({"args":[],"name":"Sales","replayQueryId":3,"other":{"x":[1]}})", nullptr, sales},
      {R"([3,"F","Sales",[["p","TEXT","input"]]])", nullptr, ReplayBinding{3, "F", "Sales", {input_arg()}}},
      // A missing folder is never the element reported: the first needed element after it is.
      {"[]", "invalid length 0, expected struct ReplayBinding with 4 elements at line 1 column 2"},
      {"[3]", "invalid length 2, expected struct ReplayBinding with 4 elements at line 1 column 3"},
      {R"([3,"F"])", "invalid length 2, expected struct ReplayBinding with 4 elements at line 1 column 7"},
      {R"([3,"F","S",[],1])", "trailing characters at line 1 column 15"},
      {"{}", "missing field `replayQueryId` at line 1 column 2"},
      {R"({"args":[]})", "missing field `replayQueryId` at line 1 column 11"},
      {R"({"replayQueryId":3,"name":null,"args":[]})", "invalid type: null, expected a string at line 1 column 30"},
      {R"({"replayQueryId":3,"name":"S","args":[null]})",
       "invalid type: null, expected struct ReplayArg at line 1 column 42"},
      {"null", "invalid type: null, expected struct ReplayBinding at line 1 column 4"},
  };
  expect_reads<ReplayBinding>(cases);
}

// When several needed keys are missing, the first in the order name, type, kind is reported:
// `{"name":"p"}` names type, and `{"kind":"input"}` names name.
TEST(ReplayBindingRead, ArgumentNeedsNameTypeAndKindOnly) {
  // Expected from the six-element array, whose order is name, type, kind, required, default,
  // value. Its kind is Input although it has a value, so reading does not tie the two together.
  ReplayArg full = input_arg();
  full.required = true;
  full.default_value = "d";
  full.value = parsed(R"({"b":1,"a":[2]})");
  ReplayArg any_type = input_arg();
  // Reading takes the type as plain text and does not check that it names a real type.
  any_type.type = "not a type";
  using Case = test::ReadCase<ReplayArg>;
  // A null default or value reads the same as an absent one, but a null inside a value, as in
  // `[1,"a",null]`, is kept as an element.
  const Case cases[] = {
      {R"({"name":"p","type":"TEXT","kind":"input"})", nullptr, input_arg()},
      {R"(["p","TEXT","input"])", nullptr, input_arg()},
      {R"(["p","TEXT","input",false,null,null])", nullptr, input_arg()},
      {R"({"name":"p","type":"TEXT","kind":"input","default":null,"value":null})", nullptr, input_arg()},
      {R"({"name":"p","type":"not a type","kind":{"input":null}})", nullptr, any_type},
      {R"(["p","TEXT","input",true,"d",{"b":1,"a":[2]}])", nullptr, full},
      // The value is kept as stored, whatever its kind; digits in quotes stay a text.
      {R"({"name":"p","type":"TEXT","kind":"fixed","value":5})", nullptr, with_value("5")},
      {R"({"name":"p","type":"TEXT","kind":"fixed","value":"5"})", nullptr, with_value(R"("5")")},
      {R"({"name":"p","type":"TEXT","kind":"fixed","value":[1,"a",null]})", nullptr, with_value(R"([1,"a",null])")},
      {R"({"name":"p","type":"TEXT","kind":"fixed","value":-2.5})", nullptr, with_value("-2.5")},
      {"[]", "invalid length 0, expected struct ReplayArg with 6 elements at line 1 column 2"},
      {R"(["p"])", "invalid length 1, expected struct ReplayArg with 6 elements at line 1 column 5"},
      {R"(["p","T","input",false,null,null,1])", "trailing characters at line 1 column 34"},
      {R"({"name":"p"})", "missing field `type` at line 1 column 12"},
      {R"({"kind":"input"})", "missing field `name` at line 1 column 16"},
      {R"({"name":"p","type":"T","kind":"optional"})",
       "unknown variant `optional`, expected `fixed` or `input` at line 1 column 40"},
      {R"({"name":"p","name":"q","type":"T","kind":"input"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"p","type":null,"kind":"input"})", "invalid type: null, expected a string at line 1 column 23"},
  };
  expect_reads<ReplayArg>(cases);

  // An object value keeps its keys in stored order when written again.
  auto read = json::read_json_text<ReplayArg>(R"({"name":"p","type":"T","kind":"fixed","value":{"z":1,"a":2}})");
  // The value can be dereferenced below because the text gives one that is not null; this check
  // covers the read itself.
  ASSERT_TRUE(read);
  EXPECT_EQ(json::write_json_text(*read->value), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace tabrix::core
