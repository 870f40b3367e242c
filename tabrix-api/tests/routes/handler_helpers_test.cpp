// The shared handler helpers, each as a table of its edge cases: the saved-query rights by role,
// CSV quoting, ZIP entry names and the local header's bytes, and the conversions to a column's
// type.
#include "tabrix-api/routes/handler_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-api/query/host_replays.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-query/syntax/parser.hpp"
#include "tabrix-qvrr/zip_format.hpp"

namespace tabrix::api::handler_helpers_test {
namespace {

using core::AccountRole;
using core::json::Value;

constexpr std::uint64_t kTenant = 7;

// A text that does not parse fails the test but still yields a default Value, so the caller can
// carry on with its other rows.
Value json(const std::string& text) {
  auto value = core::json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : Value();
}

// Without a role the principal has a user id and no membership at all, which lets a test add
// tenants or a foreign membership by hand.
core::Principal member(std::uint64_t user, std::optional<AccountRole> role) {
  core::Principal p;
  p.user_id = user;
  if (role) p.memberships.push_back({kTenant, *role, std::nullopt, false, std::nullopt});
  return p;
}

// The 250 milliseconds are there to show up in updatedAt; a time cut to whole seconds would not
// match the expected text.
core::SavedQuerySummary query(core::SavedQueryFolder folder, std::uint64_t owner) {
  return {4, "Open orders", folder, owner, *core::UtcDateTime::from_unix_millis(1'714'557'600'250)};
}

TEST(SavedQuerySummary, MembersInOrderAndRightsByRole) {
  // Comparing the compact text, not single members, also pins the order in which the members are
  // written.
  EXPECT_EQ(core::json::to_compact(saved_query_summary(query(core::SavedQueryFolder::Shared, 1),
                                                       member(1, AccountRole::Editor), kTenant)),
            R"({"savedQueryId":4,"name":"Open orders","folder":"shared","ownerUserId":1,)"
            R"("updatedAt":"2024-05-01T10:00:00.250Z","canSave":true,"canDelete":true})");

  // The link caller is an Owner member of the same workspace, so a lost right to save can only
  // come from the link scope. The next two callers separate a workspace named in `tenants` without
  // a membership from a membership that belongs to workspace 8.
  core::Principal link = member(1, AccountRole::Owner);
  link.link = core::LinkScope{kTenant, 9, std::nullopt, std::nullopt};
  core::Principal listed_only = member(1, std::nullopt);
  listed_only.tenants = {kTenant};
  core::Principal elsewhere = member(1, std::nullopt);
  elsewhere.memberships.push_back({8, AccountRole::Owner, std::nullopt, false, std::nullopt});
  struct Case {
    const char* name;
    core::SavedQueryFolder folder;
    core::Principal caller;
    bool can_save;
    bool can_delete;
  };
  using enum core::SavedQueryFolder;
  // User 1 owns the query in each row. For a shared query, deleting is open to its owner whatever
  // the role, and to admins and workspace owners. Saving is stricter for the owner: a viewer, a
  // member elsewhere or a link caller may delete but not save. In `Mine` the author has both
  // rights even as a viewer, and an admin has neither.
  const Case cases[] = {
      {"the editor who owns a shared query", Shared, member(1, AccountRole::Editor), true, true},
      {"another editor", Shared, member(2, AccountRole::Editor), false, false},
      {"an admin", Shared, member(2, AccountRole::Admin), true, true},
      {"an owner of the workspace", Shared, member(2, AccountRole::Owner), true, true},
      {"a manager", Shared, member(2, AccountRole::Manager), false, false},
      {"its owner, now a viewer", Shared, member(1, AccountRole::Viewer), false, true},
      {"its owner, listed in tenants only", Shared, listed_only, true, true},
      {"its owner, a member elsewhere only", Shared, elsewhere, false, true},
      {"its owner through a public link", Shared, link, false, true},
      {"its owner, in mine", Mine, member(1, AccountRole::Viewer), true, true},
      {"an admin, in another's mine", Mine, member(2, AccountRole::Admin), false, false},
  };
  for (const Case& c : cases) {
    const Value summary = saved_query_summary(query(c.folder, 1), c.caller, kTenant);
    // The pointers are followed unchecked, so both members must be present and boolean; a missing
    // one would crash the test instead of failing a row.
    EXPECT_EQ(*summary.if_object()->find("canSave")->if_bool(), c.can_save) << c.name;
    EXPECT_EQ(*summary.if_object()->find("canDelete")->if_bool(), c.can_delete) << c.name;
  }
}

TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* value;  // JSON
    const char* csv;
  };
  // A field is quoted when it holds a quote, comma, line feed or carriage return, or when it
  // starts or ends with a space; inner spaces and tabs at the ends do not count. Null and the
  // empty text both give an empty field, so the CSV cannot tell them apart. Arrays and objects are
  // first written as compact JSON, whose commas and quotes then force the quoting.
  const Case cases[] = {
      {"null", ""},
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("inner space")", "inner space"},
      {R"(" leading")", R"(" leading")"},
      {R"("trailing ")", R"("trailing ")"},
      {R"("\tends in a tab\t")", "\tends in a tab\t"},
      {R"("say \"hi\"")", R"("say ""hi""")"},
      {R"("a,b")", R"("a,b")"},
      {R"("line\nbreak")", "\"line\nbreak\""},
      {R"("cr\r")", "\"cr\r\""},
      {"true", "true"},
      {"12.5", "12.5"},
      {"[1,2]", R"("[1,2]")"},
      {R"({"a":"b"})", R"("{""a"":""b""}")"},
      // Left as the export writes them today (a spreadsheet may read these as formulas).
      {R"("=1+2")", "=1+2"},
      {R"("@cmd")", "@cmd"},
  };
  for (const Case& c : cases) EXPECT_EQ(csv_field(json(c.value)), c.csv) << c.value;
}

TEST(ZipEntryName, RefusesNamesThatLeaveTheFolder) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // Only a whole segment of two dots is refused, wherever it stands, so "a/..b/c.." passes. A name
  // may have 1024 bytes but not 1025. Single dots and doubled slashes are accepted, and the name
  // comes back as given, not normalised.
  const Case cases[] = {
      {"", false},
      {"/x", false},
      {"a\\b", false},
      {"..", false},
      {"a/../b", false},
      {"a/..", false},
      {std::string(1025, 'n'), false},
      {std::string(1024, 'n'), true},
      {"datasets/sales.csv", true},
      {"./a//b", true},
      {"a/..b/c..", true},
  };
  for (const Case& c : cases) {
    auto checked = check_zip_entry_name(c.name);
    // The label is cut to 40 characters so that the rows with names of over a thousand letters
    // stay readable on failure.
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name.substr(0, 40);
    if (checked) {
      EXPECT_EQ(*checked, c.name);
    } else {
      EXPECT_EQ(checked.error().status, 400);
      EXPECT_EQ(checked.error().message, "bad zip entry name '" + c.name + "'");
    }
  }
}

TEST(ZipLocalHeader, FieldsAreLittleEndianAndADescriptorZeroesTheSums) {
  const std::string plain = zip_local_header(0x6a21, 0x58a1, {"a/b.csv", 0, 0xdeadbeef, 300});
  // The length is given because the bytes contain zeros, at which a plain C string would end. The
  // fixed part is 30 bytes and the name 7, hence 37. Size 300 is 0x12c, written 2c 01 00 00 once
  // for each of the two size fields. The literal is split before the name because the `a` would
  // otherwise be read as another hex digit of the last escape.
  const std::string expected_plain("PK\x03\x04\x14\x00\x00\x00\x00\x00\x21\x6a\xa1\x58\xef\xbe\xad\xde"
                                   "\x2c\x01\x00\x00\x2c\x01\x00\x00\x07\x00\x00\x00" "a/b.csv",
                                   37);
  EXPECT_EQ(plain, expected_plain);
  const std::string described =
      zip_local_header(0x6a21, 0x58a1, {"x", qvrr::zip::kFlagDataDescriptor, 0xdeadbeef, 300});
  // The flag shows as 08 in the flags field, and the checksum and both sizes become twelve zero
  // bytes although real values were passed in. With a one-letter name the header is 30 + 1 = 31
  // bytes.
  const std::string expected_described("PK\x03\x04\x14\x00\x08\x00\x00\x00\x21\x6a\xa1\x58"
                                       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00" "x",
                                       31);
  EXPECT_EQ(described, expected_described);
}

TEST(CoerceToColumnType, ConvertsOnlyTheListedCombinations) {
  struct Case {
    const char* type;
    const char* values;  // JSON array
    const char* coerced;
  };
  // A value that cannot be converted stays as it was instead of becoming null or an error. Text
  // for NUMBER is trimmed and must be a decimal number to its end: "12a", "0x10" and "inf" stay
  // text, as does "1e999", which is too large for a double. BOOLEAN takes 1, 0 and the two words
  // in any case but does not trim, so " true" stays. DATE converts nothing here, and the type name
  // is case-sensitive: "text" leaves true alone.
  const Case cases[] = {
      {"TEXT", R"([true,false,12.5,3,-4,"x",null])", R"(["TRUE","FALSE","12.5","3","-4","x",null])"},
      {"NUMBER", R"([" 2.5 ","-1e3","+7",".5","5.","12a","inf","Infinity","NaN","0x10","",true,4])",
       R"([2.5,-1000.0,7.0,0.5,5.0,"12a","inf","Infinity","NaN","0x10","",true,4])"},
      {"NUMBER", R"(["1e999"])", R"(["1e999"])"},
      {"BOOLEAN", R"([1,0,2,0.0,"FALSE","True"," true","yes",null])",
       R"([true,false,2,false,false,true," true","yes",null])"},
      {"DATE", R"([true,"2024-01-01",1])", R"([true,"2024-01-01",1])"},
      {"text", R"([true])", R"([true])"},
  };
  for (const Case& c : cases) {
    // Both sides go through the same writer, so the expected array may spell a number as 7.0
    // without having to guess how the writer prints it.
    EXPECT_EQ(core::json::to_compact(coerce_to_column_type(json(c.values), c.type)),
              core::json::to_compact(json(c.coerced)))
        << c.type << " " << c.values;
  }
}

// Whether a replay body only reads is the replay save's own check; its rules as a table here.
TEST(ReplayIsReadOnly, FollowsTheReplayQueriesTheBodyRuns) {
  core::Catalog catalog;
  // The last argument is the stored flag that the check reads for an EXEC; no replay text is
  // stored here to look into.
  const auto add = [&](std::uint64_t id, const char* name, std::optional<std::string> folder, bool read_only) {
    catalog.replay_queries[id] = core::ReplayQuerySummary{id, name, std::move(folder), 1, {}, read_only};
  };
  add(1, "Reader", std::nullopt, true);
  add(2, "Writer", std::nullopt, false);
  add(3, "Twin", std::string("A"), true);
  add(4, "Twin", std::string("B"), true);
  struct Case {
    const char* body;
    bool read_only;
  };
  // One writer makes the whole script a writing one. A name that resolves to nothing, or to two
  // queries as the bare Twin does, counts as writing even though both Twins only read; the folder
  // settles it. Filling #t is not a write in itself, so the INSERT rows follow the query they run.
  const Case cases[] = {
      {"SELECT 1 AS x", true},
      {"EXEC Reader", true},
      {"SELECT 1 AS x; EXEC Writer", false},
      {"EXEC Nobody", false},
      {"EXEC Twin", false},
      {"EXEC A.Twin", true},
      {"INSERT INTO #t EXEC Writer", false},
      {"INSERT INTO #t EXEC Reader", true},
      {"DROP REPLAY Reader", false},
  };
  for (const Case& c : cases) {
    auto body = query::parse_script_text(c.body);
    // The body is dereferenced next, so a parse failure has to end the test here.
    ASSERT_TRUE(body) << c.body;
    EXPECT_EQ(is_read_only_script(*body, catalog), c.read_only) << c.body;
  }
}

TEST(RowAccessValueForms, GroupsRestrictedFieldsValuesByTheirStoredForm) {
  core::DatasetSchema schema;
  schema.fields = {{1, "Region", core::FieldType::Text}, {2, "When", core::FieldType::Date},
                   {3, "Amount", core::FieldType::Number}};
  // Ghost is a rule field that the schema lacks, so it has no type from which a stored form could
  // be worked out.
  const std::vector<std::string> rule_fields = {"Region", "When", "Amount", "Ghost"};
  const std::string bom_north = "\xEF\xBB\xBFNorth";  // U+FEFF is not White_Space: the form drops it
  struct Case {
    const char* name;
    std::vector<core::RowAccessEntry> restricting;
    std::vector<core::RowAccessEntry> rules;
    RowAccessValueForms forms;
  };
  // This entry gives every schema field a value other than "*", so all three count as restricted;
  // the values themselves play no part in the result.
  const core::RowAccessEntry restrict_all = {{"Region", {"North"}}, {"When", {"x"}}, {"Amount", {"1"}}};
  // The result maps a field to its stored forms, and each form to the trimmed spellings that
  // differ from it. In the second row the marked North is met in two rules and listed twice, while
  // the plain North equals its form and adds nothing. The date moves from 10:00 at +02:00 to 08:00
  // in UTC. In the fourth row Region is restricted to South, yet North is still gathered.
  const Case cases[] = {
      {"values already in their form add nothing",
       {restrict_all},
       {{{"Region", {" North ", "North", "*", " * ", "  "}}, {"Amount", {" 7 "}}}},
       {}},
      {"a differing form gathers its trimmed spellings in the order met, across rules",
       {restrict_all},
       {{{"Region", {" " + bom_north + " "}}, {"When", {" 2024-05-01T10:00:00+02:00"}}},
        {{"Region", {bom_north, "North"}}}},
       {{"Region", {{"North", {bom_north, bom_north}}}},
        {"When", {{"2024-05-01T08:00:00Z", {"2024-05-01T10:00:00+02:00"}}}}}},
      {"a field only ever given All values, or not given, is not restricted",
       {{{"Region", {"*"}}}, {{"Amount", {"1"}}}},
       {{{"Region", {bom_north}}, {"When", {"2024-05-01T10:00:00+02:00"}}}},
       {}},
      {"fields outside the rule fields, and rule fields outside the dataset, are not looked at",
       {{{"Other", {"a"}}, {"Ghost", {"b"}}, {"Region", {"South"}}}},
       {{{"Other", {bom_north}}, {"Ghost", {bom_north}}, {"Region", {bom_north}}}},
       {{"Region", {{"North", {bom_north}}}}}},
      {"no rules", {restrict_all}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row_access_value_forms(schema, rule_fields, c.restricting, c.rules), c.forms);
  }
}

}  // namespace
}  // namespace tabrix::api::handler_helpers_test
