/*
 * Replaces references to Summary Calculations by their parsed formulas. A read-only walk,
 * names_calculation, first decides whether there is anything to replace, and only then does
 * Expansion copy the tree. Expansion works through a stack of pending nodes: visit sends the
 * query's own fields to find_summary_ref and a formula's fields to rewrite_formula_field, and both
 * go on to expand when they meet a calculation. Each expansion adds a frame, and walking the
 * frames upwards detects loops, measures depth and supplies the names for messages.
 */
#include "select/bind/summary_calcs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "select/bind/bind.hpp"
#include "tabrix-query/syntax/names.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query {
namespace {

// Stands both for "a node of the query itself" in Pending and for "no parent" in Frame.
constexpr std::size_t kNoFrame = std::numeric_limits<std::size_t>::max();

// A cheap test that spares queries over tables without calculations the walk through the tree.
bool offers_calculations(std::span<const TableInScope> tables) {
  return std::ranges::any_of(tables, [](const TableInScope& t) {
    const DatasetTableView* d = t.dataset();
    return d != nullptr && !d->summary_calculations.empty();
  });
}

// Any column counts, restricted ones too: a calculation never stands in for a column the caller
// may not see, whatever the binder then says about that column.
bool has_column(const TableInScope& table, std::string_view name) {
  return std::ranges::any_of(table.columns,
                             [&](const ScopeColumn& c) { return core::equal_ignoring_ascii_case(c.name, name); });
}

// The first match in list order wins, so a name always leads to the same position within one
// table. Tables that read no dataset give none.
std::optional<std::size_t> find_calculation(const TableInScope& table, std::string_view name) {
  const DatasetTableView* d = table.dataset();
  if (d == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < d->summary_calculations.size(); ++i) {
    if (core::equal_ignoring_ascii_case(d->summary_calculations[i].name, name)) return i;
  }
  return std::nullopt;
}

// The qualifier may be the bare dataset name or, when the dataset has a folder, the
// folder-qualified name.
bool dataset_name_matches(std::string_view qualifier, const DatasetTableView& dataset) {
  if (core::equal_ignoring_ascii_case(qualifier, dataset.name)) return true;
  return dataset.folder &&
         core::equal_ignoring_ascii_case(qualifier, qualified_name_text(std::string_view(*dataset.folder), dataset.name));
}

// Positions rather than pointers: the table within the scope, then the calculation within that
// table's dataset.
struct CalcRef {
  std::size_t table = 0;
  std::size_t calc = 0;
};

// The calculation a field of the query names, if it names one and no column.
std::expected<std::optional<CalcRef>, QueryError> find_summary_ref(std::span<const TableInScope> tables,
                                                                   const expr::Field& field, std::uint64_t start,
                                                                   std::uint64_t end) {
  if (field.dataset) {
    const std::string key = core::lower_case(*field.dataset);
    const auto table = std::ranges::find_if(tables, [&](const TableInScope& t) { return t.ref_name == key; });
    // An unknown qualifier is no error here; the field is left as it is for the binder to judge.
    if (table == tables.end() || has_column(*table, field.name)) return std::optional<CalcRef>{};
    const auto calc = find_calculation(*table, field.name);
    if (!calc) return std::optional<CalcRef>{};
    return std::optional<CalcRef>{CalcRef{static_cast<std::size_t>(table - tables.begin()), *calc}};
  }
  // A column in any table beats a calculation in any other. If one table has a column Margin and
  // another a calculation Margin, an unqualified [Margin] stays the column.
  if (std::ranges::any_of(tables, [&](const TableInScope& t) { return has_column(t, field.name); })) {
    return std::optional<CalcRef>{};
  }
  std::vector<CalcRef> found;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (const auto calc = find_calculation(tables[t], field.name)) found.push_back({t, *calc});
  }
  if (found.empty()) return std::optional<CalcRef>{};
  // find_calculation yields at most one match per table, so more than one entry means more than
  // one table.
  if (found.size() > 1) {
    std::vector<std::size_t> candidates;
    for (const CalcRef& f : found) candidates.push_back(f.table);
    return std::unexpected(ambiguous_name(tables, candidates, field.name, start, end));
  }
  return std::optional<CalcRef>{found.front()};
}

// One expression's expansion. The chain of calculations being expanded is kept as frames linked
// to their parents, so that every pending node knows its own chain without copying it.
class Expansion {
 public:
  explicit Expansion(std::span<const TableInScope> tables) : tables_(tables) {}

  std::expected<Expr, QueryError> run(const Expr& expr) {
    // Pending nodes point into this copy, so `root` must stay where it is until the list is empty.
    Expr root = copy_expr(expr);
    pending_.push_back({&root, kNoFrame, 0, 0});
    while (!pending_.empty()) {
      const Pending p = pending_.back();
      pending_.pop_back();
      auto step = visit(p);
      if (!step) return std::unexpected(std::move(step.error()));
    }
    return root;
  }

 private:
  // A parent is pushed before its children and so has a smaller index, which means every walk
  // upwards ends at kNoFrame.
  struct Frame {
    CalcRef calc;
    std::size_t parent = kNoFrame;
  };
  // A node still to look at: of the query itself (frame kNoFrame), or of a formula put in place of
  // the reference at [start, end).
  struct Pending {
    Expr* node = nullptr;
    std::size_t frame = kNoFrame;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };

  std::expected<void, QueryError> visit(const Pending& p) {
    Expr& node = *p.node;
    if (p.frame != kNoFrame) {
      // A formula's own positions mean nothing in the query text, so its nodes take the span of
      // the reference they replace.
      node.start = p.start;
      node.end = p.end;
      // Counted per visit, so a nested reference counts once as a field and again as the root of
      // its formula. If [A] is "[B] + 1" and [B] is "2", that makes four: the plus, [B], the 1 and
      // the 2.
      if (++added_nodes_ > kMaxSummaryNodes) {
        return std::unexpected(QueryError::at(
            fmt::format("[{}] grows past {} parts once its Summary Calculations are put in place, so it can't be "
                        "worked out",
                        outermost_name(p.frame), kMaxSummaryNodes),
            kQueryLimit, p.start, p.end));
      }
    }
    if (const auto* field = std::get_if<expr::Field>(&node.node)) {
      // A formula's field skips find_summary_ref, because its name is read in the calculation's
      // own table and not across the whole query.
      if (p.frame != kNoFrame) return rewrite_formula_field(node, p);
      auto ref = find_summary_ref(tables_, *field, node.start, node.end);
      if (!ref) return std::unexpected(std::move(ref.error()));
      if (!*ref) return {};
      return expand(node, **ref, kNoFrame, node.start, node.end);
    }
    // Our own copy: the children may be changed in place.
    for (const Expr* child : expr_children(node)) pending_.push_back({const_cast<Expr*>(child), p.frame, p.start, p.end});
    return {};
  }

  // `node` (a reference) becomes a copy of calculation `ref`'s formula, whose nodes go on the list.
  std::expected<void, QueryError> expand(Expr& node, CalcRef ref, std::size_t parent, std::uint64_t start,
                                         std::uint64_t end) {
    const std::string& name = calc_name(ref);
    std::size_t depth = 0;
    // Names suffice for the comparison because a chain stays within one table. When [A] names [B]
    // and [B] names [A], the second [A] arrives with the frame of [B] as parent; the walk passes
    // [B], meets [A] and reports "[A] > [B] > [A]".
    for (std::size_t f = parent; f != kNoFrame; f = frames_[f].parent, ++depth) {
      if (!core::equal_ignoring_ascii_case(calc_name(frames_[f].calc), name)) continue;
      return std::unexpected(QueryError::at(
          fmt::format("[{}] names itself through other Summary Calculations ({}), so it can't be worked out",
                      outermost_name(parent), chain_text(parent, name)),
          kQueryCannotRun, start, end));
    }
    // `depth` is the number of calculations already above this one, 0 for a reference in the
    // query. With a limit of 32, depths 0 to 31 pass and the 33rd nested calculation is refused.
    if (depth >= kMaxSummaryNesting) {
      return std::unexpected(QueryError::at(
          fmt::format("[{}] nests Summary Calculations more than {} deep, so it can't be worked out",
                      outermost_name(parent), kMaxSummaryNesting),
          kQueryLimit, start, end));
    }
    auto formula = parsed_formula(ref, start, end);
    if (!formula) return std::unexpected(std::move(formula.error()));
    // Copied because the parsed formula stays in the cache for further references. The assignment
    // destroys the field that `node` held, so nothing used after it may point into that field.
    node = copy_expr(**formula);
    frames_.push_back({ref, parent});
    // The formula's root is itself listed, so a formula that is nothing but a reference to another
    // calculation is expanded as well.
    pending_.push_back({&node, frames_.size() - 1, start, end});
    return {};
  }

  // A field of a formula, read in the calculation's own table unless it names another dataset.
  std::expected<void, QueryError> rewrite_formula_field(Expr& node, const Pending& p) {
    const CalcRef own = frames_[p.frame].calc;  // a copy: expanding may grow `frames_`
    const auto& field = std::get<expr::Field>(node.node);
    // Taken as a copy because the assignments to `node` below destroy `field`.
    std::string name = field.name;
    // The own dataset is tested first, so a formula that qualifies fields with its own dataset
    // keeps to its own table even when the query joins that dataset twice.
    if (field.dataset && !reads_own_dataset(*field.dataset, own.table)) {
      std::vector<std::size_t> readers;
      for (std::size_t t = 0; t < tables_.size(); ++t) {
        const DatasetTableView* d = tables_[t].dataset();
        // Matched by dataset name, not by the name the query gave the table, since the formula
        // knows nothing of the query's names.
        if (d != nullptr && dataset_name_matches(*field.dataset, *d)) readers.push_back(t);
      }
      const std::string& calc = calc_name(own);
      if (readers.empty()) {
        return std::unexpected(QueryError::at(
            fmt::format("[{}] reads {}, so join {} to use it here", calc, *field.dataset, *field.dataset),
            kQueryUnknownTable, p.start, p.end));
      }
      if (readers.size() > 1) {
        return std::unexpected(QueryError::at(
            fmt::format("[{}] reads {}, which this query joins more than once. Join it once to use [{}]", calc,
                        *field.dataset, calc),
            kQueryUnknownTable, p.start, p.end));
      }
      if (readers.front() != own.table) {
        // The field now carries the query's name for that table: with Sales read as s, Amount of
        // Sales becomes s[Amount]. The node is not listed again, so a calculation of another
        // dataset is not expanded here.
        node = Expr(expr::Field{tables_[readers.front()].ref_name, std::move(name)}, p.start, p.end);
        return {};
      }
    }
    // A column comes before a calculation here too, but only the calculation's own table is
    // consulted.
    if (!has_column(tables_[own.table], name)) {
      if (const auto nested = find_calculation(tables_[own.table], name)) {
        return expand(node, {own.table, *nested}, p.frame, p.start, p.end);
      }
    }
    // A name that is neither column nor calculation is pinned as well and left for the binder.
    node = Expr(expr::Field{tables_[own.table].ref_name, std::move(name)}, p.start, p.end);
    return {};
  }

  bool reads_own_dataset(std::string_view qualifier, std::size_t table) const {
    const DatasetTableView* d = tables_[table].dataset();
    return d != nullptr && dataset_name_matches(qualifier, *d);
  }

  std::expected<const Expr*, QueryError> parsed_formula(CalcRef ref, std::uint64_t start, std::uint64_t end) {
    const std::pair key{ref.table, ref.calc};
    // Keyed by table and calculation position. Failures are not stored, as the first one ends the
    // run.
    if (const auto it = parsed_.find(key); it != parsed_.end()) return &it->second;
    auto parsed = parse_query_formula(calculation(ref).formula);
    if (!parsed) {
      return std::unexpected(
          QueryError::at(fmt::format("Summary Calculation [{}] has a formula that can't be read: {}", calc_name(ref),
                                     parsed.error().message),
                         kQueryCannotRun, start, end));
    }
    // std::map never moves its elements, so the pointer stays valid while later formulas are
    // added.
    return &parsed_.emplace(key, std::move(*parsed)).first->second;
  }

  const SummaryCalculation& calculation(CalcRef ref) const {
    // The dataset is not tested for null because every CalcRef is built from a find_calculation
    // result, which exists only for a table that reads a dataset.
    return tables_[ref.table].dataset()->summary_calculations[ref.calc];
  }
  const std::string& calc_name(CalcRef ref) const { return calculation(ref).name; }

  // The name the query wrote's calculation: the first of the chain ending at `frame`.
  const std::string& outermost_name(std::size_t frame) const {
    while (frames_[frame].parent != kNoFrame) frame = frames_[frame].parent;
    // Callers must pass a real frame, since kNoFrame would index outside frames_. The errors in
    // expand arise only when there is a parent.
    return calc_name(frames_[frame].calc);
  }

  // "[A] > [B] > [next]": the chain ending at `frame`, outermost first, then `next`.
  std::string chain_text(std::size_t frame, std::string_view next) const {
    // Collected from the innermost outwards, starting with `next`, hence the reversed walk when
    // the text is put together.
    std::vector<std::string_view> names{next};
    for (std::size_t f = frame; f != kNoFrame; f = frames_[f].parent) names.push_back(calc_name(frames_[f].calc));
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!out.empty()) out += " > ";
      out += fmt::format("[{}]", *it);
    }
    return out;
  }

  std::span<const TableInScope> tables_;
  // Only grows during a run: nodes still pending refer to frames by index, so a finished frame
  // cannot be removed.
  std::vector<Frame> frames_;
  // Used as a stack, so the children listed last are visited first; with several errors in one
  // expression, that order decides which is reported.
  std::vector<Pending> pending_;
  std::map<std::pair<std::size_t, std::size_t>, Expr> parsed_;
  // One total for the whole expression, not reset between references.
  std::size_t added_nodes_ = 0;
};

// Whether the expansion of `expr` would replace a reference or fail: a field that names a
// calculation, or a name that is ambiguous among them.
bool names_calculation(std::span<const TableInScope> tables, const Expr& expr) {
  if (!offers_calculations(tables)) return false;
  std::vector<const Expr*> pending{&expr};
  while (!pending.empty()) {
    const Expr* e = pending.back();
    pending.pop_back();
    if (const auto* field = std::get_if<expr::Field>(&e->node)) {
      auto ref = find_summary_ref(tables, *field, e->start, e->end);
      // A failed lookup counts as a hit, so that the expansion runs, meets the same error and
      // reports it.
      if (!ref || *ref) return true;
      continue;
    }
    auto kids = expr_children(*e);
    pending.insert(pending.end(), kids.begin(), kids.end());
  }
  return false;
}

}  // namespace

std::expected<std::optional<Expr>, QueryError> expand_named_summary_calculations(std::span<const TableInScope> tables,
                                                                                 const Expr& expr) {
  // None tells the caller to bind `expr` itself, with no copy made.
  if (!names_calculation(tables, expr)) return std::optional<Expr>{};
  // A fresh Expansion for each call, so its limits and parsed formulas cover just this one
  // expression.
  auto expanded = Expansion(tables).run(expr);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  return std::optional<Expr>{std::move(*expanded)};
}

std::expected<Expr, QueryError> expand_summary_calculations(std::span<const TableInScope> tables, const Expr& expr) {
  auto expanded = expand_named_summary_calculations(tables, expr);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  return *expanded ? std::move(**expanded) : copy_expr(expr);
}

std::optional<std::string> summary_calculation_name(std::span<const TableInScope> tables, const Expr& expr) {
  const auto* field = std::get_if<expr::Field>(&expr.node);
  if (field == nullptr || !offers_calculations(tables)) return std::nullopt;
  auto ref = find_summary_ref(tables, *field, expr.start, expr.end);
  // An ambiguous name gives none, and its error is dropped here.
  if (!ref || !*ref) return std::nullopt;
  // Returns the dataset's spelling: a query that writes [margin] gets "Margin" if the calculation
  // is stored that way.
  return tables[(*ref)->table].dataset()->summary_calculations[(*ref)->calc].name;
}

}  // namespace tabrix::query
