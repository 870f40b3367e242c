#pragma once
// The checker: turns a formula (its text or its syntax tree) into the compiled tree that the
// evaluator runs, against a view of the datasets that the formula may read.
//
// In one walk it resolves field names to columns and function names to the function table, works
// out the static result type, notes what the formula reads, and finds every error with the span it
// points at. It refuses unknown names, wrong argument counts and totals or across-rows functions
// where their rows are not clear; it never refuses a formula for its types. Each faulty piece
// becomes a blank constant of blank type and the walk goes on, so one check reports all errors.
//
// Two settings: a calculated field (summary mode off) is worked out once per row of the current
// dataset, so it may only total the rows of a linked child dataset and may not look across rows; a
// Summary Calculation (summary mode on) totals the current dataset's rows, so every field stands
// inside a summary function, other Summary Calculations may be named, and across-rows functions
// are allowed.
//
// A check runs on the caller's thread and keeps no state after it returns; the only thing checks
// share is the process-wide counter that numbers `Window` nodes. The walk uses no recursion, so a
// tree of any depth (a chain "1+1+1…" is as deep as it is long) is checked without exhausting the
// stack.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tabrix-formula/compiled.hpp"
#include "tabrix-formula/formula_error.hpp"
#include "tabrix-formula/formula_expr.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::formula {

/// What to check: a formula text, parsed first, or a tree that the caller already holds. Either is
/// only borrowed: the text or tree must outlive the source.
struct FormulaSource {
  std::variant<std::string_view, std::reference_wrapper<const FormulaExpr>> form;

  // Implicit, so that a caller hands over a text or a tree as it is.
  FormulaSource(std::string_view text) : form(text) {}
  FormulaSource(const char* text) : form(std::string_view(text)) {}
  FormulaSource(const std::string& text) : form(std::string_view(text)) {}
  FormulaSource(const FormulaExpr& tree) : form(std::cref(tree)) {}
  FormulaSource(FormulaExpr&&) = delete;  // a temporary tree would be gone before the check
};

/// A field of a dataset as the formula language sees it.
struct CheckField {
  std::string name;
  FormulaType type = FormulaType::Blank;
};

/// A Summary Calculation that a Summary Calculation's formula may name. Formulas name it by
/// `name`; the compiled tree and the result carry its `key`.
struct SummaryCalcDef {
  std::string name;
  std::string key;
  FormulaType type = FormulaType::Blank;
};

/// How the rows of a named dataset relate to those of the current dataset. The codes are part of
/// outside forms. Every code but `Child` and `NotConnected` gives at most one row per current row
/// and is read as a parent.
enum class DatasetRelation : std::uint8_t {
  Matched = 0,       ///< rows matched one to one; read as a parent
  Child = 1,         ///< many rows per current row
  Parent = 2,        ///< at most one row per current row
  NotConnected = 3,  ///< the datasets are not linked
};

/// The checker's only view of the datasets. Implementations answer from data they already hold:
/// the checker may ask the same question several times during one check, and calls only from the
/// thread that runs the check.
class CheckContext {
 public:
  virtual ~CheckContext() = default;
  /// The current dataset's name, possibly with a folder in front joined by "." ("Folder.Sales").
  [[nodiscard]] virtual std::string dataset_name() const = 0;
  /// The fields of the dataset named `dataset`, in column order; none when no such dataset is known.
  [[nodiscard]] virtual std::optional<std::vector<CheckField>> dataset_fields(std::string_view dataset) const = 0;
  [[nodiscard]] virtual DatasetRelation dataset_relation(std::string_view dataset) const = 0;
  /// The Summary Calculations a formula in summary mode may name; possibly empty.
  [[nodiscard]] virtual std::vector<SummaryCalcDef> summary_calculations() const = 0;
  /// Where the evaluator's rows hold the column; stored in the `Column` node unread.
  [[nodiscard]] virtual std::optional<std::uint64_t> column_slot(std::string_view dataset,
                                                                 std::string_view field) const = 0;
};

/// The context of a query's calculated fields: the queried table only, with no linked datasets
/// and no Summary Calculations. Table names compare with `dataset_name()` ignoring ASCII letter
/// case, field names likewise in `column_slot`. It holds copies of what it is given.
class TableCheckContext final : public CheckContext {
 public:
  /// `qualifier`, when the query gives one, is written in front of the table's name with a ".".
  TableCheckContext(std::optional<std::string> qualifier, std::string table, std::vector<CheckField> fields);

  [[nodiscard]] std::string dataset_name() const override;
  /// The table's fields for its own name; none for every other name.
  [[nodiscard]] std::optional<std::vector<CheckField>> dataset_fields(std::string_view dataset) const override;
  /// Always `NotConnected`.
  [[nodiscard]] DatasetRelation dataset_relation(std::string_view dataset) const override;
  /// Always empty.
  [[nodiscard]] std::vector<SummaryCalcDef> summary_calculations() const override;
  /// The field's position among the table's fields, counted from 0; none for another dataset or an
  /// unknown field.
  [[nodiscard]] std::optional<std::uint64_t> column_slot(std::string_view dataset,
                                                         std::string_view field) const override;

 private:
  std::string name_;
  std::vector<CheckField> fields_;
};

/// The fields that a formula reads of one other dataset.
struct LinkedRead {
  std::string dataset;              ///< as written in the formula
  std::vector<std::string> fields;  ///< as defined in the dataset, each once, in order of first use
};

/// Everything a check found. A result with errors still holds a whole compiled tree, each faulty
/// piece in it a blank constant.
struct CheckResult {
  CompiledNode node;
  /// In walk order: depth first, left to right, a call's arguments before the call itself.
  std::vector<FormulaError> errors{};
  /// The current dataset's fields read, as defined, each once, in order of first use.
  std::vector<std::string> fields_read{};
  /// The keys of the Summary Calculations named, each once, in order of first use.
  std::vector<std::string> summary_calculations_read{};
  /// One entry per other dataset, in order of first use.
  std::vector<LinkedRead> linked_reads{};
  /// The formula totals rows: a summary function over the current dataset's rows, a Summary
  /// Calculation named, or an across-rows function.
  bool aggregates = false;
  /// An across-rows function is used.
  bool across_rows = false;
  FormulaType result_type = FormulaType::Blank;
};

/// Checks `source` against `context`, with summary mode on for a Summary Calculation and off for a
/// calculated field. A text that does not parse gives its parse error alone and a blank constant;
/// nothing fails in any other way. `context` is only used during the call.
[[nodiscard]] CheckResult check_formula(const FormulaSource& source, const CheckContext& context, bool summary_mode);

}  // namespace tabrix::formula
