// The report filter reconciliation over a file store, its filters read back from each dataset's
// "schema.json": one filter per wanted field with "report" once, consecutive ids in the names'
// byte order, a person's filter (or one with no source) taking the source on, two-field filters
// never matched, the source pruned when the last report goes, nothing written when nothing
// changes, and the failures: a dataset without a schema passed over silently, a report that
// cannot be read or a write that fails warned about, the other datasets reconciled all the same,
// and a save over HTTP answered as ever while one of its datasets fails.
#include "filters/reconcile.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api::reconcile_test {
namespace {

using core::FilterSource;
using test::RouteWorld;
using test::Seed;

constexpr std::uint64_t kWorkspace = 7;

std::string schema_path(std::uint64_t dataset) { return "u7/datasets/" + std::to_string(dataset) + "/schema.json"; }

struct ReconcileWorld {
  ReconcileWorld() {
    for (std::uint64_t& d : datasets)
      d = seed.dataset("Sales " + std::to_string(&d - datasets), {"Region:text", "Amount:number", "Day:date"});
  }

  /// A new report whose definition names each of `datasets` "D{i}" (i from 0) and filters
  /// each by the fields of `fields` (page filters), in that order of datasets.
  std::uint64_t report(const std::vector<std::uint64_t>& ids, const std::vector<std::vector<std::string>>& fields) {
    core::json::Array table;
    core::json::Array filters;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string name = "D" + std::to_string(i);
      table.push_back(core::json::Object{{"datasetName", name}, {"datasetId", ids[i]}});
      for (const std::string& field : fields[i])
        filters.push_back(core::json::Object{{"datasetName", name}, {"fieldName", field}});
    }
    core::json::Value definition = core::json::Object{
        {"reportName", "R"}, {"datasets", std::move(table)},
        {"pages", core::json::Array{core::json::Object{{"filters", std::move(filters)}}}}};
    auto saved = world.run(engine::save_report(*world.state.engine, kWorkspace, 0, 0, 1, std::nullopt,
                                               std::move(definition)));
    EXPECT_TRUE(saved) << saved.error().to_string();
    return saved ? saved->manifest.report_id : 0;
  }

  void drop(std::uint64_t report) {
    auto dropped = world.run(engine::delete_report(*world.state.engine, kWorkspace, report, 1));
    EXPECT_TRUE(dropped) << dropped.error().to_string();
  }

  void reconcile(std::set<std::uint64_t> ids) { world.run(reconcile_report_filters(world.state, kWorkspace, ids)); }

  /// A filter written into the schema beforehand: `source` on the named fields.
  void filter(std::uint64_t dataset, std::vector<std::string> fields, std::vector<FilterSource> sources) {
    const engine::SchemaEdit edit = [&](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
      for (const FilterSource source : sources) EXPECT_TRUE(core::ensure_fields_filter(s, fields, source));
      if (sources.empty()) {
        EXPECT_TRUE(core::ensure_fields_filter(s, fields, FilterSource::Manual));
        s.filters.back().sources.clear();
      }
      return {};
    };
    auto edited = world.run(engine::update_dataset_schema(*world.state.engine, kWorkspace, dataset, edit));
    EXPECT_TRUE(edited) << edited.error().to_string();
  }

  /// The stored filters, each as "filterId:field+field:source,source", and the next filter id.
  std::string filters(std::uint64_t dataset) {
    const auto text = world.file(schema_path(dataset));
    if (!text) return "no schema";
    const auto schema = core::json::parse_value(*text);
    const core::json::Object* object = schema ? schema->if_object() : nullptr;
    if (object == nullptr) return "unreadable";
    std::map<std::uint64_t, std::string> names;
    for (const core::json::Value& f : *object->find("fields")->if_array())
      names[*f.if_object()->find("fieldId")->if_unsigned()] = *f.if_object()->find_text("name");
    std::string out;
    for (const core::json::Value& f : *object->find("filters")->if_array()) {
      const core::json::Object& filter = *f.if_object();
      out += std::to_string(*filter.find("filterId")->if_unsigned()) + ":";
      if (const core::json::Value* several = filter.find("fields")) {
        for (const core::json::Value& e : *several->if_array())
          out += names[*e.if_object()->find("fieldId")->if_unsigned()] + "+";
        out.pop_back();
      } else {
        out += names[*filter.find("fieldId")->if_unsigned()];
      }
      out += ":";
      if (const core::json::Value* sources = filter.find("sources"))
        for (const core::json::Value& s : *sources->if_array()) out += std::string(*s.if_text()) + ",";
      out += " ";
    }
    return out + "next " + std::to_string(*object->find("nextFilterId")->if_unsigned());
  }

  /// The reconciliation's events.
  std::vector<core::trace::test::CapturedEvent> warnings() const {
    std::vector<core::trace::test::CapturedEvent> out;
    for (auto& e : events.events())
      if (e.target == "tabrix_api::filters") out.push_back(e);
    return out;
  }

  core::trace::test::CaptureEvents events;
  RouteWorld world;
  Seed seed{world};
  std::uint64_t datasets[3] = {};
};

TEST(ReportFilterReconciliation, WantedFieldsGetOneReportFilterEachNumberedInNameOrder) {
  ReconcileWorld w;
  const std::uint64_t d = w.datasets[0];
  ASSERT_EQ(w.filters(d), "next 0");
  // Region from both reports; names that are no field of the dataset add nothing.
  w.report({d}, {{"Region", "Day", "Nope"}});
  w.report({d}, {{"Region", "Amount", "region"}});
  w.reconcile({d});
  EXPECT_EQ(w.filters(d), "0:Amount:report, 1:Day:report, 2:Region:report, next 3");
  EXPECT_TRUE(w.warnings().empty());
}

TEST(ReportFilterReconciliation, OtherSourcesFiltersTakeTheSourceOnAndKeepTheirIds) {
  ReconcileWorld w;
  const std::uint64_t d = w.datasets[0];
  w.filter(d, {"Region"}, {FilterSource::Manual});
  w.filter(d, {"Amount"}, {});
  w.filter(d, {"Day", "Region"}, {FilterSource::Manual});
  ASSERT_EQ(w.filters(d), "0:Region:manual, 1:Amount: 2:Day+Region:manual, next 3");
  w.report({d}, {{"Region", "Amount", "Day"}});
  w.reconcile({d});
  // The two-field filter is no filter on "Day": "Day" gets one of its own.
  EXPECT_EQ(w.filters(d), "0:Region:manual,report, 1:Amount:report, 2:Day+Region:manual, 3:Day:report, next 4");
}

TEST(ReportFilterReconciliation, TheLastReportGoneTakesTheSourceAwayAndFiltersLeftWithoutOne) {
  ReconcileWorld w;
  const std::uint64_t d = w.datasets[0];
  w.filter(d, {"Region"}, {FilterSource::Manual, FilterSource::Report});
  w.filter(d, {"Region", "Day"}, {FilterSource::Report});
  w.filter(d, {"Day", "Region"}, {FilterSource::Report, FilterSource::Key});
  const std::uint64_t first = w.report({d}, {{"Region", "Amount"}});
  const std::uint64_t second = w.report({d}, {{"Amount"}});
  w.reconcile({d});
  EXPECT_EQ(w.filters(d), "0:Region:manual,report, 2:Day+Region:key, 3:Amount:report, next 4");

  w.drop(first);
  w.reconcile({d});
  EXPECT_EQ(w.filters(d), "0:Region:manual, 2:Day+Region:key, 3:Amount:report, next 4");
  w.drop(second);
  w.reconcile({d});
  EXPECT_EQ(w.filters(d), "0:Region:manual, 2:Day+Region:key, next 4");
  EXPECT_TRUE(w.warnings().empty());
}

TEST(ReportFilterReconciliation, NothingToChangeWritesNothing) {
  ReconcileWorld w;
  const std::uint64_t d = w.datasets[0];
  w.report({d}, {{"Region"}});
  // A report listing the dataset without filtering it, and one that filters another dataset.
  w.report({d, w.datasets[1]}, {{}, {"Day"}});
  w.reconcile({d});
  const auto before = w.world.file(schema_path(d));
  const auto writes = w.world.faults->writes_seen();
  w.reconcile({d});
  EXPECT_EQ(w.world.faults->writes_seen(), writes);
  EXPECT_EQ(w.world.file(schema_path(d)), before);
  EXPECT_EQ(w.filters(d), "0:Region:report, next 1");
  // Only the datasets asked for are reconciled.
  EXPECT_EQ(w.filters(w.datasets[1]), "next 0");
}

TEST(ReportFilterReconciliation, AFailingDatasetIsWarnedAboutAndTheOthersAreReconciled) {
  ReconcileWorld w;
  const auto [a, b, c] = w.datasets;
  w.report({a, b, c}, {{"Region"}, {"Region"}, {"Region"}});
  w.world.faults->add_hook(store::HookPoint{"b", schema_path(b), store::HookPoint::When::Before,
                                            store::HookPoint::Action::Fail, 0});
  // A dataset that is gone and one that never was: nothing to keep, nothing said.
  w.seed.delete_dataset(c);
  w.reconcile({a, b, c, 99});
  EXPECT_EQ(w.filters(a), "0:Region:report, next 1");
  EXPECT_EQ(w.filters(b), "next 0");
  const auto warnings = w.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::trace::Level::Warn);
  EXPECT_EQ(warnings[0].message, "reconciling report filters failed");
  EXPECT_EQ(warnings[0].fields, (std::vector<std::string>{"tenant", "dataset", "error"}));
  ASSERT_EQ(warnings[0].values.size(), 3u);
  EXPECT_EQ(warnings[0].values[0], (std::variant<std::uint64_t, std::string>(kWorkspace)));
  EXPECT_EQ(warnings[0].values[1], (std::variant<std::uint64_t, std::string>(b)));
  EXPECT_EQ(std::get<std::string>(warnings[0].values[2]),
            "store: injected fault on write to " + schema_path(b));
}

TEST(ReportFilterReconciliation, AReportThatCannotBeReadLeavesItsDatasetsAlone) {
  ReconcileWorld w;
  const auto [a, b, c] = w.datasets;
  w.filter(a, {"Amount"}, {FilterSource::Report});
  w.report({a}, {{"Region"}});
  const std::uint64_t broken = w.report({a, b}, {{"Day"}, {}});
  w.report({b}, {{"Region"}});
  w.filter(c, {"Amount"}, {FilterSource::Report});
  {
    std::ofstream pointer(w.world.folder.path() / ("u7/reports/" + std::to_string(broken) + "/current"),
                          std::ios::binary | std::ios::trunc);
    pointer << "{not json";
  }
  w.reconcile({a, b, c});
  EXPECT_EQ(w.filters(a), "0:Amount:report, next 1");
  EXPECT_EQ(w.filters(b), "next 0");
  EXPECT_EQ(w.filters(c), "next 1");
  const auto warnings = w.warnings();
  ASSERT_EQ(warnings.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(warnings[i].message, "listing report filters failed");
    EXPECT_EQ(warnings[i].values.at(1), (std::variant<std::uint64_t, std::string>(i == 0 ? a : b)));
  }
}

TEST(ReportFilterReconciliation, ASaveAnswersAsEverWhileOneDatasetsReconciliationFails) {
  ReconcileWorld w;
  const std::uint64_t a = w.datasets[0];
  const std::uint64_t b = w.datasets[1];
  w.world.faults->add_hook(store::HookPoint{"b", schema_path(b), store::HookPoint::When::Before,
                                            store::HookPoint::Action::Fail, 0});
  const std::string body =
      R"({"definition":{"reportName":"Board","datasets":[{"datasetName":"A","datasetId":)" + std::to_string(a) +
      R"(},{"datasetName":"B","datasetId":)" + std::to_string(b) +
      R"(}],"pages":[{"filters":[{"datasetName":"A","fieldName":"Region"},{"datasetName":"B","fieldName":"Day"}]}]}})";
  const auto saved = w.world.http("PUT", "/v1/reports/0", test::with_json(RouteWorld::launch_key()), body);
  auto stored = w.world.run(engine::load_current_report(w.world.state.engine->store(), kWorkspace, 1));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(test::route_answers::shown(saved),
            "200 " + core::json::to_compact(core::report_document_to_value(stored->manifest, stored->definition)));
  EXPECT_EQ(w.filters(a), "0:Region:report, next 1");
  EXPECT_EQ(w.filters(b), "next 0");
  const auto warnings = w.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "reconciling report filters failed");
  EXPECT_EQ(warnings[0].values.at(1), (std::variant<std::uint64_t, std::string>(b)));
}

}  // namespace
}  // namespace tabrix::api::reconcile_test
