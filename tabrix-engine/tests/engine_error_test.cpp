/*
 * Checks how engine failures are built, worded, copied and handed to query batches. The factories
 * fill an EngineError's kind, text, data and store error, and to_string turns those into the
 * message the tests compare letter for letter. Two later tests draw on one shared list of sample
 * errors: copy_commit_error must reproduce each sample, and query_error_from_engine must then
 * translate the copy into a script error, with separate wording when the dataset is gone. The
 * wording is part of the contract here, so changing a message means changing the expected strings
 * too.
 */
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/queries/query_errors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tabrix-core/storage/codec.hpp"

namespace tabrix::engine {
namespace {

// The 64-bit type carries into products such as 10 * kGiB, which is above what 32 bits can hold.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// An empty optional becomes an Invalid error and a filled one passes its value through, so a
// caller can wrap a lookup directly. The text names the field first and the dataset second, and
// the "invalid: " prefix is added by to_string, not stored in text.
TEST(EngineError, FieldNotInDataset) {
  auto missing = field_not_in_dataset_error<int>(std::nullopt, "Ordered", "Sales");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::Invalid);
  EXPECT_EQ(missing.error().text, "'Ordered' is not a field of Sales");
  EXPECT_EQ(missing.error().to_string(), "invalid: 'Ordered' is not a field of Sales");

  EXPECT_EQ(field_not_in_dataset_error<int>(4, "Ordered", "Sales").value(), 4);
}

TEST(EngineError, Display) {
  // Most kinds show a fixed prefix and then their text or numbers, but row and storage messages
  // have no kind prefix. For reload_row the first argument picks the wording: 1 says the value is
  // missing, while 0, 2 and UINT32_MAX all say it is outside the window. The extreme values check
  // that nothing wraps. With an allowance of UINT64_MAX, adding a tenth stays at the 64-bit
  // maximum, shown as 2^64 / 2^30 = 17179869184.0 GB; a wrapped sum would show about 1717986918.4
  // GB.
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
      {EngineError::invalid("importId must be 1-128 of [A-Za-z0-9_-]"),
       "invalid: importId must be 1-128 of [A-Za-z0-9_-]"},
      {EngineError::forbidden("only owners may do this"), "forbidden: only owners may do this"},
      // The store's own words follow the prefix, whatever kind of store failure it was.
      {EngineError::from_store(store::StoreError::conflict("u3/datasets/7/pins.json")),
       "store: conditional write conflict at u3/datasets/7/pins.json"},
      {EngineError::from_store(store::StoreError::already_exists("u3/runs/2024-03/x.json")),
       "store: already exists: u3/runs/2024-03/x.json"},
      {EngineError::resend_wait(0), "resendWait: the email can be sent again in 0 seconds"},
      {EngineError::resend_wait(INT64_MIN),
       "resendWait: the email can be sent again in -9223372036854775808 seconds"},
      {EngineError::reload_row(UINT32_MAX, UINT64_MAX, "Day"),
       "row 18446744073709551615: its Day is outside the reload's window"},
      {EngineError::public_not_allowed({UINT64_MAX}),
       "publicNotAllowed: datasets [18446744073709551615] come from a data source that does not allow public "
       "reports"},
      {EngineError::storage_limit(0, UINT64_MAX, true),
       "This would take the workspace's storage above 17179869184.0 GB (0.0 GB of 17179869184.0 GB used): free "
       "space or add storage first"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.shown);
}

// Sizes are bytes over 2^30 with one decimal; the level a write would pass is the allowance plus an
// integer tenth of its bytes, so it is not always a round tenth more in GB.
TEST(EngineError, StorageLimitSizes) {
  // The decimal is rounded, not cut off: one byte short of 10 GiB still shows 10.0, and 1023 bytes
  // show 0.0. For an allowance of 1 GiB the tenth is 107374182 bytes, which gives the 1.1 GB
  // level. Use may be above the allowance (3.0 of 2.0), and a zero allowance gives a level of 0.0.
  // The flag picks the sentence; the sizes do not, as the case of 0.5 GB used out of 1.0 GB shows.
  const struct {
    std::uint64_t used;
    std::uint64_t allowance;
    bool would_exceed;
    std::string message;
  } cases[] = {
      {kGiB + kGiB / 2, 2 * kGiB, false,
       "Storage is full (1.5 GB of 2.0 GB used): new uploads, refreshes and edits are paused until you free space "
       "or add storage"},
      {3 * kGiB, 2 * kGiB, false,
       "Storage is full (3.0 GB of 2.0 GB used): new uploads, refreshes and edits are paused until you free space "
       "or add storage"},
      {0, 0, true,
       "This would take the workspace's storage above 0.0 GB (0.0 GB of 0.0 GB used): free space or add storage "
       "first"},
      {kGiB / 2, kGiB, true,
       "This would take the workspace's storage above 1.1 GB (0.5 GB of 1.0 GB used): free space or add storage "
       "first"},
      {1023, 100 * kGiB, true,
       "This would take the workspace's storage above 110.0 GB (0.0 GB of 100.0 GB used): free space or add "
       "storage first"},
      {10 * kGiB - 1, 10 * kGiB, false,
       "Storage is full (10.0 GB of 10.0 GB used): new uploads, refreshes and edits are paused until you free "
       "space or add storage"},
  };
  for (const auto& c : cases) {
    // The free function and the error built by the factory must give the same sentence, so
    // to_string may add no prefix to this kind.
    EXPECT_EQ(storage_limit_message(c.used, c.allowance, c.would_exceed), c.message);
    EXPECT_EQ(EngineError::storage_limit(c.used, c.allowance, c.would_exceed).to_string(), c.message);
  }
}

// Callers can read the numbers from data without parsing the message. std::get throws if the
// variant holds another alternative, so each check also fixes the stored type. Both snapshot
// factories show the same "snapshotExists" message form, yet one stores plain dates and the other
// stores collision records, so code reading data must tell the two apart. A binding problem keeps
// its name in text instead.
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
  // The first checksum is the one recorded in the file and the second the one computed from its
  // content. Both print as eight hex digits with leading zeros kept, so 0x00ff00ff shows as
  // 00ff00ff.
  const auto e = corrupt_from_frame_error(core::FrameError::checksum_mismatch(0x0a1b2c3d, 0x00ff00ff));
  EXPECT_EQ(e.kind, EngineError::Kind::Corrupt);
  EXPECT_EQ(e.to_string(), "corrupt: checksum mismatch: file says 0a1b2c3d, content is 00ff00ff");
}

// One error of every kind, with numbers where the kind carries them.
std::vector<EngineError> one_of_every_kind() {
  // A new kind needs an entry here, or the coverage test below has no case for it. The text of the
  // gone entry is quoted in full by the query batch test, so the two must change together.
  return {EngineError::not_found("dataset 3"),
          EngineError::gone("dataset 7 version 11 is no longer available"),
          EngineError::version_conflict("saved from version 2, current is 3"),
          EngineError::lock("Ann is editing this report"),
          EngineError::invalid("x"),
          EngineError::forbidden("admins only"),
          EngineError::busy("u3/datasets/7/lease"),
          EngineError::concurrent_update("dataset 7 was published by another writer"),
          EngineError::corrupt("truncated frame"),
          EngineError::snapshot_blank(2, 5),
          EngineError::snapshot_collisions({{"2024-01-01", {"a"}, 7, 10}}),
          EngineError::snapshot_join("y"),
          EngineError::too_large("rows"),
          EngineError::target_in_use("workspace 4"),
          EngineError::public_not_allowed({4, 9}),
          EngineError::binding_problem("reloadOnSnapshotDataset"),
          EngineError::reload_row(1, 17, "date"),
          EngineError::live_result_expired("r1"),
          EngineError::resend_wait(30),
          EngineError::storage_limit(5 * kGiB, 10 * kGiB, true),
          EngineError::from_store(store::StoreError::conflict("u3/datasets/7/pins.json"))};
}

TEST(EngineError, EveryKindCoversOneCase) {
  // The table is sized from Store, so Store has to stay the last enumerator and the values have to
  // run from 0 without gaps. A kind placed after Store would fall outside the table.
  std::vector<bool> seen(static_cast<std::size_t>(EngineError::Kind::Store) + 1);
  for (const EngineError& e : one_of_every_kind()) seen[static_cast<std::size_t>(e.kind)] = true;
  // EXPECT rather than ASSERT lets one run report every uncovered kind by its number.
  for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_TRUE(seen[k]) << "no case of kind " << k;
}

// A waiter acts on the shared failure as on its own: the same kind, text, numbers and store error,
// so a conflict keeps its status and a changed dataset still asks a query batch to run again.
TEST(EngineError, EachWaiterGetsItsOwnCommitFailureUnchanged) {
  for (const EngineError& e : one_of_every_kind()) {
    SCOPED_TRACE(e.to_string());
    // The source is const, so it stays intact for the next waiter. The fields are compared one by
    // one because equal messages alone would not prove that data and the store error came through
    // the copy.
    const EngineError copy = copy_commit_error(e);
    EXPECT_EQ(copy.kind, e.kind);
    EXPECT_EQ(copy.text, e.text);
    EXPECT_EQ(copy.data, e.data);
    EXPECT_EQ(copy.store, e.store);
    EXPECT_EQ(copy.to_string(), e.to_string());
  }
}

// What a query batch shows of a commit that failed under it, for every kind.
TEST(EngineError, AQueryBatchSeesTheCommitsFailureByItsKind) {
  for (const EngineError& e : one_of_every_kind()) {
    SCOPED_TRACE(e.to_string());
    // Translating the copy instead of the original follows the path of a waiter's failure, so a
    // kind lost in copying would show up here as the wrong script error.
    const query::ScriptError shown = query_error_from_engine(copy_commit_error(e));
    if (e.kind == EngineError::Kind::Gone) {
      // For Gone the bare text goes inside the parentheses, without the "gone: " prefix, and the
      // error carries its own code. The other kinds keep their full to_string message and share
      // the refused code.
      EXPECT_EQ(shown, query::ScriptError::make("The dataset changed while the batch ran (dataset 7 version 11 is no "
                                                "longer available). Run it again",
                                                query::kScriptSourceGone));
    } else {
      EXPECT_EQ(shown, query::ScriptError::make(e.to_string(), query::kScriptRefused));
    }
  }
}

}  // namespace
}  // namespace tabrix::engine

namespace tabrix::engine {
namespace {

// The choice rests on the kind, not on the wording: any text given to gone is placed in the rerun
// sentence as it stands. A busy lease may sound just as temporary, but it is reported as refused,
// with its prefix kept.
TEST(EngineError, AQueryBatchAsksForARerunOnlyWhenItsDatasetChanged) {
  const query::ScriptError gone = query_error_from_engine(EngineError::gone("generation 4"));
  EXPECT_EQ(gone, query::ScriptError::make("The dataset changed while the batch ran (generation 4). Run it again",
                                           query::kScriptSourceGone));
  const query::ScriptError busy = query_error_from_engine(EngineError::busy("u3/datasets/9/lease.json"));
  EXPECT_EQ(busy, query::ScriptError::make("busy: u3/datasets/9/lease.json", query::kScriptRefused));
}

}  // namespace
}  // namespace tabrix::engine
