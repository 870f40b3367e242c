#include "order_key_forms.hpp"

#include <atomic>
#include <mutex>
#include "select/bind/bind.hpp"

namespace tabrix::query {

namespace {

/// An ORDER BY key or SELECT item that is neither a column nor a constant, compiled once, and its
/// values over the run being taken. Each has its own scratch: a column of texts stays valid until
/// its own expression is evaluated again.
struct ComputedColumn {
  const BoundExpr* expr = nullptr;
  BatchExpr compiled;
  std::unique_ptr<BatchScratch> scratch = std::make_unique<BatchScratch>();
  BatchColumn column;
  FormulaValue reading;  ///< the value of one entry, as a projection borrows it
  /// Per text of a column of texts, its number among a key's forms (`KeyForms::add_column`).
  std::vector<std::uint64_t> text_memo;

  /// Entry `i`'s value, borrowed until the next call.
  const FormulaValue& value(std::size_t i) {
    if (column.form == BatchColumn::Form::Values) return column.values[i];
    if (column.form == BatchColumn::Form::Numbers && column.blank[i] == 0 && reading.is_number()) {
      std::get<double>(reading.v) = column.numbers[i];
    } else {
      reading = column.value(i);
    }
    return reading;
  }
};

bool is_plain(const BoundExpr& e) {
  return std::holds_alternative<bound::Column>(e.node) || std::holds_alternative<bound::Const>(e.node);
}

// The word of a key value when the value orders totally among such values (empty or a finite
// number, `KeyForms::number_word`); none for any other.
std::optional<std::uint64_t> total_word(const FormulaValue& v) {
  if (v.is_empty()) return 0;
  if (v.is_number() && std::isfinite(v.as_number())) return KeyForms::number_word(v.as_number());
  return std::nullopt;
}

// The value whose `KeyForms::identity` is `bytes`.
FormulaValue value_of_identity(std::string_view bytes) {
  if (bytes.front() == 'n') {
    double x = 0;
    std::memcpy(&x, bytes.data() + 1, sizeof x);
    return FormulaValue::number(x);
  }
  if (bytes.front() == 'b') return FormulaValue::boolean(bytes[1] == '1');
  return FormulaValue::text(std::string(bytes.substr(1)));
}

// `from`'s rows added to `to` after its own, exactly as `KeyForms::add` would have added each of
// their values: while `to` holds numbers, value by value; once it holds distinct values, each of
// `from`'s distinct values numbered in `to` once and every row's number mapped.
void append_forms(KeyForms& to, KeyForms& from) {
  using Form = KeyForms::Form;
  if (from.form == Form::Numbers) {
    if (to.form == Form::Numbers) {
      to.numbers.insert(to.numbers.end(), from.numbers.begin(), from.numbers.end());
      return;
    }
    for (const double x : from.numbers) {
      if (std::isnan(x)) {
        to.add(FormulaValue{});
      } else {
        to.add_number(x);
      }
    }
    return;
  }
  constexpr std::uint32_t kUnmapped = UINT32_MAX;
  std::vector<std::uint32_t> mapped(from.keys.size(), kUnmapped);
  mapped[0] = 0;
  to.ids.reserve(to.ids.size() + from.ids.size());
  for (const std::uint32_t id : from.ids) {
    if (to.form == Form::Numbers) {
      to.add(id == 0 ? FormulaValue{} : value_of_identity(from.seen.key(id - 1)));
      continue;
    }
    std::uint32_t& m = mapped[id];
    if (m == kUnmapped) {
      const auto [number, added] = to.seen.add(from.seen.key(id - 1));
      if (added) to.keys.push_back(std::move(from.keys[id]));
      m = number + 1;
    }
    to.ids.push_back(m);
  }
}

// `from`'s rows appended to `to`'s, both holding every position of equally wide rows.
void append_rows(FlatRows& to, const FlatRows& from) {
  if (from.count == 0) return;
  std::vector<FlatRows::Take> takes(from.cells());
  for (std::size_t c = 0; c < takes.size(); ++c) takes[c] = {0, static_cast<std::uint32_t>(c)};
  std::vector<std::uint32_t> rows(from.count);
  std::iota(rows.begin(), rows.end(), std::uint32_t{0});
  to.append_taken(takes, from, rows.data(), from, nullptr, from.count);
}

}  // namespace

// With a TOP, while every key value met is empty or a finite number (so that the keys order
// totally, and the first rows of any stable sort are the same rows in the same order), only the
// best rows so far are held, in a bounded heap: a row that comes after all of them is dropped
// unprojected. A held row keeps the values its items read, not its items: the SELECT list is
// worked out for the rows the heap holds at the end alone, however many passed through it. A
// value of another kind before any row was dropped turns the heap back into the full sort's
// forms; after, nothing more is taken and the caller reads the rows again without the TOP
// (`must_reread`).
struct OrderForming::State {
  const QueryEnv& env;
  std::span<const BoundOrderItem> order_by;
  std::span<const BoundExpr> items;
  formula::EvalContext context;
  std::vector<KeyForms> forms;
  FlatRows projected;
  EvalResult held;
  std::uint64_t rows = 0;
  std::optional<QueryError> failure;
  /// Every key and item a column or a constant: a run's values are read where they stand.
  bool plain = false;
  /// Every key and item a column, a constant or an expression with a batch form (every key, with
  /// a TOP's heap): each such expression is worked out over a whole run first.
  bool by_columns = false;
  std::vector<ComputedColumn> computed;
  /// Per key and per item, its place in `computed`, or `kPlain`.
  std::vector<std::size_t> key_computed;
  std::vector<std::size_t> item_computed;
  static constexpr std::size_t kPlain = SIZE_MAX;
  std::vector<std::uint32_t> selection;  ///< the rows of the run being taken
  /// Whether the computed items were worked out over the run being taken (a TOP's heap works
  /// out none of a run's).
  bool items_computed = false;
  /// The scope positions the items read, ascending: what a row held by a TOP's heap keeps.
  std::vector<std::size_t> item_reads;

  struct Top {
    std::size_t first = 0;
    /// Per held row (slot), its keys' words, directed: the smaller word comes first.
    std::vector<std::uint64_t> words;
    std::vector<std::uint64_t> positions;  ///< per slot, the row's place among the rows taken
    /// Per slot, a scope row holding the row's values at `item_reads` (blank elsewhere).
    std::vector<Row> rows;
    std::vector<std::uint32_t> heap;       ///< the slots, the last of the best rows in front
    std::uint64_t dropped = 0;
    bool spoiled = false;  ///< a key value that does not order totally came after a row was dropped
    std::vector<std::uint64_t> run_words;  ///< per key, the words of the run being taken
    std::vector<std::uint64_t> run_firsts;  ///< the first key's words of the run's rows that could be held
    std::vector<std::optional<std::size_t>> read_columns;  ///< per `item_reads`, the run's column there
  };
  std::optional<Top> top;
  /// With a TOP, how many of the sorted rows are kept: those past it are never projected.
  std::uint64_t kept = UINT64_MAX;
  /// The TOP given, for the morsels' sinks; never changes, so that they may be made on any thread.
  std::optional<std::uint64_t> first_given;
  /// Whether the morsels' sinks hold heaps of their own: the heap's state once the read's first
  /// morsel went straight in (`end_morsel`), which stays as it is from then on.
  bool morsel_heaps = false;
  /// The rows the heap held when a key value that does not order totally gave it up: the rows
  /// taken before that value.
  std::uint64_t left_heap_at = 0;
  /// A morsel's heap dropped rows that the full sort here needed: the rows must be read again.
  bool lost = false;
  /// With a TOP, the first key's word of the last of the statement's best rows once it holds
  /// them all (the largest word before), shared with its morsels: a morsel passes over a row whose
  /// first key comes after it, as one thread would have.
  std::shared_ptr<std::atomic<std::uint64_t>> shared_bar =
      std::make_shared<std::atomic<std::uint64_t>>(std::numeric_limits<std::uint64_t>::max());

  /// The statement's morsels' states once merged, emptied for the next morsels: the program's
  /// threads share one heap, on whose lock a new state's allocations for every morsel waited.
  /// Held by the statement's state alone.
  struct Spare {
    std::mutex mutex;
    std::vector<std::unique_ptr<State>> states;
  };
  std::shared_ptr<Spare> spare;

  // This state made empty again as it was made, keeping what it has room for.
  void clear() {
    rows = 0;
    failure.reset();
    lost = false;
    left_heap_at = 0;
    items_computed = false;
    for (ComputedColumn& c : computed) c.text_memo.clear();
    const bool untouched = forms.size() == order_by.size() && std::ranges::all_of(forms, [](const KeyForms& f) {
      return f.form == KeyForms::Form::Numbers && f.numbers.empty();
    });
    if (!untouched) {
      const auto descending = std::make_unique<bool[]>(order_by.size());
      for (std::size_t k = 0; k < order_by.size(); ++k) descending[k] = order_by[k].desc;
      forms = empty_key_forms(0, std::span<const bool>(descending.get(), order_by.size()));
    }
    if (projected.count != 0 || projected.width != items.size()) {
      projected = FlatRows{};
      projected.width = items.size();
    }
    if (top) {
      top->words.clear();
      top->positions.clear();
      top->heap.clear();
      top->dropped = 0;
      top->spoiled = false;
    } else if (first_given && !order_by.empty() && *first_given <= (std::uint64_t{1} << 20)) {
      top.emplace();
      top->first = static_cast<std::size_t>(*first_given);
    }
  }

  void publish_bar() {
    if (!top || top->heap.size() != top->first || top->heap.empty()) return;
    shared_bar->store(top->words[std::size_t{top->heap.front()} * order_by.size()], std::memory_order_relaxed);
  }

  State(const QueryEnv& e, std::span<const BoundOrderItem> o, std::span<const BoundExpr> i,
        std::optional<std::uint64_t> first)
      : env(e), order_by(o), items(i), context(e.eval_context()) {
    const auto descending = std::make_unique<bool[]>(o.size());
    for (std::size_t k = 0; k < o.size(); ++k) descending[k] = o[k].desc;
    forms = empty_key_forms(0, std::span<const bool>(descending.get(), o.size()));
    projected.width = i.size();
    const auto compile = [&](const BoundExpr& x) {
      if (is_plain(x)) return kPlain;
      ComputedColumn& c = computed.emplace_back();
      c.expr = &x;
      c.compiled = BatchExpr::compile(x);
      return computed.size() - 1;
    };
    for (const BoundOrderItem& item : o) key_computed.push_back(compile(item.expr));
    for (const BoundExpr& item : i) item_computed.push_back(compile(item));
    plain = computed.empty();
    if (first) kept = *first;
    first_given = first;
    if (first && !o.empty()) {
      top.emplace();
      top->first = static_cast<std::size_t>(std::min<std::uint64_t>(*first, std::uint64_t{1} << 20));
      if (top->first != *first) top.reset();
    }
    // A TOP's heap works out no item over a run, so only its keys need batch forms.
    const auto batched = [&](std::size_t at) { return at == kPlain || computed[at].compiled.fully_batched(); };
    by_columns = std::ranges::all_of(key_computed, batched) && (top || std::ranges::all_of(item_computed, batched));
    for (const BoundExpr& item : i) collect_columns(item, item_reads);
    std::ranges::sort(item_reads);
    item_reads.erase(std::ranges::unique(item_reads).begin(), item_reads.end());
    morsel_heaps = top.has_value();
  }

  // The SELECT list over a held row's values, written over `out`.
  std::expected<void, QueryError> project_held(const Row& held_row, Row& out) {
    out.resize(items.size());
    for (std::size_t p = 0; p < items.size(); ++p) {
      const FormulaValue* v = eval_borrowed(items[p], held_row, context, held);
      if (v == nullptr) return std::unexpected(std::move(held.error()));
      out[p] = *v;
    }
    return {};
  }

  // Slot `slot`'s row made to hold the values at `item_reads`; `value_of(position, to)` writes one.
  template <class ValueOf>
  void hold_reads(std::uint32_t slot, const ValueOf& value_of) {
    Row& row = top->rows[slot];
    if (!item_reads.empty() && row.size() <= item_reads.back()) row.resize(item_reads.back() + 1);
    for (const std::size_t p : item_reads) value_of(p, row[p]);
  }

  // Whether the row about to be taken may be: the host is asked as `evaluated_key_forms` asks it.
  std::expected<void, QueryError> next_row() {
    if (rows++ % kRowsPerRunningCheck == kRowsPerRunningCheck - 1) return env.host.check_running();
    return {};
  }
  // `next_row` for each of `n` rows in turn, the host asked at the same rows.
  std::expected<void, QueryError> next_rows(std::uint64_t n) {
    while (n != 0) {
      const std::uint64_t unchecked = kRowsPerRunningCheck - 1 - rows % kRowsPerRunningCheck;
      if (unchecked >= n) {
        rows += n;
        return {};
      }
      rows += unchecked;
      n -= unchecked + 1;
      if (auto ok = next_row(); !ok) return ok;
    }
    return {};
  }

  void fail(QueryError error) {
    failure = std::move(error);
    forms.clear();
    projected = FlatRows{};
    top.reset();
  }

  // Whether slot `a`'s keys come strictly before the keys `words` (one per key).
  [[nodiscard]] bool words_before(const std::uint64_t* a, const std::uint64_t* words) const noexcept {
    for (std::size_t k = 0; k < order_by.size(); ++k) {
      if (a[k] != words[k]) return a[k] < words[k];
    }
    return false;
  }

  // The heap's order of two slots: by their words, then by their places.
  [[nodiscard]] bool slot_before(std::uint32_t a, std::uint32_t b) const noexcept {
    const std::size_t width = order_by.size();
    const std::uint64_t* x = top->words.data() + std::size_t{a} * width;
    const std::uint64_t* y = top->words.data() + std::size_t{b} * width;
    for (std::size_t k = 0; k < width; ++k) {
      if (x[k] != y[k]) return x[k] < y[k];
    }
    return top->positions[a] < top->positions[b];
  }

  // Offers the row at `position` whose keys' words are `words` (one per key, a stride `stride`
  // apart) to the best rows; the slot that holds it now, if one does, for the caller to fill
  // (`hold_reads`).
  std::optional<std::uint32_t> offer(std::uint64_t position, const std::uint64_t* words, std::size_t stride) {
    Top& t = *top;
    const std::size_t width = order_by.size();
    const auto before = [&](std::uint32_t a, std::uint32_t b) { return slot_before(a, b); };
    std::uint32_t slot = 0;
    if (t.heap.size() < t.first) {
      slot = static_cast<std::uint32_t>(t.heap.size());
      t.words.resize(t.words.size() + width);
      t.positions.push_back(0);
      if (t.rows.size() <= slot) t.rows.emplace_back();
    } else {
      ++t.dropped;
      if (t.heap.empty()) return std::nullopt;
      const std::uint64_t* worst = t.words.data() + std::size_t{t.heap.front()} * width;
      bool better = false;
      for (std::size_t k = 0; k < width; ++k) {
        if (words[k * stride] != worst[k]) {
          better = words[k * stride] < worst[k];
          break;
        }
      }
      if (!better) return std::nullopt;
      std::pop_heap(t.heap.begin(), t.heap.end(), before);
      slot = t.heap.back();
      t.heap.pop_back();
    }
    for (std::size_t k = 0; k < width; ++k) t.words[std::size_t{slot} * width + k] = words[k * stride];
    t.positions[slot] = position;
    t.heap.push_back(slot);
    std::push_heap(t.heap.begin(), t.heap.end(), before);
    return slot;
  }

  // A key value that does not order totally came. Before any row was dropped, every row taken is
  // held: they go into the full sort's forms, in the order they came, and the heap is given up.
  // Returns whether rows are still taken.
  bool leave_top() {
    Top& t = *top;
    if (t.dropped != 0) {
      t.spoiled = true;
      return false;
    }
    const std::size_t width = order_by.size();
    left_heap_at = t.heap.size();
    std::vector<std::uint32_t> slots(t.heap.size());
    std::iota(slots.begin(), slots.end(), std::uint32_t{0});
    std::ranges::sort(slots, [&](std::uint32_t a, std::uint32_t b) { return t.positions[a] < t.positions[b]; });
    for (const std::uint32_t s : slots) {
      for (std::size_t k = 0; k < width; ++k) {
        std::uint64_t w = t.words[std::size_t{s} * width + k];
        if (forms[k].descending) w = ~w;
        const double x = KeyForms::number_of_word(w);
        if (std::isnan(x)) {
          forms[k].add(FormulaValue{});
        } else {
          forms[k].add_number(x);
        }
      }
      Row row;
      if (auto ok = project_held(t.rows[s], row); !ok) {
        fail(std::move(ok.error()));
        return false;
      }
      projected.append([&](std::size_t p) -> const FormulaValue& { return row[p]; });
    }
    top.reset();
    return true;
  }

  std::expected<void, QueryError> add(std::span<const FormulaValue> row) {
    if (failure || (top && top->spoiled)) return {};
    if (auto ok = next_row(); !ok) return ok;
    if (top) {
      std::vector<std::uint64_t>& words = top->run_words;
      words.resize(order_by.size());
      bool total = true;
      for (std::size_t k = 0; k < order_by.size(); ++k) {
        const FormulaValue* v = eval_borrowed(order_by[k].expr, row, context, held);
        if (v == nullptr) {
          fail(std::move(held.error()));
          return {};
        }
        const std::optional<std::uint64_t> w = total ? total_word(*v) : std::nullopt;
        total = total && w.has_value();
        words[k] = w ? (order_by[k].desc ? ~*w : *w) : 0;
      }
      if (total) {
        if (const std::optional<std::uint32_t> slot = offer(rows - 1, words.data(), 1)) {
          hold_reads(*slot, [&](std::size_t p, FormulaValue& to) {
            if (p < row.size()) {
              assign_value(to, row[p]);
            } else {
              to = FormulaValue{};
            }
          });
        }
        return {};
      }
      // The keys are evaluated again below: they cannot fail the second time either.
      if (!leave_top()) return {};
    }
    for (std::size_t k = 0; k < order_by.size(); ++k) {
      const FormulaValue* v = eval_borrowed(order_by[k].expr, row, context, held);
      if (v == nullptr) {
        fail(std::move(held.error()));
        return {};
      }
      forms[k].add(*v);
    }
    bool failed = false;
    projected.append([&](std::size_t p) -> const FormulaValue& {
      const FormulaValue* v = failed ? nullptr : eval_borrowed(items[p], row, context, held);
      if (v != nullptr) return *v;
      failed = true;
      return kBlank;
    });
    if (failed) fail(std::move(held.error()));
    return {};
  }

  // Whether the run can be taken by column: every computed key and item worked out over it. A
  // run on which one fails is declined: row by row, its rows before the failing one are taken
  // and the failure is met where the row evaluator meets it.
  bool takes_columns(const ColumnRun& run) {
    if (plain) return true;
    if (!by_columns) return false;
    if (failure || (top && top->spoiled)) return true;  // nothing more is taken
    selection.resize(run.end - run.begin);
    std::iota(selection.begin(), selection.end(), static_cast<std::uint32_t>(run.begin));
    for (const std::size_t at : key_computed) {
      if (at == kPlain) continue;
      ComputedColumn& c = computed[at];
      c.compiled.evaluate(run, selection, context, *c.scratch, c.column);
      if (c.column.first_error) return false;
    }
    items_computed = false;
    if (!top) compute_items(run);
    return true;
  }

  // Works out the computed items over the whole run, entry i for its row `run.begin` + i. They
  // cannot fail (the SELECT list an `OrderForming` takes).
  void compute_items(const ColumnRun& run) {
    selection.resize(run.end - run.begin);
    std::iota(selection.begin(), selection.end(), static_cast<std::uint32_t>(run.begin));
    for (const std::size_t at : item_computed) {
      if (at != kPlain) computed[at].compiled.evaluate(run, selection, context, *computed[at].scratch, computed[at].column);
    }
    items_computed = true;
  }

  std::expected<void, QueryError> add_columns(const ColumnRun& run) {
    if (failure || (top && top->spoiled)) return next_rows(run.end - run.begin);
    // Per row position, the run's column there, if any (the last one placed there wins).
    const auto column_of = [&](const BoundExpr& e) -> std::optional<std::size_t> {
      const auto* column = std::get_if<bound::Column>(&e.node);
      return column == nullptr ? std::nullopt : run_column_at(run, column->index);
    };
    // What `eval_borrowed` finds at row `r` of the run built as a row; a number is written into
    // `slot`. `at` is the expression's place in `computed` (or `kPlain`).
    const auto value_at = [&](const BoundExpr& e, std::size_t at, std::optional<std::size_t> c, std::size_t r,
                              FormulaValue& slot) -> const FormulaValue& {
      if (at != kPlain) return computed[at].value(r - run.begin);
      if (const auto* constant = std::get_if<bound::Const>(&e.node)) return constant->value;
      if (!c) return kBlank;
      if (const double* x = run.numbers_of(*c)) {
        slot = FormulaValue::number(x[r]);
        return slot;
      }
      return run.columns[*c][r];
    };
    std::vector<std::optional<std::size_t>> key_columns;
    for (const BoundOrderItem& item : order_by) key_columns.push_back(column_of(item.expr));
    std::vector<std::optional<std::size_t>> item_columns;
    for (const BoundExpr& item : items) item_columns.push_back(column_of(item));
    // Nothing here can fail but the host's check, so the keys go in a column at a time.
    const std::uint64_t first_position = rows;
    if (auto ok = next_rows(run.end - run.begin); !ok) return ok;
    FormulaValue slot;
    if (top && !offer_run(run, first_position, key_columns, value_at)) return {};
    if (top) return {};
    // The heap was given up in this run: its every row is projected.
    if (!items_computed) compute_items(run);
    for (std::size_t k = 0; k < order_by.size(); ++k) {
      const std::optional<std::size_t> c = key_columns[k];
      KeyForms& form = forms[k];
      if (const std::size_t at = key_computed[k]; at != kPlain) {
        form.add_column(computed[at].column, computed[at].text_memo);
      } else if (const double* x = c ? run.numbers_of(*c) : nullptr) {
        for (std::size_t r = run.begin; r < run.end; ++r) form.add_number(x[r]);
      } else if (c) {
        form.add_all(run.columns[*c].subspan(run.begin, run.end - run.begin));
      } else {
        for (std::size_t r = run.begin; r < run.end; ++r) form.add(value_at(order_by[k].expr, kPlain, c, r, slot));
      }
    }
    std::vector<const double*> number_columns;
    for (std::size_t p = 0; p < items.size(); ++p) {
      const double* x = item_columns[p] && item_computed[p] == kPlain ? run.numbers_of(*item_columns[p]) : nullptr;
      if (x == nullptr) break;
      number_columns.push_back(x);
    }
    if (number_columns.size() == items.size()) {
      projected.append_numbers(number_columns, run.begin, run.end);
      return {};
    }
    for (std::size_t r = run.begin; r < run.end; ++r) {
      projected.append([&](std::size_t p) -> const FormulaValue& {
        return value_at(items[p], item_computed[p], item_columns[p], r, slot);
      });
    }
    return {};
  }

  // The run's rows offered to the best rows, their keys' words worked out a key at a time.
  // Returns false when a key value that does not order totally spoiled the heap; true when the
  // rows were offered, or when the heap was given up and the rows are still to be taken (`top`
  // is then gone).
  template <class ValueAt>
  bool offer_run(const ColumnRun& run, std::uint64_t first_position,
                 std::span<const std::optional<std::size_t>> key_columns, const ValueAt& value_at) {
    const std::size_t n = run.end - run.begin;
    const std::size_t width = order_by.size();
    std::vector<std::uint64_t>& words = top->run_words;
    words.resize(width * n);
    FormulaValue slot;
    bool total = true;
    for (std::size_t k = 0; k < width && total; ++k) {
      std::uint64_t* out = words.data() + k * n;
      const std::optional<std::size_t> c = key_columns[k];
      const std::size_t at = key_computed[k];
      const BatchColumn* b = at != kPlain ? &computed[at].column : nullptr;
      // The words of a run of numbers are all made, with no stop at the first that is none: a
      // loop without a branch, and the run is given up in a few runs of a statement at most.
      // A descending key's words are turned over as they are made: all ones, or none, flipped.
      const std::uint64_t flip = order_by[k].desc ? ~std::uint64_t{0} : 0;
      if (b != nullptr && b->form == BatchColumn::Form::Numbers) {
        bool finite = true;
        for (std::size_t i = 0; i < n; ++i) {
          finite &= b->blank[i] != 0 || std::isfinite(b->numbers[i]);
          out[i] = (b->blank[i] != 0 ? 0 : KeyForms::number_word(b->numbers[i])) ^ flip;
        }
        total = finite;
      } else if (const double* x = b == nullptr && c ? run.numbers_of(*c) : nullptr) {
        bool finite = true;
        for (std::size_t i = 0; i < n; ++i) {
          finite &= std::isfinite(x[run.begin + i]);
          out[i] = KeyForms::number_word(x[run.begin + i]) ^ flip;
        }
        total = finite;
      } else {
        for (std::size_t i = 0; i < n && total; ++i) {
          const std::optional<std::uint64_t> w = total_word(value_at(order_by[k].expr, at, c, run.begin + i, slot));
          total = w.has_value();
          out[i] = w.value_or(0) ^ flip;
        }
      }
    }
    if (!total) return leave_top();
    // Once the heap is full, most rows come after its last row by their first key alone: the
    // rows are passed over against that key's word, read again only when a row was offered.
    Top& t = *top;
    const auto bar = [&] {
      return t.heap.size() == t.first && !t.heap.empty() ? t.words[std::size_t{t.heap.front()} * width]
                                                         : std::numeric_limits<std::uint64_t>::max();
    };
    // A row that `first` rows of its own run come before by the first key comes after the best
    // rows too. Where many of a run's rows could be held (the rows come in the reverse of the
    // order, each to be held and then displaced by the next), only its best few are offered.
    // A row that the statement's best rows all come before by the first key is dropped too.
    const std::uint64_t statement_bar = shared_bar->load(std::memory_order_relaxed);
    const std::uint64_t held_bar = std::min(bar(), statement_bar);
    std::uint64_t run_bar = std::numeric_limits<std::uint64_t>::max();
    std::size_t could = 0;
    for (std::size_t i = 0; i < n; ++i) could += words[i] <= held_bar ? 1 : 0;
    if (t.first > 0 && could > 2 * t.first) {
      // Each word is written and kept only where it could be held: no branch per row.
      t.run_firsts.resize(n);
      std::size_t kept_words = 0;
      for (std::size_t i = 0; i < n; ++i) {
        t.run_firsts[kept_words] = words[i];
        kept_words += words[i] <= held_bar ? 1 : 0;
      }
      t.run_firsts.resize(kept_words);
      const auto nth = t.run_firsts.begin() + static_cast<std::ptrdiff_t>(t.first - 1);
      std::nth_element(t.run_firsts.begin(), nth, t.run_firsts.end());
      run_bar = *nth;
    }
    // Where the run holds each position the items read: its column, if any.
    std::vector<std::optional<std::size_t>>& read_columns = t.read_columns;
    read_columns.clear();
    for (const std::size_t p : item_reads) read_columns.push_back(run_column_at(run, p));
    std::uint64_t above = std::min(held_bar, run_bar);
    std::uint64_t passed_over = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (words[i] > above) {
        ++passed_over;
        continue;
      }
      if (const std::optional<std::uint32_t> held_at = offer(first_position + i, words.data() + i, n)) {
        std::size_t j = 0;
        hold_reads(*held_at, [&](std::size_t, FormulaValue& to) {
          const std::optional<std::size_t> c = read_columns[j++];
          if (!c) {
            to = FormulaValue{};
          } else if (const double* x = run.numbers_of(*c)) {
            assign_number(to, x[run.begin + i]);
          } else {
            assign_value(to, run.columns[*c][run.begin + i]);
          }
        });
      }
      above = std::min({bar(), run_bar, statement_bar});
    }
    t.dropped += passed_over;
    return true;
  }

  // Takes `m`'s rows as if they came here after every row taken so far (`merge_morsel`).
  std::expected<void, QueryError> merge(State& m) {
    if (failure || (top && top->spoiled) || lost) return {};
    // The morsel's error is the first of its rows': before any later morsel's, after this one's rows.
    if (m.failure) {
      fail(std::move(*m.failure));
      return {};
    }
    const std::uint64_t before = rows;
    rows += m.rows;
    if (m.top) {
      // A morsel's heap dropped rows before a value that does not order totally, so did this one.
      if (m.top->spoiled || !top) {
        if (top) top->spoiled = true;
        lost = !top;
        return {};
      }
      const std::size_t width = order_by.size();
      Top& from = *m.top;
      // In the order they came: the heap lets a row displace only a row its keys come before,
      // never one it ties with, since a row that came later loses a tie.
      std::ranges::sort(from.heap, [&](std::uint32_t a, std::uint32_t b) { return from.positions[a] < from.positions[b]; });
      for (const std::uint32_t s : from.heap) {
        const std::uint64_t* words = from.words.data() + std::size_t{s} * width;
        if (const std::optional<std::uint32_t> at = offer(before + from.positions[s], words, 1)) {
          top->rows[*at] = std::move(from.rows[s]);
        }
      }
      top->dropped += from.dropped;
      publish_bar();
      return {};
    }
    // The morsel gave its heap up (or never had one) and holds all its rows in the full sort's
    // forms. Here the value that made it give the heap up comes after `before + left_heap_at` rows.
    if (top) {
      if (top->dropped != 0 || before + m.left_heap_at > top->first) {
        top->spoiled = true;
        return {};
      }
      if (!leave_top()) return {};
    }
    for (std::size_t k = 0; k < forms.size(); ++k) append_forms(forms[k], m.forms[k]);
    append_rows(projected, m.projected);
    return {};
  }

  static inline const FormulaValue kBlank{};
};

OrderForming::OrderForming(const QueryEnv& env, std::span<const BoundOrderItem> order_by,
                           std::span<const BoundExpr> items, std::optional<std::uint64_t> first)
    : state_(std::make_unique<State>(env, order_by, items, first)) {}

OrderForming::~OrderForming() = default;

std::expected<void, QueryError> OrderForming::add(std::span<const FormulaValue> row) { return state_->add(row); }

std::expected<void, QueryError> OrderForming::add_columns(const ColumnRun& run) {
  if (!state_->takes_columns(run)) return RowSink::add_columns(run);
  return state_->add_columns(run);
}

std::uint64_t OrderForming::rows_in() const noexcept { return state_->rows; }

std::uint64_t OrderForming::rows_out() const noexcept {
  const State& s = *state_;
  return s.top ? s.top->heap.size() : std::min(s.rows, s.kept);
}

bool OrderForming::must_reread() const noexcept { return (state_->top && state_->top->spoiled) || state_->lost; }

OrderForming::OrderForming(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<RowSink> OrderForming::morsel_sink() const {
  const State& s = *state_;
  std::unique_ptr<State> part;
  if (s.spare) {
    const std::lock_guard lock(s.spare->mutex);
    if (!s.spare->states.empty()) {
      part = std::move(s.spare->states.back());
      s.spare->states.pop_back();
    }
  }
  if (!part) {
    // Where the heap was given up before the morsels, each morsel's rows all go into the full sort.
    part = std::make_unique<State>(s.env, s.order_by, s.items, s.morsel_heaps ? s.first_given : std::nullopt);
    part->shared_bar = s.shared_bar;
  }
  return std::unique_ptr<RowSink>(new OrderForming(std::move(part)));
}

std::expected<void, QueryError> OrderForming::merge_morsel(RowSink& morsel) {
  std::unique_ptr<State>& part = static_cast<OrderForming&>(morsel).state_;
  auto merged = state_->merge(*part);
  if (!state_->spare) return merged;
  part->clear();
  const std::lock_guard lock(state_->spare->mutex);
  state_->spare->states.push_back(std::move(part));
  return merged;
}

bool OrderForming::morsels_side_by_side() const {
  const State& s = *state_;
  if (s.failure || s.lost) return false;
  if (s.top) return s.top->dropped != 0 && !s.top->spoiled;
  // Each morsel makes the comparison form of each distinct value it meets anew: where the first
  // morsel's rows held more than one distinct value in 64, most of them met again in every
  // morsel, reading side by side took longer than one thread.
  return std::ranges::all_of(s.forms, [&](const KeyForms& f) {
    return f.form == KeyForms::Form::Numbers || f.keys.size() * 64 <= std::max<std::uint64_t>(s.rows, 64);
  });
}

void OrderForming::end_morsel() {
  state_->morsel_heaps = state_->top.has_value();
  if (!state_->spare) state_->spare = std::make_shared<State::Spare>();
  state_->publish_bar();
}

std::expected<std::vector<Row>, QueryError> OrderForming::finish(std::uint64_t at_most) {
  State& s = *state_;
  if (s.failure) return std::unexpected(std::move(*s.failure));
  if (s.top) {
    State::Top& t = *s.top;
    std::ranges::sort(t.heap, [&](std::uint32_t a, std::uint32_t b) { return s.slot_before(a, b); });
    std::vector<Row> out(static_cast<std::size_t>(std::min<std::uint64_t>(t.heap.size(), at_most)));
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (auto ok = s.project_held(t.rows[t.heap[i]], out[i]); !ok) return std::unexpected(std::move(ok.error()));
    }
    s.top.reset();
    return out;
  }
  const std::size_t n = static_cast<std::size_t>(s.rows);
  std::vector<std::size_t> order;
  if (n < 2) {
    order.assign(n, 0);
    std::iota(order.begin(), order.end(), std::size_t{0});
  } else {
    for (KeyForms& f : s.forms) f.finish();
    auto sorted = positions_by_forms(s.forms, n, s.env);
    if (!sorted) return std::unexpected(std::move(sorted.error()));
    order = std::move(*sorted);
  }
  s.forms.clear();
  const FlatRows& projected = s.projected;
  const std::size_t shown = static_cast<std::size_t>(std::min({static_cast<std::uint64_t>(n), s.kept, at_most}));
  std::vector<Row> out;
  out.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i + kMoveAhead < shown) __builtin_prefetch(projected.row(order[i + kMoveAhead]));
    Row& row = out.emplace_back(projected.width);
    projected.load(order[i], row.data());
  }
  s.projected = FlatRows{};
  return out;
}

}  // namespace tabrix::query
