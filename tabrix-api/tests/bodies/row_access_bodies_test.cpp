// The row-access and index bodies: what each reads as, and the refusals with their status and the
// path of the failing member.
#include "bodies/row_access_bodies.hpp"

#include "bodies/body_answers.hpp"

namespace tabrix::api::row_access_bodies_test {
namespace {

using body_answers::answer;
using body_answers::fits;
using body_answers::parse;
using Access = engine::RowAccessInput;

// Once `enabled` is given, the other members fall back to empty lists, empty maps and version 0,
// and all of them are written. The row with a deeply nested `note` ends in this same text, since
// an unknown member leaves no trace.
constexpr const char* kEnabledOnly =
    R"({"enabled":true,"fieldNames":[],"startingAccess":{},"users":{},"groups":{},"addedValues":[],"editedFromVersion":0})";
// Reached from `[false]`: an array may stop after its first element because the remaining six
// members have defaults. `[]` may not, as `enabled` has none.
constexpr const char* kDisabledOnly =
    R"({"enabled":false,"fieldNames":[],"startingAccess":{},"users":{},"groups":{},"addedValues":[],"editedFromVersion":0})";

// Users and groups are maps whose keys are numbers in quotes. They are written in numeric order,
// so 3 comes before 17 although 17 was sent first; sorting them as text would reverse that. A
// repeated map key is allowed and the later entry wins, so the two entries for user 17 leave
// `["b"]`. A repeated struct member such as `enabled` is refused instead. Field names in
// `startingAccess` are sorted too, with `city` before `region`.
TEST(RowAccessBodies, RowAccessInput) {
  // A bad map key is reported under the map's name, as there is no entry yet to point to. `"x17"`,
  // `"seven"` and an empty key are not numbers, and fail with `parse` at the opening quote. `"-3"`
  // does parse as a number and only then fails the unsigned check, so it uses `fits` and the
  // column of its last digit, 29. A bad value under a good key does include the key, as in
  // `startingAccess.region`. Null is called a unit value in these messages.
  const body_answers::BodyCase cases[] = {
      {answer<Access>, R"({"enabled":true})", kEnabledOnly},
      {answer<Access>, "{}", fits("missing field `enabled` at line 1 column 2")},
      {answer<Access>, "[]", fits("invalid length 0, expected struct RowAccessInput with 7 elements at line 1 column 2")},
      {answer<Access>, "[false]", kDisabledOnly},
      {answer<Access>, R"({"enabled":true,"enabled":false})", fits("duplicate field `enabled` at line 1 column 25")},
      {answer<Access>, R"({"note":[[{"a":[{}]}],{"b":null}],"enabled":true})", kEnabledOnly},
      {answer<Access>, R"("on")", fits("invalid type: string \"on\", expected struct RowAccessInput at line 1 column 4")},
      {answer<Access>, R"({"enabled":true,"users":{"17":{"region":["north","west"]},"3":{}}})",
       R"({"enabled":true,"fieldNames":[],"startingAccess":{},"users":{"3":{},"17":{"region":["north","west"]}},)"
       R"("groups":{},"addedValues":[],"editedFromVersion":0})"},
      {answer<Access>, R"({"enabled":true,"users":{"x17":{}}})",
       parse("users: invalid value: expected key to be a number in quotes at line 1 column 26")},
      {answer<Access>, R"({"enabled":true,"groups":{"-3":{}}})",
       fits("groups: invalid value: integer `-3`, expected u64 at line 1 column 29")},
      {answer<Access>, R"({"enabled":true,"groups":{"seven":{}}})",
       parse("groups: invalid value: expected key to be a number in quotes at line 1 column 27")},
      {answer<Access>, R"({"enabled":true,"groups":{"":{}}})",
       parse("groups: invalid value: expected key to be a number in quotes at line 1 column 27")},
      {answer<Access>, R"({"enabled":true,"users":{"17":{"r":["a"]},"17":{"r":["b"]}}})",
       R"({"enabled":true,"fieldNames":[],"startingAccess":{},"users":{"17":{"r":["b"]}},"groups":{},)"
       R"("addedValues":[],"editedFromVersion":0})"},
      {answer<Access>, R"({"enabled":true,"editedFromVersion":null})",
       fits("editedFromVersion: invalid type: unit value, expected u64 at line 1 column 40")},
      {answer<Access>, R"({"enabled":true,"editedFromVersion":2.5})",
       fits("editedFromVersion: invalid type: floating point `2.5`, expected u64 at line 1 column 39")},
      // A float is written with a point and never with an exponent.
      {answer<Access>, R"({"enabled":true,"editedFromVersion":18446744073709551616})",
       fits("editedFromVersion: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column "
            "56")},
      {answer<Access>, R"({"enabled":true,"editedFromVersion":1e16})",
       fits("editedFromVersion: invalid type: floating point `10000000000000000.0`, expected u64 at line 1 column 40")},
      {answer<Access>, R"({"enabled":true,"editedFromVersion":-0.0})",
       fits("editedFromVersion: invalid type: floating point `-0.0`, expected u64 at line 1 column 40")},
      {answer<Access>, R"({"enabled":true,"startingAccess":{"region":"allValues","city":"noAccess"}})",
       R"({"enabled":true,"fieldNames":[],"startingAccess":{"city":"noAccess","region":"allValues"},"users":{},)"
       R"("groups":{},"addedValues":[],"editedFromVersion":0})"},
      {answer<Access>, R"({"enabled":true,"startingAccess":{"region":"all"}})",
       fits("startingAccess.region: unknown variant `all`, expected `noAccess` or `allValues` at line 1 column 48")},
      {answer<Access>, R"({"enabled":true,"addedValues":[{"fieldName":"r","value":"v"}]})",
       R"({"enabled":true,"fieldNames":[],"startingAccess":{},"users":{},"groups":{},)"
       R"("addedValues":[{"valueId":0,"fieldName":"r","value":"v"}],"editedFromVersion":0})"},
      {answer<Access>, R"({"enabled":true,"addedValues":[[5,"r"]]})",
       fits("addedValues[0]: invalid length 2, expected struct AddedValueInput with 3 elements at line 1 column 38")},
      {answer<Access>, R"({"enabled":true} {})", parse("trailing characters at line 1 column 18")},
      {answer<Access>, R"([true,[],{},{},{},[],0,1])", parse("trailing characters at line 1 column 24")},
      {answer<Access>, R"([true,["r","c"],{"r":"noAccess"},{"4":{"r":["*"]}},{"5":{"c":[]}},[[2,"r","x"]],9])",
       R"({"enabled":true,"fieldNames":["r","c"],"startingAccess":{"r":"noAccess"},"users":{"4":{"r":["*"]}},)"
       R"("groups":{"5":{"c":[]}},"addedValues":[{"valueId":2,"fieldName":"r","value":"x"}],"editedFromVersion":9})"},
  };
  body_answers::expect_answers(cases);
}

// Both members of `AddedValuesInput` have defaults, so an empty body is accepted and reads as no
// values at version 0. `IndexesInput` insists on `indexes`, which may not be null. Within an
// index, `rowAccess` may be absent or null, and is written as null in both cases.
TEST(RowAccessBodies, AddedValuesAndIndexes) {
  // Array forms can nest all the way down. In `[[[["a"],"allValues"]],5]` the outermost array is
  // the body, the next the list of indexes, the next a single index and the innermost its fields,
  // while 5 is the version. The missing `fieldName` is noticed where its record closes, column 24,
  // and the path names that record, `values[0]`.
  const body_answers::BodyCase cases[] = {
      {answer<AddedValuesInput>, "{}", R"({"values":[],"editedFromVersion":0})"},
      {answer<AddedValuesInput>, "[]", R"({"values":[],"editedFromVersion":0})"},
      {answer<AddedValuesInput>, R"({"values":[{"value":"v"}]})",
       fits("values[0]: missing field `fieldName` at line 1 column 24")},
      {answer<AddedValuesInput>, R"({"values":null})", fits("values: invalid type: unit value, expected a sequence at line 1 column 14")},
      {answer<AddedValuesInput>, R"([[{"valueId":4,"fieldName":"r","value":"v"}],3])",
       R"({"values":[{"valueId":4,"fieldName":"r","value":"v"}],"editedFromVersion":3})"},
      {answer<IndexesInput>, R"({"indexes":[{"fields":["region"],"rowAccess":"allValues"}]})",
       R"({"indexes":[{"fields":["region"],"rowAccess":"allValues"}],"rowAccessEditedFromVersion":0})"},
      {answer<IndexesInput>, R"({"indexes":[{"fields":["a"],"rowAccess":null},{"fields":["b","c"]}]})",
       R"({"indexes":[{"fields":["a"],"rowAccess":null},{"fields":["b","c"],"rowAccess":null}],"rowAccessEditedFromVersion":0})"},
      {answer<IndexesInput>, R"({"rowAccessEditedFromVersion":2})", fits("missing field `indexes` at line 1 column 32")},
      {answer<IndexesInput>, R"({"indexes":[{"rowAccess":"noAccess"}]})", fits("indexes[0]: missing field `fields` at line 1 column 36")},
      {answer<IndexesInput>, R"({"indexes":[[]]})",
       fits("indexes[0]: invalid length 0, expected struct IndexInput with 2 elements at line 1 column 14")},
      {answer<IndexesInput>, R"({"indexes":null})", fits("indexes: invalid type: unit value, expected a sequence at line 1 column 15")},
      {answer<IndexesInput>, R"({"indexes":[{"fields":[null]}]})",
       fits("indexes[0].fields[0]: invalid type: unit value, expected a string at line 1 column 27")},
      {answer<IndexesInput>, R"({"indexes":[],"rowAccessEditedFromVersion":-1})",
       fits("rowAccessEditedFromVersion: invalid value: integer `-1`, expected u64 at line 1 column 45")},
      {answer<IndexesInput>, R"([[[["a"],"allValues"]],5])",
       R"({"indexes":[{"fields":["a"],"rowAccess":"allValues"}],"rowAccessEditedFromVersion":5})"},
  };
  body_answers::expect_answers(cases);
}

// The nested records as the values and indexes routes meet them.
TEST(RowAccessBodies, AddedValueAndIndexInputs) {
  using engine::AddedValueInput;
  // Read on their own, the records give paths without a list in front, and a failing array element
  // is a bare `[0]`. In `["r","v"]` the first place belongs to `valueId`, so the text there is
  // refused; the object form can leave the id out and get 0, but the array form cannot skip it.
  // The reported length is the place of the first required element not found: for `[]` the id at
  // place 0 takes its default and `fieldName` at place 1 is missing, hence length 1, not 0.
  const body_answers::BodyCase cases[] = {
      {answer<AddedValueInput>, R"({"fieldName":"r","value":"v"})", R"({"valueId":0,"fieldName":"r","value":"v"})"},
      {answer<AddedValueInput>, R"({"valueId":0,"fieldName":"r","value":"v","x":{"y":[[]]}})",
       R"({"valueId":0,"fieldName":"r","value":"v"})"},
      {answer<AddedValueInput>, R"({"valueId":null,"fieldName":"r","value":"v"})",
       fits("valueId: invalid type: unit value, expected u64 at line 1 column 15")},
      {answer<AddedValueInput>, R"([18446744073709551615,"r","v"])",
       R"({"valueId":18446744073709551615,"fieldName":"r","value":"v"})"},
      {answer<AddedValueInput>, R"({"valueId":-1,"fieldName":"r","value":"v"})",
       fits("valueId: invalid value: integer `-1`, expected u64 at line 1 column 13")},
      {answer<AddedValueInput>, R"({"valueId":1.5,"fieldName":"r","value":"v"})",
       fits("valueId: invalid type: floating point `1.5`, expected u64 at line 1 column 14")},
      {answer<AddedValueInput>, R"({"fieldName":"n","value":12})",
       fits("value: invalid type: integer `12`, expected a string at line 1 column 27")},
      {answer<AddedValueInput>, R"(["r","v"])", fits("[0]: invalid type: string \"r\", expected u64 at line 1 column 4")},
      {answer<AddedValueInput>, "[]", fits("invalid length 1, expected struct AddedValueInput with 3 elements at line 1 column 2")},
      {answer<IndexInput>, "[]", fits("invalid length 0, expected struct IndexInput with 2 elements at line 1 column 2")},
      {answer<IndexInput>, R"({"fields":["a"]})", R"({"fields":["a"],"rowAccess":null})"},
      {answer<IndexInput>, R"([["a"]])", R"({"fields":["a"],"rowAccess":null})"},
      {answer<IndexInput>, R"([["a"],null])", R"({"fields":["a"],"rowAccess":null})"},
      {answer<IndexInput>, R"({"fields":[],"rowAccess":"allValues"})", R"({"fields":[],"rowAccess":"allValues"})"},
      {answer<IndexInput>, R"({"fields":["a"],"rowAccess":"AllValues"})",
       fits("rowAccess: unknown variant `AllValues`, expected `noAccess` or `allValues` at line 1 column 39")},
      {answer<IndexInput>, R"({"fields":"a"})", fits("fields: invalid type: string \"a\", expected a sequence at line 1 column 13")},
      {answer<IndexInput>, R"({"rowAccess":"noAccess"})", fits("missing field `fields` at line 1 column 24")},
  };
  body_answers::expect_answers(cases);
}

}  // namespace
}  // namespace tabrix::api::row_access_bodies_test
