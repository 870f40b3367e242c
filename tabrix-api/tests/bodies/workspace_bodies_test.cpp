// The grant-rule, report-folder and group bodies: what each reads as, and the refusals with their
// status and the path of the failing member.
#include "bodies/workspace_bodies.hpp"

#include "bodies/body_answers.hpp"

namespace tabrix::api::workspace_bodies_test {
namespace {

using body_answers::answer;
using body_answers::fits;
using body_answers::parse;

// The rule may be text or an object with one key whose value is null. `{"highest":1}` names a
// known variant but gives it a value, so the path goes one level deeper, to `grantRule.highest`.
// Null and `[]` are turned away at their first character, column 14. `{}` is entered first, and
// the missing variant name is noticed at its closing brace, column 15.
TEST(WorkspaceBodies, GrantRuleAndGroupBodies) {
  // Sending `grantRule` twice is refused even though both values agree, because the check looks at
  // the key alone. A group name of two blanks is read as it stands. `{"id":3}` skips the unknown
  // member and then fails at the closing brace, column 8, for want of a name.
  const body_answers::BodyCase cases[] = {
      {answer<GrantRuleBody>, R"({"grantRule":"highest"})", R"({"grantRule":"highest"})"},
      {answer<GrantRuleBody>, R"({"grantRule":{"highest":null}})", R"({"grantRule":"highest"})"},
      {answer<GrantRuleBody>, R"(["nearest"])", R"({"grantRule":"nearest"})"},
      {answer<GrantRuleBody>, R"({"grantRule":"Highest"})",
       fits("grantRule: unknown variant `Highest`, expected `nearest` or `highest` at line 1 column 22")},
      {answer<GrantRuleBody>, R"({"grantRule":{"highest":1}})",
       fits("grantRule.highest: invalid type: integer `1`, expected unit at line 1 column 25")},
      {answer<GrantRuleBody>, R"({"grantRule":null})", parse("grantRule: expected value at line 1 column 14")},
      {answer<GrantRuleBody>, R"({"grantRule":[]})", parse("grantRule: expected value at line 1 column 14")},
      {answer<GrantRuleBody>, R"({"grantRule":{}})", parse("grantRule: expected value at line 1 column 15")},
      {answer<GrantRuleBody>, "{}", fits("missing field `grantRule` at line 1 column 2")},
      {answer<GrantRuleBody>, "[]", fits("invalid length 0, expected struct GrantRuleBody with 1 element at line 1 column 2")},
      {answer<GrantRuleBody>, R"({"grantRule":"nearest","grantRule":"nearest"})",
       fits("duplicate field `grantRule` at line 1 column 34")},
      {answer<GrantRuleBody>, R"(7)", fits("invalid type: integer `7`, expected struct GrantRuleBody at line 1 column 1")},
      {answer<GroupBody>, R"({"name":"  "})", R"({"name":"  "})"},
      {answer<GroupBody>, R"(["Sales"])", R"({"name":"Sales"})"},
      {answer<GroupBody>, R"({"name":null})", fits("name: invalid type: null, expected a string at line 1 column 12")},
      {answer<GroupBody>, R"({"id":3})", fits("missing field `name` at line 1 column 8")},
      {answer<GroupBody>, "[]", fits("invalid length 0, expected struct GroupBody with 1 element at line 1 column 2")},
      {answer<GroupBody>, R"(["a","b"])", parse("trailing characters at line 1 column 6")},
  };
  body_answers::expect_answers(cases);
}

TEST(WorkspaceBodies, FolderBodyKeepsAbsentApartFromNull) {
  // An absent `parentId` is left out of the written text and a null one is written, whereas `name`
  // is written as null in both cases. `["Plans"]` therefore shows no parent, while `[null,null]`
  // does. Numbers must be plain integers: `2e1` is refused as `20.0`, and 2^64 is refused as a
  // floating point number, shown here with an exponent.
  const body_answers::BodyCase cases[] = {
      {answer<FolderBody>, "{}", R"({"name":null})"},
      {answer<FolderBody>, "[]", R"({"name":null})"},
      {answer<FolderBody>, R"({"parentId":null})", R"({"name":null,"parentId":null})"},
      {answer<FolderBody>, R"({"parentId":12})", R"({"name":null,"parentId":12})"},
      {answer<FolderBody>, R"([null,null])", R"({"name":null,"parentId":null})"},
      {answer<FolderBody>, R"(["Plans"])", R"({"name":"Plans"})"},
      {answer<FolderBody>, R"({"parentId":-4})", fits("parentId: invalid value: integer `-4`, expected u64 at line 1 column 14")},
      {answer<FolderBody>, R"({"parentId":2e1})", fits("parentId: invalid type: floating point `20.0`, expected u64 at line 1 column 15")},
      {answer<FolderBody>, R"({"parentId":18446744073709551616})",
       fits("parentId: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 32")},
      {answer<FolderBody>, R"({"parentId":"1"})", fits("parentId: invalid type: string \"1\", expected u64 at line 1 column 15")},
      {answer<FolderBody>, R"({"name":[]})", fits("name: invalid type: sequence, expected a string at line 1 column 8")},
      {answer<FolderBody>, R"({"name":"a","name":"b"})", fits("duplicate field `name` at line 1 column 18")},
      {answer<FolderBody>, R"("Plans")", fits("invalid type: string \"Plans\", expected struct FolderBody at line 1 column 7")},
  };
  body_answers::expect_answers(cases);
  // The decoded member is checked directly, since the table sees only what is written back. No
  // member at all leaves the outer optional empty.
  EXPECT_EQ(decode_json<FolderBody>("{}")->parent_id, std::nullopt);
  // The null in second place makes the member present without a number, which must not compare
  // equal to the absent state.
  EXPECT_EQ(decode_json<FolderBody>(R"([null,null])")->parent_id, FolderMove(std::in_place));
  // With a number the member is present and filled, the last of the three states.
  EXPECT_EQ(decode_json<FolderBody>(R"({"parentId":12})")->parent_id, FolderMove(std::uint64_t{12}));
}

}  // namespace
}  // namespace tabrix::api::workspace_bodies_test
