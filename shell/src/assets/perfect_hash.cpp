/*
 * Builds and queries a minimal perfect hash, in which n distinct keys fill exactly n slots. A key
 * hashes to a group number and two values, and each group's displacement pair shifts its keys onto
 * slots that no other group uses. The builder tries seeds from 0 upwards until every group has a
 * pair; a lookup then needs that seed, the pairs and the slot count. Both sides share one hash and
 * one slot formula, so changing either makes layouts built before the change point to wrong slots.
 */
#include "shell/assets/perfect_hash.hpp"

#include <algorithm>
#include <numeric>

namespace qvr::shell {
namespace {

// b has to stay within 1 to 63, because a shift by the full 64 bits is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m, int c) noexcept {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) noexcept {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return out;
}

}  // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, int c, int d) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(p + i, 8), c);
  // The closing word holds the 0 to 7 leftover bytes with the length's low eight bits on top, so
  // an empty input still absorbs one word. For 10 bytes, whole is 8, bytes 8 and 9 fill the two
  // lowest places and 10 the highest.
  const std::uint64_t last = load_le(p + whole, bytes.size() - whole) | (static_cast<std::uint64_t>(bytes.size()) << 56);
  s.absorb(last, c);
  s.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

KeyHash hash_key(std::uint64_t seed, std::string_view key) noexcept {
  const std::uint64_t h = siphash(seed, 0, key, 1, 3);
  return KeyHash{static_cast<std::uint32_t>(h & 0x1FFFFF), static_cast<std::uint32_t>((h >> 21) & 0x1FFFFF),
                 static_cast<std::uint32_t>(h >> 42)};
}

std::size_t displaced_slot(const KeyHash& hash, DisplacementPair pair, std::size_t slots) noexcept {
  // The sum wraps at 32 bits, alike in build and lookup. With d1 2, d2 1, f1 5, f2 3 and 7 slots
  // it is 14, which gives slot 0. The slot count is the divisor and must not be zero.
  const std::uint32_t mixed = pair.d2 + hash.f1 * pair.d1 + hash.f2;
  return static_cast<std::size_t>(mixed % static_cast<std::uint32_t>(slots));
}

std::size_t perfect_hash_slot(std::uint64_t seed, std::span<const DisplacementPair> pairs, std::size_t slots,
                              std::string_view key) noexcept {
  // A key outside the built set gets a slot too, so a hit has to be confirmed by comparing the key
  // stored for that slot.
  const KeyHash hash = hash_key(seed, key);
  const DisplacementPair pair = pairs.empty() ? DisplacementPair{} : pairs[hash.group % pairs.size()];
  return displaced_slot(hash, pair, slots);
}

namespace {

// Places one group under the first pair that gives each of its keys a free slot of its own; the
// slots are marked taken. Two keys of one group with the same f1 and f2 never part, so their
// group fails under every pair and the seed is given up.
bool place_group(const std::vector<KeyHash>& hashes, const std::vector<std::size_t>& group, std::vector<bool>& taken,
                 DisplacementPair& pair, std::vector<std::size_t>& slots) {
  const std::size_t n = taken.size();
  for (std::uint32_t d1 = 0; d1 < n; ++d1) {
    for (std::uint32_t d2 = 0; d2 < n; ++d2) {
      slots.clear();
      bool fits = true;
      for (const std::size_t key : group) {
        const std::size_t slot = displaced_slot(hashes[key], DisplacementPair{d1, d2}, n);
        // Slots claimed by this try stay in the scratch list until the whole group fits, so a
        // failed pair leaves nothing in taken to undo.
        if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
          fits = false;
          break;
        }
        slots.push_back(slot);
      }
      if (fits) {
        for (const std::size_t slot : slots) taken[slot] = true;
        pair = DisplacementPair{d1, d2};
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<PerfectHashLayout> lay_out_perfect_hash(std::span<const std::string_view> keys,
                                                      std::uint64_t max_seeds) {
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  // Equal keys hash alike under every seed and could not be parted, so they end the search before
  // it starts. Only a copy is sorted, since slot_keys refers to positions in the caller's order.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;

  const std::size_t n = keys.size();
  const std::size_t group_count = displacement_count(n);
  std::vector<KeyHash> hashes(n);
  std::vector<std::vector<std::size_t>> groups(group_count);
  std::vector<std::size_t> order(group_count);
  std::vector<bool> taken(n);
  std::vector<std::size_t> slots;
  for (std::uint64_t seed = 0; seed < max_seeds; ++seed) {
    for (auto& group : groups) group.clear();
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = hash_key(seed, keys[i]);
      groups[hashes[i].group % group_count].push_back(i);
    }
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Large groups need several free slots at once, so they go first while most are open. Groups 0
    // to 3 with sizes 1, 0, 3, 2 are visited as 2, 3, 0, 1.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return groups[a].size() > groups[b].size(); });
    std::fill(taken.begin(), taken.end(), false);
    PerfectHashLayout layout{seed, std::vector<DisplacementPair>(group_count), {}};
    bool placed = true;
    for (const std::size_t g : order) {
      // Sizes only fall along this order, so the first empty group means that the rest are empty
      // too.
      if (groups[g].empty()) break;
      if (!place_group(hashes, groups[g], taken, layout.pairs[g], slots)) {
        placed = false;
        break;
      }
    }
    if (!placed) continue;
    layout.slot_keys.resize(n);
    for (std::size_t i = 0; i < n; ++i) layout.slot_keys[displaced_slot(hashes[i], layout.pairs[hashes[i].group % group_count], n)] = i;
    return layout;
  }
  return std::nullopt;
}

}  // namespace qvr::shell
