/*
 * Checks the rules a dataset must meet before it is saved: a name that is free in its folder, a
 * binding whose source fits the schema, and source filters that match what the source still wants.
 * Each test walks a table of cases over plain values built by the small helpers, with no engine or
 * store involved. The first two checks answer with success or an error, which `outcome` turns into
 * text so that one column can hold either. The filter check instead edits the schema in place and
 * returns whether anything was lost.
 */
#include "tabrix-engine/dataset_store/dataset_checks.hpp"

#include <gtest/gtest.h>

namespace tabrix::engine::dataset_checks_test {
namespace {

using core::BindingHome;
using core::BindingMode;
using core::FieldType;
using core::FilterSource;

// No folder means the top level, which is a place of its own when names are compared.
core::DatasetSummary entry(std::uint64_t id, std::string name, std::optional<std::string> folder,
                           bool deleted = false) {
  core::DatasetSummary s;
  s.dataset_id = id;
  s.name = std::move(name);
  s.folder = std::move(folder);
  s.deleted = deleted;
  return s;
}

// The whole error text is compared, including its kind prefix, so a case that fails for another
// reason than the expected one does not pass.
std::string outcome(const std::expected<void, EngineError>& result) {
  return result ? "ok" : result.error().to_string();
}

// Two names clash when folder and name both match, with ASCII letters compared regardless of case.
// The dataset being named is left out by its id, and deleted entries are passed over.
TEST(CheckDatasetNameFree, ClashesWithinAFolderUnderAsciiCaseOnly) {
  core::Catalog catalog;
  // The entry with id 0 is stored under key 9. That way "zero" being free shows that the id inside
  // the entry decides, and not the key it is found under.
  for (auto e : {entry(1, "Sales", std::nullopt), entry(2, "Orders", "Finance"), entry(3, "Gone", std::nullopt, true),
                 entry(4, "Straße", std::nullopt), entry(0, "Zero", std::nullopt), entry(5, "Émile", "Q")})
    catalog.datasets.emplace(e.dataset_id == 0 ? 9 : e.dataset_id, e);
  // `own` is the id of the dataset that wants the name. Dataset 1 may take "SALES" because the
  // only match is itself, while 0 and 7 both clash with it.
  struct Case {
    std::uint64_t own;
    std::optional<std::string_view> folder;
    std::string_view name;
    std::string_view expected;
  };
  // The error quotes the name as requested and not as stored: asking for FINANCE and orders
  // reports 'FINANCE.orders', although the catalog holds Finance and Orders. Folding covers ASCII
  // only, so "straße" meets "Straße", while "STRASSE" and "émile" against "Émile" do not clash.
  const Case cases[] = {
      {1, std::nullopt, "SALES", "ok"},  // renaming itself in other letter case
      {0, std::nullopt, "SALES", "invalid: there is already a dataset named 'SALES'"},
      {7, std::nullopt, "sales", "invalid: there is already a dataset named 'sales'"},
      {0, "Top", "Sales", "ok"},  // a folder never clashes with the top level
      {0, std::nullopt, "Orders", "ok"},
      {0, "FINANCE", "orders", "invalid: there is already a dataset named 'FINANCE.orders'"},
      {0, "Finance ", "Orders", "ok"},  // names are compared as stored: no trimming here
      {0, std::nullopt, "Sales ", "ok"},
      {0, std::nullopt, "gone", "ok"},    // a deleted dataset frees its name
      {0, std::nullopt, "zero", "ok"},    // an entry without id names nothing
      {0, std::nullopt, "STRASSE", "ok"},
      {0, std::nullopt, "straße", "invalid: there is already a dataset named 'straße'"},
      {0, "q", "émile", "ok"},  // letters outside ASCII compare exactly
      {0, "q", "Émile", "invalid: there is already a dataset named 'q.Émile'"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(check_dataset_name_free(catalog, c.own, c.folder, c.name)), c.expected)
        << c.own << " " << c.folder.value_or("-") << " " << c.name;
}

// The helpers build bindings for this tenant and dataset and the check is called with the same
// pair, so the ids agree unless a case changes them.
constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;

// Starts from a binding whose ids are right, so a case needs to spell out just the one thing it
// breaks.
core::DatasetBinding binding(BindingHome home, std::optional<core::BindingSource> source = std::nullopt) {
  core::DatasetBinding b;
  b.home = home;
  b.workspace_id = kTenant;
  b.dataset_id = kDataset;
  b.source = std::move(source);
  return b;
}

// The key is optional because a missing one is a case of its own. The columns matter to the reload
// cases, which name fields by query column.
core::BindingSource gateway(std::uint64_t data_source, std::optional<std::string> key,
                            std::vector<std::string> columns = {}) {
  core::QuerySource q;
  q.connection = core::GatewayConnection{data_source, false};
  q.query_key = std::move(key);
  q.query.columns = std::move(columns);
  return q;
}

core::BindingSource local(std::string connection_id) {
  core::QuerySource q;
  q.connection = core::LocalConnection{std::move(connection_id), std::nullopt};
  return q;
}

core::DatasetSchema schema_with(std::vector<core::FieldDef> fields = {}) {
  core::DatasetSchema s;
  s.dataset_id = kDataset;
  s.name = "Sales";
  s.fields = std::move(fields);
  return s;
}

// A query definition whose rows come from the replay with this id; a replay source is held against
// that id.
core::QueryDefinition replaying(std::uint64_t replay_query) {
  core::QueryDefinition d;
  d.replay = core::ReplayBinding{replay_query, std::nullopt, "r", {}};
  return d;
}

core::IncrementalRule by_keys(std::vector<std::string> keys) {
  core::IncrementalRule rule;
  rule.keys = core::ReloadKeys{std::move(keys)};
  return rule;
}

// The window opens at the relative token for today and leaves its other settings empty, so the
// field name is the one thing the cases vary.
core::IncrementalRule by_window(std::string field) {
  core::IncrementalRule rule;
  core::InputValue from;
  from.kind = core::ValueKind::Relative;
  from.token = core::RelativeToken::Today;
  rule.window = core::ReloadWindow{std::move(field), from, std::nullopt, std::nullopt, std::nullopt};
  return rule;
}

// Some cases break two rules at once, and the expected text shows which is looked at first. In
// "home before ids" both the home and the workspace are wrong and the answer is `homeMismatch`, so
// moving the id check forward would fail here.
TEST(ValidateDatasetSource, FirstFailingRuleDecides) {
  const core::DatasetSchema plain = schema_with({{1, "Id", FieldType::Number}, {2, "Day", FieldType::Date}});
  core::DatasetSchema input = plain;
  input.rows.input = core::InputKeys{{"Id"}, "src"};
  core::DatasetSchema replay_7 = plain;
  replay_7.query_definition = replaying(7);
  // A definition that has no replay. Paired with a replay source of id 0, it shows that a missing
  // replay is not taken for replay 0.
  core::DatasetSchema query_no_replay = plain;
  query_no_replay.query_definition = core::QueryDefinition{};
  core::DatasetSchema snapshot = plain;
  snapshot.rows.snapshot = core::SnapshotSettings{"Day", false, false, std::nullopt};
  // With no fields in the schema yet there is nothing to hold a reload key against, so the key
  // "Other" passes here but is refused on `plain`.
  const core::DatasetSchema fieldless = schema_with();

  // Takes the binding by value and returns the edited copy, which lets a case change a member
  // inside the table's initialiser.
  auto with = [](core::DatasetBinding b, auto&& edit) {
    edit(b);
    return b;
  };
  // Exactly the longest key allowed. The case with a space before and a tab after it has 202 bytes
  // and still passes, so the length is counted after trimming; one more letter makes 201 and is
  // refused.
  const std::string long_key(200, 'k');
  // "Other" is a column of the query but not a field of the schema. A reload key of that name is
  // refused once fields exist, whereas a reload window on it passes; a window on a known field
  // needs a date, so "Day" passes and "Id" does not.
  const auto with_reload = [&](core::IncrementalRule rule) {
    return with(binding(BindingHome::Web, gateway(5, "k", {"Id", "Day", "Other"})),
                [&](core::DatasetBinding& b) { b.reload = rule; });
  };

  // `home` is the home the caller asks about, apart from the one stored in the binding, so the two
  // can disagree. `schema` is a reference and relies on the schemas above outliving the table.
  struct Case {
    const char* what;
    BindingHome home;
    const core::DatasetSchema& schema;
    core::DatasetBinding binding;
    std::string_view expected;
  };
  const Case cases[] = {
      {"bare local binding", BindingHome::Local, plain, binding(BindingHome::Local), "ok"},
      {"home before ids", BindingHome::Web,
       plain, with(binding(BindingHome::Local), [](auto& b) { b.workspace_id = 9; }), "bindingProblem: homeMismatch"},
      {"wrong workspace", BindingHome::Local, plain, with(binding(BindingHome::Local), [](auto& b) { b.workspace_id = 9; }),
       "invalid: the binding names workspace 9 dataset 7, not 3/7"},
      {"wrong dataset", BindingHome::Local, plain, with(binding(BindingHome::Local), [](auto& b) { b.dataset_id = 0; }),
       "invalid: the binding names workspace 3 dataset 0, not 3/7"},
      {"consistency code", BindingHome::Local, plain, binding(BindingHome::Local, gateway(5, "k")),
       "bindingProblem: gatewayOutsideWeb"},
      {"read-through spreadsheet is for printable reports", BindingHome::Web, plain,
       with(binding(BindingHome::Web, core::SpreadsheetSource{"a.xlsx"}), [](auto& b) { b.mode = BindingMode::ReadThrough; }),
       "ok"},
      {"printable answer stands", BindingHome::Web, plain,
       with(binding(BindingHome::Web, core::SpreadsheetSource{"a.xlsx"}),
            [](auto& b) {
              // Read-through on a spreadsheet passes in the case before this one. The refresh
              // setting added here is what brings the refusal, so the leniency covers the mode
              // alone.
              b.mode = BindingMode::ReadThrough;
              b.refresh_on_open = true;
            }),
       "bindingProblem: refreshSettingsWithoutSource"},
      {"replay of the definition", BindingHome::Web, replay_7, binding(BindingHome::Web, core::ReplaySource{7}), "ok"},
      {"replay of another query", BindingHome::Web, replay_7, binding(BindingHome::Web, core::ReplaySource{8}),
       "invalid: a replay source names the replay of the dataset's queryDefinition"},
      {"replay without definition", BindingHome::Web, plain, binding(BindingHome::Web, core::ReplaySource{7}),
       "invalid: a replay source names the replay of the dataset's queryDefinition"},
      {"replay of a definition without replay", BindingHome::Web, query_no_replay,
       binding(BindingHome::Web, core::ReplaySource{0}),
       "invalid: a replay source names the replay of the dataset's queryDefinition"},
      {"qvql with definition", BindingHome::Web, query_no_replay, binding(BindingHome::Web, core::QvqlSource{}), "ok"},
      {"qvql without definition", BindingHome::Web, plain, binding(BindingHome::Web, core::QvqlSource{}),
       "invalid: an qvql source needs the dataset's queryDefinition"},
      {"gateway data source 0", BindingHome::Web, plain, binding(BindingHome::Web, gateway(0, "k")),
       "invalid: a data source id must not be 0"},
      {"query key of 200 bytes", BindingHome::Web, plain, binding(BindingHome::Web, gateway(5, " " + long_key + "\t")), "ok"},
      {"query key of 201 bytes", BindingHome::Web, plain, binding(BindingHome::Web, gateway(5, long_key + "k")),
       "invalid: a gateway source needs a queryKey of 1-200 bytes"},
      {"query key of spaces", BindingHome::Web, plain, binding(BindingHome::Web, gateway(5, "   ")),
       "invalid: a gateway source needs a queryKey of 1-200 bytes"},
      {"no query key", BindingHome::Web, plain, binding(BindingHome::Web, gateway(5, std::nullopt)),
       "invalid: a gateway source needs a queryKey of 1-200 bytes"},
      {"local connection", BindingHome::Local, plain, binding(BindingHome::Local, local("pg")), "ok"},
      {"blank local connection", BindingHome::Local, plain, binding(BindingHome::Local, local(" \u00a0")),
       "invalid: a local source needs a connectionId"},
      {"input dataset without source", BindingHome::Local, input, binding(BindingHome::Local), "ok"},
      {"input dataset with source", BindingHome::Local, input, binding(BindingHome::Local, local("pg")),
       "invalid: an input dataset is typed into; it has no source"},
      {"input dataset read through", BindingHome::Document, input,
       with(binding(BindingHome::Document, core::SpreadsheetSource{"a.xlsx"}),
            [](auto& b) {
              // The input dataset rule also holds for a source that is read through, and gives the
              // same text as for a local connection.
              b.mode = BindingMode::ReadThrough;
              b.source.reset();
              b.source = core::SpreadsheetSource{"a.xlsx"};
            }),
       "invalid: an input dataset is typed into; it has no source"},
      {"query dataset from a dataset", BindingHome::Document, replay_7,
       binding(BindingHome::Document, core::DatasetSource{3, 8}),
       "invalid: a query dataset's rows come from its query; its source is qvql or replay"},
      {"query dataset without source", BindingHome::Web, replay_7, binding(BindingHome::Web),
       "invalid: a query dataset's rows come from its query; its source is qvql or replay"},
      {"reload on key fields", BindingHome::Web, plain, with_reload(by_keys({"Id"})), "ok"},
      {"reload on a missing key field", BindingHome::Web, plain, with_reload(by_keys({"Other"})),
       "bindingProblem: reloadField"},
      {"reload before fields exist", BindingHome::Web, fieldless, with_reload(by_keys({"Other"})), "ok"},
      {"reload window on a date", BindingHome::Web, plain, with_reload(by_window("Day")), "ok"},
      {"reload window on a number", BindingHome::Web, plain, with_reload(by_window("Id")), "bindingProblem: reloadField"},
      {"reload window on no field", BindingHome::Web, plain, with_reload(by_window("Other")), "ok"},
      {"reload on a snapshot dataset", BindingHome::Web, snapshot, with_reload(by_keys({"Id"})),
       "bindingProblem: reloadOnSnapshotDataset"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(validate_dataset_source(c.home, kTenant, kDataset, c.schema, c.binding)), c.expected) << c.what;
}

// A filter on one field, described by `field` alone with the `fields` list left empty.
core::FilterDef single(std::uint32_t id, std::uint32_t field, std::vector<FilterSource> sources) {
  return core::FilterDef{id, field, FieldType::Text, true, {}, std::move(sources)};
}

// Needs at least one field, since `front()` of an empty list is undefined. The first field is
// stored in `field` and again at the head of `fields`, so a list of one describes the same filter
// as `single` in the other form.
core::FilterDef combination(std::uint32_t id, std::vector<std::uint32_t> fields, std::vector<FilterSource> sources) {
  core::FilterDef f{id, fields.front(), FieldType::Text, true, {}, std::move(sources)};
  for (std::uint32_t field : fields) f.fields.push_back(core::FilterField{field, FieldType::Text, true});
  return f;
}

// Calls the check for the `Report` source. A filter it no longer wants loses that source, and goes
// away entirely when no other source remains; filters without it stay as they are, even one with
// no sources at all.
TEST(PruneSourceFilters, KeepsWhatTheSourceStillWantsByFieldName) {
  using enum FilterSource;
  using Wanted = std::vector<std::vector<std::string>>;
  // Each inner list of `wanted` names the fields of one filter, in order. `lost` is true when at
  // least one filter gave up the source.
  struct Case {
    const char* what;
    std::vector<core::FilterDef> filters;
    Wanted wanted;
    std::vector<core::FilterDef> after;
    bool lost;
  };
  // Names are matched exactly and in order, so "region" or Amount before Region keeps nothing. One
  // unknown name discards the whole combination: Region, Amount, Nope does not keep the filter on
  // the first two. A source listed twice is removed in both places, turning Report, Link, Report
  // into Link.
  const Case cases[] = {
      {"shared filter loses the source", {single(0, 1, {Report, Link})}, {}, {single(0, 1, {Link})}, true},
      {"sole source deletes", {single(0, 1, {Report}), single(1, 2, {Key})}, {}, {single(1, 2, {Key})}, true},
      {"wanted single by name", {single(0, 1, {Report})}, {{"Region"}}, {single(0, 1, {Report})}, false},
      {"single filter with one listed field", {combination(0, {1}, {Report})}, {{"Region"}},
       {combination(0, {1}, {Report})}, false},
      {"wanted combination in order", {combination(0, {1, 2}, {Report})}, {{"Region", "Amount"}},
       {combination(0, {1, 2}, {Report})}, false},
      {"combination in another order", {combination(0, {1, 2}, {Report})}, {{"Amount", "Region"}}, {}, true},
      {"name in other letter case", {single(0, 1, {Report})}, {{"region"}}, {}, true},
      {"name of no field", {single(0, 1, {Report})}, {{"Nope"}}, {}, true},
      {"partly unknown combination", {combination(0, {1, 2}, {Report})}, {{"Region", "Amount", "Nope"}}, {}, true},
      {"first field of a repeated name", {single(0, 3, {Report})}, {{"Amount"}}, {}, true},
      {"source listed twice", {single(0, 1, {Report, Link, Report})}, {}, {single(0, 1, {Link})}, true},
      {"no filter has the source", {single(0, 1, {Link}), single(1, 2, {})}, {}, {single(0, 1, {Link}), single(1, 2, {})},
       false},
  };
  for (const Case& c : cases) {
    // Fields 2 and 3 share the name "Amount", and the name stands for the first of them. Wanting
    // "Amount" therefore does not keep a filter on field 3.
    core::DatasetSchema s = schema_with(
        {{1, "Region", FieldType::Text}, {2, "Amount", FieldType::Text}, {3, "Amount", FieldType::Text}});
    s.filters = c.filters;
    // Above every id in use, and expected unchanged afterwards: deleting a filter must not hand
    // its id out again.
    s.next_filter_id = 9;
    EXPECT_EQ(prune_source_filters(s, c.wanted, Report), c.lost) << c.what;
    EXPECT_EQ(s.filters, c.after) << c.what;
    EXPECT_EQ(s.next_filter_id, 9u) << c.what;
  }
}

}  // namespace
}  // namespace tabrix::engine::dataset_checks_test
