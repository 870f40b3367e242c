// The shared file store's writes under a power loss or a kill at every one of their file
// operations: an object reads as it was before the write or as the write left it, a write that
// returned is never undone, and the store reopened on the folder lists, writes and sweeps again.
// Each write is cut at every operation under both restarts, then at random ones up to the points
// of the durability settings, and prints its summary line.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-testing/power_loss_file_system.hpp"
#include "tabrix-testing/step_crash_check.hpp"
#include "tabrix-testing/store_test_support.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::store {
namespace {

using qvr::platform::test::durability_settings;
using qvr::platform::test::DurabilityCounts;
using qvr::platform::test::DurabilitySettings;
using qvr::platform::test::expect_counted;
using qvr::platform::test::folder_contents;
using qvr::platform::test::PowerLossFileSystem;
using qvr::platform::test::run_cut_points;
using test::p;
using Content = std::optional<std::string>;

struct DurableWrite {
  const char* name;
  const char* path_name;  ///< in the summary line
  const char* path;
  Content before;  ///< the object before the write (none: absent)
  std::function<bool(ObjectStore&)> write;
  Content after;  ///< the object once the write returned
};

const DurableWrite kDurableWrites[] = {
    {"a new object in new folders", "store-put-new-folders", "t1/datasets/7/schema.json", std::nullopt,
     [](ObjectStore& s) { return s.put(p("t1/datasets/7/schema.json"), "new", PutMode::overwrite()).has_value(); },
     "new"},
    {"an overwrite", "store-overwrite", "t1/a.json", "old",
     [](ObjectStore& s) { return s.put(p("t1/a.json"), "new", PutMode::overwrite()).has_value(); }, "new"},
    {"a create", "store-create", "t1/n/c.json", std::nullopt,
     [](ObjectStore& s) { return s.put(p("t1/n/c.json"), "new", PutMode::create()).has_value(); }, "new"},
    {"an update of the version read", "store-update", "t1/u.json", "old",
     [](ObjectStore& s) {
       auto read = s.get(p("t1/u.json"));
       return read &&
              s.put(p("t1/u.json"), "new", PutMode::update(UpdateVersion{read->meta.e_tag, std::nullopt})).has_value();
     },
     "new"},
    {"lines appended to an object", "store-append", "t1/log.jsonl", "old\n",
     [](ObjectStore& s) { return s.append_lines(p("t1/log.jsonl"), "new\n").has_value(); }, "old\nnew\n"},
    {"lines appended as a new object", "store-append-new", "t1/l/new.jsonl", std::nullopt,
     [](ObjectStore& s) { return s.append_lines(p("t1/l/new.jsonl"), "new\n").has_value(); }, "new\n"},
    {"a copy over an object", "store-copy", "t1/to.json", "old",
     [](ObjectStore& s) {
       return s.put(p("t1/from.json"), "new", PutMode::overwrite()) &&
              s.copy(p("t1/from.json"), p("t1/to.json"), CopyMode::Overwrite).has_value();
     },
     "new"},
    {"a delete", "store-delete", "t1/d.json", "old",
     [](ObjectStore& s) { return s.delete_object(p("t1/d.json")).has_value(); }, std::nullopt},
};

std::shared_ptr<SharedFileStore> store_over(const std::filesystem::path& root,
                                            std::shared_ptr<qvr::platform::FileSystem> file_system = nullptr) {
  SharedFileStoreOptions options;
  options.file_system = std::move(file_system);
  return SharedFileStore::open(root, std::move(options)).value();
}

Content stored(ObjectStore& store, const char* path) {
  auto got = store.get(p(path));
  if (!got) return std::nullopt;
  return got->bytes;
}

std::string shown(const Content& content) { return content ? "\"" + *content + "\"" : "absent"; }

// Lays out the object as it was before the write, with the plain store: durable when the layer
// comes over it.
void lay_out_before(const std::filesystem::path& root, const DurableWrite& write) {
  auto plain = store_over(root);
  ASSERT_TRUE(plain->put(p("t1/keep.json"), "kept", PutMode::overwrite()));
  if (write.before) {
    ASSERT_TRUE(plain->put(p(write.path), *write.before, PutMode::overwrite()));
  }
}

TEST(DurabilitySharedFileStore, AWriteThatReturnedSurvivesAPowerLossWhole) {
  for (const auto& write : kDurableWrites) {
    SCOPED_TRACE(write.name);
    test::TempFolder folder;
    lay_out_before(folder.path(), write);
    auto layer = std::make_shared<PowerLossFileSystem>(folder.path());
    ASSERT_TRUE(write.write(*store_over(folder.path(), layer)));
    layer->restart_after_power_loss();
    auto reopened = store_over(folder.path());
    EXPECT_EQ(shown(stored(*reopened, write.path)), shown(write.after)) << ::testing::PrintToString(layer->journal());
    EXPECT_EQ(shown(stored(*reopened, "t1/keep.json")), shown("kept"));
  }
}

// What the crash points of one write found: the summary line's counts, and the points that failed
// the test.
struct CrashTally {
  DurabilityCounts counts;
  std::uint64_t failures = 0;

  // Counts a fault under its kind (`kind` one of `counts`' members; none for a file the sweep left,
  // counted as leftover already) and fails the test with it.
  void fault(std::uint64_t DurabilityCounts::*kind, const std::string& what, const std::vector<std::string>& calls) {
    if (kind != nullptr) ++(counts.*kind);
    ++failures;
    ADD_FAILURE() << what << " after the calls " << ::testing::PrintToString(calls);
  }
};

// The store's own files in the folder.
std::uint64_t internal_files(const std::filesystem::path& root) {
  std::uint64_t found = 0;
  for (const auto& [name, bytes] : folder_contents(root))
    if (is_internal_file_name(std::filesystem::path(name).filename().native())) ++found;
  return found;
}

// Reopens the folder after a crash and checks the write's invariants: the object as before or as
// after (as after once the write returned), the other object untouched, the listing readable,
// the next write taken and read back by a store opened afresh, and the sweep leaving none of the
// store's own files.
void check_reopened(const std::filesystem::path& root, const DurableWrite& write, bool returned, CrashTally& tally,
                    const std::vector<std::string>& calls) {
  auto reopened = store_over(root);
  const Content now = stored(*reopened, write.path);
  const bool as_before = now == write.before;
  const bool as_after = now == write.after;
  auto torn = [&](const std::string& what) { tally.fault(&DurabilityCounts::torn, what, calls); };
  if (!(returned ? as_after : as_before || as_after))
    tally.fault(returned && as_before ? &DurabilityCounts::lost : &DurabilityCounts::torn,
                "the object is " + shown(now), calls);
  if (stored(*reopened, "t1/keep.json") != Content("kept"))
    tally.fault(&DurabilityCounts::lost, "the other object changed", calls);
  auto listed = reopened->list(p("t1"));
  if (!listed) return torn("the listing fails: " + listed.error().to_string());
  if (std::ranges::count(*listed, p(write.path), &ObjectMeta::location) != (now ? 1 : 0)) torn("the listing is wrong");
  if (!reopened->put(p(write.path), "next", PutMode::overwrite())) torn("the next write fails");
  if (auto fresh = store_over(root); stored(*fresh, write.path) != Content("next") ||
                                     stored(*fresh, "t1/keep.json") != Content("kept")) {
    torn("the next write does not read back");
  } else if (auto again = fresh->list(p("t1")); !again || std::ranges::count(*again, p(write.path), &ObjectMeta::location) != 1) {
    torn("the next write is not listed once");
  }
  tally.counts.leftover += internal_files(root);
  if (!reopened->remove_leftovers(p("t1"), std::chrono::seconds(0))) torn("the sweep fails");
  for (const auto& [name, bytes] : folder_contents(root))
    if (is_internal_file_name(std::filesystem::path(name).filename().native()))
      tally.fault(nullptr, name + " is left over", calls);
}

TEST(DurabilitySharedFileStore, EveryCrashPointOfAWriteLeavesTheObjectBeforeOrAfter) {
  // A killed writer's lock is broken by the next one, with a warning each time.
  core::trace::test::CaptureLog quiet(std::nullopt);
  const DurabilitySettings settings = durability_settings();
  for (const auto& write : kDurableWrites) {
    SCOPED_TRACE(write.name);
    CrashTally tally;
    const auto cuts = run_cut_points(
        settings,
        [&](std::uint64_t k, bool power_loss) {
          test::TempFolder folder;
          lay_out_before(folder.path(), write);
          auto layer = std::make_shared<PowerLossFileSystem>(folder.path());
          layer->stop_at(k);
          const bool returned = write.write(*store_over(folder.path(), layer));
          const bool stopped = layer->stopped();
          EXPECT_TRUE(returned || stopped) << k;
          const std::vector<std::string> calls = layer->journal();
          power_loss ? layer->restart_after_power_loss() : layer->restart_after_kill();
          if (returned) ++tally.counts.acknowledged;
          check_reopened(folder.path(), write, returned, tally, calls);
          return stopped;
        },
        [&] { return tally.failures > 0; });
    tally.counts.points = cuts.points;
    EXPECT_GE(cuts.in_order_after_power_loss, 2u);
    EXPECT_GE(cuts.in_order_after_kill, 2u);
    expect_counted(write.path_name, tally.counts);
  }
}

// A batch of creates: two objects in a folder that exists, one already there, and one in a new
// folder.
struct BatchObject {
  const char* path;
  const char* bytes;
};
constexpr BatchObject kBatch[] = {
    {"t1/r/a.json", "A"}, {"t1/r/b.json", "B"}, {"t1/r/c.json", "C"}, {"t1/s/d.json", "D"}};
constexpr const char* kPresent = "t1/r/b.json";

std::vector<CreateResult> create_batch(ObjectStore& store) {
  std::vector<NewObject> objects;
  for (const auto& object : kBatch) objects.push_back({p(object.path), object.bytes});
  return store.create_objects(objects);
}

TEST(DurabilitySharedFileStore, EveryCrashPointOfABatchCreateLeavesEachObjectAbsentOrWholeAndKeepsWhatItAcknowledged) {
  core::trace::test::CaptureLog quiet(std::nullopt);
  CrashTally tally;
  const auto cuts = run_cut_points(
      durability_settings(),
      [&](std::uint64_t k, bool power_loss) {
        SCOPED_TRACE(k);
        test::TempFolder folder;
        auto plain = store_over(folder.path());
        EXPECT_TRUE(plain->put(p("t1/keep.json"), "kept", PutMode::overwrite()));
        EXPECT_TRUE(plain->put(p(kPresent), "old", PutMode::overwrite()));
        auto layer = std::make_shared<PowerLossFileSystem>(folder.path());
        layer->stop_at(k);
        const std::vector<CreateResult> results = create_batch(*store_over(folder.path(), layer));
        const bool stopped = layer->stopped();
        const std::vector<std::string> calls = layer->journal();
        power_loss ? layer->restart_after_power_loss() : layer->restart_after_kill();
        auto fault = [&](std::uint64_t DurabilityCounts::*kind, const std::string& what) {
          tally.fault(kind, what, calls);
        };

        auto reopened = store_over(folder.path());
        EXPECT_EQ(results.size(), std::size(kBatch));
        if (results.size() != std::size(kBatch)) {
          fault(&DurabilityCounts::torn, "the batch gives another count");
          return false;
        }
        for (std::size_t i = 0; i < std::size(kBatch); ++i) {
          const Content now = stored(*reopened, kBatch[i].path);
          if (kBatch[i].path == std::string_view(kPresent)) {
            if (results[i])
              fault(&DurabilityCounts::doubled, std::string(kPresent) + " was created over the one there");
            if (now != Content("old")) fault(&DurabilityCounts::lost, std::string(kPresent) + " is " + shown(now));
            continue;
          }
          if (results[i]) ++tally.counts.acknowledged;
          if (now && *now != kBatch[i].bytes)
            fault(&DurabilityCounts::torn, std::string(kBatch[i].path) + " is " + shown(now));
          if (results[i] && now != Content(kBatch[i].bytes))
            fault(&DurabilityCounts::lost, std::string(kBatch[i].path) + " was acknowledged and lost");
          EXPECT_TRUE(stopped || results[i]) << kBatch[i].path;
        }
        if (stored(*reopened, "t1/keep.json") != Content("kept"))
          fault(&DurabilityCounts::lost, "the other object changed");
        // What the batch left can be written again, read back by a store opened afresh, and the
        // sweep removes the store's own files.
        (void)create_batch(*reopened);
        auto fresh = store_over(folder.path());
        for (std::size_t i = 0; i < std::size(kBatch); ++i)
          if (stored(*fresh, kBatch[i].path) !=
              Content(kBatch[i].path == std::string_view(kPresent) ? "old" : kBatch[i].bytes))
            fault(&DurabilityCounts::torn, std::string(kBatch[i].path) + " is not written again");
        tally.counts.leftover += internal_files(folder.path());
        if (!reopened->remove_leftovers(p("t1"), std::chrono::seconds(0)))
          fault(&DurabilityCounts::torn, "the sweep fails");
        for (const auto& [name, bytes] : folder_contents(folder.path()))
          if (is_internal_file_name(std::filesystem::path(name).filename().native()))
            fault(nullptr, name + " is left over");
        return stopped;
      },
      [&] { return tally.failures > 0 || ::testing::Test::HasFailure(); });
  tally.counts.points = cuts.points;
  EXPECT_GE(cuts.in_order_after_power_loss, 20u);
  EXPECT_GE(cuts.in_order_after_kill, 20u);
  expect_counted("store-batch-create", tally.counts);
}

}  // namespace
}  // namespace tabrix::store
