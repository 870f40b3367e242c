/*
 * Checks write_receipts directly against a store that can be given a budget of writes. The cases
 * cover a full set of receipts, an empty set, and a set cut short by a failing write. Stored
 * objects are read back and compared with what the call answered.
 */
#include "tabrix-engine/commit.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

using Pairs = std::vector<std::pair<std::string, core::Receipt>>;

// Gives every receipt its own path and record id, so a receipt stored under another one's path
// shows up in the comparison.
Pairs receipts(std::size_t n) {
  Pairs out;
  for (std::size_t i = 0; i < n; ++i) {
    core::Receipt r;
    r.operation_id = "op-" + std::to_string(i);
    r.record_id = i + 1;
    r.version = 1;
    r.applied_fields = {"Region"};
    out.emplace_back("u7/datasets/3/gen1/receipts/op-" + std::to_string(i) + ".json", std::move(r));
  }
  return out;
}

// Sorted, because the comparison asks only that the same versions come back, not that they come in
// the order of the input.
std::vector<std::string> e_tags(const std::vector<store::ObjectVersion>& versions) {
  std::vector<std::string> out;
  for (const auto& v : versions) out.push_back(v.e_tag.value_or(""));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteReceipts, WritesEveryReceiptWholeAndGivesEachVersion) {
  test::StoreFixture f;
  // A receipt written again for the same operation replaces the earlier one.
  f.run(f.store.put_object("u7/datasets/3/gen1/receipts/op-0.json", "old"));
  const Pairs input = receipts(100);
  auto written = f.run(write_receipts(f.store, input));
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_EQ(written->size(), 100U);
  std::vector<store::ObjectVersion> stored;
  for (const auto& [path, receipt] : input) {
    auto got = f.run(store::get_json<core::Receipt>(f.store, path));
    ASSERT_TRUE(got && *got) << path;
    EXPECT_EQ((*got)->document, receipt);
    EXPECT_EQ(f.bytes(path), store::encode_json(receipt));
    stored.push_back((*got)->version);
  }
  EXPECT_EQ(e_tags(*written), e_tags(stored));
}

TEST(WriteReceipts, NoReceiptsWritesNothing) {
  test::StoreFixture f;
  // With no writes allowed, even a single one would turn the answer into an error.
  f.faults->set_write_budget(0);
  auto written = f.run(write_receipts(f.store, {}));
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->empty());
}

TEST(WriteReceipts, AFailedWriteIsTheAnswerAndFinishedReceiptsStay) {
  test::StoreFixture f;
  // Ten of the hundred writes may succeed. The call answers with the failure, and the ten receipts
  // already written are not taken back.
  f.faults->set_write_budget(10);
  auto written = f.run(write_receipts(f.store, receipts(100)));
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

}  // namespace
}  // namespace tabrix::engine
