#pragma once
// Short makers of formula values for the row tests of the query engine, beside those of the
// binder's tests.

#include "select/select_test_support.hpp"

namespace tabrix::query::test {

inline FormulaValue blank() { return FormulaValue::blank(); }
inline FormulaValue boolean(bool b) { return FormulaValue::boolean(b); }

}  // namespace tabrix::query::test
