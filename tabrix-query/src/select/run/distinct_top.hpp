#pragma once
// DISTINCT and TOP, the stages after ORDER BY of a SELECT: DISTINCT keeps the first of rows with
// equal `row_key_bytes` (so, of equal rows, the first in ORDER BY order), and TOP then keeps the
// first n of what is left. Each stage puts its node over the plan so far.
//
// These run on the statement's own rows; call them from one thread at a time per list.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "select/rows/rows.hpp"
#include "tabrix-query/select/run/plan_nodes.hpp"

namespace tabrix::query {

class KeyIds;

/// Removes every row whose key bytes an earlier row had; the rest keep their order. Asks the host
/// whether the run may go on every `kRowsPerRunningCheck` rows and stops with its error (the rows
/// are then left partly de-duplicated; the statement ends anyway).
[[nodiscard]] std::expected<void, QueryError> remove_duplicate_rows(const QueryEnv& env, std::vector<Row>& rows);

/// DISTINCT: `remove_duplicate_rows`, and a "Distinct" node (empty detail, `rows_out` the rows
/// left) over `plan`.
[[nodiscard]] std::expected<PlanNode, QueryError> apply_distinct(const QueryEnv& env, std::vector<Row>& rows,
                                                                 PlanNode plan);

/// The "Distinct" node of `apply_distinct` over `plan`, for rows made distinct as they came.
[[nodiscard]] PlanNode distinct_node(PlanNode plan, std::size_t rows_out);

/// TOP n: keeps the first `n` rows (TOP 0 keeps none), and a "Top" node (detail n in decimal,
/// `rows_out` the rows left) over `plan`. With `past`, the rows after `rows` that were counted
/// but not made: those TOP keeps stay counted in it.
[[nodiscard]] PlanNode apply_top(std::vector<Row>& rows, std::uint64_t n, PlanNode plan);
[[nodiscard]] PlanNode apply_top(std::vector<Row>& rows, std::uint64_t n, PlanNode plan, std::uint64_t& past);

/// The "Top" node of `apply_top` over `plan`, for rows cut elsewhere.
[[nodiscard]] PlanNode top_node(PlanNode plan, std::uint64_t n, std::size_t rows_out);

/// Keeps, in order, the first of every run of rows with equal `row_key_bytes`; `seen` collects
/// the key bytes (a key already there marks a repeat).
void dedup_rows(std::vector<Row>& rows, KeyIds& seen);

/// As `dedup_rows`, also dropping every row whose `row_key_bytes` are in `removed`: EXCEPT and the
/// de-duplication after it in one walk, each row's key made once.
void dedup_rows_not_in(std::vector<Row>& rows, const KeyIds& removed, KeyIds& seen);

}  // namespace tabrix::query
