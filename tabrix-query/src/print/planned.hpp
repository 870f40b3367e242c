#pragma once
// The text of a query statement as it runs: printed from a copy of the statement in which every
// dataset the planner resolved carries its planned folder and name, and every dataset table with a
// table filter shows that filter where it takes effect: in its block's WHERE, in the ON of its
// LEFT JOIN, or, in a block with a FULL JOIN, as a subquery wrapped around the table.
//
// The caller's statement, plan and environment are only read; the same statement and plan always
// give the same text. Safe from any thread as far as the host's `table_filter` is.

#include <string>
#include <string_view>
#include <vector>

#include "print/printer.hpp"
#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/select/run/host.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {

/// A query statement printed as planned (`plan` is the planner's for this statement in this run,
/// the filters come from `env.host`); any other statement as `print_statement` prints it.
[[nodiscard]] std::string print_planned_statement(const Statement& statement, const BoundQuery& plan,
                                                  const QueryEnv& env);

/// Changes `query` in place as described above and appends one list of extra conditions per
/// SELECT block that the printer will number, in its numbering order. Blocks and tables pair with
/// the plan's in order; what the plan does not cover stays as written.
void rewrite_for_plan(Query& query, const BoundQuery& plan, const QueryEnv& env,
                      std::vector<std::vector<ExtraCondition>>& extra_conditions);

/// Sets the qualifier of every field in `e` to `qualifier`, replacing any it had.
void qualify_fields(Expr& e, std::string_view qualifier);

}  // namespace tabrix::query
