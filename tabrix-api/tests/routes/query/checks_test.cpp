// The checks of what a query dataset or a saved query stores, each a table over its edge cases:
// the daily refresh time and zone, a selection copy's columns and rows, the SaveAsDataset right,
// the summary of a replay query and the comparison of text lists.
#include "routes/query/checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::api::query_checks_test {
namespace {

using core::AccountRole;
using core::QueryRefreshMode;
using core::json::Value;
using query::FormulaValue;
using query::ResultColumn;
using query::ValueKind;

// Each membership that person() builds is for this workspace, and the tests pass the same id as
// the workspace asked about. kWorkspace + 1 stands for a foreign one.
constexpr std::uint64_t kWorkspace = 7;
constexpr const char* kNeedsAt = "a daily refresh needs `at` as HH:MM";

// The braces fill the rule by position, so the order mode, time, zone must match the struct.
// Leaving out the zone gives a rule without one, which differs from an empty zone text: the table
// refuses "" as unknown.
core::QueryRefresh refresh(QueryRefreshMode mode, std::optional<std::string> at, std::optional<std::string> zone = {}) {
  return {mode, std::move(at), std::move(zone)};
}

TEST(ParseDailyRefreshAt, TimesAndZones) {
  struct Case {
    core::QueryRefresh refresh;
    const char* error;  // nullptr: passes
    const char* zone;   // the zone given on success; nullptr: none
  };
  // The limits are tested from both sides: 23:59 passes, while 24:00 and 07:60 fail. Seconds or a
  // space at either end are refused too. Outside the daily mode neither field is looked at, so
  // "99:99" and "Mars/Base" pass there and give no zone.
  const Case cases[] = {
      {refresh(QueryRefreshMode::Daily, "07:05"), nullptr, nullptr},
      {refresh(QueryRefreshMode::Daily, "23:59"), nullptr, nullptr},
      {refresh(QueryRefreshMode::Daily, "07:60"), kNeedsAt, nullptr},
      {refresh(QueryRefreshMode::Daily, "24:00"), kNeedsAt, nullptr},
      {refresh(QueryRefreshMode::Daily, "07:05:00"), kNeedsAt, nullptr},
      {refresh(QueryRefreshMode::Daily, " 07:05"), kNeedsAt, nullptr},
      {refresh(QueryRefreshMode::Daily, "07:05 "), kNeedsAt, nullptr},
      {refresh(QueryRefreshMode::Daily, ""), kNeedsAt, nullptr},
      {refresh(QueryRefreshMode::Daily, std::nullopt), kNeedsAt, nullptr},
      // The time is checked before the zone.
      {refresh(QueryRefreshMode::Daily, std::nullopt, "Mars/Base"), kNeedsAt, nullptr},
      {refresh(QueryRefreshMode::Hourly, "nonsense", "Mars/Base"), nullptr, nullptr},
      {refresh(QueryRefreshMode::Manual, std::nullopt), nullptr, nullptr},
      {refresh(QueryRefreshMode::OnChange, "99:99"), nullptr, nullptr},
      {refresh(QueryRefreshMode::Daily, "07:05", "Europe/Berlin"), nullptr, "Europe/Berlin"},
      {refresh(QueryRefreshMode::Daily, "07:05", "Mars/Base"), "unknown time zone 'Mars/Base'", nullptr},
      {refresh(QueryRefreshMode::Daily, "07:05", ""), "unknown time zone ''", nullptr},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the table has no label of its own. value_or keeps
    // a missing field apart from an empty one.
    const std::string shown = c.refresh.at.value_or("(no at)") + " " + c.refresh.time_zone.value_or("(no zone)");
    auto parsed = parse_daily_refresh_at(c.refresh);
    if (c.error) {
      ASSERT_FALSE(parsed) << shown;
      EXPECT_EQ(parsed.error().status, 400) << shown;
      EXPECT_EQ(parsed.error().code, "invalid") << shown;
      EXPECT_EQ(parsed.error().message, c.error) << shown;
      continue;
    }
    // This must be an ASSERT because the next lines dereference the result. The streamed error
    // text is evaluated only when the assertion fails, so error() is not read on a success.
    ASSERT_TRUE(parsed) << shown << ": " << parsed.error().message;
    // Success has two layers: the outer result holds an optional zone, which is empty when the
    // rule names none or is not daily.
    ASSERT_EQ(parsed->has_value(), c.zone != nullptr) << shown;
    if (c.zone) {
      EXPECT_EQ((*parsed)->name(), c.zone) << shown;
    }
  }
}

// The function returns a value, so it cannot use ASSERT, which needs a void function. Bad text
// records a failure through EXPECT and yields a default Value.
Value json(const std::string& text) {
  auto value = core::json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : Value();
}

// The text must be a JSON array of arrays, because both if_array results are dereferenced without
// a check. An inner [] becomes a row with no cells, which the width cases rely on.
std::vector<std::vector<Value>> rows_of(const std::string& text) {
  std::vector<std::vector<Value>> rows;
  // The parsed value is kept in a local because the loop walks references into it. Looping over
  // the temporary directly would leave them dangling.
  const Value all = json(text);
  for (const Value& row : *all.if_array()) {
    std::vector<Value> cells;
    for (const Value& cell : *row.if_array()) cells.push_back(cell);
    rows.push_back(std::move(cells));
  }
  return rows;
}

ResultColumn column(std::string name, ValueKind kind = ValueKind::Text) { return {std::move(name), std::nullopt, kind}; }

TEST(CheckSelectionCopy, RefusalsFirstFailureWins) {
  struct Case {
    std::vector<ResultColumn> columns;
    std::string rows;
    const char* error;
  };
  // The order of the checks shows in the rows with two faults: no columns wins over no rows, and a
  // repeated name wins over a short row. For a repeated name the message quotes the later
  // spelling, so "Name" then "name" reports 'name'. Row numbers start at 1 and the first bad row
  // is reported: [[1],[],[1,2]] names row 2, though row 3 is wrong as well.
  const Case cases[] = {
      {{}, "[]", "a selection needs at least one column"},
      {{}, "[[1]]", "a selection needs at least one column"},
      {{column("a")}, "[]", "a selection needs at least one row"},
      {{column(" ")}, "[[1]]", "each selected column needs its own name (' ')"},
      {{column("")}, "[[1]]", "each selected column needs its own name ('')"},
      {{column("a"), column("\xE3\x80\x80")}, "[[1,2]]", "each selected column needs its own name ('\xE3\x80\x80')"},
      {{column("Name"), column("name")}, "[[1,2]]", "each selected column needs its own name ('name')"},
      // Full Unicode lower case: Ä and ä are one name.
      {{column("\xC3\x84"), column("\xC3\xA4")}, "[[1,2]]", "each selected column needs its own name ('\xC3\xA4')"},
      // Names are checked before rows.
      {{column("x"), column("X")}, "[[1]]", "each selected column needs its own name ('X')"},
      {{column("a"), column("b"), column("c")}, "[[1,2,3],[1,2]]", "selection row 2 has 2 cells, not 3"},
      {{column("a")}, "[[1],[],[1,2]]", "selection row 2 has 0 cells, not 1"},
      {{column("a")}, "[[1,2]]", "selection row 1 has 2 cells, not 1"},
  };
  for (const Case& c : cases) {
    const auto rows = rows_of(c.rows);
    auto checked = check_selection_copy(c.columns, rows);
    // ASSERT stops here on an unexpected success, since the lines below read error().
    ASSERT_FALSE(checked) << c.error;
    EXPECT_EQ(checked.error().status, 400);
    EXPECT_EQ(checked.error().code, "invalid");
    EXPECT_EQ(checked.error().message, c.error);
  }
}

TEST(CheckSelectionCopy, TwoMillionRowsAreRefusedOneLessPasses) {
  // Rows without values keep the test cheap: one row fewer passes the cap and stops at the cell
  // count of row 1, which the cap is checked before.
  std::vector<std::vector<Value>> rows(kQueryDatasetRowCap - 1);
  auto held = check_selection_copy({column("n", ValueKind::Number)}, rows);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "selection row 1 has 0 cells, not 1");
  // Adds one more empty row to the same vector, so the two calls differ in the row count alone.
  // Row 1 still has the wrong width, yet the message is now the one about the cap.
  rows.emplace_back();
  auto refused = check_selection_copy({column("n", ValueKind::Number)}, rows);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a query dataset holds at most 2000000 rows");
}

TEST(CheckSelectionCopy, ValuesBecomeCellsOfTheirColumnsKinds) {
  // There is one column of each kind under test, so a cell's position in the rows below decides
  // which conversion it goes through.
  const std::vector<ResultColumn> columns = {column("T"), column("N", ValueKind::Number), column("D", ValueKind::Date),
                                             column("B", ValueKind::Boolean), column("M", ValueKind::Mixed)};
  // Each row probes the five kinds at once: plain values, texts to be converted, nulls, values
  // that do not fit, and arrays or objects. In the number column "2e3" becomes 2000, " 7 " becomes
  // 7, "abc" becomes blank and true becomes 1.
  const auto rows = rows_of(R"([[1.5, "2e3", "2024-03-01", 1, true],
                                 ["x", " 7 ", "2024-03-01T10:20:30", "false", "y"],
                                 [null, null, null, null, null],
                                 ["", "abc", "no date", 0, 3],
                                 [true, true, [1], {"a":1}, [2]]])");
  auto checked = check_selection_copy(columns, rows);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->columns.size(), 5u);
  EXPECT_EQ(checked->columns[3].name, "B");
  EXPECT_EQ(checked->columns[3].kind, ValueKind::Boolean);
  EXPECT_TRUE(checked->versions.empty());
  const FormulaValue blank;
  // A value that cannot be converted turns blank and does not refuse the selection. A date without
  // a time gains T00:00:00. The text column keeps 1.5 a number and true a boolean, but an empty
  // text there is blank. Arrays and objects are blank wherever they appear here, even in the mixed
  // column.
  const std::vector<std::vector<FormulaValue>> expected = {
      {FormulaValue::number(1.5), FormulaValue::number(2000), FormulaValue::text("2024-03-01T00:00:00"),
       FormulaValue::boolean(true), FormulaValue::boolean(true)},
      {FormulaValue::text("x"), FormulaValue::number(7), FormulaValue::text("2024-03-01T10:20:30"),
       FormulaValue::boolean(false), FormulaValue::text("y")},
      {blank, blank, blank, blank, blank},
      {blank, blank, blank, FormulaValue::boolean(false), FormulaValue::number(3)},
      {FormulaValue::boolean(true), FormulaValue::number(1), blank, blank, blank},
  };
  // The sizes must agree first, because the loop indexes the checked rows by the expected count.
  ASSERT_EQ(checked->rows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(checked->rows[i], expected[i]) << "row " << i + 1;
}

// Without a role the person gets no membership at all, and the flag is then ignored. Otherwise
// there is exactly one, for kWorkspace, with the flag as its fourth member.
core::Principal person(std::uint64_t user, std::optional<AccountRole> role, bool save_as_dataset = false) {
  core::Principal p;
  p.user_id = user;
  if (role) p.memberships.push_back({kWorkspace, *role, std::nullopt, save_as_dataset, std::nullopt});
  return p;
}

TEST(RequireSaveAsDataset, ByRoleFlagAndLink) {
  struct Case {
    const char* what;
    core::Principal person;
    bool allowed;
  };
  // This person has the workspace in the tenants list but no membership, which shows that the list
  // alone does not give the right.
  core::Principal tenant_only = person(1, std::nullopt);
  tenant_only.tenants = {kWorkspace};
  // The membership is a full admin's, which would pass without the flag, so the refusal can come
  // only from the link that is set.
  core::Principal linked_admin = person(1, AccountRole::Admin);
  linked_admin.link = core::LinkScope{kWorkspace, 3, std::nullopt, std::nullopt};
  core::Principal elsewhere = person(1, std::nullopt);
  elsewhere.memberships.push_back({kWorkspace + 1, AccountRole::Owner, std::nullopt, true, std::nullopt});
  // Two memberships for the same workspace: the viewer's comes first and the admin's second. The
  // expected refusal shows that the first match decides, not the strongest role.
  core::Principal first_counts = person(1, AccountRole::Viewer, true);
  first_counts.memberships.push_back({kWorkspace, AccountRole::Admin, std::nullopt, true, std::nullopt});
  // Three groups of roles show here: owner and admin pass without the flag, editor and manager
  // pass only with it, and viewer and guest are refused even with it.
  const Case cases[] = {
      {"owner", person(1, AccountRole::Owner), true},
      {"admin without the flag", person(1, AccountRole::Admin), true},
      {"editor with the flag", person(1, AccountRole::Editor, true), true},
      {"manager with the flag", person(1, AccountRole::Manager, true), true},
      {"editor without the flag", person(1, AccountRole::Editor), false},
      {"manager without the flag", person(1, AccountRole::Manager), false},
      {"viewer with the flag", person(1, AccountRole::Viewer, true), false},
      {"guest with the flag", person(1, AccountRole::Guest, true), false},
      {"no membership", person(1, std::nullopt), false},
      {"listed in tenants only", tenant_only, false},
      {"an admin through a public link", linked_admin, false},
      {"an owner of another workspace", elsewhere, false},
      {"the first membership of the workspace counts", first_counts, false},
  };
  for (const Case& c : cases) {
    auto checked = require_save_as_dataset(c.person, kWorkspace);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error().status, 403) << c.what;
      EXPECT_EQ(checked.error().code, "forbidden") << c.what;
      EXPECT_EQ(checked.error().message,
                "saving query results as a dataset needs the SaveAsDataset permission (ask a workspace admin)");
    }
  }
}

// Builds one fixed document in which only the owner varies. One parameter has no default and the
// other has one, so the summary's two forms of a parameter both appear.
core::ReplayQueryDoc replay(std::uint64_t owner) {
  core::ReplayQueryDoc doc;
  doc.replay_query_id = 12;
  doc.name = "Sales";
  doc.owner_user_id = owner;
  doc.params = {{"from", "DATE", std::nullopt}, {"region", "TEXT", "'North'"}};
  doc.text = "SELECT 1";
  doc.version = 3;
  // 1709647629 seconds is 2024-03-05T14:07:09 UTC, and 250'000'000 nanoseconds become the .250 of
  // the expected text.
  doc.updated_at = *core::UtcDateTime::from_unix_seconds(1'709'647'629, 250'000'000);
  doc.updated_by = owner;
  doc.read_only = true;
  return doc;
}

TEST(ReplayQuerySummaryJson, TheWholeObjectInItsOrder) {
  core::ReplayQueryDoc doc = replay(4);
  doc.folder = "Finance";
  // Comparing the compact text, not single members, also pins the order of the members.
  EXPECT_EQ(core::json::to_compact(replay_query_summary_json(doc, person(4, AccountRole::Editor), kWorkspace)),
            R"({"replayQueryId":12,"name":"Sales","folder":"Finance","ownerUserId":4,)"
            R"("params":[{"name":"from","type":"DATE"},{"name":"region","type":"TEXT","default":"'North'"}],)"
            R"("version":3,"updatedAt":"2024-03-05T14:07:09.250+00:00","canAlter":true,"canDelete":true,)"
            R"("readOnly":true})");
  // The second half covers the empty forms: a missing folder is written as null, not left out as a
  // parameter's missing default is. A time with no fraction is written without decimals.
  doc.folder.reset();
  doc.params.clear();
  doc.read_only = false;
  doc.updated_at = *core::UtcDateTime::from_unix_seconds(1'709'647'629);
  EXPECT_EQ(core::json::to_compact(replay_query_summary_json(doc, person(5, AccountRole::Viewer), kWorkspace)),
            R"({"replayQueryId":12,"name":"Sales","folder":null,"ownerUserId":4,"params":[],"version":3,)"
            R"("updatedAt":"2024-03-05T14:07:09+00:00","canAlter":false,"canDelete":false,"readOnly":false})");
}

TEST(ReplayQuerySummaryJson, WhoMayAlterAndDelete) {
  struct Case {
    const char* what;
    core::Principal person;
    std::uint64_t owner;
    // One flag covers both answers, since the loop expects canAlter and canDelete to be equal.
    bool can_alter;
  };
  // Here the tenants list does count, unlike for the SaveAsDataset right: user 4 may alter what
  // they own, while user 5, listed in the same way, may not.
  core::Principal tenant_only = person(4, std::nullopt);
  tenant_only.tenants = {kWorkspace};
  core::Principal tenant_other = person(5, std::nullopt);
  tenant_other.tenants = {kWorkspace};
  core::Principal linked_owner = person(4, AccountRole::Owner);
  linked_owner.link = core::LinkScope{kWorkspace, 3, std::nullopt, std::nullopt};
  // Owning the query helps only from editor upwards, so a viewer or guest who owns it is still
  // refused. Admins and owners may alter anyone's. A link takes the right away even from a
  // workspace owner who also owns the query.
  const Case cases[] = {
      {"a viewer who owns it", person(4, AccountRole::Viewer), 4, false},
      {"a guest who owns it", person(4, AccountRole::Guest), 4, false},
      {"an editor who owns it", person(4, AccountRole::Editor), 4, true},
      {"an editor who does not", person(5, AccountRole::Editor), 4, false},
      {"a manager who does not", person(5, AccountRole::Manager), 4, false},
      {"an admin who does not", person(5, AccountRole::Admin), 4, true},
      {"an owner who does not", person(5, AccountRole::Owner), 4, true},
      {"listed in tenants, owning it", tenant_only, 4, true},
      {"listed in tenants, not owning it", tenant_other, 4, false},
      {"an owner through a public link", linked_owner, 4, false},
      {"no membership, owning it", person(4, std::nullopt), 4, false},
  };
  for (const Case& c : cases) {
    // The summary stays in a local because `object` refers into it.
    const Value summary = replay_query_summary_json(replay(c.owner), c.person, kWorkspace);
    const core::json::Object& object = *summary.if_object();
    EXPECT_EQ(*object.find("canAlter"), Value(c.can_alter)) << c.what;
    EXPECT_EQ(*object.find("canDelete"), Value(c.can_alter)) << c.what;
  }
}

TEST(TextListsDiffer, LengthAndBytes) {
  using Texts = std::vector<std::string>;
  struct Case {
    Texts a, b;
    bool differ;
  };
  // Order and letter case count, and so does a trailing space. An empty list differs from a list
  // holding one empty text, so comparing joined texts would not do.
  const Case cases[] = {
      {{}, {}, false},
      {{"a", "b"}, {"a", "b"}, false},
      {{"a", "b"}, {"b", "a"}, true},
      {{"a"}, {"a", "a"}, true},
      {{"a"}, {"A"}, true},
      {{"a"}, {"a "}, true},
      {{}, {""}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_lists_differ(c.a, c.b), c.differ);
    // The swapped call checks that the answer does not depend on which list is the longer one.
    EXPECT_EQ(text_lists_differ(c.b, c.a), c.differ);
  }
}

}  // namespace
}  // namespace tabrix::api::query_checks_test
