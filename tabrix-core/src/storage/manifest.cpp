/*
 * Holds the rules for dataset versions: how the first manifest starts, which versions are pinned,
 * when one has expired and how the pins move on. Publishing and releasing change a Pins in place,
 * while the checks only read it together with a manifest. Expiry alone does not make a version
 * unavailable; it must also be unpinned. Byte sums and counters stop at their largest value
 * instead of wrapping.
 */
#include "tabrix-core/storage/manifest.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <iterator>
#include <limits>
#include <utility>

namespace tabrix::core {
namespace {

std::uint64_t add_bytes(std::uint64_t sum, std::uint64_t bytes) noexcept {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares against the room left, because sum + bytes could already have wrapped.
  return bytes > kMax - sum ? kMax : sum + bytes;
}

// The number after `n`; the largest value stays, so a counter never wraps back to numbers in use.
template <class N>
N after(N n) noexcept {
  return n == std::numeric_limits<N>::max() ? n : n + 1;
}

template <class Ref>
std::uint64_t add_all(std::uint64_t sum, std::span<const Ref> refs) noexcept {
  for (const Ref& r : refs) sum = add_bytes(sum, r.bytes);
  return sum;
}

}  // namespace

// Record ids and sequence numbers start at 1, so 0 is not handed out for either.
DatasetManifest new_manifest(std::uint32_t generation, std::string commit_id, UtcDateTime now) {
  DatasetManifest m;
  m.version = 1;
  m.generation = generation;
  m.record_count = 0;
  m.next_record_id = 1;
  m.next_seq = 1;
  m.commit_id = std::move(commit_id);
  m.created_at = now;
  return m;
}

std::uint64_t manifest_stored_bytes(const DatasetManifest& manifest) noexcept {
  std::uint64_t sum = add_all<ChunkRef>(0, manifest.chunks);
  sum = sum_file_bytes(sum, manifest.deltas, manifest.history, manifest.index_deltas);
  return add_all<IndexRef>(sum, manifest.indexes);
}

std::uint64_t sum_file_bytes(std::uint64_t start, std::span<const FileRef> first,
                             std::span<const FileRef> second,
                             std::span<const FileRef> third) noexcept {
  return add_all(add_all(add_all(start, first), second), third);
}

// The token changes when the generation, the next sequence number or the last import time does.
// Generation 3 with next sequence 42 and no import gives "3:42:", with the last colon kept.
std::string manifest_change_token(const DatasetManifest& manifest) {
  std::string token = fmt::format("{}:{}:", manifest.generation, manifest.next_seq);
  if (manifest.last_import_at) {
    // The token keeps the "+00:00" form that recorded tokens already hold.
    write_rfc3339(token, *manifest.last_import_at);
    token.pop_back();  // the "Z"
    token += "+00:00";
  }
  return token;
}

// Looks at the current, latest, shared and saved versions; `awaiting` is not consulted, so an
// entry there does not pin anything.
bool is_pinned(const Pins& pins, std::uint64_t version) noexcept {
  if (pins.current == version) return true;
  if (pins.latest == version) return true;
  for (const auto& [key, held] : pins.shares)
    if (held == version) return true;
  for (const auto& [id, held] : pins.saved)
    if (std::ranges::find(held, version) != held.end()) return true;
  return false;
}

Pins first_pins(const DatasetManifest& first) noexcept {
  Pins pins;
  pins.current = first.version;
  pins.next_version = after(first.version);
  pins.next_generation = after(first.generation);
  return pins;
}

bool is_tombstone(const DatasetManifest& manifest) noexcept {
  return manifest.commit_id.starts_with(kTombstoneCommitPrefix);
}

// The counters only move up: publishing version 5 while next_version is 9 makes 5 current but
// leaves 9, so no number is given out twice.
void publish_version(Pins& pins, const DatasetManifest& published) noexcept {
  pins.current = published.version;
  pins.next_version = std::max(pins.next_version, after(published.version));
  pins.next_generation = std::max(pins.next_generation, after(published.generation));
}

// Current and saved versions keep their pins.
void forget_live_results(Pins& pins) noexcept {
  pins.latest.reset();
  pins.shares.clear();
}

// A version is expired from the very instant of expires_at; one without that time never expires.
bool is_expired(const DatasetManifest& manifest, const UtcDateTime& now) noexcept {
  return manifest.expires_at && *manifest.expires_at <= now;
}

bool is_removable_live_result(const DatasetManifest& manifest, const Pins& pins, const UtcDateTime& now) noexcept {
  return is_expired(manifest, now) && !is_pinned(pins, manifest.version);
}

// Fails in exactly the cases where is_removable_live_result is true, so a change to one condition
// belongs in both.
std::expected<void, std::string> check_version_available(std::uint64_t dataset_id, const DatasetManifest& manifest,
                                                         const Pins& pins, const UtcDateTime& now) {
  if (!is_expired(manifest, now) || is_pinned(pins, manifest.version)) return {};
  return std::unexpected(
      fmt::format("dataset {} version {} is no longer available", dataset_id, manifest.version));
}

// Drops the saved version's own pins, then takes its id out of every awaiting entry.
void release_saved_version(Pins& pins, std::uint64_t saved_version_id) {
  pins.saved.erase(saved_version_id);
  for (auto it = pins.awaiting.begin(); it != pins.awaiting.end();) {
    const bool held = std::erase(it->second, saved_version_id) > 0;
    // Removes an entry only if this call emptied it; one that was empty before stays. erase
    // returns the next iterator, so the loop header does not advance.
    it = held && it->second.empty() ? pins.awaiting.erase(it) : std::next(it);
  }
}

}  // namespace tabrix::core
