/*
 * Pins the JSON form of a principal and its nested scopes, both written and read, down to the
 * exact error texts. Reading follows two paths: `read_principal` works on an already parsed value,
 * while `read_json_text` and `read_ask_scope` read straight from text. The paths differ on
 * purpose-built cases: parsing first folds repeated keys into one and gives errors no position,
 * whereas reading from text refuses repeats and adds line and column. Most tests are tables of
 * text and expected result, run through the helpers at the top. The last one checks how a link
 * scope changes the workspace answers.
 */
#include "tabrix-core/workspace/principal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/workspace/membership.hpp"

namespace tabrix::core {
namespace {

// A principal is read from a parsed value; refusals have no position there.
std::string principal_error(std::string_view text) {
  // Parse failures get their own prefix, so a malformed test text cannot pass for a refusal by
  // `read_principal`. Success gives "ok", which lets one table hold accepted and refused texts.
  auto value = json::parse_value(text);
  if (!value) return "not JSON: " + value.error().to_string();
  auto p = read_principal(*value);
  return p ? "ok" : p.error().to_string();
}

// Uses EXPECT rather than ASSERT because the fatal macros need a function returning void, and this
// one returns the principal.
Principal read_ok(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  auto p = read_principal(*value);
  // The streamed message is evaluated only when the check fails, so `error()` is not called on a
  // successful result.
  EXPECT_TRUE(p) << text << ": " << p.error().to_string();
  return p ? *p : Principal{};
}

// Sets each scope and optional field somewhere, and must stay in step with `kFullText`. The
// repeated tenant 7 shows that the list is kept as given, and the negative `iat` that times are
// signed.
Principal full_principal() {
  Principal p;
  p.user_id = 42;
  p.name = "Ann \"A\"";
  p.tenants = {7, 9, 7};
  // The first membership leaves its owner and cell unset and its flag false, while the second
  // fills them in. One principal thus covers both the omitted and the written keys.
  p.memberships = {Membership{7, AccountRole::Owner, std::nullopt, false, std::nullopt},
                   Membership{9, AccountRole::Editor, 40, true, "eu-1"}};
  p.link = LinkScope{7, 12, 3, "eu-1"};
  p.iat = -5;
  p.exp = 1714552200;
  p.jti = "t-1";
  p.ask = AskScope{5, 7, {{12, {"sales"}}}, true, "s-1"};
  p.embed = EmbedScope{7, 12, "app", {"https://a.example:8443"}, 3, 8};
  return p;
}

// Adjacent raw strings join into one text without spaces or line breaks, since the writer's output
// is compared byte for byte. The first membership has only `tenantId` and `role`: an unset owner,
// a false flag and an unset cell are not written. Dataset ids are numbers in memory but quoted
// keys here, as JSON object keys must be strings.
constexpr std::string_view kFullText =
    R"({"userId":42,"name":"Ann \"A\"","tenants":[7,9,7],"memberships":[{"tenantId":7,"role":"owner"},)"
    R"({"tenantId":9,"role":"editor","ownerId":40,"saveAsDataset":true,"cell":"eu-1"}],)"
    R"("link":{"tenantId":7,"reportId":12,"groupId":3,"cell":"eu-1"},"iat":-5,"exp":1714552200,"jti":"t-1",)"
    R"("ask":{"zororudId":5,"tenantId":7,"datasets":{"12":["sales"]},"rowsAllowed":true,"sessionId":"s-1"},)"
    R"("embed":{"tenantId":7,"reportId":12,"clientId":"app","origins":["https://a.example:8443"],"groupId":3,"bookmarkId":8}})";

TEST(Principal, WritesEveryKeyInOrderAndReadsItBack) {
  // The round trip is checked through a parsed value, directly from text, and through
  // `write_json_value`, so the three routes cannot drift apart unnoticed.
  const Principal p = full_principal();
  EXPECT_EQ(json::write_json_text(p), kFullText);
  EXPECT_EQ(read_ok(kFullText), p);
  EXPECT_EQ(json::read_json_text<Principal>(kFullText).value(), p);
  EXPECT_EQ(read_principal(json::write_json_value(p)).value(), p);
}

// What the writer leaves out, and that the shortest texts read back to the same records.
TEST(Principal, WritesOnlyWhatIsPresent) {
  struct Case {
    Principal principal;
    const char* text;
  };
  Principal bare;
  // The largest 64-bit unsigned value, 2^64 - 1. It would lose digits if it passed through a
  // double on the way in or out.
  bare.user_id = 18446744073709551615u;
  bare.name = "B";
  bare.jti = "j";
  Principal member = bare;
  member.memberships = {Membership{3, AccountRole::Viewer, std::nullopt, false, std::nullopt}};
  Principal asks = bare;
  asks.ask = AskScope{1, 2, {}, false, std::nullopt};
  Principal embeds = bare;
  embeds.embed = EmbedScope{1, 2, std::nullopt, {}, std::nullopt, std::nullopt};
  Principal linked = bare;
  linked.link = LinkScope{1, 2, std::nullopt, std::nullopt};
  // Empty tenants and memberships and zero times are still written, whereas an absent scope is
  // left out. The scopes differ inside: ask writes an empty `datasets`, a false `rowsAllowed` and
  // a null `sessionId`, while embed and link drop their unset fields and embed drops empty
  // origins.
  const Case cases[] = {
      {bare, R"({"userId":18446744073709551615,"name":"B","tenants":[],"memberships":[],"iat":0,"exp":0,"jti":"j"})"},
      {member,
       R"({"userId":18446744073709551615,"name":"B","tenants":[],"memberships":[{"tenantId":3,"role":"viewer"}],"iat":0,"exp":0,"jti":"j"})"},
      {asks,
       R"({"userId":18446744073709551615,"name":"B","tenants":[],"memberships":[],"iat":0,"exp":0,"jti":"j",)"
       R"("ask":{"zororudId":1,"tenantId":2,"datasets":{},"rowsAllowed":false,"sessionId":null}})"},
      {embeds,
       R"({"userId":18446744073709551615,"name":"B","tenants":[],"memberships":[],"iat":0,"exp":0,"jti":"j",)"
       R"("embed":{"tenantId":1,"reportId":2}})"},
      {linked,
       R"({"userId":18446744073709551615,"name":"B","tenants":[],"memberships":[],"link":{"tenantId":1,"reportId":2},)"
       R"("iat":0,"exp":0,"jti":"j"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write_json_text(c.principal), c.text);
    EXPECT_EQ(read_ok(c.text), c.principal) << c.text;
  }
}

TEST(Principal, ReadingTakesAbsenceNullOrderAndUnknownKeys) {
  // Holds the members without the outer braces, so each case can add keys before or after them. In
  // the format strings a doubled brace stands for one literal brace.
  constexpr std::string_view kBase = R"("userId":1,"name":"B","tenants":[4],"iat":0,"exp":0,"jti":"j")";
  Principal base;
  base.user_id = 1;
  base.name = "B";
  base.tenants = {4};
  base.jti = "j";
  struct Case {
    std::string text;
    Principal expected;
  };
  Principal viewer = base;
  viewer.memberships = {Membership{3, AccountRole::Viewer, std::nullopt, false, std::nullopt}};
  Principal negative = base;
  negative.exp = -5;
  Principal embedded = base;
  embedded.embed = EmbedScope{1, 2, std::nullopt, {}, std::nullopt, std::nullopt};
  // Expected from a text whose first key is `jti`, which shows that keys may come in any order.
  Principal in_order = base;
  in_order.jti = "first";
  // The array forms go by position, and trailing optional parts may be left off. `[3,"viewer"]`
  // fills a membership's tenant and role. The last case stops after `jti`, the eighth of ten
  // elements, so ask and embed read as absent; its null in fifth place is the link.
  const Case cases[] = {
      // Absent memberships read as none; null scopes as absent ones.
      {fmt::format("{{{}}}", kBase), base},
      {fmt::format(R"({{{},"link":null,"ask":null,"embed":null}})", kBase), base},
      // Unknown keys are skipped at every level, whatever they hold.
      {fmt::format(R"({{"x":{{"y":[1,{{}}]}},{},"memberships":[{{"tenantId":3,"role":"viewer","z":null,"ownerId":null,)"
                   R"("cell":null}}]}})",
                   kBase),
       viewer},
      // A role as an object whose one key is the word: its value null, or {} in a parsed value.
      {fmt::format(R"({{{},"memberships":[{{"tenantId":3,"role":{{"viewer":null}}}}]}})", kBase), viewer},
      {fmt::format(R"({{{},"memberships":[{{"tenantId":3,"role":{{"viewer":{{}}}}}}]}})", kBase), viewer},
      {fmt::format(R"({{{},"memberships":[[3,"viewer"]]}})", kBase), viewer},
      // An empty origins list reads as none given; unknown keys inside a scope are skipped too.
      {fmt::format(R"({{{},"embed":{{"tenantId":1,"origins":[],"reportId":2,"x":{{}}}}}})", kBase), embedded},
      {R"({"jti":"first","userId":1,"name":"B","tenants":[4],"iat":0,"exp":0})", in_order},
      {R"({"userId":1,"name":"B","tenants":[4],"iat":0,"exp":-5,"jti":"j"})", negative},
      {R"([1,"B",[4],[],null,0,0,"j"])", base},
  };
  for (const Case& c : cases) EXPECT_EQ(read_ok(c.text), c.expected) << c.text;
  // Reading accepts absent memberships, but writing puts them back as an empty list, so the
  // written text can differ from the text that was read.
  EXPECT_EQ(json::write_json_text(negative), R"({"userId":1,"name":"B","tenants":[4],"memberships":[],"iat":0,"exp":-5,"jti":"j"})");
}

TEST(Principal, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Absence and null are not interchangeable: `memberships`, `origins` and `saveAsDataset` may be
  // missing but not null, while a null scope is fine. Numbers are range-checked without
  // conversion: 1.0 is no u64, and 9223372036854775808 is one above the largest i64. Role words
  // are case-sensitive here, unlike in `parse_account_role`. For arrays, the length named is the
  // count found, so `[7]` as a link reports 1 against the full 4, and an eleventh element of a
  // principal is refused too.
  const Case cases[] = {
      {R"({"userId":1,"name":"B","iat":0,"exp":0,"jti":"j"})", "missing field `tenants`"},
      {R"({"userId":1,"name":"B","tenants":null,"iat":0,"exp":0,"jti":"j"})",
       "invalid type: null, expected a sequence"},
      {R"({"userId":1,"name":"B","tenants":[],"memberships":null,"iat":0,"exp":0,"jti":"j"})",
       "invalid type: null, expected a sequence"},
      {R"({"userId":1,"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j"})", "ok"},  // parsed: one key
      {R"({"userId":1.0,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j"})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"userId":"1","name":"B","tenants":[],"iat":0,"exp":0,"jti":"j"})",
       "invalid type: string \"1\", expected u64"},
      {R"({"userId":-1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":9223372036854775808,"exp":0,"jti":"j"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0.5,"jti":"j"})",
       "invalid type: floating point `0.5`, expected i64"},
      {R"({"userId":1,"name":null,"tenants":[],"iat":0,"exp":0,"jti":"j"})", "invalid type: null, expected a string"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j","memberships":[{"tenantId":1,"role":"Owner"}]})",
       "unknown variant `Owner`, expected one of `guest`, `viewer`, `editor`, `manager`, `admin`, `owner`"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j","memberships":[{"tenantId":1}]})",
       "missing field `role`"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j","memberships":[{"tenantId":1,"role":"viewer","saveAsDataset":null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j","memberships":[{"tenantId":1,"role":{}}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j","memberships":[{"tenantId":1,"role":{"viewer":null,"admin":null}}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j","memberships":[{"tenantId":1,"role":{"viewer":1}}]})",
       "invalid type: integer `1`, expected unit"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j","memberships":[{"tenantId":1,"role":true}]})",
       "invalid type: boolean `true`, expected string or map"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j","memberships":["x"]})",
       "invalid type: string \"x\", expected struct Membership"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j","link":[7]})",
       "invalid length 1, expected struct LinkScope with 4 elements"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j","link":true})",
       "invalid type: boolean `true`, expected struct LinkScope"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j","embed":{"tenantId":1,"reportId":2,"origins":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j","embed":{"reportId":2}})",
       "missing field `tenantId`"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j","ask":[1,2,{}]})",
       "invalid length 3, expected struct AskScope with 5 elements"},
      {R"([1,"B"])", "invalid length 2, expected struct Principal with 10 elements"},
      {R"([1,"B",[],[],null,0,0,"j",null,null,1])", "invalid length 11, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Principal"},
  };
  for (const Case& c : cases) EXPECT_EQ(principal_error(c.text), c.error) << c.text;
}

TEST(Principal, TextReadingRefusesRepeatsAndRolesGivenAsEmptyObjects) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The first text is accepted by `read_principal`, as its repeated key was already merged by
  // parsing. Here the repeat is seen as it is read, and column 20 is the closing quote of the
  // second `userId`. Likewise a role given as `{"viewer":{}}` passes in a parsed value but not in
  // text, where the inner value must be null.
  const Case cases[] = {
      {R"({"userId":1,"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j"})",
       "duplicate field `userId` at line 1 column 20"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j","memberships":[{"tenantId":1,"role":{"viewer":{}}}]})",
       "invalid type: map, expected unit at line 1 column 108"},
      {R"({"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j","memberships":[{"tenantId":1,"role":"viewer","tenantId":2}]})",
       "duplicate field `tenantId` at line 1 column 117"},
  };
  for (const Case& c : cases) {
    auto r = json::read_json_text<Principal>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.error) << c.text;
  }
}

TEST(AskScope, ReadFromAHeaderText) {
  struct Case {
    const char* text;
    AskScope expected;
  };
  // Dataset names come out sorted and without repeats: "b", "a", "b" reads as "a", "b". The array
  // form takes the fields in order and may leave off the session id, as in the four-element case.
  // Spaces around the whole text are allowed, and a missing session id reads the same as null.
  const Case cases[] = {
      {R"({"zororudId":5,"tenantId":7,"datasets":{},"rowsAllowed":false})", AskScope{5, 7, {}, false, std::nullopt}},
      {R"({"zororudId":5,"tenantId":7,"datasets":{"12":["b","a","b"]},"rowsAllowed":true,"sessionId":null})",
       AskScope{5, 7, {{12, {"a", "b"}}}, true, std::nullopt}},
      // A dataset named twice: the later entry counts.
      {R"({"zororudId":5,"tenantId":7,"datasets":{"12":["a"],"3":[],"12":["c"]},"rowsAllowed":true,"sessionId":"s"})",
       AskScope{5, 7, {{3, {}}, {12, {"c"}}}, true, "s"}},
      {R"( [5, 7, {"18446744073709551615":[]}, true] )", AskScope{5, 7, {{18446744073709551615u, {}}}, true, std::nullopt}},
      {R"([5,7,{"3":["x"]},false,null])", AskScope{5, 7, {{3, {"x"}}}, false, std::nullopt}},
      {R"({"rowsAllowed":false,"sessionId":"q","datasets":{"3":[]},"tenantId":7,"zororudId":5,"other":{"a":[]}})",
       AskScope{5, 7, {{3, {}}}, false, "q"}},
  };
  for (const Case& c : cases) {
    auto r = read_ask_scope(c.text);
    // ASSERT ends the test on a failed read, so the result is not dereferenced below without a
    // value.
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // Dataset 12 is given first but 3 is written first: keys are ordered as numbers, while ordering
  // them as strings would put "12" before "3".
  EXPECT_EQ(json::write_json_text(AskScope{5, 7, {{12, {"a", "b"}}, {3, {}}}, true, std::nullopt}),
            R"({"zororudId":5,"tenantId":7,"datasets":{"3":[],"12":["a","b"]},"rowsAllowed":true,"sessionId":null})");
}

TEST(AskScope, HeaderRefusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and show where reading stopped. The `datasets` object opens at column 40,
  // so the key "x12" fails at its opening quote, 41. For "-1" the number is read whole and then
  // found out of range, at 43, and "7x" fails at the x, also 43. A missing field is reported at
  // the closing brace. A sixth array element counts as trailing characters, not as a wrong length,
  // and an empty text fails at column 0.
  const Case cases[] = {
      {R"({"zororudId":5,"tenantId":7,"datasets":{"x12":[]},"rowsAllowed":true})",
       "invalid value: expected key to be a number in quotes at line 1 column 41"},
      {R"({"zororudId":5,"tenantId":7,"datasets":{"-1":[]},"rowsAllowed":true})",
       "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {R"({"zororudId":5,"tenantId":7,"datasets":{},"rowsAllowed":null})",
       "invalid type: null, expected a boolean at line 1 column 60"},
      {R"({"zororudId":5,"tenantId":7,"datasets":{}})", "missing field `rowsAllowed` at line 1 column 42"},
      {R"({"zororudId":5,"tenantId":7,"datasets":null,"rowsAllowed":true})",
       "invalid type: null, expected a map at line 1 column 43"},
      {R"({"zororudId":5,"tenantId":7,"datasets":{"1":["a",2]},"rowsAllowed":true})",
       "invalid type: integer `2`, expected a string at line 1 column 50"},
      {R"([5,7,{}])", "invalid length 3, expected struct AskScope with 5 elements at line 1 column 8"},
      {R"({"zororudId":5,"tenantId":7,"datasets":{},"rowsAllowed":true} x)", "trailing characters at line 1 column 63"},
      // Of the required keys missing, the first in declaration order is named.
      {R"({"zororudId":5,"tenantId":7})", "missing field `datasets` at line 1 column 28"},
      {R"({"datasets":{},"rowsAllowed":true})", "missing field `zororudId` at line 1 column 34"},
      {R"({"zororudId":5,"tenantId":7,"datasets":{"7":"a"},"rowsAllowed":true})",
       "invalid type: string \"a\", expected a sequence at line 1 column 47"},
      {R"({"zororudId":5,"tenantId":7,"datasets":{"7x":[]},"rowsAllowed":true})", "expected `\"` at line 1 column 43"},
      {R"({"zororudId":5,"tenantId":7,"datasets":[],"rowsAllowed":true})",
       "invalid type: sequence, expected a map at line 1 column 39"},
      {R"({"zororudId":5,"tenantId":7,"datasets":{},"rowsAllowed":true,"sessionId":nul})", "expected ident at line 1 column 77"},
      {R"({"zororudId":5,"tenantId":7,"datasets":{},"rowsAllowed":true,"sessionId":7})",
       "invalid type: integer `7`, expected a string at line 1 column 74"},
      {R"({"zororudId":5,"zororudId":5})", "duplicate field `zororudId` at line 1 column 26"},
      {R"([5,7,{},true,null,1])", "trailing characters at line 1 column 19"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    // These refusals carry a position because `read_ask_scope` works on the text itself, so moving
    // or adding a character in a case changes the expected column.
    auto r = read_ask_scope(c.text);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.error) << c.text;
  }
}

TEST(AccountRole, ReadFromTextOrAParsedValue) {
  // A role or level may also be an object whose one key is the word and whose value is null.
  // Column 7 in the errors below is the closing quote of the five-letter word.
  EXPECT_EQ(json::read_json_text<AccountRole>(R"({"viewer":null})").value(), AccountRole::Viewer);
  EXPECT_EQ(json::read_json_text<AccessLevel>(R"({"manage":null})").value(), AccessLevel::Manage);
  EXPECT_EQ(json::read_json_text<AccountRole>(R"("Owner")").error().to_string(),
            "unknown variant `Owner`, expected one of `guest`, `viewer`, `editor`, `manager`, `admin`, `owner` "
            "at line 1 column 7");
  EXPECT_EQ(json::read_json_text<AccessLevel>(R"("owner")").error().to_string(),
            "unknown variant `owner`, expected one of `view`, `edit`, `manage`, `admin` at line 1 column 7");
  EXPECT_FALSE(json::read_json_text<AccountRole>(R"({"viewer":{}})"));
}

// A link scope makes the person a viewer of the link's workspace, whatever else the token says.
TEST(Principal, ALinkScopeOutranksTenantsAndMemberships) {
  Principal p;
  p.user_id = 1;
  p.tenants = {3, 4};
  // The memberships are stronger than the link on purpose: owner in 4, admin in 5, both with the
  // save flag. Any answer still drawn from them would show up below.
  p.memberships = {Membership{4, AccountRole::Owner, std::nullopt, true, "eu-1"},
                   Membership{5, AccountRole::Admin, std::nullopt, true, std::nullopt}};
  p.link = LinkScope{5, 12, std::nullopt, "us-2"};
  const RequestCredential c = p;
  // The admin membership in 5 yields to the link's viewer role, and workspaces 3 and 4 give no
  // role at all. Saving is refused even in 5, since the flag on the membership is not consulted.
  EXPECT_EQ(membership_level_of(c, 5), AccountRole::Viewer);
  EXPECT_EQ(membership_level_of(c, 3), std::nullopt);
  EXPECT_EQ(membership_level_of(c, 4), std::nullopt);
  EXPECT_FALSE(can_save_as_dataset(c, 5));
  EXPECT_FALSE(can_save_as_dataset(c, 4));
  EXPECT_EQ(workspace_owner_of(c, 4), std::nullopt);
  // The cell comes from the link, as the membership for 5 names none. The "eu-1" of workspace 4 is
  // hidden along with its membership.
  EXPECT_EQ(membership_cell_of(c, 5), "us-2");
  EXPECT_EQ(membership_cell_of(c, 4), std::nullopt);
  // Home is the link's workspace, although the person owns 4.
  EXPECT_EQ(home_workspace_of(c), 5u);
}

}  // namespace
}  // namespace tabrix::core
