#include "grouping_state.hpp"

namespace tabrix::query {

std::expected<void, QueryError> GroupForming::State::add_joined_run(const JoinedRun& run) {
  // One slot per position: a number is read into its own slot, so the values a fold borrows
  // at once never share one.
  position_numbers.resize(run.width);
  const auto value_at = [&](std::size_t i, const BoundExpr& e) -> const FormulaValue* {
    if (const auto* c = std::get_if<bound::Const>(&e.node)) return &c->value;
    const std::size_t p = std::get<bound::Column>(e.node).index;
    return &run.at(i, p, p < position_numbers.size() ? position_numbers[p] : spare_number);
  };
  const std::size_t n = run.origins.size();
  pair_groups.resize(n);
  std::uint32_t* const pair_group = pair_groups.data();
  const std::uint32_t* const origins = run.origins.data();
  if (n != 0) (void)origin_group(run.from, origins[0]);
  const bool one_group = clauses.group_by.empty();
  const bool own_keys = !one_group && !origin_keys && std::ranges::all_of(clauses.group_by, [&](const BoundExpr& e) {
    const auto* c = std::get_if<bound::Column>(&e.node);
    return c != nullptr && c->index < std::min(run.from, run.own_width);
  });
  // A pair whose origin's group is not known yet reads its keys in the origin's row, which the
  // pairs reach at random: those pairs are listed first, and the reads of the one a few places
  // ahead in the list are started as each is grouped below, so that their misses overlap
  // instead of queueing (all started at once, most would wait for room). Once a run's origins
  // are all known, as they soon are over a small table, the next few runs are not looked over
  // for them.
  // Listed on the stack, up to as many as a probe hands on at once (those past it are not
  // read early): a list kept between runs would hold memory to the grouping's end.
  // The pairs looked over have their known groups noted as they are (`kUnknownGroup` for the
  // others), so that counting them below reads those in order, not each origin's again.
  std::array<std::uint32_t, kListedUnknown> unknown_pairs;
  std::size_t unknown_count = 0;
  const bool looked_over = origin_keys && unknown_origins_pause == 0;
  if (looked_over) {
    const std::uint32_t* const known = group_of_origin.data();
    const std::size_t known_count = group_of_origin.size();
    bool unknown = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (origins[i] < known_count && known[origins[i]] != 0) {
        pair_group[i] = known[origins[i]] - 1;
        continue;
      }
      pair_group[i] = kUnknownGroup;
      unknown = true;
      if (unknown_count < kListedUnknown) unknown_pairs[unknown_count++] = static_cast<std::uint32_t>(i);
    }
    if (!unknown) unknown_origins_pause = 16;
  } else if (unknown_origins_pause != 0) {
    --unknown_origins_pause;
  }
  constexpr std::size_t kUnknownAhead = 8;
  const auto prefetch_keys = [&](std::size_t i) {
    for (const BoundExpr& e : clauses.group_by) {
      const auto* column = std::get_if<bound::Column>(&e.node);
      if (column == nullptr) continue;
      if (const void* at = run.address(i, column->index)) __builtin_prefetch(at);
    }
  };
  for (std::size_t u = 0; u < std::min(unknown_count, kUnknownAhead); ++u) prefetch_keys(unknown_pairs[u]);
  std::size_t unknown_at = 0;  // the first listed pair not passed yet
  for (std::size_t i = 0; i < n;) {
    if (failure) return {};
    // The pairs whose origin's group is known, up to the next pair that `group_of_row` would
    // check the host on, are counted here: what it does for them.
    if (one_group && !counts.empty()) {
      i = count_in_one_group(i, n);
      if (i == n) break;
    } else if (origin_keys) {
      const std::size_t stop = std::min<std::size_t>(n, i + (kRowsPerRunningCheck - 1 - rows % kRowsPerRunningCheck));
      const std::uint32_t* const known = group_of_origin.data();
      const std::size_t known_count = group_of_origin.size();
      const std::size_t start = i;
      if (looked_over) {
        // A pair's origin met earlier in this run has its group known by now, but noted as
        // unknown: it is found through `group_of_row` below, as any other.
        for (; i < stop && pair_group[i] != kUnknownGroup; ++i) ++counts[pair_group[i]];
      } else {
        for (; i < stop; ++i) {
          const std::uint32_t k = origins[i];
          if (k >= known_count || known[k] == 0) break;
          const std::uint32_t at = known[k] - 1;
          ++counts[at];
          pair_group[i] = at;
        }
      }
      rows += i - start;
      if (i == n) break;
    } else if (own_keys) {
      // Group keys that are the scope part's numbers, as in most joins grouped by a column
      // of the FROM table: numbered key by key over the pairs up to the first that holds
      // something else, then grouped as a column run's rows are.
      const std::size_t stop = std::min<std::size_t>(n, i + (kRowsPerRunningCheck - 1 - rows % kRowsPerRunningCheck));
      const std::size_t end = own_number_stretch(run, i, stop);
      if (end > i) {
        rows += end - i;
        i = end;
        continue;
      }
    }
    while (unknown_at < unknown_count && unknown_pairs[unknown_at] <= i) {
      if (unknown_at + kUnknownAhead < unknown_count) prefetch_keys(unknown_pairs[unknown_at + kUnknownAhead]);
      ++unknown_at;
    }
    const auto value_of = [&](const BoundExpr& e, EvalResult&) { return value_at(i, e); };
    const std::uint32_t at = group_of_row(value_of, origin_group(run.from, origins[i]));
    if (at >= kStopped) return end_of(at);
    pair_group[i++] = at;
  }
  add_run_totals(n, value_at, [&](const BoundExpr& argument) {
    const auto* column = std::get_if<bound::Column>(&argument.node);
    const std::size_t p = column != nullptr && column->index < std::min(run.from, run.own_width)
                              ? run.own.cell_of(column->index)
                              : kNoPosition;
    return NumbersAt{p != kNoPosition, [&run, p](std::size_t i, double& x) {
                       const FlatRows::Cell& cell = run.own.row(run.own_rows[i])[p];
                       x = cell.number();
                       return cell.is_number();
                     }};
  });
  return {};
}

[[gnu::noinline]] std::size_t GroupForming::State::own_number_stretch(const JoinedRun& run, std::size_t from,
                                                                      std::size_t stop) {
  std::size_t end = stop;
  own_keys_numbers.resize(key_ids.size());
  for (std::size_t k = 0; k < key_ids.size(); ++k) {
    // A position the scope part does not hold is blank: no number.
    const std::size_t c = run.own.cell_of(std::get<bound::Column>(clauses.group_by[k].node).index);
    std::vector<double>& numbers = own_keys_numbers[k];
    numbers.resize(stop - from);
    if (c == FlatRows::kNotHeld) end = from;
    for (std::size_t j = from; j < end; ++j) {
      const FlatRows::Cell cell = run.own.row(run.own_rows[j])[c];
      if (!cell.is_number()) {
        end = j;
        break;
      }
      numbers[j - from] = cell.number();
    }
  }
  const std::size_t m = end - from;
  if (m == 0) return from;
  const std::span<std::uint32_t> found(pair_groups.data() + from, m);
  const bool single = key_ids.size() == 1;
  for (std::size_t k = 0; k < key_ids.size(); ++k) {
    if (!single) run_ids[k].resize(m);
    key_ids[k].add_numbers(std::span<const double>(own_keys_numbers[k].data(), m),
                           single ? found : std::span<std::uint32_t>(run_ids[k]));
  }
  groups_of_stretch(found, [&](std::size_t j) {
    return [&, j](std::size_t k) -> const FormulaValue& {
      const std::size_t p = std::get<bound::Column>(clauses.group_by[k].node).index;
      return run.at(from + j, p, position_numbers[p]);
    };
  });
  return end;
}

inline std::uint32_t* GroupForming::State::origin_group(std::size_t from, std::uint32_t origin) {
  if (from != origin_from || group_of_origin.empty()) {
    origin_from = from;
    group_of_origin.clear();
    origin_keys = plain && std::ranges::all_of(clauses.group_by, [&](const BoundExpr& e) {
      const auto* c = std::get_if<bound::Column>(&e.node);
      return c == nullptr || c->index >= from;
    });
  }
  if (!origin_keys) return nullptr;
  if (origin >= group_of_origin.size()) group_of_origin.resize(std::size_t{origin} + 1, 0);
  return &group_of_origin[origin];
}

std::expected<void, QueryError> GroupForming::State::add_from(std::span<const FormulaValue> row, std::size_t from,
                                                              std::uint32_t origin) {
  const auto value_of = [&](const BoundExpr& e, EvalResult& h) { return eval_borrowed(e, row, context, h); };
  return fold(value_of, origin_group(from, origin));
}

std::expected<void, QueryError> GroupForming::State::end_of(std::uint32_t at) {
  if (at == kStopped) return std::unexpected(std::move(*std::exchange(stopped, std::nullopt)));
  return {};
}

}  // namespace tabrix::query
