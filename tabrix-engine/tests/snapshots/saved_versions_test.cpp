// Creating saved versions: which version of each dataset is pinned, the number taken from the
// catalog, the pins written beside it, and what stays written when a step fails.
#include "tabrix-engine/snapshots/saved_versions.hpp"

#include <gtest/gtest.h>

#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"

namespace tabrix::engine {
namespace {

using namespace std::chrono_literals;

// Drives saved version creation for report 5 of tenant 3 and compares the returned document with
// what then lies in the store. A test first stores the report and its datasets, then calls create,
// then reads back the pins, the catalog's next number and the saved document. Storage lasts for
// the whole test, so a second create goes on from the number and pins the first one left, even if
// that one failed.
class SavedVersionTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  // Version 4 and the one-element layout reappear as definitionVersion and definition in the
  // byte-exact comparison, so changing them here changes that expected text.
  void put_report_with(std::vector<std::uint64_t> datasets) {
    ReportManifest m;
    m.version = 4;
    m.report_id = 5;
    m.name = "Sales";
    m.dataset_ids = std::move(datasets);
    put_report(3, m, core::json::Value(core::json::Array{core::json::Value("layout")}));
  }
  // The manifest of the version to be pinned must be among `manifests`, because the pinned entry
  // takes its generation from there: manifest(5, 2) leads to version 5, generation 2.
  void put_dataset(std::uint64_t id, core::BindingMode mode, const core::Pins& p,
                   std::vector<core::DatasetManifest> manifests) {
    core::DatasetSchema schema;
    schema.dataset_id = id;
    schema.name = "d" + std::to_string(id);
    schema.binding.mode = mode;
    ASSERT_TRUE(run(store::put_json(store, dataset_schema_path(3, id), schema)));
    put_pins(3, id, p);
    for (const auto& m : manifests) put_manifest(3, id, m);
  }
  // Fills in a name only where the request has none. The 21 passed as the last argument comes back
  // as createdBy.
  std::expected<core::SavedVersionDoc, EngineError> create(SavedVersionRequest request = {}) {
    if (request.name.empty()) request.name = "Q1 close";
    return run(create_saved_version(*engine, 3, 5, std::move(request), 21));
  }
  core::Pins stored_pins(std::uint64_t dataset) { return run(load_dataset_pins(*engine, 3, dataset)).value(); }
  // Throws when no catalog is stored, so ask only after a create that got as far as taking a
  // number.
  std::uint64_t next_number() {
    return run(store::get_json<core::Catalog>(store, catalog_path(3))).value().value().document.next_saved_version_id;
  }
};

TEST_F(SavedVersionTest, FirstSavedVersionPinsEachDatasetAndIsWrittenWhole) {
  // Subscribed before the creation, since the event is later fetched with try_recv, which does not
  // wait for one.
  auto listener = engine->events().subscribe(io.get_executor());
  put_report_with({7, 8});
  put_dataset(7, core::BindingMode::Kept, pins(5, 6), {manifest(5, 2)});
  // Three versions of dataset 8 have manifests: 3, the latest 10, and 11 shared for report 5. The
  // report's own share wins, so 11 is pinned.
  core::Pins live = pins(3, 12);
  live.shares[5] = 11;  // the live result this report sees
  live.latest = 10;
  put_dataset(8, core::BindingMode::ReadThrough, live, {manifest(3, 1), manifest(10, 1), manifest(11, 1)});

  auto made = create();
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->saved_version_id, 1u);
  EXPECT_EQ(next_number(), 2u);
  EXPECT_EQ(made->definition_version, 4u);
  ASSERT_EQ(made->datasets.size(), 2u);
  EXPECT_EQ(made->datasets[0], (core::PinnedDataset{7, 2, 5, {}}));
  EXPECT_EQ(made->datasets[1], (core::PinnedDataset{8, 1, 11, {}}));
  EXPECT_EQ(stored_pins(7).saved, (std::map<std::uint64_t, std::vector<std::uint64_t>>{{1, {5}}}));
  EXPECT_EQ(stored_pins(8).saved, (std::map<std::uint64_t, std::vector<std::uint64_t>>{{1, {11}}}));
  EXPECT_EQ(listener.try_recv().value().value(), core::EngineEvent(core::events::CatalogChanged{3}));

  // The creation time differs from run to run, so it is taken from the result and encoded by the
  // JSON writer before being spliced into the expected text.
  const std::string created_at = core::json::write_json_text(made->created_at);
  EXPECT_EQ(bytes(saved_version_path(3, 1)).value(),
            R"({"savedVersionId":1,"reportId":5,"name":"Q1 close","definitionVersion":4,"definition":["layout"],)"
            R"("datasets":[{"datasetId":7,"generation":2,"manifestVersion":5},)"
            R"({"datasetId":8,"generation":1,"manifestVersion":11}],"createdBy":21,"createdAt":)" +
                created_at + "}");
  auto read = run(store::get_json<core::SavedVersionDoc>(store, saved_version_path(3, 1)));
  EXPECT_EQ(read.value().value().document, *made);
}

TEST_F(SavedVersionTest, ChosenAndLeftOutDatasetsAreNotLookedAt) {
  // Neither dataset 7 nor 9 has a schema: reading one would fail.
  put_report_with({7, 9});
  put_pins(3, 7, pins(6, 7));
  put_manifest(3, 7, manifest(6, 3));
  SavedVersionRequest request;
  // Version 6 is looked up in its manifest, which gives generation 3 and so the pinned entry {7,
  // 3, 6}.
  request.chosen_versions[7] = 6;
  request.left_out.insert(9);
  request.source = "delivery";
  auto made = create(request);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->datasets, (std::vector<core::PinnedDataset>{{7, 3, 6, {}}}));
  EXPECT_EQ(made->source, "delivery");
  EXPECT_EQ(run(store.get_object(dataset_pins_path(3, 9))).value(), std::nullopt);
}

TEST_F(SavedVersionTest, ReportWithoutDatasetsStillTakesANumber) {
  put_report_with({});
  ASSERT_TRUE(create());
  auto second = create();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->saved_version_id, 2u);
  EXPECT_TRUE(second->datasets.empty());
  EXPECT_EQ(next_number(), 3u);
}

TEST_F(SavedVersionTest, PinsThatAlreadyHoldTheEntryAreNotWritten) {
  put_report_with({7});
  core::Pins p = pins(5, 6);
  // The first creation takes number 1 and chooses version 5, which is exactly this entry.
  p.saved[1] = {5};
  put_dataset(7, core::BindingMode::Kept, p, {manifest(5, 2)});
  const std::string before = bytes(dataset_pins_path(3, 7)).value();
  ASSERT_TRUE(create());
  EXPECT_EQ(bytes(dataset_pins_path(3, 7)).value(), before);
}

TEST_F(SavedVersionTest, PinsThatKeepChangingFailAfterEightAttemptsAndTheNumberStaysUsed) {
  put_report_with({7});
  put_dataset(7, core::BindingMode::Kept, pins(5, 6), {manifest(5, 2)});
  racing->watched = dataset_pins_path(3, 7);
  int n = 0;
  // Runs after a read of the watched pins and overwrites them, so an update based on that read is
  // out of date. The growing share key, 100, 101 and so on, makes each overwrite differ from the
  // last.
  racing->after_read = [&](store::ObjectStore& inner) {
    core::Pins other = pins(5, 6);
    other.shares[100 + n++] = 5;  // another writer pins something else each time
    ASSERT_TRUE(inner.put(store::ObjectPath::from_text(dataset_pins_path(3, 7)), store::encode_json(other),
                          store::PutMode::overwrite()));
  };
  racing->races = kPinsUpdateAttempts + 1;  // the read that chooses the version counts too
  auto made = create();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), "concurrent update: the pins of dataset 7 kept changing");
  // The number is taken before the pins are updated, and the document is written after them.
  // Giving up on the pins therefore uses up number 1 but leaves no document.
  EXPECT_EQ(next_number(), 2u);
  EXPECT_FALSE(bytes(saved_version_path(3, 1)));

  // A pin written by another writer in between is kept beside the new one.
  racing->races = 2;
  // Two lost races are fewer than the allowed attempts, so a later attempt succeeds, under number
  // 2 because 1 is spent.
  auto next = create();
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->saved_version_id, 2u);
  const core::Pins stored = stored_pins(7);
  EXPECT_EQ(stored.saved.at(2), std::vector<std::uint64_t>{5});
  EXPECT_FALSE(stored.shares.empty());
}

TEST_F(SavedVersionTest, FailuresPassThrough) {
  EXPECT_EQ(create().error().to_string(), "not found: report 5");
  put_report_with({7});
  EXPECT_EQ(create().error().to_string(), "not found: dataset 7");
  EXPECT_FALSE(run(store.get_object(catalog_path(3))).value());  // nothing written yet

  put_dataset(7, core::BindingMode::Kept, pins(5, 6), {manifest(5, 2)});
  // Occupies the place of the first saved version. The document is written only where none exists,
  // so creation fails at its last write.
  ASSERT_TRUE(run(store.put_object(saved_version_path(3, 1), "{}")));
  auto made = create();
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().to_string().starts_with("store: already exists: ")) << made.error().to_string();
  // Nothing is rolled back: number 1 stays used and its pin on version 5 stays in the dataset's
  // pins.
  EXPECT_EQ(next_number(), 2u);
  EXPECT_EQ(stored_pins(7).saved.at(1), std::vector<std::uint64_t>{5});
}

}  // namespace
}  // namespace tabrix::engine
