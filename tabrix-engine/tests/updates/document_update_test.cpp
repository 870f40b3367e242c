// The one optimistic update loop: pauses between lost attempts, the hook after a write, and a
// reader of the caller's own that may take absence for an error.
#include "tabrix-engine/updates/document_update.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tabrix-testing/dataset_fixtures.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-core/workspace/activity.hpp"

namespace tabrix::engine {
namespace {

const std::string kActivityPath = "u3/activity.json";

using core::test::jan2_at;

// Each race writes a rival's document (report 1000 + n) between the loop's read and its write.
class DocumentUpdateTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  DocumentUpdateTest() {
    racing->watched = kActivityPath;
    racing->after_read = [this](store::ObjectStore& inner) {
      core::Activity rival;
      rival.reports.emplace(1000 + static_cast<std::uint64_t>(++rivals), jan2_at(5));
      ASSERT_TRUE(inner.put(store::ObjectPath::parse(kActivityPath).value(), store::encode_json(rival),
                            store::PutMode::overwrite()));
    };
  }
  // Adds report 1 opened at 09:00, with the pause and hooks recording what they saw.
  std::expected<core::Activity, EngineError> add_report(int attempts, DocumentHooks<core::Activity> hooks = {}) {
    auto add = [](core::Activity& activity) {
      return activity.reports.emplace(1, jan2_at(9)).second ? DocumentChange::Write : DocumentChange::Keep;
    };
    hooks.after_write = [this](const core::Activity& written) { writes.push_back(written); };
    UpdateRetries retries(attempts, "activity", [this](unsigned lost) -> boost::asio::awaitable<void> {
      pauses.push_back(lost);
      co_return;
    });
    return run(update_json_document<core::Activity>(store, kActivityPath, std::move(retries), add, std::move(hooks)));
  }

  int rivals = 0;
  std::vector<unsigned> pauses;
  std::vector<core::Activity> writes;
};

TEST_F(DocumentUpdateTest, PausesBetweenLostAttemptsAndRunsTheHookOnceAfterTheWrite) {
  racing->races = 2;
  auto updated = add_report(3).value();
  EXPECT_EQ(pauses, (std::vector<unsigned>{0, 1}));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], updated);
  EXPECT_EQ(updated.reports.size(), 2u);  // the second rival's entry and ours
  EXPECT_TRUE(updated.reports.contains(1002));

  // Nothing to change: no write, so no hook, and no pause.
  writes.clear();
  pauses.clear();
  EXPECT_EQ(add_report(1).value(), updated);
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(pauses.empty());
}

TEST_F(DocumentUpdateTest, NoPauseAfterTheLastLostAttempt) {
  racing->races = 3;
  auto updated = add_report(3);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().to_string(), "concurrent update: activity");
  EXPECT_EQ(pauses, (std::vector<unsigned>{0, 1}));
  EXPECT_TRUE(writes.empty());
}

TEST_F(DocumentUpdateTest, OwnReaderDecidesWhatAbsenceMeans) {
  int reads = 0;
  DocumentHooks<core::Activity> refuse_absent;
  refuse_absent.read = [&]()
      -> boost::asio::awaitable<std::expected<std::optional<store::VersionedDocument<core::Activity>>, EngineError>> {
    ++reads;
    co_return std::unexpected(EngineError::not_found("activity"));
  };
  auto refused = add_report(3, std::move(refuse_absent));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "not found: activity");
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(bytes(kActivityPath));
  EXPECT_TRUE(writes.empty());
}

TEST_F(DocumentUpdateTest, AsynchronousChangeRunsOnEveryAttempt) {
  racing->races = 1;
  int runs = 0;
  auto change = [&](core::Activity& activity) -> boost::asio::awaitable<std::expected<DocumentChange, EngineError>> {
    ++runs;
    activity.datasets.insert_or_assign(4, jan2_at(10));
    co_return DocumentChange::Write;
  };
  auto updated = run(update_json_document<core::Activity>(store, kActivityPath, UpdateRetries(2, "activity"), change));
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(updated->reports.contains(1001));
  EXPECT_TRUE(updated->datasets.contains(4));
}

}  // namespace
}  // namespace tabrix::engine
