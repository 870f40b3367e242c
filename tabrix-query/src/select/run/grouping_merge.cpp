// The morsels' own groupings merged side by side, partition by partition of their groups' key
// hashes (`GroupForming::State::take_part`, `help_merge`, `settle_parts`).

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "grouping_state.hpp"
#include "select/run/query_workers.hpp"
#include "tabrix-core/cell/value.hpp"

namespace tabrix::query {

namespace {

// Whether trimming leaves the text `t` as it is.
bool trimmed_already(const std::string& t) {
  const auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  return !t.empty() && visible(t.front()) && visible(t.back());
}

bool blank_key(const FormulaValue& v) { return v.is_blank() || (v.is_text() && v.as_text().empty()); }

// Whether two group keys are one, as `KeyValueIds` numbers them: numbers by their key word,
// texts trimmed, the empty text as a blank.
bool same_key(const FormulaValue& a, const FormulaValue& b) {
  if (blank_key(a) || blank_key(b)) return blank_key(a) && blank_key(b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case formula::ValueKind::Number:
      return number_key_word(a.as_number()) == number_key_word(b.as_number());
    case formula::ValueKind::Text:
      if (trimmed_already(a.as_text()) && trimmed_already(b.as_text())) return a.as_text() == b.as_text();
      return core::trim_text(a.as_text()) == core::trim_text(b.as_text());
    case formula::ValueKind::Boolean:
      return a.as_boolean() == b.as_boolean();
    case formula::ValueKind::Blank:
      break;
  }
  return true;
}

// A hash of a group key that is equal for keys that are one (`same_key`).
std::uint64_t key_hash(const FormulaValue& value, const KeyTextsHash& hash) {
  if (blank_key(value)) return hash.word(3);
  switch (value.kind()) {
    case formula::ValueKind::Number:
      return hash.word(number_key_word(value.as_number()));
    case formula::ValueKind::Text: {
      const std::string& t = value.as_text();
      if (trimmed_already(t)) return hash(std::string_view(t));
      return hash(std::string_view(core::trim_text(t)));
    }
    case formula::ValueKind::Boolean:
      return hash.word(value.as_boolean() ? 1 : 2);
    case formula::ValueKind::Blank:
      break;
  }
  return hash.word(3);
}

// Runs `work` on this thread and on up to `threads - 1` of the query workers, returning once
// every run of it that started has returned. `work` takes its share of what is left until none is,
// so a run that finds nothing left returns at once.
template <class Work>
void side_by_side(std::size_t threads, const Work& work) {
  run_parts(threads, threads, [&work](std::size_t) { work(); });
}

}  // namespace

struct GroupForming::State::PartMerge {
  /// A morsel's grouping handed over, kept until every partition merged its groups.
  struct Handed {
    std::unique_ptr<State> part;
    std::atomic<std::size_t> left{kPartitions};
  };
  struct Partition {
    std::mutex mutex;
    std::unique_ptr<State> table;  ///< its groups, merged morsel by morsel
    /// Per group of `table`, its first morsel's number (high half) and its place there.
    std::vector<std::uint64_t> first;
    std::size_t next = 0;  ///< the morsels merged
    std::vector<std::uint64_t> hashes;  ///< per group of `table`, its keys' hash
    std::vector<std::uint32_t> slots;   ///< a group + 1 (0: free), at its hash; a power of two

    // The group of `table` whose keys are those of group `g` of `part`, and whether it is new
    // (then numbered `hashes.size()` before the call, and still to be made). A table numbering
    // each key on its own, as a grouping's, held a large part of the key range per partition.
    std::pair<std::size_t, bool> find(const State& part, std::size_t g) {
      const std::size_t key_count = part.clauses.group_by.size();
      const std::uint64_t h = part.group_hashes[g];
      if (2 * (hashes.size() + 1) > slots.size()) grow();
      const std::size_t mask = slots.size() - 1;
      const FormulaValue* keys = part.group_keys.data() + g * key_count;
      for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
        const std::uint32_t s = slots[at];
        if (s == 0) {
          slots[at] = static_cast<std::uint32_t>(hashes.size() + 1);
          hashes.push_back(h);
          return {hashes.size() - 1, true};
        }
        if (hashes[s - 1] != h) continue;
        const FormulaValue* held = table->group_keys.data() + (s - 1) * key_count;
        bool same = true;
        for (std::size_t k = 0; k < key_count && same; ++k) same = same_key(held[k], keys[k]);
        if (same) return {s - 1, false};
      }
    }

    void grow() {
      std::size_t size = std::max<std::size_t>(16, slots.size());
      while (size < 2 * (hashes.size() + 1)) size *= 2;
      slots.assign(size, 0);
      const std::size_t mask = size - 1;
      for (std::size_t i = 0; i < hashes.size(); ++i) {
        std::size_t at = static_cast<std::size_t>(hashes[i]) & mask;
        while (slots[at] != 0) at = (at + 1) & mask;
        slots[at] = static_cast<std::uint32_t>(i + 1);
      }
    }
  };

  explicit PartMerge(const State& s) : whole(s) {}

  // Merges into partition `p`, held, every morsel handed over that it has not merged.
  void merge_into(std::size_t p) {
    Partition& into = partitions[p];
    for (;;) {
      std::shared_ptr<Handed> h;
      {
        const std::lock_guard lock(handed_mutex);
        if (into.next >= handed.size()) return;
        h = handed[into.next];
      }
      if (!into.table) into.table = std::make_unique<State>(whole.env, whole.clauses);
      State& part = *h->part;
      const std::uint64_t morsel = std::uint64_t{into.next} << 32;
      const std::vector<std::uint32_t>& groups = part.partition_groups[p];
      const std::size_t key_count = part.clauses.group_by.size();
      const std::size_t sum_width = part.how.sum_width;
      const std::size_t state_width = part.how.state_width;
      // A partition's groups lie scattered over the morsel's, formed on another thread: those a
      // few ahead are asked for early.
      constexpr std::size_t kAhead = 8;
      for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i + kAhead < groups.size()) {
          const std::size_t ahead = groups[i + kAhead];
          __builtin_prefetch(&part.group_hashes[ahead]);
          __builtin_prefetch(&part.counts[ahead]);
          if (key_count != 0) __builtin_prefetch(&part.group_keys[ahead * key_count]);
          if (sum_width != 0) __builtin_prefetch(&part.sums[ahead * sum_width]);
          if (state_width != 0) __builtin_prefetch(&part.running[ahead * state_width]);
        }
        const std::uint32_t g = groups[i];
        const auto [at, added] = into.find(part, g);
        into.table->merge_group_into(part, g, at, added);
        if (added) into.first.push_back(morsel | g);
      }
      if (h->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        const std::lock_guard lock(handed_mutex);
        handed[into.next].reset();
        ++merged;
      }
      ++into.next;
    }
  }

  const State& whole;
  std::array<Partition, kPartitions> partitions;
  std::mutex handed_mutex;
  std::vector<std::shared_ptr<Handed>> handed;  ///< under `handed_mutex`, in morsel order
  std::size_t merged = 0;  ///< under `handed_mutex`: the morsels every partition merged
  std::atomic<std::size_t> turn{0};            ///< where the next helper starts looking
};

GroupForming::State::~State() = default;

std::uint64_t GroupForming::State::keys_hash(const FormulaValue* keys, std::size_t key_count) {
  static const KeyTextsHash hash(0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL);
  std::uint64_t h = 0;
  for (std::size_t k = 0; k < key_count; ++k) h = hash.word(h ^ key_hash(keys[k], hash));
  return h;
}

bool GroupForming::State::same_keys(const FormulaValue* a, const FormulaValue* b, std::size_t key_count) {
  for (std::size_t k = 0; k < key_count; ++k) {
    if (!same_key(a[k], b[k])) return false;
  }
  return true;
}

void GroupForming::State::note_partition() {
  const std::size_t key_count = clauses.group_by.size();
  const std::size_t g = counts.size() - 1;
  const std::uint64_t h = keys_hash(group_keys.data() + g * key_count, key_count);
  partition_groups[h >> 58].push_back(static_cast<std::uint32_t>(g));
  group_hashes.push_back(h);
  static_assert(kPartitions == 64);
}

void GroupForming::State::take_part(std::unique_ptr<State> part) {
  if (failure) return;
  if (part->failure) {
    (void)fail(std::move(*part->failure));
    return;
  }
  if (!parts_handed.load(std::memory_order_relaxed)) {
    // Morsels after rows of this grouping's own are merged into it one after another.
    if (!part->is_part || !counts.empty() || rows != 0) {
      merge(*part);
      return;
    }
    part_merge = std::make_unique<PartMerge>(*this);
    parts_handed.store(true, std::memory_order_release);
  }
  rows += part->rows;
  // Only its groups are merged: its tables of keys go now, its DISTINCTCOUNT keys numbered here
  // first, which the partitions' merges then read side by side.
  part->key_ids = {};
  part->key_pairs = {};
  if (how.counts_distinct) part->words_there = distinct_keys.take_keys(part->distinct_keys);
  part->distinct_keys.clear();
  auto h = std::make_shared<PartMerge::Handed>();
  h->part = std::move(part);
  const std::lock_guard lock(part_merge->handed_mutex);
  part_merge->handed.push_back(std::move(h));
}

void GroupForming::State::help_merge() {
  if (!parts_handed.load(std::memory_order_acquire)) return;
  PartMerge& m = *part_merge;
  const std::size_t start = m.turn.fetch_add(1, std::memory_order_relaxed);
  // Where the morsels handed over outrun the merging, a thread waits its turn at each partition
  // rather than reading on: the morsels' groups waiting held several times the grouping itself.
  bool behind = false;
  {
    const std::lock_guard lock(m.handed_mutex);
    behind = m.handed.size() - m.merged > 2 * std::max<std::size_t>(env.workers, 1);
  }
  for (std::size_t i = 0; i < kPartitions; ++i) {
    const std::size_t p = (start + i) % kPartitions;
    std::unique_lock lock(m.partitions[p].mutex, std::defer_lock);
    if (behind) {
      lock.lock();
    } else if (!lock.try_lock()) {
      continue;
    }
    m.merge_into(p);
  }
}

void GroupForming::State::settle_parts() {
  std::unique_ptr<PartMerge> taken = std::move(part_merge);
  parts_handed.store(false, std::memory_order_relaxed);
  if (failure) return;
  PartMerge& m = *taken;
  const std::size_t threads = std::max<std::size_t>(env.workers, 1);
  {
    std::atomic<std::size_t> next{0};
    side_by_side(threads, [&] {
      for (std::size_t p; (p = next.fetch_add(1)) < kPartitions;) {
        const std::lock_guard lock(m.partitions[p].mutex);
        m.merge_into(p);
      }
    });
  }
  // The groups in order of their first morsel, then of their place there.
  const std::size_t morsels = m.handed.size();
  std::vector<std::size_t> starts(morsels + 1, 0);
  for (const PartMerge::Partition& p : m.partitions) {
    for (const std::uint64_t first : p.first) ++starts[(first >> 32) + 1];
  }
  for (std::size_t j = 0; j < morsels; ++j) starts[j + 1] += starts[j];
  struct Placed {
    std::uint32_t place;
    std::uint32_t partition;
    std::uint32_t group;
  };
  const std::size_t total = starts[morsels];
  std::vector<Placed> order(total);
  {
    std::vector<std::size_t> filled(starts.begin(), starts.end() - 1);
    for (std::uint32_t p = 0; p < kPartitions; ++p) {
      const std::vector<std::uint64_t>& first = m.partitions[p].first;
      for (std::uint32_t g = 0; g < first.size(); ++g) {
        order[filled[first[g] >> 32]++] = {static_cast<std::uint32_t>(first[g]), p, g};
      }
    }
  }
  std::vector<std::vector<std::uint32_t>> placed(kPartitions);
  for (std::size_t p = 0; p < kPartitions; ++p) placed[p].resize(m.partitions[p].first.size());
  {
    std::atomic<std::size_t> next{0};
    side_by_side(threads, [&] {
      for (std::size_t j; (j = next.fetch_add(1)) < morsels;) {
        const auto from = order.begin() + static_cast<std::ptrdiff_t>(starts[j]);
        const auto to = order.begin() + static_cast<std::ptrdiff_t>(starts[j + 1]);
        std::sort(from, to, [](const Placed& a, const Placed& b) { return a.place < b.place; });
      }
    });
  }
  for (std::size_t i = 0; i < total; ++i) placed[order[i].partition][order[i].group] = static_cast<std::uint32_t>(i);
  order = {};

  const std::size_t key_count = clauses.group_by.size();
  const std::size_t sum_width = how.sum_width;
  const std::size_t state_width = how.state_width;
  group_keys.resize(total * key_count);
  if (how.lists()) groups.resize(total);
  counts.resize(total);
  sums.resize(total * sum_width);
  sums_before.resize(total * sum_width);
  running.resize(total * state_width);
  means_before.resize(total * state_width);
  {
    std::atomic<std::size_t> next{0};
    side_by_side(threads, [&] {
      for (std::size_t p; (p = next.fetch_add(1)) < kPartitions;) {
        State* table = m.partitions[p].table.get();
        if (table == nullptr) continue;
        const auto at_or_0 = [](const std::vector<double>& v, std::size_t i) { return i < v.size() ? v[i] : 0.0; };
        for (std::size_t g = 0; g < placed[p].size(); ++g) {
          const std::size_t i = placed[p][g];
          for (std::size_t k = 0; k < key_count; ++k) {
            group_keys[i * key_count + k] = std::move(table->group_keys[g * key_count + k]);
          }
          counts[i] = table->counts[g];
          if (!table->groups.empty()) groups[i] = std::move(table->groups[g]);
          for (std::size_t q = 0; q < sum_width; ++q) {
            sums[i * sum_width + q] = table->sums[g * sum_width + q];
            sums_before[i * sum_width + q] = at_or_0(table->sums_before, g * sum_width + q);
          }
          for (std::size_t q = 0; q < state_width; ++q) {
            running[i * state_width + q] = std::move(table->running[g * state_width + q]);
            means_before[i * state_width + q] = at_or_0(table->means_before, g * state_width + q);
          }
        }
        m.partitions[p].table.reset();
      }
    });
  }
  if (how.counts_distinct) tell_apart_side_by_side(threads, distinct_lists(how, groups));
}

}  // namespace tabrix::query
