/*
 * Runs write_receipts against an in-test store and checks what it stores, what it returns and when
 * it refuses. The helpers describe one situation shared by the tests: version 5 is current,
 * version 6 is reserved, and receipts go under generation 1. The fixture stores those pins first;
 * a test may then change the pins, add a manifest, put a document at a receipt's path or limit the
 * writes before it makes the call. Results are judged by the stored bytes as well as by the
 * returned answer.
 */
#include "commits/commit.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

constexpr std::uint64_t kReceiptTenant = 7;
constexpr std::uint64_t kReceiptDataset = 3;

// The defaults match a manifest 5 stored with commit id "c5", so receipt("op-1") is one that
// version 5 published; the writer's own receipts pass 6 and "mine" instead.
core::Receipt receipt(const std::string& id, std::optional<std::uint64_t> version = 5,
                      std::optional<std::string> commit = "c5") {
  core::Receipt r;
  r.operation_id = id;
  r.record_id = 1;
  r.version = 1;
  r.applied_fields = {"Region"};
  r.manifest_version = version;
  r.commit_id = std::move(commit);
  return r;
}

// Ids run from op-0 to op-(n-1), so no two receipts share a path, and all carry the reserved
// version 6.
std::vector<core::Receipt> receipts(std::size_t n) {
  std::vector<core::Receipt> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(receipt("op-" + std::to_string(i), 6, "mine"));
  return out;
}

// Written out by hand, so it must agree with the tenant and dataset constants and with the
// generation 1 in target().
std::string path_of(const std::string& id) { return "u7/datasets/3/gen1/receipts/" + id + ".json"; }

// The pins a commit that reserved version 6 on top of version 5 stored.
core::Pins reserved_pins() {
  core::Pins p;
  p.current = 5;
  p.next_version = 7;
  return p;
}

// Carries the pins as the commit remembers them. The stored pins are a separate copy, so a test
// can move those on while the target still says that 5 is current.
ReceiptTarget target() { return ReceiptTarget{kReceiptTenant, kReceiptDataset, 1, reserved_pins()}; }

struct ReceiptFixture : test::StoreFixture {
  ReceiptFixture() { put_pins(reserved_pins()); }
  // A failed ASSERT returns only from this helper, so the test that called it goes on.
  void put_pins(const core::Pins& pins) {
    ASSERT_TRUE(run(store::put_json(store, dataset_pins_path(kReceiptTenant, kReceiptDataset), pins)));
  }
  // The commit id is what ties a version to its receipts: a receipt of version 5 with "c5" stops
  // counting once manifest 5 names another commit.
  void put_manifest(std::uint64_t version, std::string commit_id) {
    core::DatasetManifest m;
    m.version = version;
    m.generation = 1;
    m.commit_id = std::move(commit_id);
    ASSERT_TRUE(run(store::put_json(store, dataset_manifest_path(kReceiptTenant, kReceiptDataset, version), m)));
  }
};

// Sorted so that the comparison does not depend on the order of the versions; a missing tag
// becomes an empty string, which keeps the number of entries.
std::vector<std::string> e_tags(const std::vector<store::ObjectVersion>& versions) {
  std::vector<std::string> out;
  for (const auto& v : versions) out.push_back(v.e_tag.value_or(""));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteReceipts, WritesEveryReceiptWholeAndGivesEachVersion) {
  ReceiptFixture f;
  // Bytes that do not read as a receipt answer for nothing and are replaced.
  f.run(f.store.put_object(path_of("op-0"), "old"));
  const auto input = receipts(100);
  auto written = f.run(write_receipts(f.store, target(), input));
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_EQ(written->size(), 100U);
  std::vector<store::ObjectVersion> stored;
  for (const auto& r : input) {
    auto got = f.run(store::get_json<core::Receipt>(f.store, path_of(r.operation_id)));
    ASSERT_TRUE(got && *got) << r.operation_id;
    EXPECT_EQ((*got)->document, r);
    // Compared as bytes too, because a parsed receipt alone would not show a difference in how it
    // was encoded.
    EXPECT_EQ(f.bytes(path_of(r.operation_id)), store::encode_json(r));
    stored.push_back((*got)->version);
  }
  EXPECT_EQ(e_tags(*written), e_tags(stored));
}

TEST(WriteReceipts, NoReceiptsWritesNothing) {
  ReceiptFixture f;
  // With no writes allowed, success shows that none was tried.
  f.faults->set_write_budget(0);
  auto written = f.run(write_receipts(f.store, target(), {}));
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->empty());
}

TEST(WriteReceipts, AFailedWriteIsTheAnswerAndFinishedReceiptsStay) {
  ReceiptFixture f;
  // Ten of the hundred writes may succeed, so the call has to fail with some receipts already
  // stored.
  f.faults->set_write_budget(10);
  auto written = f.run(write_receipts(f.store, target(), receipts(100)));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().to_string().find("injected fault on write to"), std::string::npos)
      << written.error().to_string();
  // Let the abandoned writes end, then look: exactly the writes the budget let through are stored.
  f.io.restart();
  f.io.run();
  auto listed = f.run(f.store.list_objects("u7/datasets/3/gen1/receipts"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 10U);
}

// A document already at a receipt's path: replaced only when it answers for nothing and the
// commit's reservation still stands; otherwise the batch fails and the document stays.
TEST(WriteReceipts, ADocumentAlreadyThereIsReplacedOnlyWhenItAnswersForNothing) {
  struct Case {
    const char* name;
    std::optional<core::Receipt> leftover;  // none: bytes that are no receipt
    std::optional<std::string> manifest_5;  // commit id of the stored manifest 5, none: absent
    // 5 leaves the reservation standing; 6 means that another writer has published since.
    std::uint64_t pins_current;
    const char* error;  // none: replaced
  };
  const std::string tomb = std::string(core::kTombstoneCommitPrefix) + "0123";
  // With 5 current, a receipt of version 5 holds its place if manifest 5 has its commit id or is
  // absent, while one of version 6 gives way. The "OP-1" receipt is refused although its version 9
  // is also past 5, because it belongs to a different operation id. With 6 current, even a
  // leftover that answers for nothing stays.
  const Case cases[] = {
      {"a published receipt of the same operation", receipt("op-1"), "c5", 5,
       "concurrent update: the receipt of operation op-1 in dataset 3 is taken"},
      {"a receipt whose manifest is not stored yet counts", receipt("op-1"), std::nullopt, 5,
       "concurrent update: the receipt of operation op-1 in dataset 3 is taken"},
      {"another operation's receipt on a store that folds case", receipt("OP-1", 9, "other"), std::nullopt, 5,
       "concurrent update: the receipt of operation op-1 in dataset 3 is taken"},
      {"a receipt of a commit whose version was closed", receipt("op-1"), tomb, 5, nullptr},
      {"a receipt of a commit that another made that version", receipt("op-1"), "c-other", 5, nullptr},
      {"a receipt of a version past the current one", receipt("op-1", 6, "stale"), std::nullopt, 5, nullptr},
      {"a leftover while another writer published", receipt("op-1", 6, "stale"), std::nullopt, 6,
       "concurrent update: dataset 3 was published by another writer"},
      {"unreadable bytes while another writer published", std::nullopt, std::nullopt, 6,
       "concurrent update: dataset 3 was published by another writer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiptFixture f;
    core::Pins pins = reserved_pins();
    pins.current = c.pins_current;
    f.put_pins(pins);
    if (c.manifest_5) f.put_manifest(5, *c.manifest_5);
    // The fallback is JSON cut off after a key, so it cannot be parsed as a receipt.
    const std::string before = c.leftover ? store::encode_json(*c.leftover) : std::string("{\"operationId\"");
    f.run(f.store.put_object(path_of("op-1"), before));
    const core::Receipt mine = receipt("op-1", 6, "mine");
    auto written = f.run(write_receipts(f.store, target(), {mine}));
    if (c.error) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().to_string(), c.error);
      // A refusal must leave the earlier document byte for byte as it was.
      EXPECT_EQ(f.bytes(path_of("op-1")), before);
    } else {
      ASSERT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(f.bytes(path_of("op-1")), store::encode_json(mine));
    }
  }
}

}  // namespace
}  // namespace tabrix::engine
