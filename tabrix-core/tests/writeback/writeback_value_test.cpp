/*
 * Checks how the value of one binding is worked out from an edited row, the facts of the run and
 * the operation. Small builders give a binding, a row and a run, and tables vary one aspect at a
 * time before calling resolve_binding_value and comparing the result. The row's names differ in
 * letter case on purpose, so its lookups also depend on the matching rule that the first test
 * checks through find_row_value. Later tests cover the printing of the run time and the joining of
 * lists into one text, where an error can come back in place of a value.
 */
#include "tabrix-core/writeback/writeback_value.hpp"

#include <gtest/gtest.h>

namespace tabrix::core {
namespace {

using Src = BindingValueSource;

// Patch flag, constant, delimiter and list mode stay at their defaults, and the tests set them
// where they matter.
Binding bind(Src source, std::optional<std::string> field = std::nullopt) {
  Binding b;
  b.parameter = "@p";
  b.source = source;
  b.field = std::move(field);
  return b;
}

// The maps are built to collide. `amount` and `AMOUNT` both match a request for `Amount`, so the
// first, 6, must win; `Note` has an old value but is also cleared; `Größe` has only an old value.
// The record id is the largest unsigned 64-bit number, which a signed type could not hold.
ChangeRowValues row() {
  ChangeRowValues r;
  r.key_values = json::Object{{"OrderId", 7}};
  r.old_values = json::Object{{"Amount", 5}, {"Note", "old note"}, {"Größe", "L"}};
  r.new_values = json::Object{{"amount", 6}, {"AMOUNT", 9}};
  r.cleared_fields = {"NOTE"};
  r.record_id = 18446744073709551615u;
  return r;
}

// The quarter second in the run time is there to be dropped when the time is printed.
WritebackRunFacts run() {
  WritebackRunFacts f;
  f.invoker_email = "ann@example.com";
  f.invoker_name = "Ann";
  f.run_id = 12;
  f.invoker_user_id = 34;
  f.run_time = *UtcDateTime::from_unix_seconds(1714564800, 250'000'000);  // 2024-05-01T12:00:00.25Z
  return f;
}

// Only the letters A to Z are folded. `gRößE` matches because its `ö` and `ß` are the same as in
// the stored name, while `grösse` does not, since `ß` is not treated as `ss`. A shorter name such
// as `amoun` is no match.
TEST(FindRowValue, MatchesAsciiCaseOnlyInMemberOrder) {
  const json::Object o{{"amount", 1}, {"Amount", 2}, {"Größe", 3}};
  EXPECT_EQ(find_row_value(o, "AMOUNT"), CellValue(1));
  EXPECT_EQ(find_row_value(o, "grösse"), std::nullopt);
  EXPECT_EQ(find_row_value(o, "gRößE"), CellValue(3));
  EXPECT_EQ(find_row_value(o, "amoun"), std::nullopt);
}

TEST(ResolveBindingValue, TakesEachSourcesValue) {
  // Takes the binding by value and returns the changed copy, so a table row can wrap bind() in a
  // single expression.
  const auto with_patch = [](Binding b, std::optional<bool> patch) {
    b.patch = patch;
    return b;
  };
  const auto with_value = [](Binding b, json::Value v) {
    b.value = std::move(v);
    return b;
  };
  // The rows on new values show the order of the choices. A new value wins if there is one.
  // Without it, only a patch flag of exactly false brings in the old value, so `Größe` gives "L";
  // an absent or true flag gives null. A cleared field gives null even then, as `Note` does
  // despite its old text.
  struct Case {
    const char* what;
    Binding binding;
    WriteOperation operation;
    CellValue expected;
  } cases[] = {
      {"key", bind(Src::Key, "orderid"), WriteOperation::Update, CellValue(7)},
      {"key missing", bind(Src::Key, "Amount"), WriteOperation::Update, CellValue{}},
      {"new, first match", bind(Src::New, "Amount"), WriteOperation::Update, CellValue(6)},
      {"new missing, patch absent: null even with an old value", bind(Src::New, "Größe"), WriteOperation::Update,
       CellValue{}},
      {"new missing, patch true", with_patch(bind(Src::New, "Größe"), true), WriteOperation::Update, CellValue{}},
      {"new missing, patch false: the old value", with_patch(bind(Src::New, "Größe"), false),
       WriteOperation::Update, CellValue("L")},
      {"new missing, patch false, cleared: null", with_patch(bind(Src::New, "Note"), false),
       WriteOperation::Update, CellValue{}},
      {"new missing everywhere, patch false", with_patch(bind(Src::New, "Other"), false), WriteOperation::Update,
       CellValue{}},
      {"cleared", bind(Src::Cleared, "note"), WriteOperation::Update, CellValue(1u)},
      {"not cleared", bind(Src::Cleared, "Amount"), WriteOperation::Update, CellValue(0u)},
      {"old", bind(Src::Old, "NOTE"), WriteOperation::Update, CellValue("old note")},
      {"const", with_value(bind(Src::Const), json::Array{1, "a"}), WriteOperation::Insert, json::Array{1, "a"}},
      {"const without value", bind(Src::Const), WriteOperation::Insert, CellValue{}},
      {"user id", with_value(bind(Src::User), "id"), WriteOperation::Update, CellValue(34u)},
      {"user email", with_value(bind(Src::User), "email"), WriteOperation::Update, CellValue("ann@example.com")},
      {"user display name", with_value(bind(Src::User), "displayName"), WriteOperation::Update, CellValue("Ann")},
      {"run", bind(Src::Run), WriteOperation::Update, CellValue(12u)},
      {"operation", bind(Src::Operation), WriteOperation::Delete, CellValue("delete")},
      {"now, without fraction or zone", bind(Src::Now), WriteOperation::Update, CellValue("2024-05-01T12:00:00")},
      {"record id", bind(Src::RecordId), WriteOperation::Delete, CellValue(18446744073709551615u)},
  };
  for (const Case& c : cases) {
    const auto value = resolve_binding_value(c.binding, c.operation, row(), run());
    // Stops before the value is taken out of a result that holds an error.
    ASSERT_TRUE(value.has_value()) << c.what;
    EXPECT_EQ(*value, c.expected) << c.what;
  }
}

TEST(ResolveBindingValue, NowPrintsEveryYearAndLeapSeconds) {
  // Years are padded to four digits, a negative one keeps its sign before the padding, and one
  // beyond 9999 gets a plus sign. A leap second is held as second 59 with a nanosecond part of a
  // thousand million or more, so 59 with 1,500,000,000 prints as 60.
  const std::pair<NaiveDateTime, std::string> cases[] = {
      {*NaiveDateTime::from_civil(5, 1, 2, 3, 4, 5), "0005-01-02T03:04:05"},
      {*NaiveDateTime::from_civil(-1, 12, 31, 23, 59, 59), "-0001-12-31T23:59:59"},
      {*NaiveDateTime::from_civil(12345, 6, 7, 8, 9, 10), "+12345-06-07T08:09:10"},
      {*NaiveDateTime::from_civil(2016, 12, 31, 23, 59, 59, 1'500'000'000), "2016-12-31T23:59:60"},
  };
  for (const auto& [wall, text] : cases) {
    WritebackRunFacts f = run();
    f.run_time = UtcDateTime(wall);
    EXPECT_EQ(resolve_binding_value(bind(Src::Now), WriteOperation::Update, row(), f), CellValue(text)) << text;
  }
}

TEST(ResolveBindingValue, JoinsDelimitedLists) {
  // The parameter is renamed because the error texts quote it.
  const auto listed = [](json::Value v, std::optional<std::string> delimiter, ListMode mode = ListMode::Delimited) {
    Binding b = bind(Src::Const);
    b.parameter = "@ids";
    b.value = std::move(v);
    b.delimiter = std::move(delimiter);
    b.list_mode = mode;
    return b;
  };
  struct Case {
    const char* what;
    Binding binding;
    // An error is an expected outcome here, so both kinds go through the same comparison.
    std::expected<CellValue, std::string> expected;
  } cases[] = {
      {"default comma, null empty", listed(json::Array{"a", nullptr, 3}, std::nullopt), CellValue("a,,3")},
      {"compact JSON of other items", listed(json::Array{true, 1.5, json::Array{1, 2}, json::Object{{"k", "v"}}}, "|"),
       CellValue(R"(true|1.5|[1,2]|{"k":"v"})")},
      {"empty list", listed(json::Array{}, ";"), CellValue("")},
      {"empty list, empty delimiter", listed(json::Array{}, ""), CellValue("")},
      {"item holding the delimiter", listed(json::Array{"x", "a,b", "c,d"}, std::nullopt),
       std::unexpected("the value 'a,b' holds the delimiter ',' of @ids")},
      {"empty delimiter held by every text", listed(json::Array{nullptr}, ""),
       std::unexpected("the value '' holds the delimiter '' of @ids")},
      {"nested list holding the delimiter", listed(json::Array{json::Array{1, 2}}, std::nullopt),
       std::unexpected("the value '[1,2]' holds the delimiter ',' of @ids")},
      {"not a list passes unchanged", listed("a,b", std::nullopt), CellValue("a,b")},
      {"number passes unchanged", listed(4, std::nullopt), CellValue(4)},
      {"native list passes unchanged", listed(json::Array{"a,b"}, std::nullopt, ListMode::Native),
       CellValue(json::Array{"a,b"})},
  };
  // Each item is turned into text before it is searched for the delimiter. `[1,2]` therefore
  // passes under `|` but is refused under a comma. An empty delimiter is found in every text, so
  // even a single null fails, while an empty list has no item to search and gives an empty text.
  // Of two offending items the first is named.
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_binding_value(c.binding, WriteOperation::Update, row(), run()), c.expected) << c.what;
  }

  // A delimited new value comes from the row.
  Binding from_row = bind(Src::New, "Tags");
  // The list mode applies whatever the source: the row's `tags` is found under `Tags` first and
  // joined afterwards, here with a delimiter of two characters.
  from_row.list_mode = ListMode::Delimited;
  from_row.delimiter = "; ";
  ChangeRowValues r = row();
  r.new_values.insert("tags", json::Array{"x", "y"});
  EXPECT_EQ(resolve_binding_value(from_row, WriteOperation::Update, r, run()), CellValue("x; y"));
}

}  // namespace
}  // namespace tabrix::core
