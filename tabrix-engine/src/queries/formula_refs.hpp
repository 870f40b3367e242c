#pragma once
// What a parsed formula refers to. A calculated field is offered to queries as a column of its own
// dataset only while its formula reads nothing but that dataset's fields; one that names a field
// of another dataset ([Dataset].[Field]) needs that dataset joined, and a table description lists
// it apart.
//
// Pure and safe to call from any thread on a tree nobody changes.

#include "tabrix-formula/formula_expr.hpp"

namespace tabrix::engine {

/// Whether `expr` holds anywhere a field reference qualified by a dataset name, whichever dataset
/// it names (its own included): through the operands of unary and binary operators and every
/// argument of every call. Plain [Field] references, numbers, texts and true or false do not
/// count. The walk keeps its own stack, so a tree of any depth (a chain "1+1+…" is as deep as it
/// is long) is walked without exhausting the thread's.
[[nodiscard]] bool expr_tree_any(const formula::FormulaExpr& expr);

}  // namespace tabrix::engine
