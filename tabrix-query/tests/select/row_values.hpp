#pragma once
// Short makers of formula values for the row tests of the query engine.

#include <string>
#include <utility>
#include <vector>

#include "tabrix-query/select/records.hpp"

namespace tabrix::query::test {

inline FormulaValue num(double x) { return FormulaValue::number(x); }
inline FormulaValue txt(std::string t) { return FormulaValue::text(std::move(t)); }
inline FormulaValue blank() { return FormulaValue::blank(); }
inline FormulaValue boolean(bool b) { return FormulaValue::boolean(b); }

}  // namespace tabrix::query::test
