#pragma once
// The state of a grouping as its rows come: its groups, their keys and totals. grouping.cpp makes
// and finishes it; grouping_runs.cpp folds rows and runs given column by column into it, and
// grouping_joined.cpp the runs of a join given in their parts.

#include <atomic>

#include "grouping_totals.hpp"
#include "select/run/grouping.hpp"

namespace tabrix::query {

// A grouping by keys reads its morsels side by side, each thread's into a grouping of its own,
// where the first morsel's rows were at least `kThreadRows` per `kThreadGroups` groups: each
// thread then forms about as many groups as the first morsel did. Where nearly every row of
// the first morsel made a group of its own (a key of a hundred thousand values over chunks of
// 8,192 rows), the threads formed most groups again each and took twice one thread's time.
inline constexpr std::uint64_t kThreadRows = 5;
inline constexpr std::uint64_t kThreadGroups = 4;
// Rows that a grouping by keys takes before it tells how its morsels are read: under a filter
// that keeps about one row in twelve, a first morsel of a thousand rows held 65 rows in 62
// groups, as a key of a group per row would, where the whole read held 1,000 groups in 82,000.
inline constexpr std::uint64_t kJudgedRows = 1024;

// Groups in the order their first row appeared. Only the totals' argument values are kept per
// group, never the rows, so a grouping holds far less than its input.
struct GroupForming::State {
  const QueryEnv& env;
  const GroupedClauses& clauses;
  formula::EvalContext context;
  TotalPlan how;
  /// Per group, its keys (one per group key), each the first row's value: a group of a large
  /// grouping costs no allocation of its own.
  std::vector<FormulaValue> group_keys;
  std::vector<Group> groups;  ///< per group, where `how.lists()`
  std::vector<double> sums;                          ///< per group, its SUMs (`TotalPlan::sum_width`)
  std::vector<formula::SummaryAccumulator> running;  ///< per group, its totals' other states
  std::vector<std::uint64_t> counts;                 ///< per group, its rows
  // A row's group is found from its keys' numbers (`KeyValueIds`, one per key): with one key,
  // the key's number is its group's place in `groups`; with several, the numbers of the first
  // two make a word that `key_pairs[0]` numbers, that number and the third key's the next word,
  // and so on, the last table giving the group. Where the key bytes of every row were made and
  // compared, a text key is looked up by its text as it stands, a number key by its number.
  std::vector<KeyValueIds> key_ids;
  std::vector<PairIds> key_pairs;
  std::vector<std::uint32_t> row_ids;                  ///< a row's keys' numbers
  std::vector<std::vector<std::uint32_t>> run_ids;     ///< per key, its numbers over a stretch of a run
  DistinctKeys distinct_keys;  ///< for every DISTINCTCOUNT
  DistinctWords distinct_words;  ///< tells a group's DISTINCTCOUNT words apart as they grow
  /// Where this grouping is merged into another: per key of `distinct_keys`, its word in that
  /// one's (`DistinctKeys::take_keys`), so that the groups' words count there as its own.
  std::vector<std::uint64_t> words_there;
  // The key values are borrowed where they stand and copied only into a new group: a text key
  // read from the row would otherwise be copied for every row.
  std::vector<EvalResult> held;
  std::vector<const FormulaValue*> key_values;
  EvalResult total_held;
  std::uint64_t rows = 0;
  std::optional<QueryError> failure;
  bool charges_groups = true;  ///< whether `finish` charges the grouping's own memory
  std::uint64_t shown = UINT64_MAX;  ///< the rows of the order that the SELECT list is worked out for

  State(const QueryEnv& e, const GroupedClauses& c)
      : env(e),
        clauses(c),
        context(e.eval_context()),
        how(c.totals),
        key_ids(c.group_by.size()),
        key_pairs(c.group_by.empty() ? 0 : c.group_by.size() - 1),
        row_ids(c.group_by.size()),
        run_ids(c.group_by.size()),
        held(c.group_by.size()),
        key_values(c.group_by.size()) {
    const auto is_plain = [](const BoundExpr& e) {
      return std::holds_alternative<bound::Column>(e.node) || std::holds_alternative<bound::Const>(e.node);
    };
    plain = std::ranges::all_of(c.group_by, is_plain) && std::ranges::all_of(c.totals, [&](const TotalSpec& t) {
              return t.arguments.empty() || is_plain(t.arguments.front());
            });
    const auto compile = [&](const BoundExpr& e) {
      if (is_plain(e)) return;
      Batched& b = batched.emplace_back();
      b.expr = &e;
      b.compiled = BatchExpr::compile(e);
      b.scratch = std::make_unique<BatchScratch>();
    };
    for (const BoundExpr& key : c.group_by) compile(key);
    for (const TotalSpec& t : c.totals) {
      if (!t.arguments.empty()) compile(t.arguments.front());
    }
    by_columns = std::ranges::all_of(batched, [](const Batched& b) { return b.compiled.fully_batched(); });
  }

  /// Every group key and total argument a column or a constant: rows given column by column are
  /// folded where their values stand.
  bool plain = false;

  /// Every group key and total argument that is neither a column nor a constant has a batch form:
  /// rows given column by column are folded where their values stand, each such expression
  /// worked out over the whole run first.
  bool by_columns = false;

  /// A group key or total argument that is neither a column nor a constant, compiled once, and
  /// its values over the run being folded. Each has its own scratch: a column of texts stays
  /// valid until its own expression is evaluated again.
  struct Batched {
    const BoundExpr* expr = nullptr;
    BatchExpr compiled;
    std::unique_ptr<BatchScratch> scratch;
    BatchColumn column;
    FormulaValue reading;  ///< the value of one row, as a fold borrows it
    /// Over a key of texts: per distinct text of the column, the `RunTexts::epoch` under which it
    /// was looked up (in the high half) and its key's number, so that each is trimmed and looked
    /// up once while the column's texts keep their ids, over many runs where they are kept.
    std::vector<std::uint64_t> text_keys;
    /// As a DISTINCTCOUNT's argument of texts: per distinct text of the column, the epoch under
    /// which its word (`DistinctKeys`) was found, and that word (`kNoWord` for the empty text).
    std::vector<std::uint32_t> word_epochs;
    std::vector<std::uint64_t> text_words;
    /// Neither a finite number's bits nor a key's.
    static constexpr std::uint64_t kNoWord = UINT64_MAX;
  };
  std::vector<Batched> batched;
  std::vector<std::uint32_t> selection;  ///< the rows of the run being folded

  // Whether the run can be folded column by column, the values of the batched expressions
  // worked out. A run on which one fails is declined: row by row, its rows before the failing
  // one are folded and the failure is met where the row evaluator meets it.
  bool takes_columns(const ColumnRun& run);

  // The batched expression `e` is, if it is one.
  Batched* batched_of(const BoundExpr& e);

  // Row `i`'s value of the batched `b`, borrowed.
  static const FormulaValue* batched_value(Batched& b, std::size_t i);

  std::expected<void, QueryError> add(std::span<const FormulaValue> row);

  std::expected<void, QueryError> add_columns(const ColumnRun& run);

  // Finds the groups of rows `from` to `stop` of the run (a key is a column, a constant or batched),
  // counts their rows and makes the new ones, as `group_of_row` would for each row but for the
  // host's check; `value_at` as in `add_columns`.
  template <class ValueAt>
  void group_stretch(const ColumnRun& run, std::span<const FormulaValue* const> values,
                     std::span<const double* const> numbers, std::span<const ValueCodes> codes,
                     const ValueAt& value_at, std::size_t from, std::size_t stop);

  // Finds the groups of a stretch of rows whose keys' numbers are in `run_ids` (a single key's
  // already in `found`), counts their rows and makes the new ones, as `group_of_row` would for
  // each row but for the host's check; `key_at(j)(k)` is key k of the stretch's row j.
  template <class KeyAt>
  void groups_of_stretch(std::span<std::uint32_t> found, const KeyAt& key_at) {
    const std::size_t m = found.size();
    if (key_ids.size() == 1) {
      // Its new numbers first come in order.
      for (std::size_t j = 0; j < m && counts.size() < key_ids[0].size(); ++j) {
        if (found[j] == counts.size()) new_group(key_at(j));
      }
    } else {
      // The first two keys' pairs of the rows a few ahead are asked for early: a large grouping
      // keeps them far beyond the cache.
      constexpr std::size_t kPairsAhead = 8;
      for (std::size_t j = 0; j < m; ++j) {
        if (j + kPairsAhead < m) key_pairs[0].prefetch(run_ids[0][j + kPairsAhead], run_ids[1][j + kPairsAhead]);
        const auto [at, added] = group_of_ids([&](std::size_t k) { return run_ids[k][j]; });
        if (added) new_group(key_at(j));
        found[j] = at;
      }
    }
    // The counts of many groups are met at random: those a few rows ahead are asked for early.
    constexpr std::size_t kAhead = 8;
    for (std::size_t j = 0; j < m; ++j) {
      if (j + kAhead < m) __builtin_prefetch(&counts[found[j + kAhead]]);
      ++counts[found[j]];
    }
    if (thread_log) note_touched(found);
  }

  // Sets `ids` to the numbers in `key` of the batched key `b`'s values from row `from` of the run on.
  static void batched_key_ids(Batched& b, KeyValueIds& key, std::size_t from, std::span<std::uint32_t> ids);

  // With no group key, once the one group is made: counts rows `i` onwards of a run of `n` into
  // it, up to the next that `group_of_row` would check the host on, as it counts them; where
  // they stop.
  std::size_t count_in_one_group(std::size_t i, std::size_t n) {
    const std::size_t stop = std::min<std::size_t>(n, i + (kRowsPerRunningCheck - 1 - rows % kRowsPerRunningCheck));
    std::fill(pair_groups.begin() + static_cast<std::ptrdiff_t>(i), pair_groups.begin() + static_cast<std::ptrdiff_t>(stop), 0);
    counts[0] += stop - i;
    rows += stop - i;
    return stop;
  }

  // Per origin of `add_from`, its rows' group + 1 (0: none found yet), while the group keys read
  // only columns from `origin_from` on (`origin_keys`).
  std::vector<std::uint32_t> group_of_origin;
  std::size_t origin_from = 0;
  bool origin_keys = false;
  /// Runs of pairs still to go before `add_joined_run` looks for origins of unknown groups again.
  std::size_t unknown_origins_pause = 0;

  // Only when `plain`. The rows' groups first, then each total over the run: a group still
  // takes its values in the order of its rows, and a total of an own number column reads the
  // numbers where they are held.
  std::expected<void, QueryError> add_joined_run(const JoinedRun& run);

  // Groups the pairs of `run` from `from` on, up to `stop` or the first whose group key, a column
  // of the scope part, holds anything but a number: their keys numbered key by key, their groups
  // found in order, as `group_of_row` finds them but for the host's check; where it stopped.
  // Out of line: inlined, it slowed the loop of groupings keyed by the joined table.
  [[gnu::noinline]] std::size_t own_number_stretch(const JoinedRun& run, std::size_t from, std::size_t stop);
  /// Per group key, its numbers over a stretch of a joined run.
  std::vector<std::vector<double>> own_keys_numbers;

  static constexpr std::size_t kNoPosition = SIZE_MAX;
  /// Sums up to this many are read from the nearer caches.
  static constexpr std::size_t kSumsInCache = std::size_t{1} << 15;

  // How a run holds a total's argument: where `held` (a column the run holds plainly),
  // `number(i, x)` sets `x` to row i's number and says whether it is one.
  template <class NumberAt>
  struct NumbersAt {
    bool held = false;
    NumberAt number;
    /// Where not null, the argument is this batched expression, whose values are a column of texts.
    Batched* texts = nullptr;
  };

  // Adds each total over a run of `n` rows whose groups are `pair_groups`: `value_at(i, e)` is `e`
  // on row i; `numbers_of(argument)` says how the run holds a total's argument (`NumbersAt`), so
  // that a total of numbers held plainly takes them where they stand. A group still takes its
  // values in the order of its rows.
  template <class ValueAt, class NumbersOf>
  [[gnu::noinline]] void add_run_totals(std::size_t n, const ValueAt& value_at, const NumbersOf& numbers_of) {
    for (std::size_t t = 0; t < clauses.totals.size(); ++t) {
      const TotalSpec& total = clauses.totals[t];
      if (total.arguments.empty()) continue;
      const BoundExpr& argument = total.arguments.front();
      const auto numbers = numbers_of(argument);
      const auto general = [&] {
        for (std::size_t i = 0; i < n; ++i) add_value(pair_groups[i], t, *value_at(i, argument));
      };
      if (how.distinct[t] && numbers.held) {
        add_distinct_numbers(n, t, numbers.number, [&](std::size_t i) { add_value(pair_groups[i], t, *value_at(i, argument)); });
        continue;
      }
      if (how.distinct[t] && numbers.texts != nullptr) {
        add_distinct_texts(n, t, *numbers.texts);
        continue;
      }
      if (!how.start[t] || !numbers.held) {
        general();
        continue;
      }
      constexpr std::size_t kStatesAhead = 8;
      const std::size_t place = how.place[t];
      if (how.summed[t] != 0) {
        // Each row's finite number is added to its group's sum; anything else as `add_value` adds it.
        const std::size_t width = how.sum_width;
        const bool one = clauses.group_by.empty();
        // Only a table past the nearer caches is worth asking for ahead of its use.
        const bool ahead = !one && sums.size() > kSumsInCache;
        double* const first = sums.data() + place;
        const std::uint32_t* const group_of = pair_groups.data();
        const auto add_rows = [&](const auto& sum_of) {
          for (std::size_t i = 0; i < n; ++i) {
            if (ahead && i + kStatesAhead < n) __builtin_prefetch(first + group_of[i + kStatesAhead] * width);
            double& sum = sum_of(i);
            double x = 0;
            if (numbers.number(i, x) && std::isfinite(x)) {
              sum += x;
            } else {
              add_to_sum(sum, *value_at(i, argument));
            }
          }
        };
        if (one) {
          add_rows([&](std::size_t) -> double& { return *first; });
        } else if (width == 1) {
          add_rows([&](std::size_t i) -> double& { return first[group_of[i]]; });
        } else {
          add_rows([&](std::size_t i) -> double& { return first[group_of[i] * width]; });
        }
        continue;
      }
      // Each row's finite number goes straight into its group's state where `step` takes it as
      // `add_to_summary` would; anything else takes the general way. The steps are inlined: left
      // to the compiler, the step of MIN and MAX became a call per row once the grouping's code
      // shared a unit with the joins'.
      const auto each = [&]<class S>(std::type_identity<S>, const auto& step) {
        const std::size_t width = how.state_width;
        if (clauses.group_by.empty() && n != 0) {
          // Every row is the one group's: its state is found once, again only after a value
          // took the general way.
          S* state = std::get_if<S>(&running[place].state);
          for (std::size_t i = 0; i < n; ++i) {
            double x = 0;
            if (state != nullptr && numbers.number(i, x) && std::isfinite(x) && step(*state, x)) continue;
            add_value(0, t, *value_at(i, argument));
            state = std::get_if<S>(&running[place].state);
          }
          return;
        }
        for (std::size_t i = 0; i < n; ++i) {
          if (i + kStatesAhead < n) __builtin_prefetch(&running[pair_groups[i + kStatesAhead] * width + place]);
          S* state = std::get_if<S>(&running[pair_groups[i] * width + place].state);
          double x = 0;
          if (state != nullptr && numbers.number(i, x) && std::isfinite(x) && step(*state, x)) continue;
          add_value(pair_groups[i], t, *value_at(i, argument));
        }
      };
      namespace summary = formula::summary;
      std::visit(
          [&]<class S>(const S&) {
            if constexpr (std::is_same_v<S, summary::Mean>) {
              each(std::type_identity<S>{}, [](S& s, double x) __attribute__((always_inline)) {
                s.total += x;
                ++s.count;
                return true;
              });
            } else if constexpr (std::is_same_v<S, summary::CountValues>) {
              each(std::type_identity<S>{}, [](S& s, double) __attribute__((always_inline)) {
                return ++s.count, true;
              });
            } else if constexpr (std::is_same_v<S, summary::Extreme>) {
              // Two finite numbers compare as their doubles, the first of equal ones (0 and -0)
              // kept; a best of another kind is compared the general way.
              each(std::type_identity<S>{}, [](S& s, double x) __attribute__((always_inline)) {
                if (s.best.is_blank()) {
                  s.best = FormulaValue::number(x);
                  return true;
                }
                if (!s.best.is_number() || !std::isfinite(s.best.as_number())) return false;
                const double best = s.best.as_number();
                if (s.direction > 0 ? x > best : x < best) std::get<double>(s.best.v) = x;
                return true;
              });
            } else {
              general();
            }
          },
          how.start[t]->state);
    }
  }

  // Adds the numbers of DISTINCTCOUNT `t` over a run of `n` rows held as doubles: a finite one's
  // word is its bits, as `DistinctKeys` gives them; `other(i)` adds row i's value otherwise.
  // The groups' lists are met at random: where the list of a row a few ahead ends is asked for
  // early, in steps, as reaching it reads the group first.
  template <class NumberAt, class Other>
  void add_distinct_numbers(std::size_t n, std::size_t t, const NumberAt& number, const Other& other) {
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 2 * kAhead < n) __builtin_prefetch(&groups[pair_groups[i + 2 * kAhead]]);
      if (i + kAhead < n) {
        const std::vector<std::uint64_t>& ahead = groups[pair_groups[i + kAhead]].distinct[t].words;
        __builtin_prefetch(ahead.data() + ahead.size());
      }
      double x = 0;
      if (number(i, x) && std::isfinite(x)) {
        groups[pair_groups[i]].distinct[t].add(DistinctKeys::number_word(x), distinct_words);
      } else {
        other(i);
      }
    }
  }

  // Adds the texts of DISTINCTCOUNT `t` over a run of `n` rows, the column of texts of `b`: each
  // distinct text of the column finds its word once, and its rows by the text's id, where the
  // text was copied out and looked up for every row.
  void add_distinct_texts(std::size_t n, std::size_t t, Batched& b) {
    const BatchColumn& c = b.column;
    const std::uint32_t epoch = c.texts->epoch();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t id = c.text_ids[i];
      if (id == RunTexts::kNoText) continue;  // a blank, which DISTINCTCOUNT leaves out
      if (b.word_epochs[id] != epoch) {
        b.word_epochs[id] = epoch;
        b.text_words[id] = distinct_keys.word(FormulaValue::text(*c.texts->texts[id])).value_or(Batched::kNoWord);
      }
      if (b.text_words[id] != Batched::kNoWord) groups[pair_groups[i]].distinct[t].add(b.text_words[id], distinct_words);
    }
  }

  std::vector<std::uint32_t> pair_groups;
  /// Of a joined run, the pairs whose origin's group is not known listed at most.
  static constexpr std::size_t kListedUnknown = 512;
  /// A pair's group while its origin's is not known.
  static constexpr std::uint32_t kUnknownGroup = UINT32_MAX;
  std::vector<FormulaValue> position_numbers;
  FormulaValue spare_number;

  // Where the group of `origin`'s rows is kept; none while the group keys read columns before
  // `from`.
  std::uint32_t* origin_group(std::size_t from, std::uint32_t origin);

  std::expected<void, QueryError> add_from(std::span<const FormulaValue> row, std::size_t from, std::uint32_t origin);

  // What `group_of_row` gives once the grouping has failed (the failure is held, the row
  // ignored), and when the host's check has stopped it (the error is in `stopped`).
  static constexpr std::uint32_t kFailed = UINT32_MAX;
  static constexpr std::uint32_t kStopped = UINT32_MAX - 1;
  std::optional<QueryError> stopped;

  // What a caller of `group_of_row` returns for one of the two above.
  std::expected<void, QueryError> end_of(std::uint32_t at);

  // The group of one row, found or made, its row counted; `value_of(e, held)` is `eval_borrowed`
  // of `e` on the row. With `known`, the row's group + 1 when found before (0 when not: it is
  // then set). The row's totals are not added.
  template <class ValueOf>
  std::uint32_t group_of_row(const ValueOf& value_of, std::uint32_t* known) {
    if (failure) return kFailed;
    // A grouping of millions of rows runs long enough that a deadline must be able to stop it.
    if (rows++ % kRowsPerRunningCheck == kRowsPerRunningCheck - 1) {
      if (auto ok = env.host.check_running(); !ok) {
        stopped = std::move(ok.error());
        return kStopped;
      }
    }
    std::uint32_t at = 0;
    if (known != nullptr && *known != 0) {
      at = *known - 1;
    } else {
      for (std::size_t k = 0; k < clauses.group_by.size(); ++k) {
        key_values[k] = value_of(clauses.group_by[k], held[k]);
        if (key_values[k] == nullptr) {
          (void)fail(std::move(held[k].error()));
          return kFailed;
        }
      }
      for (std::size_t k = 0; k < key_values.size(); ++k) row_ids[k] = key_ids[k].add(*key_values[k]);
      bool added = false;
      std::tie(at, added) = group_of_ids([&](std::size_t k) { return row_ids[k]; });
      if (added) new_group([&](std::size_t k) -> const FormulaValue& { return *key_values[k]; });
      if (known != nullptr) *known = at + 1;
    }
    ++counts[at];
    if (thread_log) note_touched({&at, 1});
    return at;
  }

  // The group of a row whose keys' numbers are `id_of(k)`, and whether it is new (then
  // numbered `next`, by default `counts.size()`, and still to be made).
  template <class IdOf>
  std::pair<std::uint32_t, bool> group_of_ids(const IdOf& id_of, std::optional<std::uint32_t> numbered = {}) {
    const auto next = numbered.value_or(static_cast<std::uint32_t>(counts.size()));
    const std::size_t n = key_ids.size();
    if (n == 0) return {0, counts.empty()};
    // With one key, its numbers come in the order its groups do.
    if (n == 1) return {id_of(0), id_of(0) == next};
    std::uint32_t combined = id_of(0);
    for (std::size_t k = 1;; ++k) {
      PairIds& pairs = key_pairs[k - 1];
      const bool last = k + 1 == n;
      const auto [id, added] = pairs.add(combined, id_of(k), last ? next : static_cast<std::uint32_t>(pairs.size()));
      if (last) return {id, added};
      combined = id;
    }
  }

  // Makes a new group of keys `key_of(k)` (moved from where `key_of` gives an rvalue).
  template <class KeyOf>
  void new_group(const KeyOf& key_of) {
    for (std::size_t k = 0; k < key_ids.size(); ++k) group_keys.push_back(key_of(k));
    if (how.lists()) groups.push_back(how.new_group());
    how.start_running(sums, running);
    counts.push_back(0);
    if (is_part) note_partition();
  }

  // Adds `value` to total `t` of group `at`.
  void add_value(std::uint32_t at, std::size_t t, const FormulaValue& value) {
    if (how.start[t] && how.summed[t] != 0) {
      add_to_sum(sums[std::size_t{at} * how.sum_width + how.place[t]], value);
    } else if (how.start[t]) {
      formula::add_to_summary(running[std::size_t{at} * how.state_width + how.place[t]], value);
    } else if (how.distinct[t]) {
      if (const std::optional<std::uint64_t> w = distinct_keys.word(value)) groups[at].distinct[t].add(*w, distinct_words);
    } else {
      groups[at].collected[t].push_back(value);
    }
  }

  // Folds one row into its group, as `group_of_row` finds it.
  template <class ValueOf>
  std::expected<void, QueryError> fold(const ValueOf& value_of, std::uint32_t* known = nullptr) {
    const std::uint32_t at = group_of_row(value_of, known);
    if (at >= kStopped) return end_of(at);
    for (std::size_t t = 0; t < clauses.totals.size(); ++t) {
      const TotalSpec& total = clauses.totals[t];
      if (total.arguments.empty()) continue;
      const FormulaValue* value = value_of(total.arguments.front(), total_held);
      if (value == nullptr) return fail(std::move(total_held.error()));
      add_value(at, t, *value);
    }
    return {};
  }

  std::expected<void, QueryError> fail(QueryError error);

  // Whether every total's state combines with another's (`merge`).
  [[nodiscard]] bool merges() const;
  // Folds in `part`'s groups, formed over rows that came after these; their keys are moved.
  void merge(State& part);
  // Folds in group `g` of `part` as `merge` does; whether it made a new group.
  bool merge_group(State& part, std::size_t g);
  // Folds group `g` of `part` into group `at`, first made where `added`.
  void merge_group_into(State& part, std::size_t g, std::size_t at, bool added);

  // ---- Morsels merged side by side (grouping_merge.cpp) ----
  //
  // Where the morsels' own groupings are handed over to a grouping that holds nothing yet, each
  // is split by its groups' key hashes into `kPartitions` partitions, and each partition merges
  // the morsels in their order on its own: the threads that read the morsels merge partitions
  // side by side between morsels (`help_merge`), and the rest are merged side by side at the
  // end (`settle_parts`). A group's place is then that of its first morsel and its place there,
  // and its sums are added morsel by morsel in their order, as merging one morsel after another
  // into one table would have made them. Merged one by one, a grouping of thousands of groups
  // took several times as long on four threads as on one.
  static constexpr std::size_t kPartitions = 64;
  struct PartMerge;
  std::unique_ptr<PartMerge> part_merge;  ///< while `parts_handed`
  /// Whether morsels are handed over to be merged side by side: set by the thread that hands
  /// over the first (under the read's own lock), read by those that help (`help_merge`).
  std::atomic<bool> parts_handed{false};
  /// A morsel's own grouping, whose groups note their partitions as they form.
  bool is_part = false;
  /// Where `is_part`: per partition, the groups in it, in the order they formed.
  std::vector<std::vector<std::uint32_t>> partition_groups;
  /// Where `is_part`: per group, the hash of its keys that its partition is taken from.
  std::vector<std::uint64_t> group_hashes;
  // Notes the newest group's partition.
  void note_partition();
  // A hash of the keys `keys` that is equal for keys that are one group's, as `KeyValueIds`
  // numbers them; its top 6 bits are a partition.
  static std::uint64_t keys_hash(const FormulaValue* keys, std::size_t key_count);
  // Whether the keys `a` and `b` are one group's.
  static bool same_keys(const FormulaValue* a, const FormulaValue* b, std::size_t key_count);
  /// Whether the keys' tables number other groups than these (a merge put them in a new order):
  /// they are made again before a row is looked up (`renumber_keys`).
  bool keys_stale = false;
  // Makes the keys' tables again, each group numbered by its place, and forgets what the runs'
  // texts and the rows' origins found in the old ones.
  void renumber_keys();
  /// Where morsels were handed over: the rows since, a morsel of their own handed over after them.
  std::unique_ptr<State> own_rows;
  // Where rows of its own go: here, or once morsels were handed over, into `own_rows`. The side
  // by side merge holds the groups until it settles, so none may form here meanwhile.
  State& rows_into();
  // Hands `own_rows` over, if rows came since the last morsel.
  void hand_own_rows() {
    if (own_rows) take_part(std::move(own_rows));
  }
  // Takes a morsel's grouping, formed over rows that came after every one taken so far.
  void take_part(std::unique_ptr<State> part);
  // Merges what partitions no other thread is merging can take of the morsels handed over.
  void help_merge();
  // Merges every morsel handed over and puts the groups here in their order.
  void settle_parts();
  ~State();
  // Adds the SUMs and AVG totals of the morsel taken since the last end into `sums_before` and
  // `means_before`, and starts them again at 0.
  void end_morsel();
  // The SUMs and AVG totals so far: those set apart, each added to what came since.
  void settle_morsels();

  /// Per group and SUM, the sums of the morsels ended or merged, added morsel by morsel in their
  /// order; empty, or shorter than `sums` (0 past it), where none was.
  std::vector<double> sums_before;
  /// As `sums_before`, per other state, for an AVG's total.
  std::vector<double> means_before;

  // ---- One thread's morsels in a grouping of its own (grouping_threads.cpp) ----
  //
  // A thread's grouping keeps its groups over all the morsels it reads and notes at each one's end
  // what the morsels' fixed order needs: where each group first formed, and per group that took
  // rows, its SUMs and AVG totals over the morsel alone. Merged, the groups go in the order of
  // their first morsel and their place there, and the sums are added morsel by morsel, as one
  // thread reading every morsel in turn made them.
  struct ThreadLog {
    std::vector<std::uint32_t> first_morsel;   ///< per group, the morsel it formed in
    /// Per group formed before the morsel being read, the morsels ended when it last took rows
    /// (`ended`); the groups of this morsel's rows listed once each in `touched`, so that a
    /// morsel's end visits its own groups only, however many more the thread holds.
    std::vector<std::uint32_t> touched_in;
    std::vector<std::uint32_t> touched;
    std::uint32_t ended = 0;
    struct Morsel {
      std::uint32_t morsel;
      std::size_t from;  ///< its first record
    };
    /// The records of the groups of one partition of the keys' hashes (`keys_hash`), so that
    /// each partition adds its own alone when merged.
    struct Records {
      std::vector<Morsel> morsels;
      std::vector<std::uint32_t> groups;  ///< per record, its group
      std::vector<double> values;         ///< per record, its SUMs and then its AVG totals
    };
    std::vector<Records> records = std::vector<Records>(kPartitions);
    std::vector<std::size_t> means;     ///< the places of the AVG states
    std::vector<std::size_t> extremes;  ///< the places of the MIN and MAX states
    /// Per group and MIN or MAX, its best when last looked at and the morsel it came from.
    std::vector<FormulaValue> best_seen;
    std::vector<std::uint32_t> best_morsel;
    std::optional<std::uint32_t> failed_in;  ///< the morsel whose rows failed the grouping
  };
  std::unique_ptr<ThreadLog> thread_log;  ///< where the grouping is one thread's
  /// The threads' groupings (`GroupForming`s with a `thread_log`) not merged yet.
  std::vector<std::unique_ptr<RowSink>> thread_parts;
  std::uint64_t thread_morsels = 0;  ///< the morsels numbered for `thread_parts` so far
  // Merges `thread_parts`, if any.
  void settle_threads();
  // Notes the end of morsel `k` in `thread_log`.
  void end_thread_morsel(std::uint32_t k);
  // Notes in `thread_log` that the groups `found` took rows.
  [[gnu::noinline]] void note_touched(std::span<const std::uint32_t> found);
  // Folds in the groupings of the threads of one run (`thread_log`), as `merge_threads` tells.
  void merge_threads(std::span<State* const> parts);
};

// Tells apart the words of each of `lists` on up to `threads` threads: the lists share them out,
// and a long list is shared out itself, each thread taking the words whose hashes fall to it.
// A grouping's lists were otherwise told apart one after another as it finished, and a distinct
// count of a million values over all rows was one thread's whatever the workers.
void tell_apart_side_by_side(std::size_t threads, std::span<DistinctValues* const> lists);

// The DISTINCTCOUNT lists of `groups`.
std::vector<DistinctValues*> distinct_lists(const TotalPlan& how, std::span<Group> groups);

// Folds `part`, the state of rows that came after those of `into`, into `into`: what the later
// rows would have made of it one by one, but for the order in which a SUM's or an AVG's numbers
// are added.
void merge_summary(formula::SummaryAccumulator& into, const formula::SummaryAccumulator& part);

}  // namespace tabrix::query
