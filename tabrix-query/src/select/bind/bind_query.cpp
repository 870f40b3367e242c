/*
 * Binds a whole query: one SELECT, or several combined with UNION and EXCEPT, and the ORDER BY
 * over their result. The limits on nesting and on the number of SELECTs are checked first, since
 * binding a SELECT can open tables on the host. The first SELECT fixes the number and the names of
 * the result columns, and each later one must match the number. ORDER BY comes last because it is
 * resolved against the merged result columns, not against tables in scope.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "order_number.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/text/float_digits.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-query/select/bind/bound_select.hpp"

namespace tabrix::query {
namespace {

// The shortest digits of `x` written out in full: a message quotes the number as the user would
// write it, and 1e21 or 1e-7 are not how anyone writes a column number.
std::string plain_number_text(double x) {
  // Text without an exponent is already in full form and is returned as it is; so are infinity and
  // NaN, which have no digits to write out.
  std::string text = core::format_number(x);
  if (!std::isfinite(x) || text.find('e') == std::string::npos) return text;
  const core::FloatDigits f = core::float_digits(x);
  std::string out = f.negative ? "-" : "";
  // For 1e21 the exponent is 21 and there is one digit, so `point` is 22 and 21 zeros follow the
  // 1. For 1e-7 `point` is -6, which gives "0.", six zeros and then the 1.
  const int point = f.exponent + 1;  // digits before the point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(f.digits, f.count);
  } else {
    out.append(f.digits, f.count);
    // Needs `point` to be at least `f.count`: a negative difference would become a huge count in
    // the cast.
    out.append(static_cast<std::size_t>(point - f.count), '0');  // an exponent form here is whole
  }
  return out;
}

BoundSetOp bound_set_op(SetOperator op) {
  switch (op) {
    case SetOperator::UnionAll:
      return BoundSetOp::UnionAll;
    case SetOperator::Except:
      return BoundSetOp::Except;
    case SetOperator::Union:
      break;
  }
  return BoundSetOp::Union;
}

// Folds a later SELECT's column into the result column: the origin survives only where every
// SELECT copies the same stored column, and the kind only where they agree (mixed gives way).
void merge_result_column(ResultColumn& into, const ResultColumn& later) {
  // An origin once dropped is not set again, so a single SELECT that computes the column, or
  // copies a different one, settles it for the whole query.
  if (into.origin && (!later.origin || *into.origin != *later.origin)) into.origin.reset();
  if (into.kind == later.kind || later.kind == ValueKind::Mixed) return;
  into.kind = into.kind == ValueKind::Mixed ? later.kind : ValueKind::Mixed;
}

std::expected<OrderKey, QueryError> query_order_key(const OrderItem& item, const std::vector<ResultColumn>& columns) {
  const Expr& e = item.expr;
  if (const auto* number = std::get_if<expr::Number>(&e.node)) {
    auto index = order_column_number(number->value, columns.size(), "result", e.start, e.end);
    if (!index) return std::unexpected(std::move(index.error()));
    return OrderKey{*index, item.desc};
  }
  // A qualified name is refused like any other expression, because the combined rows no longer
  // belong to the tables of one SELECT.
  const auto* field = std::get_if<expr::Field>(&e.node);
  if (field == nullptr || field->dataset) {
    return std::unexpected(
        QueryError::at("After UNION or EXCEPT, ORDER BY names a result column ([Name]) or its number", kQueryCannotRun,
                       e.start, e.end));
  }
  // The first column of that name is taken when several share it. The names are those of the first
  // SELECT, so an alias given only in a later one is not found.
  const auto named = std::find_if(columns.begin(), columns.end(), [&](const ResultColumn& c) {
    return core::equal_ignoring_ascii_case(c.name, field->name);
  });
  if (named == columns.end()) {
    return std::unexpected(QueryError::at(fmt::format("[{}] is not a column of the result", field->name),
                                          kScriptUnknownName, e.start, e.end));
  }
  return OrderKey{static_cast<std::size_t>(named - columns.begin()), item.desc};
}

}  // namespace

std::expected<std::size_t, QueryError> order_column_number(double number, std::size_t count, std::string_view of_what,
                                                           std::uint64_t start, std::uint64_t end) {
  // The whole test runs on the double before the cast, so 0, 2.5, NaN, infinity and numbers beyond
  // the count are refused without being converted. With three columns, 3 gives index 2 and 4 is
  // refused.
  if (number >= 1 && number == std::floor(number) && number <= static_cast<double>(count)) {
    return static_cast<std::size_t>(number) - 1;
  }
  return std::unexpected(
      QueryError::at(fmt::format("ORDER BY {} is not a column number of the {}", plain_number_text(number), of_what),
                     kQueryCannotRun, start, end));
}

boost::asio::awaitable<std::expected<BoundQuery, QueryError>> bind_query(const QueryEnv& env, const Query& query,
                                                                         std::uint64_t depth) {
  const QueryLimits& limits = env.host.limits();
  // A depth equal to the limit is still accepted.
  if (depth > limits.max_nesting) {
    co_return std::unexpected(QueryError::at(fmt::format("Subqueries can nest {} deep at most", limits.max_nesting),
                                             kQueryLimit, query.start, query.end));
  }
  // `rest` leaves out the first SELECT, hence `>=`: with a limit of 10, nine more are accepted and
  // a tenth is refused.
  if (query.rest.size() >= limits.max_set_selects) {
    co_return std::unexpected(
        QueryError::at(fmt::format("UNION and EXCEPT combine {} SELECTs at most", limits.max_set_selects), kQueryLimit,
                       query.start, query.end));
  }

  BoundQuery bound;
  auto first = co_await bind_select(env, query.first, depth);
  if (!first) co_return std::unexpected(std::move(first.error()));
  // Copied, because this list is merged with the later SELECTs while the first SELECT keeps its
  // own, which supplies the expected column count below.
  bound.columns = first->columns;
  bound.selects.emplace_back(BoundSetOp::None, std::move(*first));

  for (const SetBlock& block : query.rest) {
    // The SELECTs of a set all stand at the same depth; a subquery in a FROM is what adds a level.
    auto next = co_await bind_select(env, block.select, depth);
    if (!next) co_return std::unexpected(std::move(next.error()));
    const std::size_t expected = bound.selects.front().second.columns.size();
    if (next->columns.size() != expected) {
      co_return std::unexpected(QueryError::at(
          fmt::format("Each SELECT in a {} needs the same number of columns ({} and {})",
                      block.op == SetOperator::Except ? "EXCEPT" : "UNION", expected, next->columns.size()),
          kQueryCannotRun, block.select.start, block.select.end));
    }
    // Both lists have `expected` entries here, since `bound.columns` began as a copy of the first
    // SELECT's list.
    for (std::size_t i = 0; i < expected; ++i) merge_result_column(bound.columns[i], next->columns[i]);
    bound.selects.emplace_back(bound_set_op(block.op), std::move(*next));
  }

  for (const OrderItem& item : query.order_by) {
    auto key = query_order_key(item, bound.columns);
    if (!key) co_return std::unexpected(std::move(key.error()));
    bound.order_by.push_back(*key);
  }
  co_return bound;
}

}  // namespace tabrix::query
