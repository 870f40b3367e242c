// The edges of reloading: which datasets reload at all, which incremental rules fit a dataset,
// and the dates that widen a reload's window, against Python's calendar.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "tabrix-engine/dataset_store/dataset_checks.hpp"
#include "tabrix-engine/imports/incremental_reload.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::engine {
namespace {

using core::FieldType;

// Holds one field of each type the checks tell apart: a number, a date and a text. It sets no
// input, query, read-through or snapshot option, so as built it counts as a plain source dataset;
// tests take their own copy and change only what a case is about.
core::DatasetSchema reload_check_schema() {
  core::DatasetSchema s;
  s.dataset_id = 4;
  s.name = "Orders";
  s.fields = {{1, "Id", FieldType::Number}, {2, "Day", FieldType::Date}, {3, "Gone", FieldType::Text}};
  s.next_field_id = 4;
  return s;
}

// Folds success and failure into one string so a table can hold either in a single column. The
// whole error text is compared, prefix included, so rewording a message in check_reloadable means
// changing the expected texts too.
std::string reloadable_outcome(const core::DatasetSchema& schema) {
  const auto checked = check_reloadable(schema);
  return checked ? std::string("ok") : checked.error().to_string();
}

// Cases with two kinds at once pin the order of the checks: input is reported before query and
// snapshot, while read-through gives way to query but comes before snapshot. Reordering the checks
// would still refuse these datasets, but with another reason.
TEST(CheckReloadable, TheFirstKindThatKeepsNoReloadableRowsDecides) {
  // These lambdas must capture nothing, because the table stores them as plain function pointers
  // and a capturing lambda does not convert to one.
  const auto input = [](core::DatasetSchema& s) { s.rows.input = core::InputKeys{{"Id"}, ""}; };
  const auto query = [](core::DatasetSchema& s) { s.query_definition = core::QueryDefinition{}; };
  const auto read_through = [](core::DatasetSchema& s) { s.binding.mode = core::BindingMode::ReadThrough; };
  const auto snapshot = [](core::DatasetSchema& s) {
    s.rows.snapshot = core::SnapshotSettings{"Day", false, false, std::nullopt};
  };
  using Edit = void (*)(core::DatasetSchema&);
  const std::string input_text = "invalid: only source datasets are reloaded; input rows are upserted by key";
  const std::string query_text = "invalid: a query dataset's rows come from its query; it is not reloaded";
  const std::string read_through_text = "invalid: a read-through dataset keeps no rows to reload";
  const struct {
    const char* label;
    std::vector<Edit> edits;
    std::string outcome;
  } cases[] = {
      {"a source dataset", {}, "ok"},
      {"input", {input}, input_text},
      {"input and snapshot", {input, snapshot}, input_text},
      {"input and query", {input, query}, input_text},
      {"query", {query}, query_text},
      {"read-through query", {read_through, query}, query_text},
      {"read-through", {read_through}, read_through_text},
      {"read-through snapshot", {read_through, snapshot}, read_through_text},
      {"snapshot", {snapshot}, "bindingProblem: reloadOnSnapshotDataset"},
  };
  for (const auto& c : cases) {
    // A fresh schema for each case keeps the edits of one row from leaking into the next.
    core::DatasetSchema s = reload_check_schema();
    for (Edit edit : c.edits) edit(s);
    EXPECT_EQ(reloadable_outcome(s), c.outcome) << c.label;
  }
}

// Leaving out an argument leaves that part of the rule unset, so passing nullopt twice gives a
// rule with neither window nor keys. The window's start is fixed at today, since these tests vary
// only the field it names.
core::IncrementalRule reload_rule_on(std::optional<std::string> window, std::optional<std::vector<std::string>> keys) {
  core::IncrementalRule rule;
  if (window) {
    core::InputValue from;
    from.kind = core::ValueKind::Relative;
    from.token = core::RelativeToken::Today;
    rule.window = core::ReloadWindow{*window, from, std::nullopt, std::nullopt, std::nullopt};
  }
  if (keys) rule.keys = core::ReloadKeys{*keys};
  return rule;
}

// Names match by exact case, so "id" does not find "Id", and one unknown key spoils the list even
// after a known one. Only the window's field must be a date; a key may be of any type. A schema
// without fields accepts any names, as there is nothing yet to compare them with.
TEST(CheckReloadFields, AnIncrementalRuleNamesFieldsExactlyAndWindowsOnADate) {
  const core::DatasetSchema plain = reload_check_schema();
  core::DatasetSchema snapshot = plain;
  snapshot.rows.snapshot = core::SnapshotSettings{"Day", false, false, std::nullopt};
  core::DatasetSchema fieldless = plain;
  fieldless.fields.clear();
  // Without fields the names go unchecked, so this schema shows that an incremental rule is
  // refused on a snapshot dataset for its kind alone, even when the rule names nothing.
  core::DatasetSchema fieldless_snapshot = snapshot;
  fieldless_snapshot.fields.clear();
  const core::ReloadRule replace = core::ReplaceRule{};
  const core::ReloadRule snapshot_rule = core::SnapshotOptions{};
  const struct {
    const char* label;
    // A reference, not a copy: the schemas above must stay alive and unchanged while the table is
    // in use.
    const core::DatasetSchema& schema;
    core::ReloadRule rule;
    std::optional<std::string_view> problem;
  } cases[] = {
      {"keys and a date window", plain, reload_rule_on("Day", std::vector<std::string>{"Id", "Gone"}), std::nullopt},
      {"a key in another letter case", plain, reload_rule_on(std::nullopt, std::vector<std::string>{"id"}),
       "reloadField"},
      {"an unknown key after a known one", plain, reload_rule_on("Day", std::vector<std::string>{"Id", "Shop"}),
       "reloadField"},
      {"a window on a number", plain, reload_rule_on("Id", std::nullopt), "reloadField"},
      {"a window on a text", plain, reload_rule_on("Gone", std::nullopt), "reloadField"},
      {"keys only: types are not looked at", plain, reload_rule_on(std::nullopt, std::vector<std::string>{"Day"}),
       std::nullopt},
      {"no fields yet", fieldless, reload_rule_on("Anything", std::vector<std::string>{"Other"}), std::nullopt},
      {"a snapshot dataset", snapshot, reload_rule_on("Day", std::vector<std::string>{"Id"}),
       "reloadOnSnapshotDataset"},
      {"a snapshot dataset without fields", fieldless_snapshot, reload_rule_on(std::nullopt, std::nullopt),
       "reloadOnSnapshotDataset"},
      {"replace on a snapshot dataset", snapshot, replace, std::nullopt},
      {"snapshot rule on a snapshot dataset", snapshot, snapshot_rule, std::nullopt},
      {"snapshot rule on a plain dataset", plain, snapshot_rule, std::nullopt},
  };
  for (const auto& c : cases) {
    core::DatasetBinding binding;
    // The rule under test travels in this separate binding; the schema's own binding is left as it
    // was.
    binding.reload = c.rule;
    EXPECT_EQ(check_reload_fields(c.schema, binding), c.problem) << c.label;
  }
}

// Only the leading date counts: "2024-02-28T10:00:00Z" plus 2 passes the 29th and gives
// "2024-03-01", with the time dropped. Impossible dates such as "2024-02-30" give nullopt instead
// of rolling over, and "2024-3-1xx" fails although it is ten bytes long. The extreme day counts
// must also end in nullopt, not in an overflow.
TEST(ReloadWindowDate, MovesTheDateOfTheFirstTenBytes) {
  const struct {
    std::string text;
    std::int64_t days;
    std::optional<std::string> moved;
  } cases[] = {
      {"2024-02-28T10:00:00Z", 2, "2024-03-01"},
      {"2024-03-01", -1, "2024-02-29"},
      {"2023-12-31 and other words", 1, "2024-01-01"},
      {"2023-03-01", -1, "2023-02-28"},
      {"2024-01-15", 0, "2024-01-15"},
      {"2024-3-1", 2, std::nullopt},
      {"2024-3-1xx", 2, std::nullopt},
      {"2024-02-30", -1, std::nullopt},
      {"2024-13-01", -1, std::nullopt},
      {"2024-02-2", 1, std::nullopt},
      {"", 1, std::nullopt},
      {"2024-01-15\xc3\xa9", 1, "2024-01-16"},   // a whole character follows
      {"2024-01-1\xc3\xa9", 1, std::nullopt},    // the ten bytes end inside one
      {"2024-01-15\xa9", 1, std::nullopt},       // the eleventh byte continues a character
      {"2024-01-15", std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {"2024-01-15", std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reload_window_date(c.text, c.days), c.moved) << c.text << " " << c.days;
}

// Every day from the last of 2023 to the first of March 2024, the 29th of February included, as
// a date alone, with a time and zone after it and with words after it, moved by the day counts
// reloads use and a few that cross a year.
TEST(ReloadWindowDate, EveryDayOfTheLeapWinterAgreesWithPythonsCalendar) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  // From 2023-12-31, 731 days span the 366 of 2024 and the 365 of 2025, landing on 2025-12-31,
  // while 365 stops at 2024-12-30.
  const std::int64_t day_counts[] = {-1, 2, 1, 0, -366, 365, 731};
  const char* suffixes[] = {"", "T23:59:59+14:00", " and more"};
  std::vector<std::string> lines;
  std::vector<std::string> ours;
  // Offset 0 is 2023-12-31, 31 is January 31st, 60 is February 29th and 61 is March 1st.
  for (int offset = 0; offset <= 61; ++offset) {
    for (const char* suffix : suffixes) {
      for (const std::int64_t days : day_counts) {
        // The dates are named by their distance from 2023-12-31, so that Python lists them too.
        lines.push_back(fmt::format("{} {}", offset, days));
        // The start date comes from the function under test as well. Python prints its own start
        // beside the moved date, so a mistake here shows up in the comparison too.
        const auto start = reload_window_date("2023-12-31", offset);
        ASSERT_TRUE(start);
        const auto moved = reload_window_date(*start + suffix, days);
        ASSERT_TRUE(moved) << *start << suffix << " " << days;
        ours.push_back(*start + " " + *moved);
      }
    }
  }
  // Prints one line per input line, in input order and in the same "start moved" form as ours,
  // because the results are paired by position. Suffixes are not sent: they must not affect the
  // result.
  const char* program = R"py(import datetime, sys
first = datetime.date(2023, 12, 31)
for line in open(sys.argv[1]).read().splitlines():
    offset, days = (int(w) for w in line.split())
    start = first + datetime.timedelta(days=offset)
    print(start.isoformat(), (start + datetime.timedelta(days=days)).strftime("%Y-%m-%d"))
)py";
  const auto out = core::test::python_output(program, lines);
  ASSERT_TRUE(out) << "the oracle failed";
  std::istringstream theirs(*out);
  std::size_t compared = 0;
  for (std::string line; std::getline(theirs, line); ++compared) {
    // Stops before indexing past the end if Python prints more lines than were asked for.
    ASSERT_LT(compared, ours.size());
    EXPECT_EQ(ours[compared], line) << lines[compared];
  }
  // The loop alone would pass on short or empty output, so the number of compared lines is checked
  // as well.
  EXPECT_EQ(compared, ours.size());
  // 62 offsets, 3 suffixes and 7 day counts make 1302 cases; changing any of those lists means
  // changing this product.
  EXPECT_EQ(ours.size(), 62u * 3 * 7);
}

}  // namespace
}  // namespace tabrix::engine
