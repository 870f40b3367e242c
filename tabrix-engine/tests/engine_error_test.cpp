#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/queries/query_errors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tabrix-core/storage/codec.hpp"

namespace tabrix::engine {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(EngineError, FieldNotInDataset) {
  auto missing = field_not_in_dataset_error<int>(std::nullopt, "Ordered", "Sales");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::Invalid);
  EXPECT_EQ(missing.error().text, "'Ordered' is not a field of Sales");
  EXPECT_EQ(missing.error().to_string(), "invalid: 'Ordered' is not a field of Sales");

  EXPECT_EQ(field_not_in_dataset_error<int>(4, "Ordered", "Sales").value(), 4);
}

TEST(EngineError, Display) {
  const struct {
    EngineError error;
    std::string shown;
  } cases[] = {
      {EngineError::not_found("dataset 12"), "not found: dataset 12"},
      {EngineError::gone("dataset 1 version 2 is no longer available"),
       "gone: dataset 1 version 2 is no longer available"},
      {EngineError::version_conflict("x"), "version conflict: x"},
      {EngineError::lock("Ann is editing this report"), "lock: Ann is editing this report"},
      {EngineError::busy("u1/datasets/2/lease"), "busy: u1/datasets/2/lease"},
      {EngineError::concurrent_update("the pins of dataset 3 kept changing"),
       "concurrent update: the pins of dataset 3 kept changing"},
      {EngineError::corrupt("truncated frame"), "corrupt: truncated frame"},
      {EngineError::snapshot_blank(3, 5), "snapshotBlank: 3 uploaded and 5 stored rows have no snapshot date"},
      {EngineError::snapshot_exists({"2024-01-01", "2024-01-02", "2024-01-03"}),
       "snapshotExists: 3 snapshot dates are already stored"},
      {EngineError::snapshot_exists({}), "snapshotExists: 0 snapshot dates are already stored"},
      {EngineError::snapshot_collisions({{"2024-01-01", {}, 7, 10}, {"2024-02-01", {}, 1, 5}}),
       "snapshotExists: 2 snapshot dates are already stored"},
      {EngineError::snapshot_join("x"), "snapshotJoin: x"},
      {EngineError::too_large("x"), "tooLarge: x"},
      {EngineError::target_in_use("x"), "targetInUse: x"},
      {EngineError::public_not_allowed({4, 9}),
       "publicNotAllowed: datasets [4, 9] come from a data source that does not allow public reports"},
      {EngineError::public_not_allowed({}),
       "publicNotAllowed: datasets [] come from a data source that does not allow public reports"},
      {EngineError::binding_problem("reloadOnSnapshotDataset"), "bindingProblem: reloadOnSnapshotDataset"},
      {EngineError::reload_row(1, 17, "date"), "row 17: it has no date"},
      {EngineError::reload_row(0, 17, "date"), "row 17: its date is outside the reload's window"},
      {EngineError::reload_row(2, 17, "date"), "row 17: its date is outside the reload's window"},
      {EngineError::live_result_expired("x"), "liveResultExpired: x"},
      {EngineError::resend_wait(30), "resendWait: the email can be sent again in 30 seconds"},
      {EngineError::resend_wait(-4), "resendWait: the email can be sent again in -4 seconds"},
      {EngineError::storage_limit(5 * kGiB, 10 * kGiB, false),
       "Storage is full (5.0 GB of 10.0 GB used): new uploads, refreshes and edits are paused until you free "
       "space or add storage"},
      {EngineError::storage_limit(5 * kGiB, 10 * kGiB, true),
       "This would take the workspace's storage above 11.0 GB (5.0 GB of 10.0 GB used): free space or add "
       "storage first"},
      {EngineError::storage_limit(0, UINT64_MAX, true),
       "This would take the workspace's storage above 17179869184.0 GB (0.0 GB of 17179869184.0 GB used): free "
       "space or add storage first"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.shown);
}

TEST(EngineError, NumbersTravelWithTheirKinds) {
  EXPECT_EQ(std::get<EngineError::StorageUse>(EngineError::storage_limit(1, 2, true).data),
            (EngineError::StorageUse{1, 2, true}));
  EXPECT_EQ(std::get<std::vector<std::string>>(EngineError::snapshot_exists({"2024-01-01"}).data),
            std::vector<std::string>{"2024-01-01"});
  EXPECT_EQ(std::get<std::vector<EngineError::SnapshotCollision>>(
                EngineError::snapshot_collisions({{"2024-01-01", {}, 7, 10}}).data),
            (std::vector<EngineError::SnapshotCollision>{{"2024-01-01", {}, 7, 10}}));
  EXPECT_EQ(EngineError::binding_problem("reloadField").text, "reloadField");
}

TEST(EngineError, CodecErrorsAreCorruptData) {
  const auto e = corrupt_from_frame_error(core::FrameError::checksum_mismatch(0x0a1b2c3d, 0x00ff00ff));
  EXPECT_EQ(e.kind, EngineError::Kind::Corrupt);
  EXPECT_EQ(e.to_string(), "corrupt: checksum mismatch: file says 0a1b2c3d, content is 00ff00ff");
}

TEST(EngineError, EachWaiterGetsItsOwnCommitFailure) {
  const EngineError kept[] = {EngineError::not_found("dataset 3"), EngineError::invalid("x"),
                              EngineError::busy("lease"), EngineError::concurrent_update("y"),
                              EngineError::storage_limit(5, 10, true)};
  for (const auto& e : kept) {
    const EngineError copy = copy_commit_error(e);
    EXPECT_EQ(copy.kind, e.kind);
    EXPECT_EQ(copy.to_string(), e.to_string());
    EXPECT_EQ(copy.data, e.data);
  }
  const struct {
    EngineError error;
    std::string shown;
  } wrapped[] = {
      {EngineError::lock("Ann is editing this report"), "corrupt: commit failed: lock: Ann is editing this report"},
      {EngineError::corrupt("truncated frame"), "corrupt: commit failed: corrupt: truncated frame"},
      {EngineError::gone("v"), "corrupt: commit failed: gone: v"},
  };
  for (const auto& c : wrapped) {
    const EngineError copy = copy_commit_error(c.error);
    EXPECT_EQ(copy.kind, EngineError::Kind::Corrupt);
    EXPECT_EQ(copy.to_string(), c.shown);
  }
}

}  // namespace
}  // namespace tabrix::engine

namespace tabrix::engine {
namespace {

TEST(EngineError, AQueryBatchAsksForARerunOnlyWhenItsDatasetChanged) {
  const query::ScriptError gone = query_error_from_engine(EngineError::gone("generation 4"));
  EXPECT_EQ(gone, query::ScriptError::make("The dataset changed while the batch ran (generation 4). Run it again",
                                           query::kScriptSourceGone));
  const query::ScriptError busy = query_error_from_engine(EngineError::busy("u3/datasets/9/lease.json"));
  EXPECT_EQ(busy, query::ScriptError::make("busy: u3/datasets/9/lease.json", query::kScriptRefused));
}

}  // namespace
}  // namespace tabrix::engine
