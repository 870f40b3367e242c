/*
 * Checks which issue code a dataset binding gets, given whether the document is printable and the
 * place it is kept in. Small helpers build bindings that are sound in their ids, and each table
 * row then changes the part under test. document_issue_code gives one code, or an empty string
 * when there is nothing to report, while reload_issue_code gives an empty optional in that case.
 * As a single code comes back, the order of the checks is part of the behaviour, and some rows
 * hold two problems to fix that order.
 */
#include "tabrix-core/source/dataset_binding.hpp"

#include <gtest/gtest.h>

namespace tabrix::core {
namespace {

// The three homes serve twice in the tables: as the home of the binding and as the place handed to
// document_issue_code. Rows where the two differ test how they go together.
constexpr auto kDoc = BindingHome::Document;
constexpr auto kLocal = BindingHome::Local;
constexpr auto kWeb = BindingHome::Web;
constexpr auto kKept = BindingMode::Kept;
constexpr auto kThrough = BindingMode::ReadThrough;

// Both query helpers leave the query itself at its defaults. Rows that need inline text, a filter,
// a parameter or a column add it to their own copy.
BindingSource local_query() { return QuerySource{LocalConnection{"c1", std::nullopt}, Query{}, std::nullopt}; }
BindingSource gateway_query() { return QuerySource{GatewayConnection{5, false}, Query{}, "key"}; }

BindingSource with_inline_text(BindingSource s) {
  QueryText text;
  text.inline_statement = "select 1";
  // std::get throws when the variant holds another kind of source, so this helper takes only what
  // local_query and gateway_query return.
  std::get<QuerySource>(s).query.text = text;
  return s;
}

// Both ids are set to non-zero values, so a row does not run into "missingDataset" by accident.
// Rows that want that code set an id back to 0.
DatasetBinding binding(BindingMode mode, BindingHome home, std::optional<BindingSource> source) {
  DatasetBinding b;
  b.mode = mode;
  b.home = home;
  b.workspace_id = 7;
  b.dataset_id = 9;
  b.source = std::move(source);
  return b;
}

InputValue last_run() { return InputValue{ValueKind::LastRun, {}, {}, {}, {}, {}}; }

// Two pairs of rows differ in one respect: a document dataset is reported in a printable document
// when kept but not when read through, and ids of 0 pass for a kept document dataset but not for a
// local one.
TEST(DocumentIssueCode, HomeAndPlace) {
  struct Case {
    const char* name;
    DatasetBinding b;
    bool printable;
    BindingHome place;
    std::string_view code;
  } cases[] = {
      {"document home in a library", binding(kThrough, kDoc, std::nullopt), false, kLocal, "documentHomeOutsideDocument"},
      {"local dataset in a web report", binding(kKept, kLocal, local_query()), false, kWeb, "localInWebReport"},
      {"kept document dataset, printable", binding(kKept, kDoc, local_query()), true, kDoc, "keptInPrintableDocument"},
      {"read through document dataset, printable", binding(kThrough, kDoc, local_query()), true, kDoc, ""},
      {"read through without source", binding(kThrough, kWeb, std::nullopt), false, kWeb, "readThroughWithoutSource"},
      {"kept document dataset without source, ids 0", [] {
         DatasetBinding b = binding(kKept, kDoc, std::nullopt);
         // Neither a source nor ids are needed when the data is kept in the document itself, so
         // this row expects no code.
         b.workspace_id = b.dataset_id = 0;
         return b;
       }(), false, kDoc, ""},
      {"local dataset without dataset id", [] {
         DatasetBinding b = binding(kKept, kLocal, std::nullopt);
         // The workspace id stays 7, so the dataset id of 0 alone is enough for the code.
         b.dataset_id = 0;
         return b;
       }(), false, kLocal, "missingDataset"},
      {"web dataset without workspace id", [] {
         DatasetBinding b = binding(kKept, kWeb, gateway_query());
         // The opposite case on the web: the dataset id stays 9 and only the workspace id is 0.
         b.workspace_id = 0;
         return b;
       }(), false, kWeb, "missingDataset"},
  };
  for (const Case& c : cases) EXPECT_EQ(document_issue_code(c.b, c.printable, c.place), c.code) << c.name;
}

// Whether a source is accepted depends on home and mode together. A gateway passes on the web and
// when kept in a document, but is reported in a library and when a document reads through it.
// Inline text passes only with the local query kept in a document; a gateway query with the same
// text is reported there, though without the text it passes.
TEST(DocumentIssueCode, SourceSuitsTheHome) {
  struct Case {
    const char* name;
    DatasetBinding b;
    // The first two rows differ in this flag alone: the read-through spreadsheet in a library is
    // reported when it is false and passes when it is true.
    bool printable;
    BindingHome place;
    std::string_view code;
  } cases[] = {
      {"read-through spreadsheet, dashboard in a library", binding(kThrough, kLocal, SpreadsheetSource{"a.xlsx"}), false,
       kLocal, "readThroughSpreadsheetOnDashboard"},
      {"read-through spreadsheet, printable", binding(kThrough, kLocal, SpreadsheetSource{"a.xlsx"}), true, kLocal, ""},
      {"read-through spreadsheet, in a report file", binding(kThrough, kDoc, SpreadsheetSource{"a.xlsx"}), false, kDoc,
       ""},
      {"local connection on the web", binding(kKept, kWeb, local_query()), false, kWeb, "localSourceOnWeb"},
      {"gateway in a library", binding(kKept, kLocal, gateway_query()), false, kLocal, "gatewayOutsideWeb"},
      {"qvql in a library", binding(kKept, kLocal, QvqlSource{}), false, kLocal, "qvqlOutsideWeb"},
      {"replay in a library", binding(kKept, kLocal, ReplaySource{3}), false, kLocal, "replayOutsideWeb"},
      {"dataset source in a library", binding(kKept, kLocal, DatasetSource{1, 2}), false, kLocal,
       "datasetSourceNotKeptInDocument"},
      {"dataset source on the web", binding(kKept, kWeb, DatasetSource{1, 2}), false, kWeb,
       "datasetSourceNotKeptInDocument"},
      {"kept document: gateway", binding(kKept, kDoc, gateway_query()), false, kDoc, ""},
      {"kept document: qvql", binding(kKept, kDoc, QvqlSource{}), false, kDoc, ""},
      {"kept document: replay", binding(kKept, kDoc, ReplaySource{3}), false, kDoc, ""},
      {"kept document: dataset", binding(kKept, kDoc, DatasetSource{1, 2}), false, kDoc, ""},
      {"read-through document: gateway", binding(kThrough, kDoc, gateway_query()), false, kDoc, "gatewayOutsideWeb"},
      {"web: gateway, qvql, replay", binding(kKept, kWeb, gateway_query()), false, kWeb, ""},
      {"web: gateway with inline text", binding(kKept, kWeb, with_inline_text(gateway_query())), false, kWeb,
       "inlineTextOutsideDocument"},
      {"library: local query with inline text", binding(kKept, kLocal, with_inline_text(local_query())), false, kLocal,
       "inlineTextOutsideDocument"},
      {"document: local query with inline text", binding(kKept, kDoc, with_inline_text(local_query())), false, kDoc, ""},
      {"document: gateway with inline text", binding(kKept, kDoc, with_inline_text(gateway_query())), false, kDoc,
       "inlineTextOutsideDocument"},
  };
  for (const Case& c : cases) EXPECT_EQ(document_issue_code(c.b, c.printable, c.place), c.code) << c.name;
}

TEST(DocumentIssueCode, RefreshSettingsNeedARefreshableSource) {
  // The binding is taken by value and the changed copy returned, so calls can be nested to apply
  // two settings, as the last row does.
  auto with = [](DatasetBinding b, auto change) {
    change(b);
    return b;
  };
  const auto on_open = [](DatasetBinding& b) { b.refresh_on_open = true; };
  const auto overwrite = [](DatasetBinding& b) { b.overwrite_on_refresh = true; };
  // The two schedules lie on either side of what a qvql source accepts here: 10 is reported as
  // "refreshSchedule" and 15 passes. Rows about a missing source use 15, so the schedule itself
  // cannot be the cause.
  const auto every10 = [](DatasetBinding& b) { b.refresh_schedule = RefreshSchedule(refresh::Interval{10}); };
  const auto every15 = [](DatasetBinding& b) { b.refresh_schedule = RefreshSchedule(refresh::Interval{15}); };
  // A source can be present and still not count for refreshing: the frozen qvql and the
  // read-through query get the same code as no source at all. The last row sets both overwrite and
  // refresh on open without a source, and the overwrite is reported.
  struct Case {
    const char* name;
    DatasetBinding b;
    std::string_view code;
  } cases[] = {
      {"frozen qvql, refresh on open", with(binding(kKept, kWeb, QvqlSource{true}), on_open), "refreshSettingsWithoutSource"},
      {"qvql, schedule of 10 minutes", with(binding(kKept, kWeb, QvqlSource{false}), every10), "refreshSchedule"},
      {"qvql, schedule of 15 minutes", with(binding(kKept, kWeb, QvqlSource{false}), every15), ""},
      {"spreadsheet, overwrite", with(binding(kKept, kWeb, SpreadsheetSource{"a"}), overwrite), "overwriteWithoutSource"},
      {"no source, schedule", with(binding(kKept, kWeb, std::nullopt), every15), "refreshSettingsWithoutSource"},
      {"read-through query, refresh on open",
       with(binding(kThrough, kWeb, gateway_query()), on_open), "refreshSettingsWithoutSource"},
      {"overwrite comes first", with(with(binding(kKept, kWeb, std::nullopt), overwrite), on_open),
       "overwriteWithoutSource"},
  };
  // Each binding in the table has the web as its home, so the place is the web too and no code
  // about the home gets in the way.
  for (const Case& c : cases) EXPECT_EQ(document_issue_code(c.b, false, kWeb), c.code) << c.name;
}

TEST(ReloadIssueCode, RulesNeedWhatTheyRead) {
  IncrementalRule keys_rule;
  keys_rule.keys = ReloadKeys{{"id"}};
  IncrementalRule bad_rule;
  // The same key twice makes the rule itself invalid, whatever the source offers.
  bad_rule.keys = ReloadKeys{{"id", "id"}};

  BindingSource filtered = gateway_query();
  // A last-run value can enter a query through a filter or through a parameter. Each gets its own
  // source, so both ways are shown to be found.
  std::get<QuerySource>(filtered).query.filters.push_back(Filter{"changed", FilterOperator::Ge, last_run()});
  BindingSource parametered = gateway_query();
  std::get<QuerySource>(parametered).query.parameters.push_back(QueryParameter{"@since", {}, false, last_run()});
  BindingSource with_columns = gateway_query();
  // With columns listed, the key "id" must be among them, and "name" alone gives "reloadField".
  // The plain gateway query lists none, and the same key then passes.
  std::get<QuerySource>(with_columns).query.columns = {"name"};

  auto rule = [](DatasetBinding b, ReloadRule r) {
    b.reload = std::move(r);
    return b;
  };
  struct Case {
    const char* name;
    DatasetBinding b;
    // An empty optional means no issue. It becomes an empty string when compared with
    // document_issue_code below.
    std::optional<std::string_view> code;
  } cases[] = {
      {"replace", binding(kKept, kWeb, gateway_query()), std::nullopt},
      {"replace, read through", binding(kThrough, kWeb, gateway_query()), std::nullopt},
      {"replace, last-run filter", binding(kKept, kWeb, filtered), "reloadBounds"},
      {"replace, last-run parameter", binding(kKept, kWeb, parametered), "reloadBounds"},
      {"snapshot, read through", rule(binding(kThrough, kWeb, gateway_query()), SnapshotOptions{}), "reloadNeedsKept"},
      {"snapshot, last-run filter", rule(binding(kKept, kWeb, filtered), SnapshotOptions{}), "reloadBounds"},
      {"snapshot", rule(binding(kKept, kWeb, gateway_query()), SnapshotOptions{}), std::nullopt},
      {"incremental, read through", rule(binding(kThrough, kWeb, gateway_query()), keys_rule), "reloadNeedsKept"},
      {"incremental, replay source", rule(binding(kKept, kWeb, ReplaySource{3}), keys_rule), "reloadNeedsQuery"},
      {"incremental, no source", rule(binding(kKept, kWeb, std::nullopt), keys_rule), "reloadNeedsQuery"},
      {"incremental, repeated key", rule(binding(kKept, kWeb, gateway_query()), bad_rule), "reloadKeys"},
      {"incremental, key not a column", rule(binding(kKept, kWeb, with_columns), keys_rule), "reloadField"},
      {"incremental, last-run filter is the rule's business", rule(binding(kKept, kWeb, filtered), keys_rule),
       std::nullopt},
  };
  // The bindings are otherwise sound on the web, so the code from the reload check must come out
  // of the document check unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(reload_issue_code(c.b), c.code) << c.name;
    EXPECT_EQ(document_issue_code(c.b, false, kWeb), c.code.value_or("")) << c.name;
  }
  // The reload check comes before the dataset ids.
  DatasetBinding unsaved = rule(binding(kThrough, kWeb, gateway_query()), keys_rule);
  // The binding now has two problems, an incremental rule on a read-through binding and a dataset
  // id of 0, and only the first may be reported.
  unsaved.dataset_id = 0;
  EXPECT_EQ(document_issue_code(unsaved, false, kWeb), "reloadNeedsKept");
}

}  // namespace
}  // namespace tabrix::core
