// The route steps that need no request: the workspace a principal acts in,
// the role gates, the values of a field a row restriction leaves a reader, and one upload line
// read into its row.
#include "routes/steps.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "routes/datasets/restriction_values.hpp"
#include "tabrix-api/routes/datasets/import.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::api::dataset_frame_test {
namespace {

using core::AccountRole;

// Fills in just the workspace and the role; the remaining parts stay empty or false, so the cases
// below can turn on nothing but those two values and the order of the list.
core::Membership member(std::uint64_t workspace, AccountRole role) {
  return core::Membership{workspace, role, std::nullopt, false, std::nullopt};
}

TEST(RequestWorkspace, OwnerThenLinkThenEmbedThenTheFirstOwnedMembershipElseZero) {
  // Holds memberships and tenants but no Owner role, so neither a first membership nor a first
  // tenant may serve as the default: the expected workspace is 0, not 3.
  core::Principal none;
  none.user_id = 4;
  none.memberships = {member(3, AccountRole::Admin), member(5, AccountRole::Editor)};
  none.tenants = {3, 5};

  core::Principal owns_several = none;
  // The Admin entry stands first to show that it is passed over, and 7 stands before 4 to show
  // that list order decides rather than the smaller number.
  owns_several.memberships = {member(9, AccountRole::Admin), member(7, AccountRole::Owner),
                              member(4, AccountRole::Owner)};

  // The link and the embed are added to a principal who also owns workspaces, so a result of 12 or
  // 11 proves that they outrank the owned membership 7.
  core::Principal link = owns_several;
  link.link.emplace().tenant_id = 12;
  core::Principal embed = owns_several;
  embed.embed.emplace().tenant_id = 11;
  core::Principal both = link;
  both.embed.emplace().tenant_id = 11;

  struct Case {
    const char* what;
    const core::Principal& principal;
    std::optional<std::uint64_t> owner;
    std::uint64_t workspace;
  };
  // The last case tells an owner given as 0 from an absent one: a check of the number instead of
  // the optional would fall through to the link and give 12.
  const Case cases[] = {
      {"owning none, no owner: workspace 0", none, std::nullopt, 0},
      {"owning none, with owner", none, 3, 3},
      {"owning 7 then 4: the first owned in token order", owns_several, std::nullopt, 7},
      {"owner over every membership", owns_several, 4, 4},
      {"a link without owner: the link's", link, std::nullopt, 12},
      {"a link with owner: the named one", link, 7, 7},
      {"an embed without owner: the embed's", embed, std::nullopt, 11},
      {"a link before an embed", both, std::nullopt, 12},
      {"owner 0 is named, not absent", link, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(request_workspace(c.principal, c.owner), c.workspace) << c.what;
}

TEST(RoleRules, EachGatePassesItsRolesAndRefusesWithTheRoutesSentence) {
  struct Case {
    std::optional<AccountRole> role;
    bool editor_or_above;
    bool admin_or_owner;
  };
  // Manager is the role that separates the two gates: it passes the editor gate and fails the
  // admin gate. An absent role fails both, like Guest.
  const Case cases[] = {
      {std::nullopt, false, false},        {AccountRole::Guest, false, false}, {AccountRole::Viewer, false, false},
      {AccountRole::Editor, true, false},  {AccountRole::Manager, true, false}, {AccountRole::Admin, true, true},
      {AccountRole::Owner, true, true},
  };
  for (const Case& c : cases) {
    // An absent role is printed as -1 in failure messages, because there is no enum value to cast.
    const int shown = c.role ? static_cast<int>(*c.role) : -1;
    EXPECT_EQ(is_editor_or_above(c.role), c.editor_or_above) << shown;
    EXPECT_EQ(is_admin_or_owner(c.role), c.admin_or_owner) << shown;
    const Access access{7, c.role, std::nullopt};
    // The gate takes the rule as a predicate and the refusal as a sentence; the sentence must come
    // back unchanged as the message of the forbidden answer.
    const auto gated = require_role(access, is_admin_or_owner, "only admins may do that");
    EXPECT_EQ(gated.has_value(), c.admin_or_owner) << shown;
    if (!gated) {
      EXPECT_EQ(gated.error().body_text(), R"({"error":"forbidden","message":"only admins may do that"})");
    }
  }
}

// Asks for unrestricted first, because only a restricted result has a set to walk. The two texts
// must stay apart: {} means a reader who sees no value, unrestricted one who sees them all.
std::string shown(const FieldValues& values) {
  if (values.unrestricted()) return "unrestricted";
  std::string out = "{";
  // The opening brace makes the length 1, so the first value gets no comma: b then c gives {b,
  // then {b,c.
  for (const std::string& v : *values.allowed) out += (out.size() > 1 ? "," : "") + v;
  return out + "}";
}

// The outer list holds alternatives, of which a row needs to meet one; the fields inside a single
// rule belong together. This is why the cases below expect a union over the rules.
core::RowFilter rules(std::vector<core::ValueRule> list) { return core::ValueRules{std::move(list)}; }
core::RowFilter all_of(std::vector<core::RowFilter> list) { return core::AllOf{std::move(list)}; }
// Joins two key parts into the one string form in which a key set holds a tuple; the part order
// must follow the key set's field names.
std::string key(std::string a, std::string b) { return a + core::kKeySeparator + b; }

TEST(RestrictionValues, EachFormOfARestrictionGivesTheValuesAReaderCanSee) {
  const core::RowFilter ab = rules({{{"f", {"b", "a"}}}});
  const core::RowFilter bc = rules({{{"f", {"c", "b"}}}});
  // The tuples are (a,1), (b,1) and (c,2) over the fields k and f. Asked for f they give {1,2},
  // since the repeated 1 counts once; asked for k they give {a,b,c}.
  const core::RowFilter tuples = core::KeySet{{"k", "f"}, {key("a", "1"), key("b", "1"), key("c", "2")}};
  struct Case {
    const char* what;
    core::RowFilter filter;
    std::string field = "f";
    std::string values;
  };
  // Alternatives unite and all-of members intersect. An alternative that does not name the field
  // admits rows with whatever value, so it lifts the limit for the whole union, while an
  // unrestricted all-of member changes nothing. For example {a,b} and {b,c} leave {b}, and {1,3}
  // with the tuples' {1,2} leaves {1}. In byte order B comes before a.
  const Case cases[] = {
      {"every row", core::AllRows{}, "f", "unrestricted"},
      {"no row: empty, never unrestricted", core::NoRows{}, "f", "{}"},
      {"any of: the union in byte order", rules({{{"f", {"z", "a"}}}, {{"f", {"B", "a"}}, {"g", {"q"}}}}), "f",
       "{B,a,z}"},
      {"any of with a rule not naming the field", rules({{{"f", {"a"}}}, {{"g", {"x"}}}}), "f", "unrestricted"},
      {"any of with an empty rule", rules({{{"f", {"a"}}}, {}}), "f", "unrestricted"},
      {"any of no rules", rules({}), "f", "{}"},
      {"names are compared byte for byte", rules({{{"F", {"a"}}}}), "f", "unrestricted"},
      {"tuples asked for their second field", tuples, "f", "{1,2}"},
      {"tuples asked for their first field", tuples, "k", "{a,b,c}"},
      {"tuples of a field they do not name", tuples, "g", "unrestricted"},
      {"a field named twice is read at its first place", core::KeySet{{"f", "f"}, {key("x", "y")}}, "f", "{x}"},
      {"a key set without key fields names no row", core::KeySet{{}, {}}, "f", "{}"},
      {"all of {a,b} and {b,c}", all_of({ab, bc}), "f", "{b}"},
      {"all of an unrestricted member and {x}", all_of({core::AllRows{}, rules({{{"f", {"x"}}}})}), "f", "{x}"},
      {"all of nothing", all_of({}), "f", "unrestricted"},
      {"all of with no rows", all_of({ab, core::NoRows{}}), "f", "{}"},
      {"all of nested", all_of({all_of({ab}), tuples}), "f", "{}"},
      {"all of nested, meeting", all_of({rules({{{"f", {"1", "3"}}}}), all_of({tuples})}), "f", "{1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(restriction_values_for_field(c.filter, c.field)), c.values) << c.what;
}

// Reduces the three outcomes to text: the error's body, the word blank for a line without a row,
// or the object as JSON. The outer result must be tested before the inner optional is read.
std::string shown(const std::expected<std::optional<core::json::Object>, ApiError>& row) {
  if (!row) return row.error().body_text();
  if (!*row) return "blank";
  return core::json::write_json_text(core::json::Value(**row));
}

TEST(UploadLine, BlankLinesGiveNothingAndALineMustBeOneJsonObject) {
  struct Case {
    std::string line;
    std::string row;
  };
  // Wraps a message in the answer body of a refused line, so the cases spell out just the part
  // that differs.
  const auto refused = [](std::string message) {
    return R"({"error":"invalid","message":")" + message + R"("})";
  };
  // Space, tab, form feed, carriage return and line feed make a blank line, but a vertical tab
  // does not and fails at column 1. Member order is kept, b before a. Columns count from 1: the
  // object {"a":1} takes seven bytes and a space the eighth, so the second object is reported at
  // column 9.
  const Case cases[] = {
      {"", "blank"},
      {" \t\f\r\n", "blank"},
      {"\v", refused("line 9: expected value at column 1")},
      {"{}", "{}"},
      {R"( {"b":1,"a":[2]} )", R"({"b":1,"a":[2]})"},
      {"[1,2]", refused("line 9: not a JSON object")},
      {"5", refused("line 9: not a JSON object")},
      {R"("text")", refused("line 9: not a JSON object")},
      {R"({"a":1} {"a":2})", refused("line 9: trailing characters at column 9")},
      {R"({"a":)", refused("line 9: EOF while parsing a value at column 5")},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(parse_upload_line(c.line, 9)), c.row) << c.line;
}

TEST(UploadLine, ABlankLineStillCountsForTheNextLinesNumber) {
  NdjsonLines lines;
  lines.chunk = " \t\n{}\n[]";
  lines.spans = {{0, 2}, {3, 2}, {6, 2}};
  std::vector<std::string> rows;
  const auto failure = parse_ndjson_lines(lines, [&rows](core::json::Object&& row) {
    rows.push_back(core::json::write_json_text(core::json::Value(std::move(row))));
    return true;
  });
  // The row before the bad line has already been handed to the callback when the failure is
  // returned, so a caller must be ready to discard rows it received.
  EXPECT_EQ(rows, std::vector<std::string>{"{}"});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->body_text(), R"({"error":"invalid","message":"line 3: not a JSON object"})");
}

}  // namespace
}  // namespace tabrix::api::dataset_frame_test
