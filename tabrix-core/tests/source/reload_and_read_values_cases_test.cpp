// The reload rule and the read values (input values, filters, parameters, object references,
// spans) as the desktop's and engine's record readers take them: every text refused or read, in
// the words these readers use for a found null ("unit value").
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::from_buffered;
using test::from_parsed;
using test::from_text;

// The case tables read with this dialect, handed on by expect_cases. With it a found null is
// called "unit value" in refusals, where the default dialect says "null" for the same kind of
// mistake.
const json::Dialect& kRecords = json::kRecordDialect;

// One row of a table: which reader to use, what to give it and what must come out. As the reader
// is a plain function pointer, rows for different types and different sources can share a table.
// The views do not own their text, so they must point at literals or at something that outlives
// the table.
struct FormCase {
  // Returns one string for both outcomes, so accepted and refused inputs run through the same
  // loop. A call through a pointer cannot fall back on a default argument, hence the dialect is a
  // required parameter.
  std::string (*read)(std::string_view, const json::Dialect&);
  std::string_view text;
  std::string_view shown;  ///< the value written back, or the refusal
};

// Rows are checked with EXPECT, so one mismatch does not hide those after it. A failure is
// reported at the line inside this loop, not at the row, and the printed input is what leads back
// to the row. Two rows with the same input and different readers look alike in that output.
void expect_cases(std::span<const FormCase> cases) {
  for (const FormCase& c : cases) EXPECT_EQ(c.read(c.text, kRecords), c.shown) << c.text;
}

// The kind decides which members count, and it need not come first: a fill before the kind is
// still read. A replace rule has no members of its own, so a fill given to it is dropped when the
// rule is written back.
TEST(ReloadRuleCases, ReadAndWrittenBack) {
  // In the array form the kind is first and the members of that kind follow by position:
  // ["snapshot",null,null,"Snap"] leaves two unset and fills snapshotField. Buffered content may
  // also give the kind as a number, counted from 0 in the order replace, snapshot, incremental, so
  // [1,"f"] is a snapshot with fill "f" and {"kind":2} an incremental rule. Text accepts
  // {"add":{}} here, although a word of an InputValue read directly from text does not.
  const FormCase cases[] = {
      {from_text<ReloadRule>, R"({"fill":"2024-01-31","kind":"snapshot"})", R"({"kind":"snapshot","fill":"2024-01-31"})"},
      {from_text<ReloadRule>, R"({"kind":"replace","fill":"x"})", R"({"kind":"replace"})"},
      {from_text<ReloadRule>, R"(["snapshot",null,null,"Snap"])", R"({"kind":"snapshot","snapshotField":"Snap"})"},
      {from_parsed<ReloadRule>, R"(["snapshot",null,null,"Snap"])", R"({"kind":"snapshot","snapshotField":"Snap"})"},
      {from_text<ReloadRule>, R"({"kind":"snapshot","fill":null})", R"({"kind":"snapshot"})"},
      {from_text<ReloadRule>, R"({"kind":"snapshot","onCollision":{"add":null}})", R"({"kind":"snapshot","onCollision":"add"})"},
      {from_text<ReloadRule>, R"({"kind":"snapshot","onCollision":{"add":{}}})", R"({"kind":"snapshot","onCollision":"add"})"},
      {from_buffered<ReloadRule>, R"([1,"f"])", R"({"kind":"snapshot","fill":"f"})"},
      {from_buffered<ReloadRule>, R"({"kind":2})", R"({"kind":"incremental"})"},
      {from_buffered<DeletedFlag>, R"({"field":"gone","when":"true"})", R"({"field":"gone","when":"true"})"},
      {from_buffered<ReloadKeys>, R"({"fields":[]})", R"({"fields":[]})"},
      {from_buffered<WindowParameters>, "{}", "{}"},
      {from_buffered<ReloadWindow>, R"({"field":"d","from":{"kind":"fixed"},"x":1})",
       R"({"field":"d","from":{"kind":"fixed"}})"},
  };
  expect_cases(cases);
}

// Rules are checked from text, parsed and buffered sources, since the three do not refuse the same
// things. A kind of 1 is refused from a parsed value as not an identifier, while buffered content
// refuses only numbers outside the list, such as 3 where the last index is 2.
TEST(ReloadRuleCases, Refusals) {
  // Shared by the parsed and the buffered row, which can have the same text because neither source
  // adds a position.
  const std::string_view unknown_kind = "unknown variant `append`, expected one of `replace`, `snapshot`, `incremental`";
  // An empty array for a rule is a missing kind, not a wrong length, because the kind is looked
  // for before any member is counted. For a plain record such as ReloadWindow a short array is a
  // wrong length: ["d"] gives field but not the required from. Repeated keys are refused even with
  // equal or null values, as in "to":"a" twice. The member when takes words, so the boolean true
  // is refused while the string "true" is read.
  const FormCase cases[] = {
      {from_parsed<ReloadRule>, R"({"kind":"append"})", unknown_kind},
      {from_buffered<ReloadRule>, R"({"kind":"append"})", unknown_kind},
      {from_parsed<ReloadRule>, "{}", "missing field `kind`"},
      {from_parsed<ReloadRule>, "[]", "missing field `kind`"},
      {from_text<ReloadRule>, "[]", "missing field `kind` at line 1 column 2"},
      {from_buffered<ReloadRule>, R"({"kind":"replace","kind":"replace"})", "duplicate field `kind`"},
      {from_parsed<ReloadRule>, R"("replace")",
       "invalid type: string \"replace\", expected internally tagged enum ReloadRule"},
      {from_parsed<ReloadRule>, "null", "invalid type: unit value, expected internally tagged enum ReloadRule"},
      {from_text<ReloadRule>, "null",
       "invalid type: unit value, expected internally tagged enum ReloadRule at line 1 column 4"},
      {from_parsed<ReloadRule>, R"({"kind":"snapshot","onCollision":1})",
       "invalid type: integer `1`, expected string or map"},
      {from_buffered<ReloadRule>, R"({"kind":"snapshot","onCollision":1})",
       "invalid type: integer `1`, expected string or map"},
      {from_parsed<ReloadRule>, R"({"kind":"snapshot","onCollision":"Add"})",
       "unknown variant `Add`, expected `add` or `overwrite`"},
      {from_buffered<CollisionMode>, R"({"add":null,"overwrite":null})", "invalid value: map, expected map with a single key"},
      {from_buffered<CollisionMode>, R"({"add":1})", "invalid type: integer `1`, expected unit"},
      {from_buffered<DeletedFlag>, R"({"field":"gone","when":true})",
       "invalid type: boolean `true`, expected string or map"},
      {from_buffered<ReloadWindow>, R"({"field":"d"})", "missing field `from`"},
      {from_buffered<ReloadWindow>, R"(["d"])", "invalid length 1, expected struct ReloadWindow with 5 elements"},
      {from_parsed<ReloadRule>, R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {from_buffered<ReloadRule>, R"({"kind":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      // A replace rule carries nothing: the elements after its tag are counted against none.
      {from_buffered<ReloadRule>, R"(["replace",1])", "invalid length 1, expected 0 elements in sequence"},
      {from_buffered<SnapshotOptions>, R"({"fill":"a","fill":"b"})", "duplicate field `fill`"},
      {from_buffered<IncrementalRule>, R"({"keys":null,"keys":null})", "duplicate field `keys`"},
      {from_buffered<WindowParameters>, R"({"to":"a","to":"a"})", "duplicate field `to`"},
      {from_buffered<ReloadKeys>, R"({"fields":[],"fields":[]})", "duplicate field `fields`"},
      {from_buffered<DeletedFlag>, R"({"when":"true","when":"true"})", "duplicate field `when`"},
      {from_buffered<SnapshotOptions>, "null", "invalid type: unit value, expected struct SnapshotOptions"},
  };
  expect_cases(cases);
}

// These types are read from buffered content only. The reader checks form, not meaning: a filter
// with the operator in and no value is accepted, because value is optional whatever the operator.
TEST(ReadValueCases, ReadAndWrittenBack) {
  // ["ids","int",true,","] fills name, type, list and delimiter by position; required and default
  // stay unset and are not written.
  const FormCase cases[] = {
      {from_buffered<InputValue>, R"({"kind":"relative","token":"daysAgo","days":3})",
       R"({"kind":"relative","token":"daysAgo","days":3})"},
      {from_buffered<InputValue>, R"(["fixed"])", R"({"kind":"fixed"})"},
      {from_buffered<InputValue>, R"({"kind":"fixed","value":null})", R"({"kind":"fixed"})"},
      {from_buffered<InputValue>, R"({"kind":"fixed","value":[1,2]})", R"({"kind":"fixed","value":[1,2]})"},
      {from_buffered<InputValue>, R"({"kind":{"lastRun":null}})", R"({"kind":"lastRun"})"},
      {from_buffered<InputValue>, R"({"kind":{"lastRun":{}}})", R"({"kind":"lastRun"})"},
      {from_buffered<InputValue>, R"({"kind":"null","note":"x"})", R"({"kind":"null"})"},
      {from_buffered<Filter>, R"({"column":"Region","operator":"in"})", R"({"column":"Region","operator":"in"})"},
      {from_buffered<TextParameter>, R"({"name":"start","type":"date"})", R"({"name":"start","type":"date"})"},
      {from_buffered<TextParameter>, R"(["ids","int",true,","])",
       R"({"name":"ids","type":"int","list":true,"delimiter":","})"},
      {from_buffered<ObjectRef>, R"({"name":"dbo.Orders","type":"table"})", R"({"name":"dbo.Orders","type":"table"})"},
      {from_buffered<Span>, R"({"count":3,"unit":"weeks"})", R"({"count":3,"unit":"weeks"})"},
  };
  expect_cases(cases);
}

// The kind of an InputValue takes no number, even from buffered content, unlike the kind of a
// reload rule in the tables above.
TEST(ReadValueCases, Refusals) {
  // The count in a length refusal includes optional members: ["Region"] lacks only the required
  // operator, yet 3 elements are named. Leaving out list is allowed, but giving it as null is not,
  // since it must be a boolean. A span count is a u32, so both -1 and 4294967296, one past the
  // maximum of 4294967295, are refused as values rather than types.
  const FormCase cases[] = {
      {from_buffered<InputValue>, R"({"token":"today"})", "missing field `kind`"},
      {from_buffered<InputValue>, "[]", "invalid length 0, expected struct InputValue with 6 elements"},
      {from_buffered<InputValue>, R"({"kind":"fixed","kind":"null"})", "duplicate field `kind`"},
      {from_buffered<InputValue>, R"({"kind":"Fixed"})",
       "unknown variant `Fixed`, expected one of `fixed`, `relative`, `null`, `lastRun`"},
      {from_buffered<InputValue>, R"({"kind":3})", "invalid type: integer `3`, expected string or map"},
      {from_buffered<InputValue>, R"({"kind":{"fixed":1}})", "invalid type: integer `1`, expected unit"},
      {from_buffered<InputValue>, R"({"kind":{}})", "invalid value: map, expected map with a single key"},
      {from_buffered<InputValue>, "true", "invalid type: boolean `true`, expected struct InputValue"},
      {from_buffered<InputValue>, R"({"kind":"relative","days":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {from_buffered<Filter>, R"({"column":"Region"})", "missing field `operator`"},
      {from_buffered<Filter>, R"(["Region"])", "invalid length 1, expected struct Filter with 3 elements"},
      {from_buffered<Filter>, R"({"column":"Region","operator":"like"})",
       "unknown variant `like`, expected one of `eq`, `ne`, `gt`, `ge`, `lt`, `le`, `between`, `in`, `isBlank`, "
       "`startsWith`, `contains`"},
      {from_buffered<TextParameter>, R"({"name":"start","type":"date","list":null})",
       "invalid type: unit value, expected a boolean"},
      {from_buffered<TextParameter>, R"({"name":"start","type":"date","required":1})",
       "invalid type: integer `1`, expected a boolean"},
      {from_buffered<TextParameter>, R"(["start"])", "invalid length 1, expected struct TextParameter with 6 elements"},
      {from_buffered<ObjectRef>, R"({"name":"dbo.Orders","type":"synonym"})",
       "unknown variant `synonym`, expected one of `table`, `view`, `procedure`"},
      {from_buffered<ObjectRef>, R"({"name":"x"})", "missing field `type`"},
      {from_buffered<ObjectRef>, R"(["x"])", "invalid length 1, expected struct ObjectRef with 2 elements"},
      {from_buffered<Span>, R"({"count":-1,"unit":"days"})", "invalid value: integer `-1`, expected u32"},
      {from_buffered<Span>, R"({"count":4294967296,"unit":"days"})", "invalid value: integer `4294967296`, expected u32"},
      {from_buffered<Span>, R"({"count":3})", "missing field `unit`"},
      {from_buffered<Span>, R"([3])", "invalid length 1, expected struct Span with 2 elements"},
      {from_buffered<Span>, R"({"count":3,"unit":"day"})",
       "unknown variant `day`, expected one of `days`, `weeks`, `months`, `years`"},
  };
  expect_cases(cases);
}

// The named operations read in the records' words and write what the generic writer writes.
TEST(ReloadRuleCases, NamedOperations) {
  // The options are filled by position, with the collision mode in fifth place. The four empty
  // ones before it are left out of the written text, so a member inserted ahead of it would shift
  // this initializer.
  const ReloadRule rule = SnapshotOptions{{}, {}, {}, {}, CollisionMode::Overwrite};
  // The text starts non-empty to show that write_reload_rule appends: the bracket is still there
  // afterwards, and closing it is left to the caller.
  std::string out = "[";
  write_reload_rule(out, rule);
  EXPECT_EQ(out, R"([{"kind":"snapshot","onCollision":"overwrite"})");
  EXPECT_EQ(json::write_json_text(reload_rule_to_value(ReloadRule(ReplaceRule{}))), R"({"kind":"replace"})");
  // The size check makes sure that kind is the only entry of a replace rule's value.
  EXPECT_EQ(reload_rule_to_value(ReloadRule(ReplaceRule{})).if_object()->size(), 1u);

  // The leading space counts in the position: null ends at column 5 here, against column 4 in the
  // table above.
  EXPECT_EQ(read_reload_rule_json(" null").error().to_string(),
            "invalid type: unit value, expected internally tagged enum ReloadRule at line 1 column 5");
  EXPECT_EQ(read_reload_rule(json::Value()).error().to_string(),
            "invalid type: unit value, expected internally tagged enum ReloadRule");
  // The buffered and the plain operation part ways on a numeric kind: 1 is read as snapshot here,
  // and the next check expects read_reload_rule to refuse it.
  EXPECT_EQ(read_reload_rule_buffered(test::parsed(R"({"kind":1,"onCollision":"add"})")).value(),
            ReloadRule(SnapshotOptions{{}, {}, {}, {}, CollisionMode::Add}));
  EXPECT_EQ(read_reload_rule(test::parsed(R"({"kind":1})")).error().to_string(),
            "invalid type: integer `1`, expected variant identifier");
  // Column 30 is the closing brace, not the end of 1.5 at column 29. The position of a refused
  // member in a rule is therefore that of the whole object's end, unlike an InputValue, where the
  // number itself is located.
  EXPECT_EQ(read_reload_rule_json(R"({"kind":"snapshot","fill":1.5})").error().to_string(),
            "invalid type: floating point `1.5`, expected a string at line 1 column 30");
}

}  // namespace
}  // namespace tabrix::core
