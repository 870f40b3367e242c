/*
 * Turns the FROM of a SELECT into the list of tables in scope, asking the host for datasets and
 * temp tables and binding subqueries through `bind_query`. Sources are resolved one after another
 * in written order, each awaited before the next starts, and the first error ends the whole FROM.
 * Each source is first reduced to the same intermediate form; `bind_from` then gives it its
 * reference name, its nullability and its range of positions in the scope row. The ranges follow
 * each other without gaps or overlap, so a position belongs to one table.
 */
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "tabrix-core/text/unicode.hpp"
#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/select/bind/table_filters.hpp"
#include "tabrix-query/syntax/names.hpp"

namespace tabrix::query {
namespace {

using FromResult = std::expected<std::vector<TableInScope>, QueryError>;

// A table as the host delivers it, before its place in the FROM is known.
struct ResolvedSource {
  ScopeSource source;
  std::vector<ScopeColumn> columns;
  // Keyed by column name in lower case, which is how the expansion of `*` looks it up. It stays
  // empty for temp tables and subqueries.
  std::unordered_map<std::string, bool> restricted;
  std::string display_name;
};

boost::asio::awaitable<std::expected<ResolvedSource, QueryError>> resolve_dataset(const QueryEnv& env,
                                                                                  const source::Dataset& dataset,
                                                                                  const TableRef& ref) {
  auto opened = co_await env.host.open_dataset(dataset.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The folder of a candidate is a view into `*opened`, so `opened` has to stay in place until the
  // name is resolved. Candidates are added in the order of the tables, which lets the index that
  // comes back select from `*opened`.
  std::vector<NamedCandidate> candidates;
  candidates.reserve(opened->size());
  for (const DatasetTableView& view : *opened) {
    candidates.push_back({view.folder ? std::optional<std::string_view>(*view.folder) : std::nullopt, view.name});
  }
  auto picked = resolve_dataset_name(candidates, dataset.folder, dataset.name, ref.start, ref.end);
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  DatasetTableView& view = (*opened)[*picked];
  ResolvedSource out;
  // Columns, restrictions and display name are all read before the view is moved into `source`
  // below; after that move its contents can't be relied on.
  out.columns = dataset_scope_columns(view);
  out.restricted = dataset_restricted_columns(view);
  out.display_name =
      qualified_name_text(view.folder ? std::optional<std::string_view>(*view.folder) : std::nullopt, view.name);
  out.source = std::move(view);
  co_return out;
}

boost::asio::awaitable<std::expected<ResolvedSource, QueryError>> resolve_temp(const QueryEnv& env,
                                                                               const source::Temp& temp,
                                                                               const TableRef& ref) {
  std::optional<TempTableInfo> info = co_await env.host.temp_table(temp.name);
  if (!info) {
    co_return std::unexpected(QueryError::at(fmt::format("There is no temp table #{} in this tab", temp.name),
                                             kScriptMissingObject, ref.start, ref.end));
  }
  ResolvedSource out;
  // The columns are copied while `info` is still whole, because it is moved into the source at the
  // end.
  out.columns.reserve(info->columns.size());
  for (const TempColumn& c : info->columns) out.columns.push_back({c.name, c.kind});
  out.display_name = "#" + temp.name;
  out.source = TempSource{std::move(*info)};
  co_return out;
}

boost::asio::awaitable<std::expected<ResolvedSource, QueryError>> resolve_subquery(const QueryEnv& env,
                                                                                   const source::Subquery& sub,
                                                                                   std::uint64_t depth) {
  // A subquery counts as one level more than the SELECT around it, and `bind_query` refuses a
  // level above the nesting limit. With a limit of 3, a subquery met at depth 3 would be bound at
  // 4 and is refused.
  auto bound = co_await bind_query(env, *sub.query, depth + 1);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  ResolvedSource out;
  out.columns.reserve(bound->columns.size());
  for (const ResultColumn& c : bound->columns) out.columns.push_back({c.name, c.kind});
  out.display_name = "(subquery)";
  // The display name inside the source is left for `bind_from`, which adds the alias. The columns
  // were copied above because `*bound` is moved here.
  out.source = SubquerySource{std::make_shared<const BoundQuery>(std::move(*bound)), {}};
  co_return out;
}

boost::asio::awaitable<std::expected<ResolvedSource, QueryError>> resolve_source(const QueryEnv& env,
                                                                                 const TableRef& ref,
                                                                                 std::uint64_t depth) {
  if (const auto* dataset = std::get_if<source::Dataset>(&ref.source))
    co_return co_await resolve_dataset(env, *dataset, ref);
  if (const auto* temp = std::get_if<source::Temp>(&ref.source)) co_return co_await resolve_temp(env, *temp, ref);
  // With datasets and temp tables handled above, `std::get` expects a subquery and would throw on
  // another alternative.
  co_return co_await resolve_subquery(env, std::get<source::Subquery>(ref.source), depth);
}

// Whether source i of a FROM can come out blank: a FULL join blanks every table before it, a
// LEFT or FULL join blanks its own table.
bool source_nullable(const From& from, std::size_t i) {
  // Source 0 is the FROM's own table and source i comes in with `joins[i - 1]`, so `joins[i]` is
  // the first join after source i. In A LEFT JOIN B FULL JOIN C all three are nullable: A through
  // the later FULL join, B and C already through their own. In A INNER JOIN B LEFT JOIN C only C
  // is.
  const auto full_from = [&](std::size_t first_join) {
    return std::any_of(from.joins.begin() + static_cast<std::ptrdiff_t>(first_join), from.joins.end(),
                       [](const Join& j) { return j.kind == JoinKind::Full; });
  };
  if (i == 0) return full_from(0);
  return from.joins[i - 1].kind != JoinKind::Inner || full_from(i);
}

}  // namespace

std::optional<std::string> target_temp_name(const Target& target) {
  if (const auto* temp = std::get_if<target::Temp>(&target)) return temp->name;
  return std::nullopt;
}

boost::asio::awaitable<FromResult> bind_from(const QueryEnv& env, const From& from, std::uint64_t depth) {
  // Counted before anything is opened: a query over too many tables must not cost a host round
  // trip (or a subquery's binding) per table before it is refused.
  const std::uint64_t max_joins = env.host.limits().max_joins;
  // The first table takes no join, so a limit of 3 joins allows 4 tables, which is the number the
  // message gives.
  if (from.joins.size() > max_joins) {
    co_return std::unexpected(QueryError::at(fmt::format("A SELECT joins {} tables at most", max_joins + 1),
                                             kQueryLimit, from.table.start, from.table.end));
  }

  std::vector<TableInScope> tables;
  tables.reserve(from.joins.size() + 1);
  // Columns placed so far, and so the position where the next table starts.
  std::size_t width = 0;
  for (std::size_t i = 0; i <= from.joins.size(); ++i) {
    const TableRef& ref = i == 0 ? from.table : from.joins[i - 1].table;
    auto resolved = co_await resolve_source(env, ref, depth);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));

    TableInScope table;
    // Names are compared in lower case, so Sales and SALES clash. Without a reference text
    // `ref_name` stays empty and the clash check is skipped.
    if (std::optional<std::string> text = table_ref_text(ref)) table.ref_name = core::lower_case(*text);
    if (table.ref_name) {
      const bool clash = std::any_of(tables.begin(), tables.end(),
                                     [&](const TableInScope& earlier) { return earlier.ref_name == table.ref_name; });
      if (clash) {
        co_return std::unexpected(QueryError::at(
            fmt::format("'{}' names two tables in this query: give one an alias with AS", *table.ref_name),
            kQueryCannotRun, ref.start, ref.end));
      }
    }
    table.display_name = std::move(resolved->display_name);
    if (ref.alias) table.display_name = fmt::format("{} AS {}", table.display_name, *ref.alias);
    // Has to come after the alias is added and before `source` is moved, so that the source
    // carries the same text as the table, such as "(subquery) AS x".
    if (auto* sub = std::get_if<SubquerySource>(&resolved->source)) sub->display_name = table.display_name;
    table.source = std::move(resolved->source);
    table.restricted = std::move(resolved->restricted);
    table.columns = std::move(resolved->columns);
    table.nullable = source_nullable(from, i);
    // A table of three columns followed by one of two gives the ranges 0 to 2 and 3 to 4.
    table.first_column = width;
    table.column_count = table.columns.size();
    table.used = UsedColumns(table.column_count);

    if (const auto* view = std::get_if<DatasetTableView>(&table.source)) {
      // The filter is bound against this one table, not the ones joined before it, and needs the
      // table's columns, which are filled in by now.
      if (std::optional<Expr> filter = env.host.table_filter(view->number)) {
        const std::uint64_t number = view->number;
        auto bound = bind_table_filter(env, table, *filter);
        if (!bound) {
          // The filter comes from the host and not from the query's text, so the error gets the
          // empty span 0 to 0 and names the table's number instead. The message of the binding
          // error is kept; its code and span are replaced.
          co_return std::unexpected(QueryError::at(fmt::format("tableFilters[{}]: {}", number, bound.error().message),
                                                   kQueryCannotRun, 0, 0));
        }
      }
    }

    width += table.column_count;
    tables.push_back(std::move(table));
  }
  co_return tables;
}

}  // namespace tabrix::query
