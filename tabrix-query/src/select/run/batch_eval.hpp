#pragma once
// Evaluating a bound expression over many rows of a column run at once, with the values and the
// first error that `eval_query_expr` gives on each row built of the run (`ColumnRun::row_into`).
//
// A compiled expression (`BatchExpr`) is a tree of steps over selections of the run's rows: a
// column is read where it stands (doubles as doubles, texts as ids of their distinct texts), an
// operator works over whole columns, a comparison of two numbers is a double comparison, and a
// step whose only varying input is a column of texts is computed once per distinct text. A
// comparison of a stored column with a constant text, IS NULL of a stored column and IN over
// one against a list of ASCII texts read the values where they stand, and IN over numbers is
// one set test for a whole column. NOT (the operator or the call) flips its operand's truth, and
// AND and OR settle what their left side settles and put the right side's answers, evaluated on
// the rest, in their places. Lazy forms (AND, OR, IF, CASE, SWITCH, IFNULL, COALESCE) evaluate
// each operand only on the rows that reach it, so an operand's error shows only where the row
// evaluator would have met it. Where no
// batch form fits the inputs, a step evaluates its own node row by row on its operands' values,
// through the row evaluator itself, so the two never differ.
//
// Errors: the only errors are those of row functions that cannot be called (an unknown function,
// a total where a row function stands, a wrong argument count). A batch reports the error of the
// lowest row of the selection that fails, as the row evaluator, going row by row, stops there;
// the values of the rows before it are exact, and so are those of later rows that do not fail.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-formula/functions.hpp"
#include "tabrix-query/select/bind/bound_expr.hpp"
#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

struct ColumnRun;

/// The distinct texts of one batch column, each once; a column in `Texts` form holds per row the
/// index of its text here. Built while a batch is evaluated and then only read until the next.
/// Ids only grow between `clear`s, so what a reader works out for an id holds while `epoch()`
/// stays: a record kept from run to run (a column's texts, a step's results) is read once per
/// distinct text of the statement, not once per run.
struct RunTexts {
  static constexpr std::uint32_t kNoText = 0xFFFFFFFFu;  ///< a blank row of a `Texts` column

  /// Per distinct text, its bytes: borrowed from the run's column or from the expression, or
  /// held in `owned` for texts a step computed.
  std::vector<const std::string*> texts;
  std::vector<std::unique_ptr<std::string>> owned;
  /// Per distinct text, `hash_of` it: a table of other texts keyed alike looks it up unhashed.
  std::vector<std::size_t> hashes;

  /// A text's `hash_of` and the words it is told apart by: a text of at most 16 bytes is known
  /// by its size and two words alone, so its lookup reads no bytes held elsewhere.
  struct Probe {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::size_t size = 0;
    std::size_t hash = 0;
  };
  [[nodiscard]] static Probe probe(std::string_view text) noexcept {
    Probe p;
    probe_into(text, p);
    return p;
  }
  /// `probe(text)` written over `p`: a loop that keeps probes in a ring fills them in place.
  static void probe_into(std::string_view text, Probe& p) noexcept {
    // Most texts of a run are words and codes of a few bytes, interned for every row: two
    // overlapping words that hold every byte and one multiply cost a fraction of a byte-wise hash.
    const std::size_t n = text.size();
    p.head = 0;
    p.tail = 0;
    p.size = n;
    if (n > 16 || n == 0) {
      if (n != 0) {
        std::memcpy(&p.head, text.data(), 8);
        std::memcpy(&p.tail, text.data() + n - 8, 8);
      }
      p.hash = std::hash<std::string_view>{}(text);
      return;
    }
    if (n >= 8) {
      std::memcpy(&p.head, text.data(), 8);
      std::memcpy(&p.tail, text.data() + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t x = 0;
      std::uint32_t y = 0;
      std::memcpy(&x, text.data(), 4);
      std::memcpy(&y, text.data() + n - 4, 4);
      p.head = x;
      p.tail = y;
    } else {
      const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(text[i])}; };
      p.head = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
    }
    const unsigned __int128 mixed = static_cast<unsigned __int128>(p.head ^ 0x9E3779B97F4A7C15ull) *
                                    (p.tail ^ (std::uint64_t{n} << 56) ^ 0xC2B2AE3D27D4EB4Full);
    p.hash = static_cast<std::size_t>(static_cast<std::uint64_t>(mixed) ^ static_cast<std::uint64_t>(mixed >> 64));
  }
  [[nodiscard]] static std::size_t hash_of(std::string_view text) noexcept { return probe(text).hash; }

  RunTexts();
  RunTexts(RunTexts&&) noexcept = default;
  RunTexts& operator=(RunTexts&&) noexcept = default;

  /// The id of `text` probed as `p`; `kNoText` when it is not held. Inline: a column's rows
  /// mostly find their texts held.
  [[nodiscard]] std::uint32_t find(std::string_view text, const Probe& p) const noexcept {
    if (slots_.empty()) return kNoText;
    const std::uint64_t s = slots_[slot_of(text, p)];
    return s == 0 ? kNoText : static_cast<std::uint32_t>(s) - 1;
  }
  /// The id of `text`, made when it is new; `text` must outlive this record or its next `clear`.
  std::uint32_t intern(const std::string& text) { return intern(text, probe(text)); }
  /// `intern` of a text whose `probe` is given.
  std::uint32_t intern(const std::string& text, const Probe& p);
  /// `intern` of a text whose `hash_of` is given.
  std::uint32_t intern(const std::string& text, std::size_t hash);
  /// The id of `text` whose `hash_of` is `hash` and whether it is new: a new text is copied
  /// into `owned`.
  std::pair<std::uint32_t, bool> intern_copy(std::string_view text, std::size_t hash);
  /// `intern_copy` of a text whose `probe` is given.
  std::pair<std::uint32_t, bool> intern_copy(std::string_view text, const Probe& p);
  /// Asks for the memory where a lookup of a text with `hash` starts; changes nothing.
  void prefetch(std::size_t hash) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  /// Asks for the memory a lookup of a text with `hash` compares with once its slot is at hand
  /// (after `prefetch`, a few lookups earlier); changes nothing.
  void prefetch_text(std::size_t hash) const noexcept {
    if (slots_.empty()) return;
    if (const std::uint64_t s = slots_[hash & (slots_.size() - 1)]; s != 0) {
      __builtin_prefetch(&shorts_[static_cast<std::uint32_t>(s) - 1]);
    }
  }
  /// Forgets every text, keeping the room; the ids get a new `epoch()`.
  void clear();
  [[nodiscard]] std::size_t size() const noexcept { return texts.size(); }
  /// Unique among the records of the process and their `clear`s (never 0): an id read under
  /// one epoch names the same text for as long as the epoch lasts.
  [[nodiscard]] std::uint32_t epoch() const noexcept { return epoch_; }

 private:
  struct Short {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::size_t size = 0;
  };
  void grow();
  /// Adds a text not held yet, at free slot `at`.
  std::uint32_t add_at(std::size_t at, const std::string* text, const Probe& p);
  /// The slot holding `text` or the free one where it goes.
  [[nodiscard]] std::size_t slot_of(std::string_view text, const Probe& p) const noexcept {
    const auto tag = static_cast<std::uint64_t>(p.hash >> 32) << 32;
    const std::size_t mask = slots_.size() - 1;
    // Up to 16 bytes, equal words and sizes are equal texts (the words hold every byte).
    const bool short_text = p.size <= 16;
    for (std::size_t at = p.hash & mask;; at = (at + 1) & mask) {
      const std::uint64_t s = slots_[at];
      if (s == 0) return at;
      if ((s & 0xFFFFFFFF00000000ull) != tag) continue;
      const auto id = static_cast<std::uint32_t>(s) - 1;
      const Short& k = shorts_[id];
      if (k.size != p.size || k.head != p.head || k.tail != p.tail) continue;
      if (short_text || *texts[id] == text) return at;
    }
  }
  std::vector<std::uint64_t> slots_;  ///< open addressing: (hash high bits << 32) | (id + 1), 0 empty
  std::vector<Short> shorts_;         ///< per id, its probe's words and size
  std::uint32_t epoch_;
};

/// One expression's values over a selection of rows, entry `i` for the selection's row `i`: one
/// of four forms.
struct BatchColumn {
  enum class Form : std::uint8_t {
    Numbers,  ///< `numbers`, blank where `blank`; any double (NaN and infinities are numbers)
    Truth,    ///< booleans in `truth` (0/1), never blank
    Texts,    ///< `text_ids` into `texts`; `RunTexts::kNoText` is blank
    Values,   ///< anything, in `values`
  };
  Form form = Form::Values;
  std::vector<double> numbers;
  std::vector<std::uint8_t> blank;
  std::vector<std::uint8_t> truth;
  std::vector<std::uint32_t> text_ids;
  const RunTexts* texts = nullptr;
  std::vector<FormulaValue> values;
  /// The lowest row of the run (the selection's own numbering, not the entry) whose evaluation
  /// failed, and the error the row evaluator reports there; none when no row failed.
  std::optional<std::pair<std::uint32_t, QueryError>> first_error;

  [[nodiscard]] std::size_t size() const noexcept;
  /// Entry `i` as a value.
  [[nodiscard]] FormulaValue value(std::size_t i) const;
  /// `formula_truthy` of entry `i`.
  [[nodiscard]] bool truthy(std::size_t i) const;
};

class BatchExpr;

/// STARTSWITH, ENDSWITH and CONTAINS: a text tested against a part, ignoring case.
enum class PartTest : std::uint8_t { Starts, Ends, Contains };

/// `test` of the ASCII text `text` against `part` (lower-cased as the functions lower it), as the
/// function answers on them: an ASCII text lower-cases byte for byte, so no copy is made. None
/// for CONTAINS over a text longer than a few hundred bytes, which is left to the function.
[[nodiscard]] std::optional<bool> ascii_part_test(PartTest test, std::string_view text, std::string_view part);

/// What evaluating batches needs beyond the expression: columns between steps, the texts of
/// the run's columns, and per step that is worked out once per distinct text, its results for
/// the texts met so far (a few megabytes at most per step; forgotten when full), so that a
/// column's texts are worked out once a statement rather than once a run. A column's texts are
/// kept from run to run alike, copied, while they stay as few (past that, each run's are
/// borrowed from the run and forgotten after it). One per thread;
/// reused from batch to batch so that its room stays. A column a batch returns may point at
/// texts held here: it is valid until the next `evaluate` with this scratch.
class BatchScratch {
 public:
  BatchScratch();
  ~BatchScratch();
  BatchScratch(const BatchScratch&) = delete;
  BatchScratch& operator=(const BatchScratch&) = delete;

 private:
  friend class BatchExpr;
  friend struct BatchEvaluation;
  struct TextResults;
  struct ColumnTexts;
  std::vector<std::unique_ptr<BatchColumn>> free_;       ///< columns for the steps' operands
  std::vector<std::unique_ptr<TextResults>> text_results_;  ///< per step worked out per text
  std::vector<std::unique_ptr<ColumnTexts>> column_texts_;  ///< per run column read as texts
  Row row_;                                              ///< a row built for the row evaluator
  std::vector<FormulaValue> operands_;
};

/// A bound expression compiled for batches. Borrows `expr`, which must outlive it (and every
/// column it returned). Read-only once compiled: any number of threads may evaluate one at once,
/// each with its own scratch.
class BatchExpr {
 public:
  struct Step;  ///< one node of the compiled tree

  /// `expr` compiled. Every expression compiles: a node too deep for batches or an IN whose
  /// items are not constants becomes one step that runs the row evaluator on the row.
  [[nodiscard]] static BatchExpr compile(const BoundExpr& expr);

  BatchExpr();
  ~BatchExpr();
  BatchExpr(BatchExpr&&) noexcept;
  BatchExpr& operator=(BatchExpr&&) noexcept;

  /// The values of rows `selection` (ascending row numbers of `run`, each from `run.begin` to
  /// `run.end`) into `out`, one entry per row, with the lowest failing row's error in
  /// `out.first_error`.
  void evaluate(const ColumnRun& run, std::span<const std::uint32_t> selection,
                const formula::EvalContext& context, BatchScratch& scratch, BatchColumn& out) const;

  /// Whether every step has a batch form: no step runs the row evaluator on a built row, and
  /// every function called is an operator, a lazy form, NOT, MOD, ABS, ROUND or a text function
  /// that is computed once per distinct text. The planners' "cheap" test.
  [[nodiscard]] bool fully_batched() const noexcept { return fully_batched_; }
  /// Whether no row can fail: no function is called that the row evaluator cannot call.
  [[nodiscard]] bool cannot_fail() const noexcept { return cannot_fail_; }
  /// The row positions the expression reads, each once, ascending: a run that holds a column
  /// at each of them holds everything its rows' values depend on.
  [[nodiscard]] const std::vector<std::size_t>& positions_read() const noexcept { return positions_; }

 private:
  friend struct BatchEvaluation;
  std::vector<Step> steps_;  ///< the root last; a step's operands before it
  std::vector<std::size_t> positions_;
  /// Unique among every expression compiled in the process: what a scratch keeps for a step is
  /// known by it and the step's place.
  std::uint64_t id_ = 0;
  bool fully_batched_ = true;
  bool cannot_fail_ = true;
};

}  // namespace tabrix::query
