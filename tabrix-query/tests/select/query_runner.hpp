#pragma once
// Runs a query text end to end as the script runner does: parse, bind at depth 0, run through
// the subquery source without join keys. For tests that check what a whole query gives.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "select/fake_host.hpp"
#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/select/run/subquery_source.hpp"
#include "tabrix-query/syntax/parser.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace tabrix::query::test {

/// The query of a text holding exactly one query statement; the parser's error, or a refusal
/// naming what the text held instead.
inline std::expected<Query, QueryError> parse_one_query(std::string_view text) {
  auto statements = parse_script_text(text);
  if (!statements) return std::unexpected(std::move(statements.error()));
  if (statements->size() != 1) {
    return std::unexpected(QueryError::make("expected one statement, got " + std::to_string(statements->size()),
                                            kScriptBadRequest));
  }
  auto* query = std::get_if<stmt::Query>(&statements->front().node);
  if (query == nullptr) return std::unexpected(QueryError::make("the statement is not a query", kScriptBadRequest));
  return std::move(query->query);
}

/// `query` bound at depth 0 and run; the first error of either step.
inline boost::asio::awaitable<std::expected<SelectResult, QueryError>> bind_and_run(const QueryEnv& env,
                                                                                   Query query) {
  auto bound = co_await bind_query(env, query, 0);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  co_return co_await run_subquery_source({}, *bound, env);
}

/// The first node of `op` in the plan, depth first; none when there is none.
inline const PlanNode* find_node(const PlanNode& plan, std::string_view op) {
  if (plan.op == op) return &plan;
  for (const PlanNode& child : plan.children) {
    if (const PlanNode* found = find_node(child, op)) return found;
  }
  return nullptr;
}

/// Parses, binds and runs `text` against `fixture`'s host and counters, to the end.
inline std::expected<SelectResult, QueryError> run_query(EnvFixture& fixture, std::string_view text) {
  auto query = parse_one_query(text);
  if (!query) return std::unexpected(std::move(query.error()));
  boost::asio::io_context io;
  const QueryEnv env = fixture.env();
  return store::test::run_on(io, bind_and_run(env, std::move(*query)));
}

}  // namespace tabrix::query::test
