#include "tabrix-query/select/run/grouping.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tabrix-formula/across_rows.hpp"
#include "tabrix-formula/eval.hpp"
#include "tabrix-formula/js.hpp"
#include "tabrix-formula/value.hpp"
#include "tabrix-query/select/bind/bind.hpp"
#include "tabrix-query/select/bind/grouped_bind.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "tabrix-query/select/rows/rows.hpp"
#include "tabrix-query/select/run/batch_eval.hpp"
#include "tabrix-query/select/run/distinct_top.hpp"
#include "tabrix-query/select/run/eval.hpp"
#include "tabrix-query/select/run/memory_budget.hpp"
#include "tabrix-query/select/run/ordering.hpp"
#include "tabrix-query/select/run/row_eval.hpp"

namespace tabrix::query {

namespace {

// Per-value memory of a collected total argument, as the budget counts it.
constexpr std::uint64_t kCollectedValueBytes = 24;

/// The distinct ones among a list of 64-bit words, told apart in a table kept from list to list:
/// a group's words are counted while they are still in cache, which sorting them took several
/// times as long for.
class DistinctWords {
 public:
  /// Leaves in `words` each of them once, in no particular order.
  void keep_distinct(std::vector<std::uint64_t>& words) {
    if (words.size() > kMostHashed) {
      // A table as large would hold twice the list again: sorted where it stands instead.
      std::sort(words.begin(), words.end());
      words.erase(std::unique(words.begin(), words.end()), words.end());
      return;
    }
    std::size_t size = 16;
    while (size < 2 * words.size()) size *= 2;
    if (slots_.size() < size) slots_.resize(size);
    ++round_;
    const std::size_t mask = size - 1;
    std::size_t kept = 0;
    for (const std::uint64_t w : words) {
      for (std::size_t at = static_cast<std::size_t>(hash_.word(w)) & mask;; at = (at + 1) & mask) {
        Slot& slot = slots_[at];
        if (slot.round != round_) {
          slot = Slot{w, round_};
          words[kept++] = w;
          break;
        }
        if (slot.word == w) break;
      }
    }
    words.resize(kept);
  }

 private:
  static constexpr std::size_t kMostHashed = std::size_t{1} << 16;
  struct Slot {
    std::uint64_t word = 0;
    std::uint64_t round = 0;  ///< the list it holds a word of; older ones are free
  };
  KeyTextsHash hash_;
  std::vector<Slot> slots_;
  std::uint64_t round_ = 0;
};

/// The words DISTINCTCOUNT tells values apart by, over a whole statement: two values count once
/// exactly when their words are equal, as when their `distinct_count_key`s are. A finite number
/// is the bits of its double (both zeros as 0: they print alike, and two other doubles print
/// alike only when they are the same). Any other value is the number of its key among all keys
/// met, tagged as a NaN's bits, which no finite number has; but a key that is the text of a finite
/// number stands for that number's bits, so that the number 2 and the text "2" count once.
/// Each distinct text is folded once: later rows with it find its word by its bytes.
class DistinctKeys {
 public:
  /// The word of `value`; none for an empty one, which DISTINCTCOUNT leaves out.
  [[nodiscard]] std::optional<std::uint64_t> word(const FormulaValue& value) {
    if (value.is_number() && std::isfinite(value.as_number())) return number_word(value.as_number());
    if (value.is_empty()) return std::nullopt;
    if (!value.is_text()) return key_word(formula::distinct_count_key(value));
    const std::string& t = value.as_text();
    const auto [id, added] = texts_.add(t);
    if (added) text_words_.push_back(key_word(formula::distinct_count_key(value)));
    return text_words_[id];
  }

  /// The word of the finite number `x`.
  [[nodiscard]] static std::uint64_t number_word(double x) noexcept {
    return std::bit_cast<std::uint64_t>(x == 0 ? 0.0 : x);
  }

  void clear() {
    texts_.clear();
    text_words_ = {};
    keys_.clear();
    key_words_ = {};
  }

 private:
  static constexpr std::uint64_t kKeyTag = 0x7FF8'0000'0000'0000ULL;

  // Once per distinct key.
  std::uint64_t key_word(const std::string& key) {
    const auto [id, added] = keys_.add(key);
    if (!added) return key_words_[id];
    std::uint64_t w = kKeyTag | id;
    // A finite number's text reads back as that number (it is the shortest that does), so the
    // one number a key can be the text of is the one it reads as.
    double x = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), x);
    if (error == std::errc() && end == key.data() + key.size() && std::isfinite(x) &&
        formula::js_number_to_text(x) == key) {
      w = number_word(x);
    }
    key_words_.push_back(w);
    return w;
  }

  KeyIds texts_;                          ///< the texts met, by their bytes as they stand
  std::vector<std::uint64_t> text_words_;  ///< per text of `texts_`, its word
  KeyIds keys_;                           ///< the keys met
  std::vector<std::uint64_t> key_words_;   ///< per key of `keys_`, its word
};

/// The values of a DISTINCTCOUNT in one group, as the words `DistinctKeys` gives them, told apart
/// at the end and, while the group's values repeat, whenever the list would grow past its room: a
/// group of repeats holds about twice its distinct values, not one word per row (a million rows of
/// ten thousand customers in eight regions held 8 MB of words, nearly all repeats). A pass that
/// finds most words distinct is the group's last before the end, so that a group of distinct
/// values is not passed over at every doubling.
struct DistinctValues {
  std::vector<std::uint64_t> words;
  bool repeats = true;  ///< whether the last pass over the list found it mostly repeats

  void add(std::uint64_t w, DistinctWords& distinct) {
    if (repeats && words.size() == words.capacity() && words.size() >= kLeastTold) {
      const std::size_t before = words.size();
      distinct.keep_distinct(words);
      repeats = 2 * words.size() <= before;
      // Room for as many again as are distinct, so that the next pass comes no sooner.
      words.reserve(std::max(words.capacity(), 2 * words.size()));
    }
    words.push_back(w);
  }

  [[nodiscard]] FormulaValue finish(DistinctWords& distinct) {
    distinct.keep_distinct(words);
    return FormulaValue::number(static_cast<double>(words.size()));
  }

 private:
  /// Shorter lists are only told apart at the end.
  static constexpr std::size_t kLeastTold = 64;
};

// A group's keys, its rows counted and its totals summed as they go are kept apart from it, for
// all groups in a row, so that a run of rows reaches them without going through the group; a
// group is made only where some total keeps a list.
struct Group {
  std::vector<std::vector<FormulaValue>> collected;  ///< per total that is not summed as it goes
  std::vector<DistinctValues> distinct;              ///< per total; used by DISTINCTCOUNT only
};

/// How each total is computed: summed as its values come (the same additions in the same order
/// as over the collected list, without holding the list), counted as distinct values come, or
/// collected and summed at the end.
///
/// A SUM's state is one double, kept in a list of doubles of its own (`sums`) rather than in a
/// `SummaryAccumulator`, eight times its size: a grouping of 200,000 groups reached 13 MB of
/// states at random for every row, where its sums take 1.6 MB.
struct TotalPlan {
  std::vector<std::optional<formula::SummaryAccumulator>> start;  ///< per total; none: collected
  std::vector<std::uint8_t> distinct;                              ///< per total: a DISTINCTCOUNT
  bool collects = false;                                           ///< some total collects its values
  bool counts_distinct = false;                                    ///< some total is a DISTINCTCOUNT
  /// Per total with a `start`, its place among a group's sums (a SUM) or among its other states.
  std::vector<std::size_t> place;
  std::vector<std::uint8_t> summed;  ///< per total: a SUM, kept among the sums
  std::size_t sum_width = 0;         ///< sums per group
  std::size_t state_width = 0;       ///< other states per group

  explicit TotalPlan(std::span<const TotalSpec> totals) {
    for (const TotalSpec& total : totals) {
      std::string name = total.name;
      for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      const bool is_distinct = !total.arguments.empty() && name == "DISTINCTCOUNT";
      distinct.push_back(is_distinct ? 1 : 0);
      counts_distinct = counts_distinct || is_distinct;
      if (total.arguments.empty() || is_distinct) {
        start.emplace_back();
      } else {
        start.push_back(formula::start_summary(name, true));
        if (!start.back()) collects = true;
      }
      const bool sum = start.back() && std::holds_alternative<formula::summary::Sum>(start.back()->state);
      summed.push_back(sum ? 1 : 0);
      place.push_back(!start.back() ? 0 : sum ? sum_width++ : state_width++);
    }
  }

  /// Whether some total keeps a list per group: only then are groups made.
  [[nodiscard]] bool lists() const noexcept {
    return collects || counts_distinct;
  }

  [[nodiscard]] Group new_group() const {
    Group g{std::vector<std::vector<FormulaValue>>(collects ? start.size() : 0), {}};
    if (counts_distinct) g.distinct.resize(start.size());
    return g;
  }

  /// Appends a new group's sums and other states of its totals to `sums` and `running`.
  void start_running(std::vector<double>& sums, std::vector<formula::SummaryAccumulator>& running) const {
    sums.resize(sums.size() + sum_width, 0.0);
    for (std::size_t t = 0; t < start.size(); ++t) {
      if (start[t] && summed[t] == 0) running.push_back(*start[t]);
    }
  }
};

/// Adds `value` to the SUM whose total is `total`, as `add_to_summary` adds it to a SUM's state.
void add_to_sum(double& total, const FormulaValue& value) {
  if (value.is_number() && std::isfinite(value.as_number())) {
    total += value.as_number();
    return;
  }
  formula::SummaryAccumulator state{formula::summary::Sum{total}};
  formula::add_to_summary(state, value);
  total = std::get<formula::summary::Sum>(state.state).total;
}

// Appends the group's totals to `row`: `sums` and `running` hold the group's sums and other
// states of its totals, `count` its rows. What the group collected for them is let go.
void append_totals(Group& group, std::span<const double> sums, std::span<const formula::SummaryAccumulator> running,
                   std::uint64_t count, std::span<const TotalSpec> totals, const TotalPlan& plan,
                   DistinctWords& distinct, Row& row) {
  for (std::size_t t = 0; t < totals.size(); ++t) {
    const TotalSpec& total = totals[t];
    if (total.arguments.empty()) {
      row.push_back(FormulaValue::number(static_cast<double>(count)));
      continue;
    }
    std::optional<FormulaValue> extra;
    if (!total.parameters.empty()) extra = total.parameters.front();
    if (plan.start[t] && plan.summed[t] != 0) {
      const formula::SummaryAccumulator state{formula::summary::Sum{sums[plan.place[t]]}};
      row.push_back(formula::finish_summary(state, extra.value_or(FormulaValue{})));
      continue;
    }
    if (plan.start[t]) {
      row.push_back(formula::finish_summary(running[plan.place[t]], extra.value_or(FormulaValue{})));
      continue;
    }
    if (plan.distinct[t]) {
      row.push_back(group.distinct[t].finish(distinct));
      group.distinct[t] = {};
      continue;
    }
    row.push_back(formula::aggregate_by_name(total.name, group.collected[t], extra));
    group.collected[t] = {};
  }
}

std::expected<void, QueryError> add_window_columns(const QueryEnv& env, const GroupedClauses& clauses,
                                                   std::size_t base, std::vector<Row>& grouped) {
  const formula::EvalContext context = env.eval_context();
  for (const WindowSpec& window : clauses.windows) {
    auto values = eval_list_over_rows(resolve_window_refs(window.argument, base), grouped, context);
    if (!values) return std::unexpected(std::move(values.error()));
    std::optional<std::vector<FormulaValue>> order;
    if (window.second) {
      auto second = eval_list_over_rows(resolve_window_refs(*window.second, base), grouped, context);
      if (!second) return std::unexpected(std::move(second.error()));
      order = std::move(*second);
    }
    std::optional<FormulaValue> direction;
    if (!window.parameters.empty()) direction = FormulaValue::text(window.parameters.front());
    std::optional<std::span<const FormulaValue>> order_view;
    if (order) order_view = std::span<const FormulaValue>(*order);
    std::vector<FormulaValue> results = formula::across_rows_values(window.name, *values, order_view, direction);
    for (std::size_t i = 0; i < grouped.size(); ++i) {
      grouped[i].push_back(i < results.size() ? std::move(results[i]) : FormulaValue());
    }
  }
  return {};
}

}  // namespace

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
  // The key values are borrowed where they stand and copied only into a new group: a text key
  // read from the row would otherwise be copied for every row.
  std::vector<EvalResult> held;
  std::vector<const FormulaValue*> key_values;
  EvalResult total_held;
  std::uint64_t rows = 0;
  std::optional<QueryError> failure;
  bool charges_groups = true;  ///< whether `finish` charges the grouping's own memory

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
  };
  std::vector<Batched> batched;
  std::vector<std::uint32_t> selection;  ///< the rows of the run being folded

  // Whether the run can be folded column by column, the values of the batched expressions
  // worked out. A run on which one fails is declined: row by row, its rows before the failing
  // one are folded and the failure is met where the row evaluator meets it.
  bool takes_columns(const ColumnRun& run) {
    if (plain) return true;
    if (!by_columns) return false;
    if (failure) return true;  // nothing more is folded
    selection.resize(run.end - run.begin);
    std::iota(selection.begin(), selection.end(), static_cast<std::uint32_t>(run.begin));
    for (Batched& b : batched) {
      b.compiled.evaluate(run, selection, context, *b.scratch, b.column);
      if (b.column.first_error) return false;
      if (b.column.form == BatchColumn::Form::Texts && b.text_keys.size() < b.column.texts->size()) {
        b.text_keys.resize(b.column.texts->size(), 0);
      }
    }
    return true;
  }

  // The batched expression `e` is, if it is one.
  Batched* batched_of(const BoundExpr& e) {
    for (Batched& b : batched) {
      if (b.expr == &e) return &b;
    }
    return nullptr;
  }

  // Row `i`'s value of the batched `b`, borrowed.
  static const FormulaValue* batched_value(Batched& b, std::size_t i) {
    const BatchColumn& c = b.column;
    if (c.form == BatchColumn::Form::Values) return &c.values[i];
    // A text or number is written over the reading's own, with no value made and let go for it.
    auto* text = std::get_if<std::string>(&b.reading.v);
    if (c.form == BatchColumn::Form::Numbers && c.blank[i] == 0 && b.reading.is_number()) {
      std::get<double>(b.reading.v) = c.numbers[i];
    } else if (c.form == BatchColumn::Form::Texts && c.text_ids[i] != RunTexts::kNoText && text != nullptr) {
      text->assign(*c.texts->texts[c.text_ids[i]]);
    } else {
      b.reading = b.column.value(i);
    }
    return &b.reading;
  }

  std::expected<void, QueryError> add(std::span<const FormulaValue> row) {
    return fold([&](const BoundExpr& e, EvalResult& h) { return eval_borrowed(e, row, context, h); });
  }

  std::expected<void, QueryError> add_columns(const ColumnRun& run) {
    static const FormulaValue kBlank;
    // Per row position, the run's values there, or its doubles, each row's written over the
    // position's own number: a key and a total that read the same column find the same value.
    const auto [values, numbers] = run.position_columns();
    std::vector<FormulaValue> as_numbers;
    if (std::ranges::any_of(numbers, [](const double* x) { return x != nullptr; }))
      as_numbers.resize(run.width, FormulaValue::number(0));
    // What `eval_borrowed` finds in the row built of the run's row `begin + i`.
    const auto value_at = [&](std::size_t i, const BoundExpr& e) -> const FormulaValue* {
      if (const auto* c = std::get_if<bound::Const>(&e.node)) return &c->value;
      const auto* column = std::get_if<bound::Column>(&e.node);
      if (column == nullptr) return batched_value(*batched_of(e), i);
      const std::size_t p = column->index;
      if (p >= run.width) return &kBlank;
      if (values[p] != nullptr) return values[p] + run.begin + i;
      if (numbers[p] == nullptr) return &kBlank;
      std::get<double>(as_numbers[p].v) = numbers[p][run.begin + i];
      return &as_numbers[p];
    };
    // The rows' groups first, then each total over the run.
    const std::size_t n = run.end - run.begin;
    pair_groups.resize(n);
    // With no group key, every row after the first is the one group's: the rows up to the next
    // that `group_of_row` would check the host on are counted here, as it counts them. With
    // keys, those rows' keys are numbered key by key where the run holds them, then their
    // groups found in row order, as `group_of_row` finds them.
    const bool one_group = clauses.group_by.empty();
    for (std::size_t i = 0; i < n;) {
      if (one_group && !counts.empty()) {
        i = count_in_one_group(i, n);
        if (i == n) break;
      } else if (!one_group) {
        if (failure) return {};
        const std::size_t stop = std::min<std::size_t>(n, i + (kRowsPerRunningCheck - 1 - rows % kRowsPerRunningCheck));
        group_stretch(run, values, numbers, value_at, i, stop);
        rows += stop - i;
        i = stop;
        if (i == n) break;
      }
      const std::uint32_t at = group_of_row([&](const BoundExpr& e, EvalResult&) { return value_at(i, e); }, nullptr);
      if (at >= kStopped) return end_of(at);
      pair_groups[i++] = at;
    }
    add_run_totals(n, value_at, [&](const BoundExpr& argument) {
      const auto* column = std::get_if<bound::Column>(&argument.node);
      const double* held = column != nullptr && column->index < run.width ? numbers[column->index] : nullptr;
      const double* from = held != nullptr ? held + run.begin : nullptr;
      // A batched argument's numbers are taken as held ones but for its blanks, which take the
      // general way.
      const std::uint8_t* blank = nullptr;
      const Batched* b = column == nullptr ? batched_of(argument) : nullptr;
      if (b != nullptr && b->column.form == BatchColumn::Form::Numbers) {
        from = b->column.numbers.data();
        blank = b->column.blank.data();
      }
      return NumbersAt{from != nullptr, [from, blank](std::size_t i, double& x) {
                         x = from[i];
                         return blank == nullptr || blank[i] == 0;
                       }};
    });
    return {};
  }

  // Finds the groups of rows `from` to `stop` of the run (a key is a column, a constant or batched),
  // counts their rows and makes the new ones, as `group_of_row` would for each row but for the
  // host's check; `value_at` as in `add_columns`.
  template <class ValueAt>
  void group_stretch(const ColumnRun& run, std::span<const FormulaValue* const> values,
                     std::span<const double* const> numbers, const ValueAt& value_at, std::size_t from,
                     std::size_t stop) {
    const std::size_t m = stop - from;
    if (m == 0) return;
    const std::span<std::uint32_t> found(pair_groups.data() + from, m);
    const bool single = key_ids.size() == 1;
    for (std::size_t k = 0; k < key_ids.size(); ++k) {
      // A single key's numbers are its groups.
      std::vector<std::uint32_t>& listed = run_ids[k];
      if (!single) listed.resize(m);
      const std::span<std::uint32_t> ids = single ? found : std::span<std::uint32_t>(listed);
      const BoundExpr& key = clauses.group_by[k];
      const auto* column = std::get_if<bound::Column>(&key.node);
      const std::size_t p = column != nullptr ? column->index : run.width;
      if (p < run.width && numbers[p] != nullptr) {
        key_ids[k].add_numbers(std::span(numbers[p] + run.begin + from, m), ids);
      } else if (p < run.width && values[p] != nullptr) {
        key_ids[k].add_values(std::span(values[p] + run.begin + from, m), ids);
      } else if (Batched* b = column == nullptr ? batched_of(key) : nullptr) {
        batched_key_ids(*b, key_ids[k], from, ids);
      } else {
        std::fill(ids.begin(), ids.end(), key_ids[k].add(*value_at(from, key)));
      }
    }
    groups_of_stretch(found, [&](std::size_t j) {
      return [&, j](std::size_t k) -> const FormulaValue& { return *value_at(from + j, clauses.group_by[k]); };
    });
  }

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
  }

  // Sets `ids` to the numbers in `key` of the batched key `b`'s values from row `from` of the run on.
  static void batched_key_ids(Batched& b, KeyValueIds& key, std::size_t from, std::span<std::uint32_t> ids) {
    const BatchColumn& c = b.column;
    const std::size_t m = ids.size();
    switch (c.form) {
      case BatchColumn::Form::Numbers: {
        const std::span<const std::uint8_t> blank(c.blank.data() + from, m);
        if (std::ranges::none_of(blank, [](std::uint8_t x) { return x != 0; })) {
          key.add_numbers(std::span(c.numbers.data() + from, m), ids);
          return;
        }
        for (std::size_t j = 0; j < m; ++j) {
          ids[j] = blank[j] != 0 ? key.add(FormulaValue::blank()) : key.add_number(c.numbers[from + j]);
        }
        return;
      }
      case BatchColumn::Form::Texts:
        // Each distinct text is looked up once; its rows find its number by the text's id.
        for (std::size_t j = 0, epoch = c.texts->epoch(); j < m; ++j) {
          const std::uint32_t t = c.text_ids[from + j];
          if (t == RunTexts::kNoText) {
            ids[j] = key.add(FormulaValue::blank());
            continue;
          }
          std::uint64_t& known = b.text_keys[t];
          if (known >> 32 != epoch) known = (std::uint64_t{epoch} << 32) | key.add_text(*c.texts->texts[t]);
          ids[j] = static_cast<std::uint32_t>(known);
        }
        return;
      case BatchColumn::Form::Truth:
        for (std::size_t j = 0; j < m; ++j) ids[j] = key.add(FormulaValue::boolean(c.truth[from + j] != 0));
        return;
      case BatchColumn::Form::Values:
        key.add_values(std::span(c.values.data() + from, m), ids);
        return;
    }
  }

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
  std::expected<void, QueryError> add_joined_run(const JoinedRun& run) {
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

  // Groups the pairs of `run` from `from` on, up to `stop` or the first whose group key, a column
  // of the scope part, holds anything but a number: their keys numbered key by key, their groups
  // found in order, as `group_of_row` finds them but for the host's check; where it stopped.
  // Out of line: inlined, it slowed the loop of groupings keyed by the joined table.
  [[gnu::noinline]] std::size_t own_number_stretch(const JoinedRun& run, std::size_t from, std::size_t stop) {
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
  };

  // Adds each total over a run of `n` rows whose groups are `pair_groups`: `value_at(i, e)` is `e`
  // on row i; `numbers_of(argument)` says how the run holds a total's argument (`NumbersAt`), so
  // that a total of numbers held plainly takes them where they stand. A group still takes its
  // values in the order of its rows.
  template <class ValueAt, class NumbersOf>
  void add_run_totals(std::size_t n, const ValueAt& value_at, const NumbersOf& numbers_of) {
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
      // `add_to_summary` would; anything else takes the general way.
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
              each(std::type_identity<S>{}, [](S& s, double x) {
                s.total += x;
                ++s.count;
                return true;
              });
            } else if constexpr (std::is_same_v<S, summary::CountValues>) {
              each(std::type_identity<S>{}, [](S& s, double) { return ++s.count, true; });
            } else if constexpr (std::is_same_v<S, summary::Extreme>) {
              // Two finite numbers compare as their doubles, the first of equal ones (0 and -0)
              // kept; a best of another kind is compared the general way.
              each(std::type_identity<S>{}, [](S& s, double x) {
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

  std::vector<std::uint32_t> pair_groups;
  /// Of a joined run, the pairs whose origin's group is not known listed at most.
  static constexpr std::size_t kListedUnknown = 512;
  /// A pair's group while its origin's is not known.
  static constexpr std::uint32_t kUnknownGroup = UINT32_MAX;
  std::vector<FormulaValue> position_numbers;
  FormulaValue spare_number;

  // Where the group of `origin`'s rows is kept; none while the group keys read columns before
  // `from`.
  std::uint32_t* origin_group(std::size_t from, std::uint32_t origin) {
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

  std::expected<void, QueryError> add_from(std::span<const FormulaValue> row, std::size_t from, std::uint32_t origin) {
    const auto value_of = [&](const BoundExpr& e, EvalResult& h) { return eval_borrowed(e, row, context, h); };
    return fold(value_of, origin_group(from, origin));
  }

  // What `group_of_row` gives once the grouping has failed (the failure is held, the row
  // ignored), and when the host's check has stopped it (the error is in `stopped`).
  static constexpr std::uint32_t kFailed = UINT32_MAX;
  static constexpr std::uint32_t kStopped = UINT32_MAX - 1;
  std::optional<QueryError> stopped;

  // What a caller of `group_of_row` returns for one of the two above.
  std::expected<void, QueryError> end_of(std::uint32_t at) {
    if (at == kStopped) return std::unexpected(std::move(*std::exchange(stopped, std::nullopt)));
    return {};
  }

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
    return at;
  }

  // The group of a row whose keys' numbers are `id_of(k)`, and whether it is new (then
  // numbered `counts.size()`, and still to be made).
  template <class IdOf>
  std::pair<std::uint32_t, bool> group_of_ids(const IdOf& id_of) {
    const auto next = static_cast<std::uint32_t>(counts.size());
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

  // Makes a new group of keys `key_of(k)`.
  template <class KeyOf>
  void new_group(const KeyOf& key_of) {
    for (std::size_t k = 0; k < key_ids.size(); ++k) group_keys.push_back(key_of(k));
    if (how.lists()) groups.push_back(how.new_group());
    how.start_running(sums, running);
    counts.push_back(0);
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

  std::expected<void, QueryError> fail(QueryError error) {
    failure = std::move(error);
    group_keys.clear();
    groups.clear();
    sums.clear();
    running.clear();
    counts.clear();
    key_ids.assign(key_ids.size(), KeyValueIds{});
    key_pairs.assign(key_pairs.size(), PairIds{});
    distinct_keys.clear();
    return {};
  }
};

void collect_grouped_columns(const GroupedClauses& clauses, std::vector<std::size_t>& out) {
  for (const BoundExpr& key : clauses.group_by) collect_columns(key, out);
  for (const TotalSpec& total : clauses.totals) {
    for (const BoundExpr& argument : total.arguments) collect_columns(argument, out);
  }
}

GroupForming::GroupForming(const QueryEnv& env, const GroupedClauses& clauses, bool charges_groups)
    : state_(std::make_unique<State>(env, clauses)) {
  state_->charges_groups = charges_groups;
  std::vector<std::size_t> read;
  collect_grouped_columns(clauses, read);
  for (const std::size_t p : read) {
    if (p >= reads_.size()) reads_.resize(p + 1, 0);
    reads_[p] = 1;
  }
}

GroupForming::~GroupForming() = default;

std::expected<void, QueryError> GroupForming::add(std::span<const FormulaValue> row) { return state_->add(row); }

std::expected<void, QueryError> GroupForming::add_from(std::span<const FormulaValue> row, std::size_t from,
                                                       std::uint32_t origin) {
  return state_->add_from(row, from, origin);
}

bool GroupForming::takes_joined() const { return state_->plain; }

bool GroupForming::holds_rows() const { return !state_->charges_groups; }

bool GroupForming::reads_position(std::size_t position) const {
  return position < reads_.size() && reads_[position] != 0;
}

std::expected<void, QueryError> GroupForming::add_joined_run(const JoinedRun& run) {
  if (!state_->plain) return RowSink::add_joined_run(run);
  return state_->add_joined_run(run);
}

std::expected<void, QueryError> GroupForming::add_columns(const ColumnRun& run) {
  if (!state_->takes_columns(run)) return RowSink::add_columns(run);
  return state_->add_columns(run);
}

namespace {

PlanNode aggregate_node(const GroupedClauses& clauses, std::uint64_t rows_in, std::size_t rows_out, PlanNode plan) {
  PlanNode node = new_plan_node(
      "Aggregate", clauses.group_by.empty() ? std::string("one group")
                                            : fmt::format("{} group keys", clauses.group_by.size()));
  node.rows_in = rows_in;
  node.rows_out = rows_out;
  node.children.push_back(std::move(plan));
  return node;
}

}  // namespace

std::expected<TableRows, QueryError> GroupForming::finish(PlanNode plan) { return finish_into(std::move(plan), nullptr); }

bool GroupForming::makes_table(const GroupedClauses& clauses) { return clauses.windows.empty(); }

std::expected<TableColumns, QueryError> GroupForming::finish_table(PlanNode plan) {
  TableColumns out{ColumnTable(state_->clauses.group_by.size() + state_->clauses.totals.size()), {}};
  auto done = finish_into(std::move(plan), &out.table);
  if (!done) return std::unexpected(std::move(done.error()));
  out.plan = std::move(done->plan);
  return out;
}

std::expected<TableRows, QueryError> GroupForming::finish_into(PlanNode plan, ColumnTable* table) {
  State& s = *state_;
  if (s.failure) return std::unexpected(std::move(*s.failure));
  const GroupedClauses& clauses = s.clauses;
  const QueryEnv& env = s.env;
  const formula::EvalContext& context = s.context;
  const std::uint64_t rows_in = s.rows;
  std::vector<FormulaValue> group_keys = std::move(s.group_keys);
  std::vector<Group> groups = std::move(s.groups);
  std::vector<double> sums = std::move(s.sums);
  std::vector<formula::SummaryAccumulator> running = std::move(s.running);
  std::vector<std::uint64_t> counts = std::move(s.counts);
  s.key_ids = {};
  s.key_pairs = {};
  s.distinct_keys.clear();
  const bool lists = s.how.lists();
  if (counts.empty() && clauses.group_by.empty()) {
    if (lists) groups.push_back(s.how.new_group());
    s.how.start_running(sums, running);
    counts.push_back(0);
  }

  const std::uint64_t per_row = std::max<std::uint64_t>(clauses.totals.size(), 1) * kCollectedValueBytes;
  if (s.charges_groups) {
    if (auto ok = charge_memory(env, rows_in * per_row); !ok) return std::unexpected(std::move(ok.error()));
  }

  std::vector<Row> grouped;
  DistinctWords distinct;
  const std::size_t width = clauses.totals.size();
  const std::size_t sum_width = s.how.sum_width;
  const std::size_t state_width = s.how.state_width;
  const std::size_t key_count = clauses.group_by.size();
  // The HAVING is tested on a row reused from group to group, holding the group's totals and
  // the keys it reads: a row is made only for a group that passes, and of a large grouping most
  // may not.
  std::vector<std::uint8_t> having_reads;
  if (clauses.having) {
    std::vector<std::size_t> read;
    collect_columns(*clauses.having, read);
    having_reads.resize(key_count, 0);
    for (const std::size_t p : read) {
      if (p < key_count) having_reads[p] = 1;
    }
  } else if (table == nullptr) {
    grouped.reserve(counts.size());
  }
  Row tested;
  Group no_lists;
  // A result row of the group's keys, with room for its totals.
  const auto keys_row = [&](std::size_t g) {
    Row row;
    row.reserve(key_count + width);
    const auto keys = group_keys.begin() + static_cast<std::ptrdiff_t>(g * key_count);
    std::move(keys, keys + static_cast<std::ptrdiff_t>(key_count), std::back_inserter(row));
    return row;
  };
  for (std::size_t g = 0; g < counts.size(); ++g) {
    const auto group_sums = std::span<const double>(sums).subspan(g * sum_width, sum_width);
    const auto states = std::span<const formula::SummaryAccumulator>(running).subspan(g * state_width, state_width);
    Group& group = lists ? groups[g] : no_lists;
    if (table != nullptr) {
      // The same values as the row below, written by column into a row reused from group to group.
      tested.resize(key_count);
      for (std::size_t k = 0; k < key_count; ++k) tested[k] = std::move(group_keys[g * key_count + k]);
      append_totals(group, group_sums, states, counts[g], clauses.totals, s.how, distinct, tested);
      if (clauses.having) {
        auto keep = condition_holds(*clauses.having, tested, context);
        if (!keep) return std::unexpected(std::move(keep.error()));
        if (!*keep) continue;
      }
      table->append_moved(tested);
      continue;
    }
    if (!clauses.having) {
      Row row = keys_row(g);
      append_totals(group, group_sums, states, counts[g], clauses.totals, s.how, distinct, row);
      grouped.push_back(std::move(row));
      continue;
    }
    tested.resize(key_count);
    for (std::size_t k = 0; k < key_count; ++k) {
      if (having_reads[k] != 0) tested[k] = group_keys[g * key_count + k];
    }
    append_totals(group, group_sums, states, counts[g], clauses.totals, s.how, distinct, tested);
    auto keep = condition_holds(*clauses.having, tested, context);
    if (!keep) return std::unexpected(std::move(keep.error()));
    if (!*keep) continue;
    Row row = keys_row(g);
    std::move(tested.begin() + static_cast<std::ptrdiff_t>(key_count), tested.end(), std::back_inserter(row));
    grouped.push_back(std::move(row));
  }
  group_keys.clear();
  groups.clear();
  sums.clear();
  running.clear();

  if (table != nullptr) return finish_table_rows(s, rows_in, *table, std::move(plan));

  if (!clauses.order_by.empty()) {
    if (auto ok = sort_rows_by_keys(grouped, clauses.order_by, env); !ok) return std::unexpected(std::move(ok.error()));
  }

  const std::size_t base = clauses.group_by.size() + clauses.totals.size();
  if (auto ok = add_window_columns(env, clauses, base, grouped); !ok) return std::unexpected(std::move(ok.error()));

  std::vector<BoundExpr> items;
  items.reserve(clauses.items.size());
  for (const BoundExpr& item : clauses.items) items.push_back(resolve_window_refs(item, base));
  // A SELECT list of the keys and totals themselves, as most are, only moves the values of each
  // grouped row: a result row is not made and the grouped one freed for each of the groups.
  const std::optional<std::vector<std::size_t>> reordered =
      grouped.empty() ? std::nullopt : column_order(items, grouped.front().size());
  std::vector<FormulaValue> held;
  std::vector<Row> result;
  result.reserve(grouped.size());
  for (Row& row : grouped) {
    if (reordered && row.size() == reordered->size()) {
      reorder_columns(row, *reordered, held);
      result.push_back(std::move(row));
      continue;
    }
    auto values = eval_list(items, row, context);
    if (!values) return std::unexpected(std::move(values.error()));
    result.push_back(std::move(*values));
  }

  PlanNode node = aggregate_node(clauses, rows_in, result.size(), std::move(plan));
  return TableRows{std::move(result), std::move(node)};
}

// The grouped ORDER BY and the SELECT list over the groups' rows held by column, as `finish`
// sorts and projects them listed: the same keys and items evaluated in the same order, the rows
// moved by a permutation and a SELECT list of the keys and totals themselves by moving columns.
std::expected<TableRows, QueryError> GroupForming::finish_table_rows(State& s, std::uint64_t rows_in,
                                                                      ColumnTable& table, PlanNode plan) {
  const GroupedClauses& clauses = s.clauses;
  if (!clauses.order_by.empty()) {
    auto order = order_table_by_keys(table, clauses.order_by, s.env);
    if (!order) return std::unexpected(std::move(order.error()));
    table.keep(*order);
  }
  if (const auto reordered = column_order(clauses.items, table.width())) {
    table.reorder_columns(*reordered);
  } else {
    ColumnTable projected(clauses.items.size());
    Row row;
    for (std::size_t r = 0; r < table.count; ++r) {
      table.row_into(r, row);
      auto values = eval_list(clauses.items, row, s.context);
      if (!values) return std::unexpected(std::move(values.error()));
      projected.append_moved(*values);
    }
    table = std::move(projected);
  }
  return TableRows{{}, aggregate_node(clauses, rows_in, table.count, std::move(plan))};
}

namespace {

GroupedClauses distinct_clauses(std::span<const BoundExpr> items) {
  GroupedClauses clauses;
  for (std::size_t i = 0; i < items.size(); ++i) {
    clauses.group_by.push_back(items[i]);
    clauses.items.push_back(BoundExpr::column(i));
  }
  return clauses;
}

}  // namespace

DistinctForming::DistinctForming(const QueryEnv& env, std::span<const BoundExpr> items)
    : clauses_(distinct_clauses(items)), forming_(std::make_unique<GroupForming>(env, clauses_, false)) {}

DistinctForming::~DistinctForming() = default;

std::expected<void, QueryError> DistinctForming::add(std::span<const FormulaValue> row) { return forming_->add(row); }

std::expected<void, QueryError> DistinctForming::add_columns(const ColumnRun& run) { return forming_->add_columns(run); }

std::expected<TableRows, QueryError> DistinctForming::finish(PlanNode plan) {
  auto grouped = forming_->finish(PlanNode{});
  if (!grouped) return std::unexpected(std::move(grouped.error()));
  PlanNode project = new_plan_node("Project", std::to_string(clauses_.items.size()) + " columns");
  project.rows_out = grouped->plan.rows_in.value_or(0);
  project.children.push_back(std::move(plan));
  PlanNode node = distinct_node(std::move(project), grouped->rows.size());
  return TableRows{std::move(grouped->rows), std::move(node)};
}

std::expected<TableRows, QueryError> run_grouping(const QueryEnv& env, const GroupedClauses& clauses,
                                                  std::vector<Row> rows, PlanNode plan) {
  GroupForming forming(env, clauses);
  for (const Row& row : rows) {
    if (auto ok = forming.add(row); !ok) return std::unexpected(std::move(ok.error()));
  }
  rows = {};
  return forming.finish(std::move(plan));
}

}  // namespace tabrix::query
