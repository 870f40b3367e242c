// One thread's morsels read into a grouping of its own, and the threads' groupings merged in the
// morsels' order (`GroupForming::State::end_thread_morsel`, `merge_threads`).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "grouping_state.hpp"
#include "select/run/query_workers.hpp"
#include "tabrix-formula/eval.hpp"

namespace tabrix::query {

namespace {

// Whether `a` and `b` are the same value, a number to its bits: a best that changed to one that
// beat it is never the same.
bool same_value(const FormulaValue& a, const FormulaValue& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_number()) {
    const double x = a.as_number();
    const double y = b.as_number();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

// Whether `a` beats `b` as MIN (direction -1) or MAX (+1) takes a later value over a best.
bool beats(const FormulaValue& a, const FormulaValue& b, std::int8_t direction) {
  if (a.is_number() && b.is_number() && std::isfinite(a.as_number()) && std::isfinite(b.as_number())) {
    return direction > 0 ? a.as_number() > b.as_number() : a.as_number() < b.as_number();
  }
  const formula::ValueOrder c = formula::compare_formula_values(a, b);
  return direction > 0 ? c == formula::ValueOrder::Greater : c == formula::ValueOrder::Less;
}

}  // namespace

bool GroupForming::morsels_by_threads() const {
  const State& s = *state_;
  // Without keys, a morsel's own sink merges in a moment; a DISTINCTCOUNT's would number its
  // keys there again, morsel after morsel on one thread.
  if ((s.clauses.group_by.empty() && !s.how.counts_distinct) || !s.merges()) return false;
  // A list of numbers is kept in the order they came, which a thread's morsels do not follow.
  return std::ranges::none_of(s.how.start, [](const std::optional<formula::SummaryAccumulator>& start) {
    return start && std::holds_alternative<formula::summary::Numbers>(start->state);
  });
}

std::uint64_t GroupForming::begin_thread_run(std::size_t count, std::span<RowSink*> threads) {
  State& whole = *state_;
  if (!morsels_by_threads()) return RowSink::begin_thread_run(count, threads);
  // Morsels handed over apart, and rows of its own, come before the threads' morsels.
  if (whole.parts_handed.load(std::memory_order_relaxed)) {
    whole.hand_own_rows();
    whole.settle_parts();
  }
  while (whole.thread_parts.size() < threads.size()) {
    auto part = std::make_unique<GroupForming>(whole.env, whole.clauses);
    State& s = *part->state_;
    s.thread_log = std::make_unique<State::ThreadLog>();
    // Its groups note their partitions as they form, for the merge side by side.
    s.is_part = true;
    s.partition_groups.resize(State::kPartitions);
    for (std::size_t t = 0; t < s.how.start.size(); ++t) {
      const std::optional<formula::SummaryAccumulator>& start = s.how.start[t];
      if (!start || s.how.summed[t] != 0) continue;
      if (std::holds_alternative<formula::summary::Mean>(start->state)) s.thread_log->means.push_back(s.how.place[t]);
      if (std::holds_alternative<formula::summary::Extreme>(start->state)) s.thread_log->extremes.push_back(s.how.place[t]);
    }
    whole.thread_parts.push_back(std::move(part));
  }
  for (std::size_t i = 0; i < threads.size(); ++i) threads[i] = whole.thread_parts[i].get();
  const std::uint64_t first = whole.thread_morsels;
  whole.thread_morsels += count;
  return first;
}

void GroupForming::end_thread_morsel(std::uint64_t k) { state_->end_thread_morsel(static_cast<std::uint32_t>(k)); }

void GroupForming::State::settle_threads() {
  if (thread_parts.empty()) return;
  std::vector<State*> parts;
  for (const std::unique_ptr<RowSink>& t : thread_parts) parts.push_back(static_cast<GroupForming&>(*t).state_.get());
  merge_threads(parts);
  // Each thread's grouping is let go on a thread of its own: its tables and lists are many blocks.
  run_parts(std::max<std::size_t>(env.workers, 1), thread_parts.size(), [&](std::size_t i) { thread_parts[i].reset(); });
  thread_parts.clear();
}

void GroupForming::State::note_touched(std::span<const std::uint32_t> found) {
  ThreadLog& log = *thread_log;
  const std::size_t before = log.touched_in.size();
  const std::uint32_t now = log.ended + 1;
  for (const std::uint32_t g : found) {
    // A group formed in this morsel is listed at its end.
    if (g >= before || log.touched_in[g] == now) continue;
    log.touched_in[g] = now;
    log.touched.push_back(g);
  }
}

void GroupForming::State::end_thread_morsel(std::uint32_t k) {
  ThreadLog& log = *thread_log;
  if (failure) {
    if (!log.failed_in) log.failed_in = k;
    return;
  }
  const std::size_t n = counts.size();
  const std::size_t sum_width = how.sum_width;
  const std::size_t state_width = how.state_width;
  const std::size_t extremes = log.extremes.size();
  const std::size_t before = log.touched_in.size();
  const std::uint32_t now = log.ended + 1;
  log.first_morsel.resize(n, k);
  log.best_seen.resize(n * extremes);
  log.best_morsel.resize(n * extremes, k);
  const bool logs = sum_width + log.means.size() != 0;
  const auto visit = [&](std::size_t g) {
    if (logs) {
      ThreadLog::Records& r = log.records[group_hashes[g] >> 58];
      if (r.morsels.empty() || r.morsels.back().morsel != k) r.morsels.push_back({k, r.groups.size()});
      r.groups.push_back(static_cast<std::uint32_t>(g));
      for (std::size_t q = 0; q < sum_width; ++q) r.values.push_back(std::exchange(sums[g * sum_width + q], 0.0));
      for (const std::size_t p : log.means) {
        auto* mean = std::get_if<formula::summary::Mean>(&running[g * state_width + p].state);
        r.values.push_back(mean != nullptr ? std::exchange(mean->total, 0.0) : 0.0);
      }
    }
    for (std::size_t j = 0; j < extremes; ++j) {
      const auto* e = std::get_if<formula::summary::Extreme>(&running[g * state_width + log.extremes[j]].state);
      if (e == nullptr || same_value(e->best, log.best_seen[g * extremes + j])) continue;
      log.best_seen[g * extremes + j] = e->best;
      log.best_morsel[g * extremes + j] = k;
    }
  };
  if (4 * (log.touched.size() + n - before) >= n) {
    // Most groups took rows: they are visited in their order, which the caches follow best.
    for (std::size_t g = 0; g < n; ++g) {
      if (g >= before || log.touched_in[g] == now) visit(g);
    }
  } else {
    // The groups lie scattered over the thread's: the states of those a few ahead are asked for early.
    constexpr std::size_t kAhead = 8;
    const std::vector<std::uint32_t>& touched = log.touched;
    for (std::size_t i = 0; i < touched.size(); ++i) {
      if (i + kAhead < touched.size() && state_width != 0) {
        const std::size_t ahead = touched[i + kAhead];
        for (std::size_t p = 0; p < state_width; ++p) __builtin_prefetch(&running[ahead * state_width + p]);
      }
      visit(touched[i]);
    }
    for (std::size_t g = before; g < n; ++g) visit(g);
  }
  log.ended = now;
  log.touched_in.resize(n, now);
  log.touched.clear();
}

void GroupForming::State::merge_threads(std::span<State* const> parts) {
  if (failure || parts.empty()) return;
  // The error of the earliest morsel that failed a thread's grouping is the grouping's.
  State* failed = nullptr;
  for (State* part : parts) {
    if (!part->failure) continue;
    if (failed == nullptr || part->thread_log->failed_in.value_or(UINT32_MAX) < failed->thread_log->failed_in.value_or(UINT32_MAX)) {
      failed = part;
    }
  }
  if (failed != nullptr) {
    (void)fail(std::move(*failed->failure));
    return;
  }
  // The morsels come after the rows taken here, whose sums are set apart first.
  end_morsel();
  const std::size_t key_count = clauses.group_by.size();
  const std::size_t sum_width = how.sum_width;
  const std::size_t state_width = how.state_width;
  const std::vector<std::size_t> extremes = parts[0]->thread_log->extremes;
  const std::size_t extreme_count = extremes.size();
  const std::size_t threads = std::max<std::size_t>(env.workers, 1);
  // Source 0 is this grouping's own groups, source t + 1 the thread t's. Each partition of the
  // keys' hashes merges its groups on its own, in the order of their first morsel (this
  // grouping's first) and their place there, so that a group's first keys are its first row's.
  std::vector<std::vector<std::uint32_t>> own_in(kPartitions);
  std::vector<std::uint64_t> own_hashes(counts.size());
  for (std::uint32_t g = 0; g < counts.size(); ++g) {
    own_hashes[g] = keys_hash(group_keys.data() + std::size_t{g} * key_count, key_count);
    own_in[own_hashes[g] >> 58].push_back(g);
  }
  std::vector<double> own_sums_before = std::move(sums_before);
  std::vector<double> own_means_before = std::move(means_before);
  own_sums_before.resize(sums.size(), 0.0);
  own_means_before.resize(running.size(), 0.0);
  // Each thread's DISTINCTCOUNT keys are numbered here, so that the partitions read their words
  // as these side by side. A thread's list holds about twice its distinct values at most, so
  // the lists are joined whole and told apart once, at the end.
  if (how.counts_distinct) {
    for (State* part : parts) part->words_there = distinct_keys.take_keys(part->distinct_keys);
  }
  const bool lists = how.lists();
  const auto source_of = [&](std::uint32_t source) -> State& { return source == 0 ? *this : *parts[source - 1]; };
  const auto hash_of = [&](std::uint32_t source, std::uint32_t g) {
    return source == 0 ? own_hashes[g] : parts[source - 1]->group_hashes[g];
  };
  struct Entry {
    std::uint32_t rank;  ///< 0 for this grouping's own, else the first morsel + 1
    std::uint32_t place;
    std::uint32_t source;
  };
  struct Merged {
    std::vector<Entry> firsts;  ///< per group, where it first came
    std::vector<FormulaValue> keys;
    std::vector<Group> groups;  ///< where `lists`
    std::vector<std::uint64_t> counts;
    std::vector<formula::SummaryAccumulator> running;
    std::vector<std::uint32_t> best_from;  ///< per group and MIN or MAX, the rank its best came from
    std::vector<std::uint64_t> hashes;
    std::vector<std::uint32_t> slots;  ///< a group + 1 (0: free), at its hash; a power of two
    std::vector<double> no_sums;
    std::vector<double> sums_before;
    std::vector<double> means_before;
  };
  std::vector<Merged> merged(kPartitions);
  std::vector<std::vector<std::uint32_t>> local_of(parts.size() + 1);  ///< per source and group
  for (std::uint32_t source = 0; source <= parts.size(); ++source) local_of[source].resize(source_of(source).counts.size());
  run_parts(threads, kPartitions, [&](std::size_t p) {
    Merged& m = merged[p];
    std::vector<Entry> entries;
    for (const std::uint32_t g : own_in[p]) entries.push_back({0, g, 0});
    for (std::uint32_t t = 0; t < parts.size(); ++t) {
      const std::vector<std::uint32_t>& first = parts[t]->thread_log->first_morsel;
      for (const std::uint32_t g : parts[t]->partition_groups[p]) entries.push_back({first[g] + 1, g, t + 1});
    }
    // A morsel is one thread's: its groups are that thread's, in the order they formed.
    std::ranges::sort(entries, [](const Entry& a, const Entry& b) { return a.rank != b.rank ? a.rank < b.rank : a.place < b.place; });
    std::size_t size = 16;
    while (size < 2 * entries.size()) size *= 2;
    m.slots.assign(size, 0);
    const std::size_t mask = size - 1;
    for (const Entry& e : entries) {
      State& from = source_of(e.source);
      const std::size_t g = e.place;
      const std::uint64_t h = hash_of(e.source, e.place);
      FormulaValue* keys = from.group_keys.data() + g * key_count;
      std::size_t at = static_cast<std::size_t>(h) & mask;
      std::uint32_t local = 0;
      for (;; at = (at + 1) & mask) {
        const std::uint32_t slot = m.slots[at];
        if (slot == 0) {
          local = static_cast<std::uint32_t>(m.firsts.size());
          m.slots[at] = local + 1;
          m.hashes.push_back(h);
          m.firsts.push_back(e);
          for (std::size_t k = 0; k < key_count; ++k) m.keys.push_back(std::move(keys[k]));
          // This grouping's own groups come first, their words already numbered here.
          if (lists) m.groups.push_back(e.source == 0 ? std::move(groups[g]) : how.new_group());
          m.counts.push_back(0);
          how.start_running(m.no_sums, m.running);
          m.best_from.resize(m.best_from.size() + extreme_count, 0);
          // This grouping's own groups keep what they set apart; they come before any other.
          for (std::size_t q = 0; q < sum_width; ++q) {
            m.sums_before.push_back(e.source == 0 ? own_sums_before[g * sum_width + q] : 0.0);
          }
          for (std::size_t q = 0; q < state_width; ++q) {
            m.means_before.push_back(e.source == 0 ? own_means_before[g * state_width + q] : 0.0);
          }
          break;
        }
        if (m.hashes[slot - 1] == h && same_keys(m.keys.data() + std::size_t{slot - 1} * key_count, keys, key_count)) {
          local = slot - 1;
          break;
        }
      }
      local_of[e.source][g] = local;
      m.counts[local] += from.counts[g];
      if (how.counts_distinct && e.source != 0) {
        std::vector<DistinctValues>& into = m.groups[local].distinct;
        for (std::size_t t = 0; t < into.size(); ++t) {
          if (how.distinct[t] != 0) into[t].take(from.groups[g].distinct[t], from.words_there, nullptr);
        }
      }
      std::size_t j = 0;
      for (std::size_t q = 0; q < state_width; ++q) {
        formula::SummaryAccumulator& into = m.running[std::size_t{local} * state_width + q];
        const formula::SummaryAccumulator& part = from.running[g * state_width + q];
        if (j < extreme_count && extremes[j] == q) {
          // Of two bests neither of which beats the other, the earlier morsel's stays.
          auto& best = std::get<formula::summary::Extreme>(into.state);
          const auto& other = std::get<formula::summary::Extreme>(part.state);
          const std::uint32_t other_from = e.source == 0 ? 0 : from.thread_log->best_morsel[g * extreme_count + j] + 1;
          std::uint32_t& best_at = m.best_from[std::size_t{local} * extreme_count + j];
          if (!other.best.is_blank() &&
              (best.best.is_blank() || beats(other.best, best.best, best.direction) ||
               (other_from < best_at && !beats(best.best, other.best, best.direction)))) {
            best.best = other.best;
            best_at = other_from;
          }
          ++j;
          continue;
        }
        merge_summary(into, part);
      }
    }
    // Each morsel's sums added in morsel order.
    struct Logged {
      std::uint32_t morsel;
      std::uint32_t part;
      std::size_t from;
      std::size_t to;
    };
    std::vector<Logged> logged;
    for (std::uint32_t t = 0; t < parts.size(); ++t) {
      const ThreadLog::Records& r = parts[t]->thread_log->records[p];
      for (std::size_t i = 0; i < r.morsels.size(); ++i) {
        const std::size_t to = i + 1 < r.morsels.size() ? r.morsels[i + 1].from : r.groups.size();
        logged.push_back({r.morsels[i].morsel, t, r.morsels[i].from, to});
      }
    }
    std::ranges::sort(logged, [](const Logged& a, const Logged& b) { return a.morsel < b.morsel; });
    const std::vector<std::size_t>& mean_places = parts[0]->thread_log->means;
    const std::size_t means = mean_places.size();
    const std::size_t width = sum_width + means;
    for (const Logged& l : logged) {
      const ThreadLog::Records& r = parts[l.part]->thread_log->records[p];
      const std::vector<std::uint32_t>& local_in = local_of[l.part + 1];
      for (std::size_t i = l.from; i < l.to; ++i) {
        const std::size_t at = local_in[r.groups[i]];
        const double* values = r.values.data() + i * width;
        for (std::size_t q = 0; q < sum_width; ++q) m.sums_before[at * sum_width + q] += values[q];
        for (std::size_t j = 0; j < means; ++j) m.means_before[at * state_width + mean_places[j]] += values[sum_width + j];
      }
    }
  });
  // The groups in the order of their first morsel, then of their place there.
  struct Placed {
    std::uint32_t rank;
    std::uint32_t place;
    std::uint32_t partition;
    std::uint32_t local;
  };
  std::vector<Placed> order;
  for (std::uint32_t p = 0; p < kPartitions; ++p) {
    for (std::uint32_t l = 0; l < merged[p].firsts.size(); ++l) order.push_back({merged[p].firsts[l].rank, merged[p].firsts[l].place, p, l});
  }
  std::ranges::sort(order, [](const Placed& a, const Placed& b) { return a.rank != b.rank ? a.rank < b.rank : a.place < b.place; });
  const std::size_t total = order.size();
  std::vector<std::vector<std::uint32_t>> final_of(kPartitions);
  for (std::size_t p = 0; p < kPartitions; ++p) final_of[p].resize(merged[p].firsts.size());
  for (std::uint32_t i = 0; i < total; ++i) final_of[order[i].partition][order[i].local] = i;
  order = {};
  // Rewritten in that order.
  group_keys.assign(total * key_count, FormulaValue{});
  groups = std::vector<Group>(lists ? total : 0);
  counts.assign(total, 0);
  sums.assign(total * sum_width, 0.0);
  sums_before.assign(total * sum_width, 0.0);
  running = std::vector<formula::SummaryAccumulator>(total * state_width);
  means_before.assign(total * state_width, 0.0);
  run_parts(threads, kPartitions, [&](std::size_t p) {
    Merged& m = merged[p];
    for (std::size_t l = 0; l < m.firsts.size(); ++l) {
      const std::size_t i = final_of[p][l];
      for (std::size_t k = 0; k < key_count; ++k) group_keys[i * key_count + k] = std::move(m.keys[l * key_count + k]);
      counts[i] = m.counts[l];
      if (lists) groups[i] = std::move(m.groups[l]);
      for (std::size_t q = 0; q < state_width; ++q) {
        running[i * state_width + q] = std::move(m.running[l * state_width + q]);
        means_before[i * state_width + q] = m.means_before[l * state_width + q];
      }
      for (std::size_t q = 0; q < sum_width; ++q) sums_before[i * sum_width + q] = m.sums_before[l * sum_width + q];
    }
    m = Merged{};
  });
  for (State* part : parts) rows += part->rows;
  keys_stale = true;
  if (how.counts_distinct) tell_apart_side_by_side(threads, distinct_lists(how, groups));
}

std::vector<DistinctValues*> distinct_lists(const TotalPlan& how, std::span<Group> groups) {
  std::vector<DistinctValues*> lists;
  if (!how.counts_distinct) return lists;
  for (Group& group : groups) {
    for (std::size_t t = 0; t < group.distinct.size(); ++t) {
      if (how.distinct[t] != 0) lists.push_back(&group.distinct[t]);
    }
  }
  return lists;
}

void tell_apart_side_by_side(std::size_t threads, std::span<DistinctValues* const> lists) {
  // A list this long is shared out among the threads; shorter ones go whole, many to a part.
  constexpr std::size_t kSharedWords = std::size_t{1} << 16;
  constexpr std::size_t kListsPerThread = 16;
  std::vector<DistinctValues*> long_lists;
  std::vector<DistinctValues*> short_lists;
  for (DistinctValues* list : lists) {
    if (list->told) continue;
    (threads > 1 && list->words.size() > kSharedWords ? long_lists : short_lists).push_back(list);
  }
  const std::size_t parts = std::min(short_lists.size(), threads * kListsPerThread);
  run_parts(threads, parts, [&](std::size_t p) {
    DistinctWords told;
    for (std::size_t i = p; i < short_lists.size(); i += parts) short_lists[i]->tell_apart(told);
  });
  static const KeyTextsHash hash(0x452821E638D01377ULL, 0xBE5466CF34E90C6CULL);
  for (DistinctValues* list : long_lists) {
    std::vector<std::vector<std::uint64_t>> shares(threads);
    run_parts(threads, threads, [&](std::size_t p) {
      std::vector<std::uint64_t>& share = shares[p];
      for (const std::uint64_t w : list->words) {
        if (hash.word(w) % threads == p) share.push_back(w);
      }
      DistinctWords told;
      told.keep_distinct(share);
    });
    std::vector<std::uint64_t>& words = list->words;
    words.clear();
    for (const std::vector<std::uint64_t>& share : shares) words.insert(words.end(), share.begin(), share.end());
    words.shrink_to_fit();
    list->told = true;
  }
}

}  // namespace tabrix::query
