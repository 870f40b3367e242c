/*
 * Checks the bookkeeping around a dataset's versions: the manifest that describes one version and
 * the pins that say which versions must stay readable. The manifest tests cover its starting
 * values, the byte total over its files and the token that changes with its content. The pins
 * tests follow versions as they are published, held by several kinds of holder, released and
 * expired. Availability needs both sides: an expired manifest can still be read while a pin holds
 * its version.
 */
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-testing/json_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tabrix::core {
namespace {

using test::utc;

// Only the size is set, as the sums look at nothing else. The type is a parameter because chunks
// and indexes have reference types of their own.
template <class Ref = FileRef>
Ref file(std::uint64_t bytes) {
  Ref f;
  f.bytes = bytes;
  return f;
}

TEST(Manifest, NewManifestIsAnEmptyFirstVersion) {
  const UtcDateTime now = utc(2024, 5, 1, 8, 30);
  const DatasetManifest m = new_manifest(5, "commit-1", now);
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.generation, 5u);
  EXPECT_EQ(m.commit_id, "commit-1");
  EXPECT_EQ(m.record_count, 0u);
  EXPECT_EQ(m.next_record_id, 1u);
  EXPECT_EQ(m.next_seq, 1u);
  EXPECT_EQ(m.created_at, now);
  EXPECT_TRUE(m.chunks.empty() && m.deltas.empty() && m.history.empty() && m.indexes.empty() &&
              m.index_deltas.empty());
  EXPECT_FALSE(m.import_id || m.last_import_at || m.expires_at || is_live_result(m.origin));
  // The token is the generation, the next sequence number and the last import, joined by colons;
  // without an import the last part is empty.
  EXPECT_EQ(manifest_change_token(m), "5:1:");
}

TEST(Manifest, StoredBytesAddEveryKindOfFile) {
  DatasetManifest m;
  m.chunks = {file<ChunkRef>(100), file<ChunkRef>(50)};
  m.deltas = {file(7)};
  m.indexes = {file<IndexRef>(20)};
  m.index_deltas = {file(3)};
  // 100 + 50 + 7 + 20 + 3 = 180. History is added afterwards to show that it counts too.
  EXPECT_EQ(manifest_stored_bytes(m), 180u);
  m.history = {file(1000)};
  EXPECT_EQ(manifest_stored_bytes(m), 1180u);
}

TEST(Manifest, ByteSumsStopAtTheLargestValueInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  DatasetManifest m;
  // With wrapping, kMax - 1 + 5 would come out as 3 and a huge dataset would look almost empty.
  m.chunks = {file<ChunkRef>(kMax - 1)};
  m.indexes = {file<IndexRef>(5)};
  EXPECT_EQ(manifest_stored_bytes(m), kMax);

  const std::vector<FileRef> deltas = {file(2), file(3)};
  const std::vector<FileRef> history = {file(kMax)};
  EXPECT_EQ(sum_file_bytes(10, deltas), 15u);
  // The first argument is the starting sum, and a list passed twice is counted twice: 10 + 5 + 0 +
  // 5 = 20.
  EXPECT_EQ(sum_file_bytes(10, deltas, {}, deltas), 20u);
  EXPECT_EQ(sum_file_bytes(10, deltas, history), kMax);
}

TEST(Manifest, ChangeTokenWritesTheLastImportWithAZeroOffset) {
  struct Case {
    UtcDateTime last_import;
    const char* token;
  };
  // The fraction is left out when zero and otherwise written in a group of digits: 120,000,000 ns
  // gives .120 and 1,500 ns gives .000001500.
  const Case cases[] = {
      {utc(2024, 3, 1, 10), "12:40:2024-03-01T10:00:00+00:00"},
      {utc(2024, 3, 1, 10, 0, 0, 120'000'000), "12:40:2024-03-01T10:00:00.120+00:00"},
      {utc(2024, 3, 1, 10, 0, 0, 1'500), "12:40:2024-03-01T10:00:00.000001500+00:00"},
  };
  DatasetManifest m;
  m.generation = 12;
  m.next_seq = 40;
  EXPECT_EQ(manifest_change_token(m), "12:40:");
  for (const Case& c : cases) {
    m.last_import_at = c.last_import;
    EXPECT_EQ(manifest_change_token(m), c.token);
  }
}

TEST(Pins, EveryKindOfHolderPinsAVersion) {
  Pins pins;
  pins.current = 8;
  pins.latest = 9;
  pins.shares = {{1, 6}};
  // The saved version 4 holds versions 3 and 5; its own number is not a pinned version, so 4 is
  // expected to be free below.
  pins.saved = {{4, {3, 5}}};
  pins.runs = {{"run", 7}};       // a run's result is not pinned by the run itself
  pins.awaiting = {{"run", {7}}};  // nor by the saved versions waiting for it
  for (std::uint64_t g : {3, 5, 6, 8, 9}) EXPECT_TRUE(is_pinned(pins, g)) << g;
  for (std::uint64_t g : {0, 4, 7, 10}) EXPECT_FALSE(is_pinned(pins, g)) << g;
  pins.latest.reset();
  EXPECT_FALSE(is_pinned(pins, 9));
}

TEST(Pins, ReleasingASavedVersionDropsItEverywhereAndOnlyIt) {
  Pins pins;
  pins.saved = {{4, {3}}, {6, {3}}};
  // A loses its only entry and disappears, B loses both of its 4s and keeps 2, and C is untouched.
  // Saved version 6 stays although it holds the same version 3 as the one released.
  pins.awaiting = {{"A", {4}}, {"B", {4, 2, 4}}, {"C", {2}}};
  release_saved_version(pins, 4);
  EXPECT_EQ(pins.saved, (std::map<std::uint64_t, std::vector<std::uint64_t>>{{6, {3}}}));
  EXPECT_EQ(pins.awaiting,
            (std::map<std::string, std::vector<std::uint64_t>>{{"B", {2}}, {"C", {2}}}));

  const Pins before = pins;
  release_saved_version(pins, 99);
  EXPECT_EQ(pins, before);
}

TEST(Pins, FirstPinsAndPublicationMoveTheCountersOnlyForward) {
  DatasetManifest first = new_manifest(3, "c1", utc(2024, 5, 1));
  first.version = 4;
  Pins pins = first_pins(first);
  // The counters start one past the manifest's own numbers: version 4 gives 5 and generation 3
  // gives 4.
  EXPECT_EQ(pins, (Pins{4, std::nullopt, {}, {}, {}, {}, 5, 4}));

  DatasetManifest next = first;
  next.version = 9;
  next.generation = 7;
  publish_version(pins, next);
  EXPECT_EQ(pins.current, 9u);
  EXPECT_EQ(pins.next_version, 10u);
  EXPECT_EQ(pins.next_generation, 8u);

  // An older version published late becomes current but hands out no used number again.
  publish_version(pins, first);
  EXPECT_EQ(pins.current, 4u);
  EXPECT_EQ(pins.next_version, 10u);
  EXPECT_EQ(pins.next_generation, 8u);

  // At the largest numbers the counters stay there instead of wrapping to 0.
  next.version = std::numeric_limits<std::uint64_t>::max();
  next.generation = std::numeric_limits<std::uint32_t>::max();
  publish_version(pins, next);
  EXPECT_EQ(pins.next_version, next.version);
  EXPECT_EQ(pins.next_generation, next.generation);
  EXPECT_EQ(first_pins(next).next_version, next.version);
}

TEST(Pins, ExpiredVersionsReadOnlyWhilePinned) {
  Pins pins;
  pins.current = 8;
  pins.latest = 9;
  pins.shares = {{2, 6}};
  DatasetManifest m;
  m.version = 6;
  const UtcDateTime now = utc(2024, 5, 1, 12);
  EXPECT_TRUE(check_version_available(41, m, pins, now));  // no expiry: never expires

  m.expires_at = now;  // not later than now: expired
  EXPECT_TRUE(check_version_available(41, m, pins, now));  // but a share pins it
  EXPECT_FALSE(is_removable_live_result(m, pins, now));

  // This drops the latest result and the shares together, so version 6 loses its only pin and the
  // expiry takes effect.
  forget_live_results(pins);
  EXPECT_EQ(pins.latest, std::nullopt);
  EXPECT_TRUE(pins.shares.empty());
  EXPECT_EQ(check_version_available(41, m, pins, now).error(), "dataset 41 version 6 is no longer available");
  EXPECT_TRUE(is_removable_live_result(m, pins, now));

  // One nanosecond after now is enough to count as not yet expired, even with no pin left.
  m.expires_at = utc(2024, 5, 1, 12, 0, 0, 1);
  EXPECT_TRUE(check_version_available(41, m, pins, now));
  EXPECT_FALSE(is_removable_live_result(m, pins, now));
}

}  // namespace
}  // namespace tabrix::core
