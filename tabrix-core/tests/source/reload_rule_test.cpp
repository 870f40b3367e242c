#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

#include <gtest/gtest.h>

namespace tabrix::core {
namespace {

using test::fixed_input;

InputValue of_kind(ValueKind kind) {
  InputValue i;
  i.kind = kind;
  return i;
}

ResolvedWindow march() { return ResolvedWindow{"day", "2024-03-01", "2024-04-01", "2024-01-01", {}}; }

FieldType type_of(std::string_view field) { return field == "n" ? FieldType::Number : FieldType::Text; }

TEST(CheckIncrementalRule, RefusalsInOrder) {
  using Keys = std::vector<std::string>;
  ResolvedWindow bad_window = march();
  bad_window.to = "2024-03-01";
  struct Case {
    ResolvedIncrementalRule rule;
    const char* expected;
  };
  const Case cases[] = {
      {{{}, {}, {}}, "an incremental reload needs a window, keys or both"},
      {{{}, {}, DeletedFlag{"gone", DeletedWhen::True}}, "an incremental reload needs a window, keys or both"},
      {{march(), {}, {}}, "ok"},
      {{bad_window, Keys{}, {}}, "the window's end must be after its start"},
      {{{}, Keys{"id", "ID"}, {}}, "ok"},
      {{{}, Keys{"id", "id"}, {}}, "an incremental reload names 1 to 8 distinct key fields"},
      {{{}, Keys{}, {}}, "an incremental reload names 1 to 8 distinct key fields"},
      {{{}, Keys{"a", " "}, {}}, "an incremental reload names 1 to 8 distinct key fields"},
      {{{}, Keys{"1", "2", "3", "4", "5", "6", "7", "8"}, {}}, "ok"},
      {{{}, Keys{"1", "2", "3", "4", "5", "6", "7", "8", "9"}, {}},
       "an incremental reload names 1 to 8 distinct key fields"},
      {{{}, Keys{"id"}, DeletedFlag{"\t", DeletedWhen::True}}, "the deleted flag needs a field"},
      {{{}, Keys{}, DeletedFlag{"", DeletedWhen::True}}, "an incremental reload names 1 to 8 distinct key fields"},
  };
  for (const Case& c : cases) {
    auto r = check_incremental_rule(c.rule);
    EXPECT_EQ(r ? "ok" : r.error(), std::string(c.expected)) << c.expected;
  }
}

TEST(ReloadRuleIssue, FirstCodeThatApplies) {
  ReloadWindow window;
  window.field = "day";
  window.from = fixed_input("2024-01-01");
  auto with = [&](auto change) {
    ReloadWindow w = window;
    change(w);
    return IncrementalRule{w, {}, {}};
  };
  const std::vector<std::string> columns{"day", "id", "gone"};
  const std::vector<std::string> params{"@from", "Until"};
  using Keys = std::vector<std::string>;
  InputValue text_typed = fixed_input("2024-01-01");
  text_typed.type = ValueType::Text;
  InputValue date_typed = fixed_input("2024-01-01T10:00Z");
  date_typed.type = ValueType::Datetime;
  struct Case {
    IncrementalRule rule;
    std::vector<std::string> columns;
    std::vector<std::string> params;
    const char* expected;
  };
  const Case cases[] = {
      {{{}, {}, DeletedFlag{"gone", DeletedWhen::True}}, columns, params, "reloadEmpty"},
      {{window, ReloadKeys{Keys{"id", "id"}}, {}}, columns, params, "reloadKeys"},
      {{window, ReloadKeys{Keys{"id"}}, DeletedFlag{"gone", DeletedWhen::NotBlank}}, columns, params, "none"},
      {with([](ReloadWindow& w) { w.from = of_kind(ValueKind::LastRun); }), columns, params, "reloadBounds"},
      {with([](ReloadWindow& w) { w.to = of_kind(ValueKind::Null); }), columns, params, "reloadBounds"},
      {with([](ReloadWindow& w) { w.from = of_kind(ValueKind::Relative); }), columns, params, "reloadBounds"},
      {with([&](ReloadWindow& w) { w.from = text_typed; }), columns, params, "reloadBounds"},
      {with([&](ReloadWindow& w) { w.from = date_typed; }), columns, params, "none"},
      {with([](ReloadWindow& w) { w.from = fixed_input(20240101); }), columns, params, "reloadBounds"},
      {with([](ReloadWindow& w) { w.from = fixed_input("2024-1-1"); }), columns, params, "reloadBounds"},
      {with([](ReloadWindow& w) { w.from = fixed_input("2024-13-45"); }), columns, params, "none"},  // shape only
      {with([](ReloadWindow& w) { w.parameters = WindowParameters{"@@From", "UNTIL"}; }), columns, params, "none"},
      {with([](ReloadWindow& w) { w.parameters = WindowParameters{{}, "to"}; }), columns, params, "reloadBounds"},
      {with([](ReloadWindow& w) { w.parameters = WindowParameters{"from", {}}; }), columns, {}, "reloadBounds"},
      {with([](ReloadWindow& w) { w.parameters = WindowParameters{}; }), columns, {}, "none"},
      {with([](ReloadWindow& w) { w.drop_older_than = Span{0, SpanUnit::Days}; }), columns, params, "reloadBounds"},
      {with([](ReloadWindow& w) { w.drop_older_than = Span{3, SpanUnit::Days}; }), columns, params, "none"},
      {with([](ReloadWindow& w) { w.field = "Day"; }), columns, params, "reloadField"},
      {with([](ReloadWindow& w) { w.field = "Day"; }), {}, params, "none"},
      {with([](ReloadWindow& w) { w.field = " "; }), {}, params, "reloadField"},
      {{{}, ReloadKeys{Keys{"id"}}, DeletedFlag{"deleted", DeletedWhen::True}}, columns, params, "reloadField"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto code = reload_rule_issue(c.rule, c.columns, c.params);
    EXPECT_EQ(code ? std::string(*code) : "none", c.expected) << "case " << i;
  }
}

TEST(IsDeletedRow, TrueAndNotBlank) {
  struct Case {
    json::Value value;
    bool when_true;
    bool when_not_blank;
  };
  const Case cases[] = {
      {" TRUE ", true, true},   {"1", true, true},    {1, true, true},       {1.0, true, true},
      {true, true, true},       {"yes", false, true}, {2, false, true},      {"", false, false},
      {" \u3000", false, false}, {0, false, true},    {false, false, true},  {json::Value(), false, false},
      {json::Array{}, false, true}, {"tRuE", true, true}, {-1, false, true},
  };
  for (const Case& c : cases) {
    ReloadRow row{{"gone", c.value}};
    EXPECT_EQ(is_deleted_row({"gone", DeletedWhen::True}, row), c.when_true) << static_cast<int>(c.value.kind());
    EXPECT_EQ(is_deleted_row({"gone", DeletedWhen::NotBlank}, row), c.when_not_blank);
  }
  EXPECT_FALSE(is_deleted_row({"gone", DeletedWhen::NotBlank}, ReloadRow{}));
}

TEST(RowKeyText, PartsInKeyOrderByFieldType) {
  const std::vector<std::string> keys{"region", "n"};
  EXPECT_EQ(row_key_text(keys, ReloadRow{{"n", 7.0}, {"region", " EU "}}, type_of).value(), "EU\x1F" "7");
  EXPECT_EQ(row_key_text(keys, ReloadRow{{"region", "EU"}, {"n", json::Value()}}, type_of).error(),
            EmptyKeyPart{"n"});
  EXPECT_EQ(row_key_text(keys, ReloadRow{{"n", 1}}, type_of).error(), EmptyKeyPart{"region"});
  EXPECT_EQ(row_key_text(keys, ReloadRow{{"region", "  "}, {"n", 1}}, type_of).error(), EmptyKeyPart{"region"});
}

// A reload of March with keys and a deletion flag: incoming rows, then the stored rows' fates.
TEST(IncrementalReload, IncomingRowsThenStoredRows) {
  const ResolvedIncrementalRule rule{march(), std::vector<std::string>{"id"}, DeletedFlag{"gone", DeletedWhen::True}};
  using verdict::Accepted;
  struct Incoming {
    ReloadRow row;
    IncomingRowVerdict expected;
  };
  const Incoming incoming[] = {
      {{{"id", "a"}, {"day", "2024-03-01"}}, Accepted{"a", false}},
      {{{"id", "b"}, {"day", "2024-03-31T23:00"}}, Accepted{"b", false}},
      {{{"id", "b"}, {"day", "2024-03-02"}}, Accepted{"b", false}},
      // A deletion is accepted wherever it is dated.
      {{{"id", "c"}, {"day", "2023-01-01"}, {"gone", true}}, Accepted{"c", true}},
      {{{"id", "d"}, {"day", "2024-04-01"}}, verdict::Outside{5, "day"}},
      {{{"id", "d"}, {"day", "soon"}}, verdict::Unreadable{6, "day"}},
      {{{"id", json::Value()}, {"day", "2024-03-05"}}, verdict::KeyMissing{7, "id"}},
  };
  ReloadTally tally;
  std::uint64_t number = 0;
  for (const Incoming& in : incoming) {
    const IncomingRowVerdict got = classify_incoming_row(rule, in.row, ++number, type_of, false);
    EXPECT_EQ(got, in.expected) << "row " << number;
    if (const auto* accepted = std::get_if<Accepted>(&got)) tally_incoming_row(tally, in.row, *accepted);
  }
  EXPECT_EQ(tally.rows.size(), 3u);
  EXPECT_EQ(tally.deleted, 1u);
  EXPECT_EQ(tally.repeated_keys, 1u);
  EXPECT_EQ(tally.incoming_keys, (std::unordered_set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(tally.written_keys, (std::unordered_set<std::string>{"a", "b"}));

  struct Stored {
    ReloadRow row;
    StoredRowFate expected;
  };
  using enum StoredRowFate;
  const Stored stored[] = {
      {{{"id", "x"}, {"day", "2024-03-15"}}, Replaced},  // inside the window
      {{{"id", "c"}, {"day", "2022-01-01"}}, Replaced},  // keyed like an incoming deletion
      {{{"id", "y"}, {"day", "2023-12-31"}}, Dropped},   // before drop_before
      {{{"id", "z"}, {"day", "2024-02-01"}}, Kept},
      {{{"id", "z"}, {"day", "2024-04-01"}}, Kept},
      {{{"id", "z"}}, Kept},                              // no date, no key match
      {{{"id", json::Value()}, {"day", "2023-06-01"}}, Dropped},
  };
  for (const Stored& s : stored)
    EXPECT_EQ(stored_row_fate(rule, s.row, tally.incoming_keys, type_of, false), s.expected)
        << *s.row.find("id")->if_text();

  EXPECT_EQ(stored_row_fate({}, stored[0].row, tally.incoming_keys, type_of, false), Kept);
}

TEST(IncrementalReload, KeysOnlyAndWindowOnlyRules) {
  const ResolvedIncrementalRule keys_only{{}, std::vector<std::string>{"id"}, {}};
  EXPECT_EQ(classify_incoming_row(keys_only, ReloadRow{{"id", 3}}, 1, type_of, false),
            IncomingRowVerdict(verdict::Accepted{"3", false}));
  ReloadTally tally;
  tally.written_keys = {"3"};  // seeded by the caller
  tally_incoming_row(tally, ReloadRow{{"id", 3}}, verdict::Accepted{"3", false});
  EXPECT_EQ(tally.repeated_keys, 1u);
  EXPECT_EQ(stored_row_fate(keys_only, ReloadRow{{"id", "3"}}, tally.incoming_keys, type_of, false),
            StoredRowFate::Replaced);
  EXPECT_EQ(stored_row_fate(keys_only, ReloadRow{{"id", "4"}, {"day", "2020-01-01"}}, tally.incoming_keys, type_of,
                            false),
            StoredRowFate::Kept);

  const ResolvedIncrementalRule window_only{march(), {}, DeletedFlag{"gone", DeletedWhen::NotBlank}};
  ReloadTally unkeyed;
  const ReloadRow deletion{{"gone", "x"}};
  auto v = classify_incoming_row(window_only, deletion, 1, type_of, false);
  ASSERT_EQ(v, IncomingRowVerdict(verdict::Accepted{std::nullopt, true}));
  tally_incoming_row(unkeyed, deletion, std::get<verdict::Accepted>(v));
  tally_incoming_row(unkeyed, ReloadRow{{"day", "2024-03-02"}}, verdict::Accepted{});
  EXPECT_EQ(unkeyed.deleted, 1u);
  EXPECT_EQ(unkeyed.rows.size(), 1u);
  EXPECT_TRUE(unkeyed.incoming_keys.empty());
}

TEST(ReloadRuleFieldNames, InRuleOrderAsStored) {
  ReloadWindow w;
  w.field = " day";
  using Keys = std::vector<std::string>;
  using Names = std::vector<std::string_view>;
  EXPECT_EQ(reload_rule_field_names({{}, ReloadKeys{Keys{"a", "b"}}, {}}), (Names{"a", "b"}));
  EXPECT_EQ(reload_rule_field_names({w, {}, {}}), (Names{" day"}));
  EXPECT_EQ(reload_rule_field_names({w, ReloadKeys{Keys{" day"}}, DeletedFlag{"gone", DeletedWhen::True}}),
            (Names{" day", " day", "gone"}));
  EXPECT_EQ(reload_rule_field_names({}), Names{});
}

}  // namespace
}  // namespace tabrix::core
