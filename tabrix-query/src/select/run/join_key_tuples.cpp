#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "select/run/hash_join.hpp"
#include "select/run/hash_join_probe.hpp"
#include "select/run/query_workers.hpp"

namespace tabrix::query {

namespace {

// `of(tuple)` of each of `n` rows' tuples into `out` (row `i`'s key `j` being `ids[j][from + i]`), or
// `JoinKeyTuples::kNone` for a row one of whose keys is `kNone`.
template <class Of>
void each_tuple(std::span<const std::vector<std::uint32_t>> ids, std::size_t from, std::size_t n, std::uint32_t* out,
                const Of& of) {
  std::vector<std::uint32_t> tuple(ids.size());
  for (std::size_t i = 0; i < n; ++i) {
    bool keyed = true;
    for (std::size_t j = 0; j < ids.size(); ++j) {
      tuple[j] = ids[j][from + i];
      keyed = keyed && tuple[j] != JoinKeyTuples::kNone;
    }
    out[i] = keyed ? of(std::span<const std::uint32_t>(tuple)) : JoinKeyTuples::kNone;
  }
}

}  // namespace

void JoinKeyTuples::add_rows(std::span<const std::vector<std::uint32_t>> ids, std::size_t n, std::uint32_t* out) {
  if (ids.size() != 2) {
    each_tuple(ids, 0, n, out, [&](std::span<const std::uint32_t> tuple) { return add(tuple); });
    return;
  }
  const std::uint32_t* const first = ids[0].data();
  const std::uint32_t* const second = ids[1].data();
  const auto word = [&](std::size_t i) { return std::uint64_t{first[i]} << 32 | second[i]; };
  for (std::size_t i = 0; i < n; ++i) {
    if (first[i] == kNone || second[i] == kNone) continue;
    mark_met(0, first[i]);
    mark_met(1, second[i]);
  }
  hashes_.resize(n);
  for (std::size_t i = 0; i < n; ++i) hashes_[i] = pairs_.hash(word(i));
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) pairs_.prefetch(hashes_[i]);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) pairs_.prefetch(hashes_[i + kAhead]);
    out[i] = first[i] == kNone || second[i] == kNone
                 ? kNone
                 : pairs_.add(word(i), static_cast<std::uint32_t>(pairs_.size()), hashes_[i]).first;
  }
}

void JoinKeyTuples::find_rows(std::span<const std::vector<std::uint32_t>> ids, std::size_t n, std::uint32_t* out,
                              std::size_t threads) const {
  // Each row's tuple is found alone: ranges found side by side give what one pass gives.
  const std::size_t per_range = probe_range_rows();
  const std::size_t ranges = (n + per_range - 1) / per_range;
  threads = std::min({std::max<std::size_t>(threads, 1), kMostQueryWorkers, ranges});
  if (threads <= 1) {
    find_range(ids, 0, n, out);
    return;
  }
  run_parts(threads, ranges, [&](std::size_t k) {
    const std::size_t begin = k * per_range;
    find_range(ids, begin, std::min(n, begin + per_range), out);
  });
}

void JoinKeyTuples::find_range(std::span<const std::vector<std::uint32_t>> ids, std::size_t from, std::size_t to,
                               std::uint32_t* out) const {
  const std::size_t n = to - from;
  out += from;
  if (ids.size() != 2) {
    each_tuple(ids, from, n, out, [&](std::span<const std::uint32_t> tuple) { return find(tuple); });
    return;
  }
  const std::uint32_t* const first = ids[0].data() + from;
  const std::uint32_t* const second = ids[1].data() + from;
  const auto word = [&](std::size_t i) { return std::uint64_t{first[i]} << 32 | second[i]; };
  // Hashed a block at a time and looked up a few ahead, as `add_rows` does, without a list of
  // every row's hash; only the rows whose two numbers some tuple holds are looked up. Where
  // nearly every row's are, as in a join back onto a grouping of the same rows, the test is
  // skipped for the next blocks: it would refuse nothing.
  constexpr std::size_t kBlock = 256;
  constexpr std::size_t kAhead = 8;
  constexpr std::size_t kUntestedBlocks = 16;
  std::array<std::uint64_t, kBlock> hashes{};
  std::array<std::uint32_t, kBlock> looked{};
  std::size_t untested = 0;
  for (std::size_t base = 0; base < n; base += kBlock) {
    const std::size_t m = std::min(kBlock, n - base);
    std::size_t k = 0;
    if (untested != 0) {
      --untested;
      for (std::size_t i = 0; i < m; ++i) looked[k++] = static_cast<std::uint32_t>(base + i);
    } else {
      for (std::size_t i = 0; i < m; ++i) {
        const std::size_t r = base + i;
        out[r] = kNone;
        looked[k] = static_cast<std::uint32_t>(r);
        k += static_cast<std::size_t>(met(0, first[r]) && met(1, second[r]));
      }
      if (10 * k >= 9 * m) untested = kUntestedBlocks;
    }
    for (std::size_t i = 0; i < k; ++i) hashes[i] = pairs_.hash(word(looked[i]));
    for (std::size_t i = 0; i < std::min(k, kAhead); ++i) pairs_.prefetch(hashes[i]);
    for (std::size_t i = 0; i < k; ++i) {
      if (i + kAhead < k) pairs_.prefetch(hashes[i + kAhead]);
      // A row with a key of `kNone` is looked up unrefused only in untested blocks: no tuple
      // added holds `kNone`, so none is found.
      out[looked[i]] = pairs_.find(word(looked[i]), hashes[i]).value_or(kNone);
    }
  }
}

}  // namespace tabrix::query
