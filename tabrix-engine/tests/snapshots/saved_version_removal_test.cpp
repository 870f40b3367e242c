// Reading, listing, deleting and expiring saved versions: what a deletion releases and in which
// order, what a failing step leaves behind, and which pinned datasets the listing reports as gone.
#include "tabrix-engine/snapshots/saved_versions.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "tabrix-core/report/download_index.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"

namespace tabrix::engine {
namespace {

using namespace std::chrono_literals;
using core::trace::test::CapturedEvent;
using core::trace::test::CaptureEvents;
using Saved = std::map<std::uint64_t, std::vector<std::uint64_t>>;
using Awaiting = std::map<std::string, std::vector<std::uint64_t>>;

/// A download token of the routes' form, distinct per `n`.
std::string token(char n) { return std::string(core::kDownloadTokenChars - 1, 'T') + n; }

class SavedVersionRemovalTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  static core::SavedVersionDoc doc(std::uint64_t id, std::uint64_t report,
                                   std::vector<core::PinnedDataset> datasets = {}) {
    core::SavedVersionDoc d;
    d.saved_version_id = id;
    d.report_id = report;
    d.name = "v" + std::to_string(id);
    d.datasets = std::move(datasets);
    return d;
  }
  void put_doc(const core::SavedVersionDoc& d) {
    ASSERT_TRUE(run(store::put_json(store, saved_version_path(3, d.saved_version_id), d)));
  }
  void put_bytes(const std::string& path, std::string text = "x") {
    ASSERT_TRUE(run(store.put_object(path, std::move(text))));
  }
  /// Pins of dataset `id` holding saved versions `saved`, each at version 5.
  void put_pinned(std::uint64_t id, std::vector<std::uint64_t> saved, Awaiting awaiting = {}) {
    core::Pins p = pins(5, 6);
    for (std::uint64_t s : saved) p.saved[s] = {5};
    p.awaiting = std::move(awaiting);
    put_pins(3, id, p);
  }
  core::Pins stored_pins(std::uint64_t dataset) {
    return run(store::get_json<core::Pins>(store, dataset_pins_path(3, dataset))).value().value().document;
  }
  std::expected<void, EngineError> remove(std::uint64_t id) { return run(delete_saved_version(*engine, 3, id)); }
  core::UtcDateTime now() const {
    return core::UtcDateTime::from_sys_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now()));
  }
};

std::vector<std::string> messages(const std::vector<CapturedEvent>& events) {
  std::vector<std::string> out;
  for (const CapturedEvent& e : events)
    if (e.level >= core::trace::Level::Info) out.push_back(e.target + " " + e.message);
  return out;
}

TEST_F(SavedVersionRemovalTest, DeletionReleasesPinsTokensAndFilesOfOnlyThatSavedVersion) {
  core::SavedVersionDoc d = doc(1, 5, {{7, 1, 5, {}}, {8, 1, 5, {}}, {9, 1, 5, {}}, {7, 1, 5, {}}});
  core::DeliveryInfo delivery;
  delivery.copies[1].files["pdf"].token = token('a');
  delivery.copies[1].files["xlsx"].token = token('b');
  delivery.copies[2].files["pdf"].token = token('c');
  delivery.copies[3];  // a copy not rendered yet
  d.delivery = delivery;
  put_doc(d);
  put_pinned(7, {1}, {{"run-a", {1}}, {"run-b", {1, 2}}});
  put_pinned(8, {1, 2});  // dataset 9 was deleted before the saved version: no pins
  for (char t : {'a', 'b', 'c', 'd'}) put_bytes(*core::download_index_path(token(t)));
  put_bytes("u3/delivery-files/1/1.pdf");
  put_bytes("u3/delivery-files/1/2.pdf");
  put_bytes("u3/delivery-files/12/1.pdf");  // another saved version whose id starts alike

  CaptureEvents events;
  ASSERT_TRUE(remove(1));
  EXPECT_EQ(messages(events.events()), std::vector<std::string>{});
  EXPECT_FALSE(bytes(saved_version_path(3, 1)));
  EXPECT_EQ(stored_pins(7).saved, Saved{});
  EXPECT_EQ(stored_pins(7).awaiting, (Awaiting{{"run-b", {2}}}));
  EXPECT_EQ(stored_pins(8).saved, (Saved{{2, {5}}}));
  for (char t : {'a', 'b', 'c'}) EXPECT_FALSE(bytes(*core::download_index_path(token(t)))) << t;
  EXPECT_TRUE(bytes(*core::download_index_path(token('d'))));
  EXPECT_TRUE(run(store.list_objects(std::string("u3/delivery-files/1"))).value().empty());
  EXPECT_TRUE(bytes("u3/delivery-files/12/1.pdf"));
}

TEST_F(SavedVersionRemovalTest, EightLostRacesOnOneDatasetWarnOnceAndTheOthersAreStillUnpinned) {
  put_doc(doc(1, 5, {{7, 1, 5, {}}, {8, 1, 5, {}}}));
  core::Pins racer = pins(5, 6);
  racer.saved[1] = {5};
  put_pins(3, 7, racer);
  put_pinned(8, {1});
  racing->watched = dataset_pins_path(3, 7);
  int n = 0;
  racing->after_read = [&](store::ObjectStore& inner) {
    racer.shares[100 + n++] = 5;  // another writer keeps pinning something else
    ASSERT_TRUE(inner.put(store::ObjectPath::from_text(dataset_pins_path(3, 7)), store::encode_json(racer),
                          store::PutMode::overwrite()));
  };
  racing->races = kPinsUpdateAttempts;

  CaptureEvents events;
  ASSERT_TRUE(remove(1));
  const auto seen = events.events();
  ASSERT_EQ(messages(seen), std::vector<std::string>{
                                "tabrix_engine::saved_versions unpinning failed; the worker drops the pin"});
  const CapturedEvent& warning = seen.back();
  EXPECT_EQ(warning.level, core::trace::Level::Warn);
  EXPECT_EQ(warning.fields, (std::vector<std::string>{"tenant", "saved_version", "dataset", "error"}));
  using V = std::variant<std::uint64_t, std::string>;
  EXPECT_EQ(warning.values, (std::vector<V>{V(std::uint64_t{3}), V(std::uint64_t{1}), V(std::uint64_t{7}),
                                             V(std::string("concurrent update: the pins of dataset 7 kept changing"))}));
  EXPECT_EQ(n, kPinsUpdateAttempts);
  EXPECT_EQ(stored_pins(7).saved, (Saved{{1, {5}}}));  // the racers' writes stand, the pin stays
  EXPECT_EQ(stored_pins(7).shares.size(), std::size_t(kPinsUpdateAttempts));
  EXPECT_EQ(stored_pins(8).saved, Saved{});
  EXPECT_FALSE(bytes(saved_version_path(3, 1)));

  // A race lost fewer than eight times is absorbed: the pin goes and the racer's write stays.
  put_doc(doc(2, 5, {{7, 1, 5, {}}}));
  racer.saved[2] = {5};
  put_pins(3, 7, racer);
  racing->races = kPinsUpdateAttempts - 1;
  ASSERT_TRUE(remove(2));
  EXPECT_EQ(stored_pins(7).saved, (Saved{{1, {5}}}));
  EXPECT_EQ(stored_pins(7).shares.size(), std::size_t(2 * kPinsUpdateAttempts - 1));
}

TEST_F(SavedVersionRemovalTest, FailedDeliveryCleanUpsWarnAndTheDeletionStillSucceeds) {
  core::SavedVersionDoc d = doc(1, 5, {{7, 1, 5, {}}});
  d.delivery.emplace().copies[1].files["pdf"].token = token('a');
  put_doc(d);
  put_pinned(7, {1});
  put_bytes(*core::download_index_path(token('a')));
  put_bytes("u3/delivery-files/1/1.pdf");
  faults->add_hook({"tokens", "directory/downloads/*", store::HookPoint::When::Before, store::HookPoint::Action::Fail});
  faults->add_hook({"files", "u3/delivery-files/*", store::HookPoint::When::Before, store::HookPoint::Action::Fail});

  CaptureEvents events;
  ASSERT_TRUE(remove(1));
  EXPECT_EQ(messages(events.events()),
            (std::vector<std::string>{
                "tabrix_engine::deliveries removing download tokens failed; they open nothing",
                "tabrix_engine::deliveries removing delivery files failed; the next expiry pass tries again"}));
  EXPECT_FALSE(bytes(saved_version_path(3, 1)));
  EXPECT_EQ(stored_pins(7).saved, Saved{});
  EXPECT_TRUE(bytes(*core::download_index_path(token('a'))));
  EXPECT_TRUE(bytes("u3/delivery-files/1/1.pdf"));
}

TEST_F(SavedVersionRemovalTest, OnlyTheDocumentsRemovalCanFailAndThenNothingElseIsTouched) {
  core::SavedVersionDoc d = doc(1, 5, {{7, 1, 5, {}}});
  d.delivery.emplace().copies[1].files["pdf"].token = token('a');
  put_doc(d);
  put_pinned(7, {1});
  put_bytes(*core::download_index_path(token('a')));
  const std::string pins_before = bytes(dataset_pins_path(3, 7)).value();
  faults->set_write_budget(0);
  auto removed = remove(1);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, EngineError::Kind::Store);
  faults->set_write_budget(std::nullopt);
  EXPECT_TRUE(bytes(saved_version_path(3, 1)));
  EXPECT_EQ(bytes(dataset_pins_path(3, 7)), pins_before);
  EXPECT_TRUE(bytes(*core::download_index_path(token('a'))));
}

TEST_F(SavedVersionRemovalTest, WhatIsAlreadyGoneOrUnreadableIsNotWritten) {
  // Deleting twice: the second call finds no document and touches nothing.
  put_doc(doc(1, 5, {{7, 1, 5, {}}}));
  put_pinned(7, {1});
  ASSERT_TRUE(remove(1));
  const std::string pins_after = bytes(dataset_pins_path(3, 7)).value();
  const auto writes = faults->writes_seen();
  ASSERT_TRUE(remove(1));
  EXPECT_EQ(bytes(dataset_pins_path(3, 7)), pins_after);
  EXPECT_EQ(faults->writes_seen(), writes + 1);  // the one delete of the absent document

  // Pins that do not name the saved version are not written; no delivery leaves the files alone.
  put_doc(doc(2, 5, {{7, 1, 5, {}}}));
  put_bytes("u3/delivery-files/2/1.pdf");
  const auto before = faults->writes_seen();
  ASSERT_TRUE(remove(2));
  EXPECT_EQ(faults->writes_seen(), before + 1);
  EXPECT_TRUE(bytes("u3/delivery-files/2/1.pdf"));

  // A document that does not read is removed all the same; what it pinned is unknown, so no pin
  // and no file is touched.
  put_pinned(7, {3});
  put_bytes(saved_version_path(3, 3), "{\"savedVersionId\":");
  put_bytes("u3/delivery-files/3/1.pdf");
  EXPECT_FALSE(run(load_saved_version(*engine, 3, 3)));
  ASSERT_TRUE(remove(3));
  EXPECT_FALSE(bytes(saved_version_path(3, 3)));
  EXPECT_EQ(stored_pins(7).saved, (Saved{{3, {5}}}));
  EXPECT_TRUE(bytes("u3/delivery-files/3/1.pdf"));

  // Nor is a document at another saved version's place: saved version 3's pins and files stay.
  core::SavedVersionDoc misplaced = doc(3, 5, {{7, 1, 5, {}}});
  misplaced.delivery.emplace().copies[1].files["pdf"].token = token('a');
  ASSERT_TRUE(run(store::put_json(store, saved_version_path(3, 6), misplaced)));
  ASSERT_TRUE(remove(6));
  EXPECT_FALSE(bytes(saved_version_path(3, 6)));
  EXPECT_EQ(stored_pins(7).saved, (Saved{{3, {5}}}));
  EXPECT_TRUE(bytes("u3/delivery-files/3/1.pdf"));

  // A delivery whose copies have no files deletes no token, but still clears the folder.
  core::SavedVersionDoc empty = doc(4, 5);
  empty.delivery.emplace().copies[1];
  put_doc(empty);
  put_bytes("u3/delivery-files/4/1.pdf");
  const auto at = faults->writes_seen();
  ASSERT_TRUE(remove(4));
  EXPECT_EQ(faults->writes_seen(), at + 2);  // the document and the one file
  EXPECT_FALSE(bytes("u3/delivery-files/4/1.pdf"));
}

TEST_F(SavedVersionRemovalTest, LoadFindsAnyReportsSavedVersionAndNamesAMissingOne) {
  put_doc(doc(4, 6));
  EXPECT_EQ(run(load_saved_version(*engine, 3, 4)).value(), doc(4, 6));
  EXPECT_EQ(run(load_saved_version(*engine, 3, 5)).error().to_string(), "not found: saved version 5");
  EXPECT_EQ(run(load_saved_version(*engine, 4, 4)).error().kind, EngineError::Kind::NotFound);
}

// Every read of a saved version holds a value under an unknown key to the nesting limit, as it
// holds the definition it reads.
TEST_F(SavedVersionRemovalTest, ReadsHoldUnknownValuesAndTheDefinitionToTheNestingLimit) {
  const std::string whole = store::encode_json(doc(4, 6));
  struct Case {
    const char* key;      // "zz", unknown, put first; or the definition, in its own place
    std::size_t levels;   // of nested arrays as its value; the document is the first level
  } cases[] = {{"zz", 126}, {"zz", 127}, {"zz", 500}, {"definition", 126}, {"definition", 127}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.levels));
    const std::string member = fmt::format(R"("{}":)", c.key);
    const std::string value = std::string(c.levels, '[') + std::string(c.levels, ']');
    std::string stored = whole;
    if (const std::size_t at = stored.find(member + "null"); at != std::string::npos) {
      stored.replace(at + member.size(), 4, value);
    } else {
      stored.insert(1, member + value + ",");
    }
    put_bytes(saved_version_path(3, 4), stored);
    auto loaded = run(load_saved_version(*engine, 3, 4));
    auto listed = run(read_saved_versions(*engine, 3, std::nullopt));
    if (c.levels <= 126) {
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_EQ(loaded->saved_version_id, 4u);
      ASSERT_TRUE(listed) << listed.error().to_string();
      EXPECT_EQ(listed->size(), 1u);
      continue;
    }
    // Refused at the 127th bracket.
    const std::string refusal = fmt::format("store: corrupt json at u3/saved-versions/4.json: recursion limit "
                                            "exceeded at line 1 column {}", stored.find(member) + member.size() + 127);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), refusal);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().to_string(), refusal);
  }
}

TEST_F(SavedVersionRemovalTest, ListingIsAscendingFilteredAndMarksVersionsThatCannotBeRead) {
  put_pins(3, 7, pins(5, 6));
  put_manifest(3, 7, manifest(5, 2));
  put_manifest(3, 7, manifest(4, 2));
  put_manifest(3, 7, manifest(3, 1));  // an older generation: no longer readable
  // Ids 10 and 9 are written first so that the store's order is not the id order.
  put_doc(doc(10, 5, {{7, 2, 5, {}}}));
  put_doc(doc(9, 6, {{7, 2, 4, {}}}));
  put_doc(doc(2, 5, {{7, 1, 3, {}}, {8, 1, 1, {}}, {7, 2, 2, {}}, {7, 2, 4, {}}}));

  auto all = run(list_saved_versions(*engine, 3, std::nullopt));
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], (SavedVersionEntry{doc(2, 5, {{7, 1, 3, {}}, {8, 1, 1, {}}, {7, 2, 2, {}}, {7, 2, 4, {}}}),
                                          {7, 8, 7}}));
  EXPECT_EQ((*all)[1], (SavedVersionEntry{doc(9, 6, {{7, 2, 4, {}}}), {}}));
  EXPECT_EQ((*all)[2], (SavedVersionEntry{doc(10, 5, {{7, 2, 5, {}}}), {}}));

  auto of_5 = run(list_saved_versions(*engine, 3, 5));
  ASSERT_TRUE(of_5);
  ASSERT_EQ(of_5->size(), 2u);
  EXPECT_EQ((*of_5)[0].doc.saved_version_id, 2u);
  EXPECT_EQ((*of_5)[1].doc.saved_version_id, 10u);
  EXPECT_TRUE(run(list_saved_versions(*engine, 4, std::nullopt)).value().empty());

  // A damaged pinned manifest is not "unavailable": the listing fails.
  put_bytes(dataset_manifest_path(3, 7, 4), "{");
  invalidate_dataset_caches(engine->caches(), 3, 7);
  auto damaged = run(list_saved_versions(*engine, 3, 6));
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().kind, EngineError::Kind::Gone);
  EXPECT_NE(damaged.error().kind, EngineError::Kind::NotFound);

  // So does a document that does not read.
  put_bytes(saved_version_path(3, 11), "[]");
  EXPECT_FALSE(run(list_saved_versions(*engine, 3, 5)));
}

TEST_F(SavedVersionRemovalTest, ExpiryDeletesWhatIsDueInIdOrderAndNamesTheNextDueTime) {
  const core::UtcDateTime t = now();
  auto expiring = [&](std::uint64_t id, std::optional<core::UtcDateTime> at) {
    core::SavedVersionDoc d = doc(id, 5, {{7, 1, 5, {}}});
    d.expires_at = at;
    put_doc(d);
  };
  const auto later = [&](std::chrono::nanoseconds d) {
    return core::UtcDateTime::from_sys_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now()) + d);
  };
  put_pinned(7, {1, 2, 3, 4, 5});
  expiring(1, t);              // due exactly now
  expiring(2, later(1ns));     // a nanosecond too early
  expiring(3, std::nullopt);   // never expires
  expiring(4, later(-24h));
  expiring(5, later(1ns));     // the same next time, named once

  CaptureEvents events;
  auto ran = run(run_saved_version_expiry(*engine, 3));
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(*ran, (SavedVersionExpiry{2, later(1ns)}));
  EXPECT_EQ(messages(events.events()),
            std::vector<std::string>{"tabrix_engine::maintenance expired saved versions deleted"});
  EXPECT_EQ(stored_pins(7).saved, (Saved{{2, {5}}, {3, {5}}, {5, {5}}}));
  EXPECT_FALSE(bytes(saved_version_path(3, 1)));
  EXPECT_FALSE(bytes(saved_version_path(3, 4)));

  // Nothing due: nothing logged; the next time still named.
  CaptureEvents quiet;
  EXPECT_EQ(run(run_saved_version_expiry(*engine, 3)).value(), (SavedVersionExpiry{0, later(1ns)}));
  EXPECT_EQ(messages(quiet.events()), std::vector<std::string>{});

  // The first deletion that fails ends the run; the later due one waits for the next.
  clock->advance(1s);
  faults->add_hook({"doc", "u3/saved-versions/2.json", store::HookPoint::When::Before,
                    store::HookPoint::Action::Fail});
  EXPECT_FALSE(run(run_saved_version_expiry(*engine, 3)));
  EXPECT_TRUE(bytes(saved_version_path(3, 2)));
  EXPECT_TRUE(bytes(saved_version_path(3, 5)));
  EXPECT_EQ(run(run_saved_version_expiry(*engine, 3)).value(), (SavedVersionExpiry{2, std::nullopt}));
}

TEST_F(SavedVersionRemovalTest, ADamagedPinnedManifestFailsTheListingButHoldsUpNoExpiry) {
  put_pins(3, 7, pins(5, 6));
  put_bytes(dataset_manifest_path(3, 7, 4), "{");
  put_pinned(8, {1});
  core::SavedVersionDoc d = doc(1, 5, {{7, 2, 4, {}}, {8, 1, 5, {}}});
  d.expires_at = now();
  put_doc(d);

  EXPECT_FALSE(run(list_saved_versions(*engine, 3, std::nullopt)));
  auto ran = run(run_saved_version_expiry(*engine, 3));
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(ran->expired, 1u);
  EXPECT_FALSE(bytes(saved_version_path(3, 1)));
  EXPECT_EQ(stored_pins(8).saved, Saved{});
}

// What the listing finds between its listing and its reads: a document removed meanwhile is left
// out, two documents carrying one id are listed once (the one listed later), and one that does not
// read fails the call whatever report is asked for, naming its path.
TEST_F(SavedVersionRemovalTest, ListingSkipsVanishedDocumentsListsAnIdOnceAndNamesADamagedOne) {
  put_doc(doc(2, 5));  // no pinned datasets: nothing can be unavailable
  put_doc(doc(4, 5));
  core::SavedVersionDoc copy = doc(2, 5);
  copy.name = "copy";
  ASSERT_TRUE(run(store::put_json(store, saved_version_path(3, 20), copy)));
  auto listed = run(store.list_objects(std::string("u3/saved-versions"))).value();
  std::string last_of_2;  // the name of the document with id 2 that the listing gives last
  for (const store::ObjectEntry& e : listed) {
    if (e.path == saved_version_path(3, 2)) last_of_2 = "v2";
    if (e.path == saved_version_path(3, 20)) last_of_2 = "copy";
  }
  // The document read first removes saved version 4 before it is read.
  ASSERT_NE(listed.front().path, saved_version_path(3, 4));
  racing->watched = listed.front().path;
  racing->races = 1;
  racing->after_read = [](store::ObjectStore& inner) {
    ASSERT_TRUE(inner.delete_object(store::ObjectPath::from_text(saved_version_path(3, 4))));
  };
  auto entries = run(list_saved_versions(*engine, 3, 5));
  ASSERT_TRUE(entries) << entries.error().to_string();
  EXPECT_EQ(racing->races, 0);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].doc.saved_version_id, 2u);
  EXPECT_EQ((*entries)[0].doc.name, last_of_2);
  EXPECT_TRUE((*entries)[0].unavailable_datasets.empty());

  put_bytes(saved_version_path(3, 30), R"({"savedVersionId":30,"reportId":6,"name":7})");
  auto damaged = run(list_saved_versions(*engine, 3, 5));
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().to_string().starts_with("store: corrupt json at u3/saved-versions/30.json: "))
      << damaged.error().to_string();
}

}  // namespace
}  // namespace tabrix::engine
