#pragma once
// The hash and slot rule of the program's static maps: the asset generator lays a map's entries
// out by it when the program is built, and the program finds a key by it at run time. One source
// file (perfect_hash.cpp) is compiled into both, so the two can never disagree; it and this header
// use the standard library alone, since the generator links nothing of the program.
//
// A map of n entries has one displacement pair per five entries, rounded up. A key's bytes are
// hashed once with the map's seed (SipHash-1-3); the hash picks a pair, and the pair moves the
// key to one slot of n. The generator searches the seed and the pairs until every key has a slot
// of its own; a lookup then compares the one entry in the key's slot with the key.
//
// Pure; safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <optional>
#include <string_view>
#include <vector>

namespace qvr::shell {

/// How one group of keys is moved to its slots: slot = (d2 + f1 * d1 + f2) mod n, in 32-bit
/// arithmetic that wraps.
struct DisplacementPair {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

/// The three parts of a key's hash: `group` picks the displacement pair (taken modulo the number
/// of pairs), `f1` and `f2` go into the slot rule.
struct KeyHash {
  std::uint32_t group = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

/// SipHash-c-d of `bytes` under the 128-bit key (k0, k1), as its authors define it, with `c`
/// compression rounds per 8-byte block and `d` finalization rounds: the maps use c = 1, d = 3.
[[nodiscard]] std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, int c, int d) noexcept;

/// The hash of `key`'s bytes under a map's seed: SipHash-1-3 keyed (seed, 0), split into 21, 21 and
/// 22 bits.
[[nodiscard]] KeyHash hash_key(std::uint64_t seed, std::string_view key) noexcept;

/// The number of displacement pairs of a map of `entries` entries: one per five, rounded up.
[[nodiscard]] constexpr std::size_t displacement_count(std::size_t entries) noexcept { return (entries + 4) / 5; }

/// The slot of a hashed key under `pair` in a map of `slots` slots (at least one).
[[nodiscard]] std::size_t displaced_slot(const KeyHash& hash, DisplacementPair pair, std::size_t slots) noexcept;

/// The slot of `key` in a map of `slots` slots (at least one) laid out with `seed` and `pairs`
/// (`displacement_count(slots)` of them).
[[nodiscard]] std::size_t perfect_hash_slot(std::uint64_t seed, std::span<const DisplacementPair> pairs,
                                            std::size_t slots, std::string_view key) noexcept;

/// A map's layout: its seed, its pairs, and which key sits in each slot.
struct PerfectHashLayout {
  std::uint64_t seed = 0;
  std::vector<DisplacementPair> pairs;
  /// The index in the given keys of the key in each slot, one per slot.
  std::vector<std::size_t> slot_keys;
};

/// The layout the generator writes for `keys`: seeds tried from 0 upwards; under each, the keys'
/// groups placed largest first (ties by group number), each trying d1 then d2 from 0 until its
/// keys land in free slots of their own. Deterministic, so a table comes out the same each build.
/// Nothing when two keys are equal, or when no seed up to `max_seeds` works.
[[nodiscard]] std::optional<PerfectHashLayout> lay_out_perfect_hash(std::span<const std::string_view> keys,
                                                                    std::uint64_t max_seeds = 4096);

}  // namespace qvr::shell
