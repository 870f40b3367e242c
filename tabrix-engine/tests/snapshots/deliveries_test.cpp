// Delivery lookups: which live results a delivery has read, what each copy's status is around the
// delivery's wait, and which files can be read.
#include "tabrix-engine/snapshots/deliveries.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine::deliveries_test {
namespace {

using core::DeliveryCopyStatus;
using core::PinnedDataset;
using core::json::Object;
using core::json::Value;
using core::test::utc;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kReport = 5;
// A delivery is a saved version that carries delivery info, so this one number is the saved
// version's id, the delivery's id and the key under which pins keep versions for it.
constexpr std::uint64_t kDelivery = 88;
const core::UtcDateTime kWait = utc(2025, 3, 1, 8);

core::DeliveryCopy copy_for(std::uint64_t reader, std::map<std::uint64_t, std::string> live_results) {
  return core::DeliveryCopy{reader, Object{{"region", Value("North")}}, std::move(live_results), {}};
}

// Five pinned datasets of a delivery, in the states settling tells apart. Dataset 12's pins name
// two runs, only r-8's version kept for the delivery; 14 names r-9 but keeps only the version it
// was pinned at; 15 keeps r-1's version, whose manifest is gone; 16 pins no live result and has no
// pins at all; 17's second entry was settled when the saved version was written.
class DeliveryTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  // Stores only pins and manifests. Each test stores the saved version itself, so that it can
  // change the document first.
  void SetUp() override {
    core::Pins p12 = pins(30, 50);
    // runs maps a live run to a dataset version, and saved maps a saved version to the dataset
    // versions kept for it. A run settles only when its version is also kept for the saved version
    // being loaded.
    p12.runs = {{"r-7", 40}, {"r-8", 41}};
    p12.saved[kDelivery] = {41};
    p12.saved[kDelivery + 1] = {40};  // another saved version keeps r-7's result
    put_dataset(12, p12, {manifest(30, 3), manifest(40, 3), manifest(41, 3)});
    core::Pins p14 = pins(5, 51);
    p14.runs = {{"r-9", 50}};
    p14.saved[kDelivery] = {5};
    // Version 50 has a manifest, so the missing pin alone is what keeps r-9 from settling.
    put_dataset(14, p14, {manifest(5, 2), manifest(50, 2)});
    core::Pins p15 = pins(59, 62);
    p15.runs = {{"r-1", 60}};
    // 60 is r-1's version. 61 belongs to no run and must not be picked up.
    p15.saved[kDelivery] = {60, 61};
    put_dataset(15, p15, {manifest(59, 2)});
    // Manifest 7 is needed for its generation, 4, which the stored entry of dataset 17 lacks.
    put_dataset(17, pins(7, 8), {manifest(7, 4)});
  }
  void put_dataset(std::uint64_t dataset, const core::Pins& p, const std::vector<core::DatasetManifest>& manifests) {
    put_pins(kTenant, dataset, p);
    for (const core::DatasetManifest& m : manifests) put_manifest(kTenant, dataset, m);
  }

  // Builds a fresh document on each call, so tests can change theirs and still compare with the
  // original. A dataset entry lists the dataset, generation, version and its runs with their
  // versions, where 0 stands for not settled yet.
  static core::SavedVersionDoc delivery_doc() {
    core::SavedVersionDoc doc;
    doc.saved_version_id = kDelivery;
    doc.report_id = kReport;
    doc.name = "Monthly sales";
    doc.definition_version = 4;
    // The report name differs from the saved version's name, so a test can tell which of the two a
    // file is named after.
    doc.definition = Value(Object{{"reportName", Value("Sales, March")}, {"pages", Value(core::json::Array{})}});
    doc.datasets = {
        PinnedDataset{12, 0, 0, {{"r-7", 0}, {"r-8", 0}}},
        PinnedDataset{14, 2, 5, {{"r-9", 0}}},
        PinnedDataset{15, 0, 0, {{"r-1", 0}}},
        PinnedDataset{16, 1, 9, {}},
        PinnedDataset{17, 0, 0, {{"r-3", 0}, {"r-2", 7}}},
    };
    doc.created_by = 21;
    doc.created_at = utc(2025, 3, 1, 6);
    doc.source = "delivery";
    core::DeliveryCopy first = copy_for(31, {{12, "r-8"}, {15, "r-1"}, {17, "r-2"}});
    // This is the only file that any copy lists, and only as pdf.
    first.files["pdf"] = core::DeliveryFile{8, 1, utc(2025, 3, 1, 6, 5), std::string(43, 'p')};
    doc.delivery = core::DeliveryInfo{
        .subscription_id = 9,
        .wait_until = kWait,
        .copies = {
            {1, std::move(first)},
            {2, copy_for(32, {{12, "r-7"}, {14, "r-9"}, {15, "r-1"}})},
            {3, copy_for(33, {})},
            // r-8 is read for dataset 12, not for 16.
            {4, copy_for(34, {{16, "r-8"}, {17, "r-2"}})},
        },
    };
    return doc;
  }
  // Storing again under the same id replaces the document, which tests use to go from one state to
  // the next. A failed ASSERT leaves only this helper; the test itself goes on.
  void put_saved(const core::SavedVersionDoc& doc) {
    ASSERT_TRUE(run(store::put_json(store, saved_version_path(kTenant, doc.saved_version_id), doc)));
  }
  // The time is passed in, so statuses can be checked around the wait without moving the clock.
  std::expected<DeliveryView, EngineError> describe(core::UtcDateTime now, std::uint64_t report = kReport,
                                                     std::uint64_t delivery = kDelivery) {
    return run(describe_delivery(*engine, kTenant, report, delivery, now));
  }
  std::expected<DeliveryFileRead, EngineError> read_file(std::string format, std::uint32_t copy = 1,
                                                         std::uint64_t report = kReport) {
    return run(read_delivery_file(*engine, kTenant, report, kDelivery, copy, std::move(format)));
  }
  // read_delivery_file takes no time and judges expiry by the engine's clock, so tests of expiry
  // move that clock. Nanoseconds are carried over because the cases differ by a single one.
  void set_now(const core::UtcDateTime& at) {
    clock->set_wall(std::chrono::system_clock::time_point{seconds(at.unix_seconds())} +
                    nanoseconds(at.wall().nanosecond()));
  }
};

// Gives "ok" for a success, so that successes and failures can share one column of expected texts.
std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

TEST_F(DeliveryTest, SettlingTakesARunsVersionOnlyWhenThePinsKeepItForTheSavedVersion) {
  put_saved(delivery_doc());
  // Keeps the raw bytes, to show after the load that the stored document was not rewritten.
  const std::string stored = bytes(saved_version_path(kTenant, kDelivery)).value();
  auto settled = run(load_settled_saved_version(*engine, kTenant, kDelivery));
  ASSERT_TRUE(settled) << settled.error().to_string();
  // An entry stored with version 0 takes the version of its settled run and the generation from
  // that version's manifest. For dataset 12, r-7 stays at 0, r-8 settles to 41, and manifest 41
  // gives generation 3.
  const std::vector<PinnedDataset> expected = {
      PinnedDataset{12, 3, 41, {{"r-7", 0}, {"r-8", 41}}},  // r-7's version is kept for another
      PinnedDataset{14, 2, 5, {{"r-9", 0}}},                // r-9's version is not kept at all
      PinnedDataset{15, 0, 60, {{"r-1", 60}}},               // its manifest is gone: generation 0
      PinnedDataset{16, 1, 9, {}},
      PinnedDataset{17, 4, 7, {{"r-3", 0}, {"r-2", 7}}},     // the first settled entry's version
  };
  EXPECT_EQ(settled->datasets, expected);
  core::SavedVersionDoc rest = *settled;
  // Putting the unsettled datasets back must give the original document, which shows that settling
  // changes nothing else.
  rest.datasets = delivery_doc().datasets;
  EXPECT_EQ(rest, delivery_doc());
  // Nothing is written back: the next load settles again from the pins as they then stand.
  EXPECT_EQ(bytes(saved_version_path(kTenant, kDelivery)).value(), stored);

  core::Pins p14 = pins(5, 51);
  p14.runs = {{"r-9", 50}};
  // Version 50 is now kept for the delivery as well, which is all that r-9 lacked.
  p14.saved[kDelivery] = {5, 50};
  put_pins(kTenant, 14, p14);
  auto later = run(load_settled_saved_version(*engine, kTenant, kDelivery));
  ASSERT_TRUE(later) << later.error().to_string();
  // r-9 settles to 50, yet the entry stays at generation 2 and version 5: a version that was
  // stored with the entry is not replaced by a run's.
  EXPECT_EQ(later->datasets[1], (PinnedDataset{14, 2, 5, {{"r-9", 50}}}));
}

TEST_F(DeliveryTest, ASavedVersionWithoutDeliveryIsLoadedAsStored) {
  core::SavedVersionDoc plain = delivery_doc();
  // Without delivery info nothing is settled. The run versions stay at 0 and the pins are not
  // opened, so dataset 99 does no harm here, while in the next test it fails the load.
  plain.delivery.reset();
  plain.datasets.push_back(PinnedDataset{99, 0, 0, {{"r-5", 0}}});  // no pins: never read
  put_saved(plain);
  EXPECT_EQ(run(load_settled_saved_version(*engine, kTenant, kDelivery)), plain);
  EXPECT_EQ(run(load_saved_version(*engine, kTenant, kDelivery)), plain);
}

TEST_F(DeliveryTest, PinsThatCannotBeReadFailTheLoadAndTheDescription) {
  core::SavedVersionDoc doc = delivery_doc();
  // Dataset 16 has no pins either, but it lists no run and so needs none. Dataset 99 lists r-5, so
  // its pins have to be read.
  doc.datasets.push_back(PinnedDataset{99, 0, 0, {{"r-5", 0}}});
  put_saved(doc);
  EXPECT_EQ(error_text(run(load_settled_saved_version(*engine, kTenant, kDelivery))), "not found: dataset 99");
  EXPECT_EQ(error_text(describe(kWait)), "not found: dataset 99");

  // Cut-off JSON is reported as a store failure naming the path, unlike pins that are absent,
  // which read as a dataset not found.
  ASSERT_TRUE(run(store.put_object(dataset_pins_path(kTenant, 99), "{\"current\":")));
  const std::string damaged = error_text(describe(kWait));
  EXPECT_TRUE(damaged.starts_with("store: corrupt json at " + dataset_pins_path(kTenant, 99))) << damaged;
  // A file read does not settle anything.
  EXPECT_EQ(error_text(read_file("pdf")), "not found: the pdf file of copy 1 of delivery 88");
}

TEST_F(DeliveryTest, AnAbsentSavedVersionIsNotFoundByEveryLookup) {
  // The text names a saved version, not a delivery or a file, because the load fails before either
  // is looked for.
  const std::string absent = "not found: saved version 88";
  EXPECT_EQ(error_text(run(load_settled_saved_version(*engine, kTenant, kDelivery))), absent);
  EXPECT_EQ(error_text(describe(kWait)), absent);
  EXPECT_EQ(error_text(read_file("pdf")), absent);
}

// Copy 1 has read everything; copy 2 misses r-7 of 12 and r-9 of 14; copy 3 needs nothing; copy 4
// misses r-8 of 16. The statuses hold up to and including the wait, and change just after it.
TEST_F(DeliveryTest, CopiesArePendingThroughTheWaitAndFailedAfterIt) {
  put_saved(delivery_doc());
  // Copy 2 also wants r-1 of dataset 15. That run settled to 60 although its manifest is gone, so
  // it is not listed as missing.
  const std::string late2 = "The live data was not read in time: dataset 12 (run r-7), dataset 14 (run r-9).";
  const std::string late4 = "The live data was not read in time: dataset 16 (run r-8).";
  // The two times next to each other show that the wait itself still counts as in time. One copy
  // that is not ready is enough to decide the status of the whole delivery.
  const struct {
    const char* label;
    core::UtcDateTime now;
    DeliveryCopyStatus delivery;
    std::vector<DeliveryCopyStatus> copies;
    std::vector<std::string> errors;
  } cases[] = {
      {"an hour before", utc(kWait.unix_seconds() - 3600), DeliveryCopyStatus::Pending,
       {DeliveryCopyStatus::Ready, DeliveryCopyStatus::Pending, DeliveryCopyStatus::Ready, DeliveryCopyStatus::Pending},
       {"", "", "", ""}},
      {"at the wait", kWait, DeliveryCopyStatus::Pending,
       {DeliveryCopyStatus::Ready, DeliveryCopyStatus::Pending, DeliveryCopyStatus::Ready, DeliveryCopyStatus::Pending},
       {"", "", "", ""}},
      {"a nanosecond after", utc(kWait.unix_seconds(), 1), DeliveryCopyStatus::Failed,
       {DeliveryCopyStatus::Ready, DeliveryCopyStatus::Failed, DeliveryCopyStatus::Ready, DeliveryCopyStatus::Failed},
       {"", late2, "", late4}},
      {"a day after", utc(kWait.unix_seconds() + 86'400), DeliveryCopyStatus::Failed,
       {DeliveryCopyStatus::Ready, DeliveryCopyStatus::Failed, DeliveryCopyStatus::Ready, DeliveryCopyStatus::Failed},
       {"", late2, "", late4}},
  };
  const core::SavedVersionDoc doc = delivery_doc();
  // The stored document is the same for all cases and only the time differs: a status is worked
  // out at each lookup and not stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto view = describe(c.now);
    ASSERT_TRUE(view) << view.error().to_string();
    EXPECT_EQ(view->status, c.delivery);
    // Has to be an ASSERT, because the loop below indexes four copies.
    ASSERT_EQ(view->copies.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      // Copies come in the order of their ids, which start at 1 in this document, so index 0 holds
      // copy 1.
      const auto copy_id = static_cast<std::uint32_t>(i + 1);
      EXPECT_EQ(view->copies[i].copy_id, copy_id);
      EXPECT_EQ(view->copies[i].status, c.copies[i]) << "copy " << copy_id;
      EXPECT_EQ(view->copies[i].error, c.errors[i]) << "copy " << copy_id;
      EXPECT_EQ(view->copies[i].copy, doc.delivery->copies.at(copy_id));
    }
  }

  // Once r-7's and r-9's versions are pinned for the delivery, copy 2 is ready even after the wait.
  core::Pins p12 = pins(30, 50);
  p12.runs = {{"r-7", 40}, {"r-8", 41}};
  // Keeping 40 for the delivery too lets r-7 settle beside r-8.
  p12.saved[kDelivery] = {41, 40};
  put_pins(kTenant, 12, p12);
  core::Pins p14 = pins(5, 51);
  p14.runs = {{"r-9", 50}};
  p14.saved[kDelivery] = {50};
  put_pins(kTenant, 14, p14);
  auto view = describe(utc(kWait.unix_seconds() + 86'400));
  ASSERT_TRUE(view) << view.error().to_string();
  // Failed is not final: after the wait a copy fails only for runs that are still missing, so late
  // pins make it ready.
  EXPECT_EQ(view->copies[1].status, DeliveryCopyStatus::Ready);
  // Dataset 16 still has no entry for r-8, so copy 4 keeps the whole delivery failed.
  EXPECT_EQ(view->copies[3].status, DeliveryCopyStatus::Failed);
  EXPECT_EQ(view->status, DeliveryCopyStatus::Failed);

  // Without copy 4 every copy is ready; without copies at all, too.
  core::SavedVersionDoc all_read = delivery_doc();
  all_read.delivery->copies.erase(4);
  put_saved(all_read);
  EXPECT_EQ(describe(utc(kWait.unix_seconds() + 86'400)).value().status, DeliveryCopyStatus::Ready);
  all_read.delivery->copies.clear();
  put_saved(all_read);
  auto empty = describe(utc(kWait.unix_seconds() + 86'400));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->status, DeliveryCopyStatus::Ready);
  EXPECT_TRUE(empty->copies.empty());
}

TEST_F(DeliveryTest, TheDescriptionIsWrittenInItsOrderAndIgnoresExpiry) {
  core::SavedVersionDoc doc = delivery_doc();
  doc.saved_version_id = 90;
  // With no datasets there is nothing to settle, so r-8 counts as not read and the copy is pending
  // at the wait.
  doc.datasets.clear();
  core::DeliveryCopy copy = copy_for(31, {{12, "r-8"}});
  copy.files["xlsx"] = core::DeliveryFile{8, 2, utc(2025, 3, 1, 6, 5), "t"};
  doc.delivery->copies = {{7, copy}};
  put_saved(doc);
  auto view = describe(kWait, kReport, 90);
  ASSERT_TRUE(view) << view.error().to_string();
  const std::string copies =
      R"("status":"pending","copies":[{"copyId":7,"status":"pending","error":"","readerUserId":31,)"
      R"("parameters":{"region":"North"},"liveResults":{"12":"r-8"},"files":{"xlsx":)"
      R"({"bytes":8,"sheets":2,"renderedAt":"2025-03-01T06:05:00Z","token":"t"}}}]})";
  // The whole text is compared, so a change in the order or the names of the keys fails here. An
  // absent expiry is written as null rather than left out.
  EXPECT_EQ(core::json::write_json_text(*view),
            R"({"deliveryId":90,"reportId":5,"name":"Monthly sales","createdBy":21,)"
            R"("createdAt":"2025-03-01T06:00:00Z","expiresAt":null,"subscriptionId":9,)"
            R"("waitUntil":"2025-03-01T08:00:00Z",)" + copies);

  doc.expires_at = utc(2025, 3, 1, 7);  // expired before the wait
  put_saved(doc);
  view = describe(kWait, kReport, 90);
  ASSERT_TRUE(view) << view.error().to_string();
  // Expiry stops file reads but not the description, which still reports when the saved version
  // expired.
  EXPECT_EQ(view->expires_at, doc.expires_at);
  EXPECT_NE(core::json::write_json_text(*view).find(R"("expiresAt":"2025-03-01T07:00:00Z","subscriptionId")"),
            std::string::npos);
}

TEST_F(DeliveryTest, ADeliveryOfAnotherReportOrNoneIsNotFound) {
  put_saved(delivery_doc());
  // A delivery of another report gives the same text as a saved version without delivery info
  // below, so a caller cannot tell the two apart.
  EXPECT_EQ(error_text(describe(kWait, kReport + 1)), "not found: delivery 88");
  EXPECT_EQ(error_text(read_file("pdf", 1, kReport + 1)), "not found: the pdf file of copy 1 of delivery 88");
  core::SavedVersionDoc plain = delivery_doc();
  plain.delivery.reset();
  put_saved(plain);
  // The saved version exists, so the text names the delivery and not the saved version.
  EXPECT_EQ(error_text(describe(kWait)), "not found: delivery 88");
}

TEST_F(DeliveryTest, AFileIsReadOnlyWhenItsCopyListsItsFormatAndItHasNotExpired) {
  // The path is made of the tenant, the delivery, the copy and the format.
  const std::string pdf_path = "u3/delivery-files/88/1.pdf";
  ASSERT_TRUE(run(store.put_object(pdf_path, "%PDF-1.7 one page")));
  ASSERT_TRUE(run(store.put_object("u3/delivery-files/88/1.xlsx", "PK")));  // stored, but not listed
  ASSERT_TRUE(run(store.put_object("u3/delivery-files/88/3.pdf", "%PDF")));
  const core::UtcDateTime now = utc(2025, 3, 2);
  // Fixes the engine's time, so that the expiry cases below can lie one nanosecond apart.
  set_now(now);

  core::SavedVersionDoc doc = delivery_doc();
  put_saved(doc);
  auto read = read_file("pdf");
  ASSERT_TRUE(read) << read.error().to_string();
  // The name comes from the definition's reportName, and the time is the delivery's creation at
  // 06:00, not the rendering at 06:05.
  EXPECT_EQ(*read, (DeliveryFileRead{"Sales, March", "pdf", "%PDF-1.7 one page", kTenant, kReport, kDelivery,
                                     utc(2025, 3, 1, 6)}));

  // Expiry counts from its own instant on: a file expiring now is gone, and one expiring a
  // nanosecond later is still read. The format is compared with its case. Each refusal has the
  // same form of text and does not say which condition failed.
  const struct {
    const char* label;
    std::optional<core::UtcDateTime> expires_at;
    std::uint32_t copy;
    std::string format;
    std::string outcome;
  } cases[] = {
      {"expires a nanosecond from now", utc(now.unix_seconds(), 1), 1, "pdf", "ok"},
      {"expires now", now, 1, "pdf", "not found: the pdf file of copy 1 of delivery 88"},
      {"expired", utc(2025, 3, 1, 7), 1, "pdf", "not found: the pdf file of copy 1 of delivery 88"},
      {"format not rendered", std::nullopt, 1, "xlsx", "not found: the xlsx file of copy 1 of delivery 88"},
      {"format in other case", std::nullopt, 1, "PDF", "not found: the PDF file of copy 1 of delivery 88"},
      {"copy without files", std::nullopt, 3, "pdf", "not found: the pdf file of copy 3 of delivery 88"},
      {"no such copy", std::nullopt, 9, "pdf", "not found: the pdf file of copy 9 of delivery 88"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    doc.expires_at = c.expires_at;
    put_saved(doc);
    EXPECT_EQ(error_text(read_file(c.format, c.copy)), c.outcome);
  }

  // Listed, but its object is gone.
  doc.expires_at.reset();
  // Copy 2 now lists a pdf, while no object exists at its path yet.
  doc.delivery->copies.at(2).files["pdf"] = doc.delivery->copies.at(1).files.at("pdf");
  put_saved(doc);
  EXPECT_EQ(error_text(read_file("pdf", 2)), "not found: the pdf file of copy 2 of delivery 88");
  // A listed file that cannot be read is the store's failure, not an absent file.
  auto refusing = std::make_shared<test::ReadCountingStore>(racing);
  // A second engine reads through a wrapper that can refuse a path, so the fixture's own engine
  // and store go on working for the rest of the test.
  Engine refused_reads(store::DocumentStore::routed(std::make_shared<store::TenantRouter>(refusing), pool),
                       CacheSettings{}, clock);
  // The object is stored before the read, so only the refusal can make it fail.
  ASSERT_TRUE(run(store.put_object("u3/delivery-files/88/2.pdf", "%PDF")));
  refusing->refused = "u3/delivery-files/88/2.pdf";
  const auto failed = run(read_delivery_file(refused_reads, kTenant, kReport, kDelivery, 2, "pdf"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, EngineError::Kind::Store) << failed.error().to_string();
  EXPECT_NE(failed.error().to_string().find("read refused"), std::string::npos) << failed.error().to_string();

  doc.delivery.reset();
  put_saved(doc);
  // The object of copy 1 is still stored, but without delivery info no copy lists it. The text
  // names the file, where the description names the delivery.
  EXPECT_EQ(error_text(read_file("pdf")), "not found: the pdf file of copy 1 of delivery 88");
}

TEST_F(DeliveryTest, TheFileIsNamedAfterTheDefinitionsReportNameOnlyWhenThatIsAText) {
  ASSERT_TRUE(run(store.put_object("u3/delivery-files/88/1.pdf", "%PDF")));
  // An empty text is still a text and gives an empty name. A number, a null, a missing key or a
  // definition that is not an object falls back to the saved version's own name.
  const struct {
    Value definition;
    std::string name;
  } cases[] = {
      {Value(Object{{"reportName", Value("Q1 close")}}), "Q1 close"},
      {Value(Object{{"reportName", Value("")}}), ""},
      {Value(Object{{"reportName", Value(7)}}), "Monthly sales"},
      {Value(Object{{"reportName", Value()}}), "Monthly sales"},
      {Value(Object{{"title", Value("Q1 close")}}), "Monthly sales"},
      {Value(core::json::Array{Value("Q1 close")}), "Monthly sales"},
      {Value(), "Monthly sales"},
  };
  for (const auto& c : cases) {
    core::SavedVersionDoc doc = delivery_doc();
    doc.definition = c.definition;
    put_saved(doc);
    auto read = read_file("pdf");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->name, c.name) << core::json::write_json_text(c.definition);
  }
}

}  // namespace
}  // namespace tabrix::engine::deliveries_test
