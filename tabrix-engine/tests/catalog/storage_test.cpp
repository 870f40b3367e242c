// Noting stored sizes on the catalog: which requests change a size, when nothing is written, and
// the optimistic loop re-applying every request to the catalog another writer left.
#include "tabrix-engine/catalog/storage.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "catalog_fixture.hpp"

namespace tabrix::engine {
namespace {

class NoteStoredBytesTest : public ::testing::Test, protected test::CatalogFixture {
 protected:
  NoteStoredBytesTest() {
    racing->watched = "u3/catalog.json";
    // A rival moves dataset 9's size between our read and our write.
    racing->after_read = [this](store::ObjectStore& inner) {
      rival_change(inner, [](core::Catalog& c) { c.datasets.find(9)->second.stored_bytes += 1; });
      ++rival_writes;
    };
  }
  // Datasets 8 (120 bytes), 9 (100 bytes) and 10 (deleted, 5 bytes).
  void put_sizes() {
    core::Catalog c;
    for (auto [id, size, deleted] : {std::tuple{8, 120, false}, {9, 100, false}, {10, 5, true}}) {
      core::DatasetSummary s;
      s.dataset_id = static_cast<std::uint64_t>(id);
      s.name = "d" + std::to_string(id);
      s.stored_bytes = static_cast<std::uint64_t>(size);
      s.deleted = deleted;
      c.datasets.emplace(s.dataset_id, s);
    }
    put_catalog(c);
    faults->set_write_budget(kBudget);
    rival_writes = 0;
  }
  std::uint64_t size_of(std::uint64_t dataset) { return catalog().datasets.find(dataset)->second.stored_bytes; }
  int our_writes() const { return static_cast<int>(kBudget - faults->writes_left().value()) - rival_writes; }
  std::expected<std::uint64_t, EngineError> note(const std::vector<StoredBytesChange>& changes) {
    return run(note_stored_bytes(*engine, 3, changes));
  }

  static constexpr std::uint64_t kBudget = 1000;
  int rival_writes = 0;
};

TEST_F(NoteStoredBytesTest, RequestsThatChangeNothingWriteNothing) {
  struct Case {
    const char* label;
    std::vector<StoredBytesChange> changes;
  };
  const std::vector<Case> cases = {
      {"no requests", {}},
      {"unlisted dataset", {{77, 10, std::nullopt}}},
      {"deleted dataset", {{10, 50, std::nullopt}}},
      {"same size", {{8, 120, std::nullopt}}},
      {"unmet expectation", {{8, 130, 100}}},
      {"met expectation but same size", {{9, 100, 100}}},
  };
  put_sizes();
  const auto before = bytes("u3/catalog.json");
  for (const Case& c : cases) {
    EXPECT_EQ(note(c.changes).value(), 0u) << c.label;
    EXPECT_EQ(our_writes(), 0) << c.label;
  }
  EXPECT_EQ(bytes("u3/catalog.json"), before);
  EXPECT_EQ(run(note_stored_bytes(*engine, 4, std::vector<StoredBytesChange>{{8, 1, std::nullopt}})).value(), 0u);
  EXPECT_FALSE(bytes("u4/catalog.json"));  // no catalog is created
}

TEST_F(NoteStoredBytesTest, RequestsApplyInOrderAgainstTheValueLeftBefore) {
  put_sizes();
  // The second request for 8 expects the value the first one left; 9 meets its expectation.
  EXPECT_EQ(note({{8, 50, std::nullopt}, {8, 60, 50}, {9, 140, 100}, {10, 1, std::nullopt}}).value(), 3u);
  EXPECT_EQ(size_of(8), 60u);
  EXPECT_EQ(size_of(9), 140u);
  EXPECT_EQ(size_of(10), 5u);
  EXPECT_EQ(our_writes(), 1);
  EXPECT_EQ(catalog_notices(), 0u);  // a size is no change notice
}

TEST_F(NoteStoredBytesTest, LostRacesReapplyToTheFreshCatalogUpToTwentyAttempts) {
  put_sizes();
  racing->races = 19;
  // Expecting 100 only holds on the first catalog read: the rival moved 9 on every later one.
  EXPECT_EQ(note({{8, 77, std::nullopt}, {9, 500, 100}}).value(), 1u);
  EXPECT_EQ(our_writes(), 20);
  EXPECT_EQ(size_of(8), 77u);
  EXPECT_EQ(size_of(9), 119u);

  put_sizes();
  racing->races = 20;
  auto failed = note({{8, 78, std::nullopt}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "concurrent update: catalog for tenant 3");
  EXPECT_EQ(our_writes(), 20);
  EXPECT_EQ(size_of(8), 120u);
}

TEST_F(NoteStoredBytesTest, CorruptCatalogIsAStoreErrorAndStaysAsItIs) {
  ASSERT_TRUE(run(store.put_object(catalog_path(3), "{\"datasets\":")));
  auto failed = note({{8, 1, std::nullopt}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("store: corrupt json at u3/catalog.json: "))
      << failed.error().to_string();
  EXPECT_EQ(bytes("u3/catalog.json"), "{\"datasets\":");
}

}  // namespace
}  // namespace tabrix::engine
