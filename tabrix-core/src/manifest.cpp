/*
 * Creates a dataset's first manifest, adds up the bytes its files take, derives a token that
 * changes with its state, and tells which generations are still pinned. The byte totals all pass
 * through one saturating addition, so a huge sum stays at the maximum instead of wrapping to a
 * small one.
 */
#include "tabrix-core/manifest.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <iterator>
#include <limits>
#include <utility>

namespace tabrix::core {
namespace {

// Compares against the room left before adding, since the sum itself could wrap: with 5 left and
// 10 to add, the result is the maximum. Further additions then keep it there.
std::uint64_t add_bytes(std::uint64_t sum, std::uint64_t bytes) noexcept {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return bytes > kMax - sum ? kMax : sum + bytes;
}

template <class Ref>
std::uint64_t add_all(std::uint64_t sum, std::span<const Ref> refs) noexcept {
  for (const Ref& r : refs) sum = add_bytes(sum, r.bytes);
  return sum;
}

}  // namespace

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
  // The element type is spelled out because it cannot be deduced through a container's conversion
  // to a span.
  std::uint64_t sum = add_all<ChunkRef>(0, manifest.chunks);
  sum = sum_file_bytes(sum, manifest.deltas, manifest.history, manifest.index_deltas);
  return add_all<IndexRef>(sum, manifest.indexes);
}

std::uint64_t sum_file_bytes(std::uint64_t start, std::span<const FileRef> first,
                             std::span<const FileRef> second,
                             std::span<const FileRef> third) noexcept {
  return add_all(add_all(add_all(start, first), second), third);
}

std::string manifest_change_token(const DatasetManifest& manifest) {
  // Generation 3 with next_seq 18 and no import gives "3:18:"; the closing colon stays even when
  // no time follows.
  std::string token = fmt::format("{}:{}:", manifest.generation, manifest.next_seq);
  if (manifest.last_import_at) {
    // The token keeps the "+00:00" form that recorded tokens already hold.
    write_rfc3339(token, *manifest.last_import_at);
    token.pop_back();  // the "Z"
    token += "+00:00";
  }
  return token;
}

// Looks at the current and latest generations first, then searches the shares and saved versions
// one by one. `awaiting` plays no part in the answer.
bool is_pinned(const Pins& pins, std::uint64_t generation) noexcept {
  if (pins.current == generation) return true;
  if (pins.latest == generation) return true;
  for (const auto& [key, held] : pins.shares)
    if (held == generation) return true;
  for (const auto& [id, held] : pins.saved)
    if (std::ranges::find(held, generation) != held.end()) return true;
  return false;
}

void release_saved_version(Pins& pins, std::uint64_t saved_version_id) {
  pins.saved.erase(saved_version_id);
  // The header has no increment because erasing already yields the next entry; stepping again
  // would skip one.
  for (auto it = pins.awaiting.begin(); it != pins.awaiting.end();) {
    const bool held = std::erase(it->second, saved_version_id) > 0;
    // Drops an entry only if this call emptied it: {5} without 5 goes, {5, 6} stays as {6}, and a
    // list that was empty before is left alone.
    it = held && it->second.empty() ? pins.awaiting.erase(it) : std::next(it);
  }
}

}  // namespace tabrix::core
