/*
 * Applies Ask's rules to parsed scripts and works out which datasets a script changes, from the
 * syntax tree alone apart from the planned shape that the result check takes.
 * `check_ask_statement` refuses a statement by its kind and sends a query on to
 * `check_ask_query_limits`, which recurses through the subqueries of FROM.
 * `check_ask_result_limits` needs the query's planned shape, so it can only follow planning. The
 * two functions on written datasets share `change_of`, which brings INSERT, UPDATE and DELETE into
 * one form. Nothing is kept between calls.
 */
#include "tabrix-query/run/ask_checks.hpp"

#include <limits>
#include <string>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace tabrix::query {
namespace {

ScriptError ask_refusal(const std::string& detail, std::uint64_t start, std::uint64_t end) {
  return ScriptError::at("Ask doesn't allow this: " + detail, kScriptAskRefused, start, end);
}

std::unexpected<ScriptError> refuse_kind(const char* kind, const Statement& s) {
  return std::unexpected(ask_refusal(
      std::string(kind) + ". It runs SELECT, SELECT … INTO #temp and EXEC of a read-only replay query",
      s.start, s.end));
}

// The blocks of a query in order: the first, then those after UNION and EXCEPT.
template <class Visit>
std::expected<void, ScriptError> for_each_block(const Query& q, Visit visit) {
  // Stops at the first block that `visit` refuses, so the caller gets the error of the earliest
  // offending block.
  if (auto r = visit(q.first); !r) return r;
  for (const SetBlock& b : q.rest)
    if (auto r = visit(b.select); !r) return r;
  return {};
}

// The table an INSERT, UPDATE or DELETE changes, with the statement's FROM clause.
struct Change {
  // Both pointers point into the statement, which must outlive the `Change`. A null target means
  // the statement is no INSERT, UPDATE or DELETE; a null `from` means that no FROM was written,
  // and for an INSERT it is null in any case.
  const Target* target = nullptr;
  const From* from = nullptr;
  bool insert = false;
};

Change change_of(const Statement& s) {
  if (const auto* i = std::get_if<stmt::Insert>(&s.node)) return {&i->target, nullptr, true};
  if (const auto* u = std::get_if<stmt::Update>(&s.node))
    return {&u->target, u->from ? &*u->from : nullptr, false};
  if (const auto* d = std::get_if<stmt::Delete>(&s.node))
    return {&d->target, d->from ? &*d->from : nullptr, false};
  return {};
}

// The FROM tables in order: the first, then each join's.
template <class Visit>
const TableRef* first_table(const From& from, Visit matches) {
  if (matches(from.table)) return &from.table;
  for (const Join& j : from.joins)
    if (matches(j.table)) return &j.table;
  return nullptr;
}

}  // namespace

std::expected<void, ScriptError> check_ask_statement(const Statement& statement,
                                                     const AskLimits& limits) {
  // The numbers are positions in the `Statement::Node` variant, so reordering its alternatives, or
  // adding one anywhere but at the end, changes which rule applies. A new one at the end falls to
  // the default and is refused.
  switch (statement.node.index()) {
    case 0:
      return check_ask_query_limits(std::get<stmt::Query>(statement.node).query, limits, 0);
    // An EXEC passes on its kind alone; whether its replay query is read-only is not looked at
    // here.
    case 3:
      return {};
    case 1:
    case 2:
      return refuse_kind("variables", statement);
    case 4:
    case 5:
    case 6:
      return refuse_kind("changing data", statement);
    case 7:
      return refuse_kind("DROP TABLE", statement);
    case 8:
    case 9:
      return refuse_kind("changing replay queries", statement);
    default:
      return refuse_kind("PRINT", statement);
  }
}

std::expected<void, ScriptError> check_ask_query_limits(const Query& query, const AskLimits& limits,
                                                        std::uint64_t depth) {
  // The outermost query has depth 0, so a limit of 2 lets depths 1 and 2 pass and refuses a third
  // level.
  if (depth > limits.max_subquery_depth)
    return std::unexpected(ask_refusal(
        "subqueries nest " + std::to_string(limits.max_subquery_depth) + " deep at most",
        query.start, query.end));
  // `rest` leaves out the first SELECT: with a limit of 3, two more blocks make 3 and pass, while
  // a third makes 4 and is refused.
  if (query.rest.size() >= limits.max_union_selects)
    return std::unexpected(ask_refusal("UNION and EXCEPT combine " +
                                           std::to_string(limits.max_union_selects) +
                                           " SELECTs at most",
                                       query.start, query.end));
  return for_each_block(query, [&](const Select& s) -> std::expected<void, ScriptError> {
    if (!s.from) return {};
    if (s.from->joins.size() > limits.max_joins)
      return std::unexpected(ask_refusal(
          "a SELECT joins " + std::to_string(limits.max_joins + 1) + " tables at most", s.start,
          s.end));
    auto sub = [&](const TableRef& t) -> std::expected<void, ScriptError> {
      // A subquery counts as a query of its own, one level deeper: its SELECTs and joins are
      // counted afresh, not added to those around it.
      if (const auto* q = std::get_if<source::Subquery>(&t.source))
        return check_ask_query_limits(*q->query, limits, depth + 1);
      return {};
    };
    if (auto r = sub(s.from->table); !r) return r;
    for (const Join& j : s.from->joins)
      if (auto r = sub(j.table); !r) return r;
    return {};
  });
}

std::expected<void, ScriptError> check_ask_result_limits(const Query& query,
                                                         const PlannedQueryShape& planned,
                                                         const AskLimits& limits,
                                                         bool require_top) {
  std::uint64_t most = limits.max_rows;
  std::string word = "results";
  if (planned.has_row_level_block) {
    if (!limits.row_level_allowed)
      return std::unexpected(ask_refusal(
          "row-level results (a SELECT that neither groups nor totals) aren't allowed for this "
          "question. Group or total the rows",
          query.start, query.end));
    if (planned.column_count > limits.max_row_level_columns)
      return std::unexpected(ask_refusal("row-level results have " +
                                             std::to_string(limits.max_row_level_columns) +
                                             " columns at most",
                                         query.start, query.end));
    most = limits.max_row_level_rows;
    word = "row-level results";
  }
  // The row-level checks above hold either way; only the need for TOP and its ceiling are waived.
  if (!require_top) return {};
  std::uint64_t sum = 0;
  auto blocks = for_each_block(query, [&](const Select& s) -> std::expected<void, ScriptError> {
    // Each block needs its own TOP, since the sum over the blocks is what bounds the result: with
    // a ceiling of 100, TOP 60 UNION TOP 50 adds up to 110 and is refused, even where the result
    // would come out smaller.
    if (!s.top)
      return std::unexpected(ask_refusal(
          "a query that returns rows needs TOP (at most " + std::to_string(most) + ")", s.start,
          s.end));
    // Saturating: TOP counts near the largest one must not wrap around to a small sum.
    sum = *s.top > std::numeric_limits<std::uint64_t>::max() - sum
              ? std::numeric_limits<std::uint64_t>::max()
              : sum + *s.top;
    return {};
  });
  if (!blocks) return blocks;
  if (sum > most)
    return std::unexpected(ask_refusal(
        "TOP is at most " + std::to_string(most) + " for " + word, query.start, query.end));
  return {};
}

// A temp table answers to its name with or without the "#": `#Sales` is matched by both `#sales`
// and `sales`. A table for which `table_ref_text` gives no name matches nothing.
bool source_known_by_alias(std::string_view alias, const TableRef& table) {
  const std::optional<std::string> name = table_ref_text(table);
  if (!name) return false;
  const std::string_view known = *name;
  return core::equal_ignoring_ascii_case(known, alias) ||
         (known.starts_with('#') && core::equal_ignoring_ascii_case(known.substr(1), alias));
}

// Two refs are the same when their names agree and either neither has a folder or both have the
// same one. `Sales` and `finance.Sales` therefore both stay, while a later `SALES` is dropped.
void add_dataset_ref_once(std::vector<DatasetRef>& refs, DatasetRef ref) {
  for (const DatasetRef& r : refs) {
    if (!core::equal_ignoring_ascii_case(r.name, ref.name)) continue;
    if (!r.folder && !ref.folder) return;
    if (r.folder && ref.folder && core::lower_case(*r.folder) == core::lower_case(*ref.folder))
      return;
  }
  refs.push_back(std::move(ref));
}

bool script_writes_datasets(std::span<const Statement> statements) {
  for (const Statement& s : statements) {
    const Change c = change_of(s);
    if (c.target == nullptr || std::holds_alternative<target::Temp>(*c.target)) continue;
    // From here on doubt counts as a write: an INSERT into a bare name, a change without FROM, and
    // an alias that no FROM table answers to or that stands for anything but a temp table all give
    // true.
    if (c.insert || std::holds_alternative<target::Dataset>(*c.target)) return true;
    if (c.from == nullptr) return true;
    const std::string& alias = std::get<target::Alias>(*c.target).name;
    const TableRef* known =
        first_table(*c.from, [&](const TableRef& t) { return source_known_by_alias(alias, t); });
    if (known == nullptr || !std::holds_alternative<source::Temp>(known->source)) return true;
  }
  return false;
}

std::vector<DatasetRef> datasets_written_by_script(std::span<const Statement> statements) {
  std::vector<DatasetRef> refs;
  for (const Statement& s : statements) {
    const Change c = change_of(s);
    if (c.target == nullptr) continue;
    if (const auto* d = std::get_if<target::Dataset>(c.target)) {
      add_dataset_ref_once(refs, DatasetRef{d->folder, d->name});
      continue;
    }
    // An alias that can't be traced to a dataset in the FROM adds nothing, although
    // `script_writes_datasets` may count the same statement as a write, so an empty list is no
    // proof that nothing is written.
    const auto* alias = std::get_if<target::Alias>(c.target);
    if (alias == nullptr || c.from == nullptr || c.insert) continue;
    // Here the alias is matched as written only, not with "#" before it.
    const TableRef* named = first_table(*c.from, [&](const TableRef& t) {
      const std::optional<std::string> name = table_ref_text(t);
      return name && core::equal_ignoring_ascii_case(*name, alias->name);
    });
    if (named == nullptr) continue;
    if (const auto* d = std::get_if<source::Dataset>(&named->source))
      add_dataset_ref_once(refs, DatasetRef{d->folder, d->name});
  }
  return refs;
}

}  // namespace tabrix::query
