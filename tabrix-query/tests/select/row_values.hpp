#pragma once
// Short makers of formula values for the row tests of the query engine.

#include <string>
#include <utility>
#include <vector>

#include "tabrix-formula/value.hpp"

namespace tabrix::query::test {

using formula::FormulaValue;
using Row = std::vector<FormulaValue>;

inline FormulaValue num(double x) { return FormulaValue::number(x); }
inline FormulaValue txt(std::string t) { return FormulaValue::text(std::move(t)); }
inline FormulaValue blank() { return FormulaValue::blank(); }
inline FormulaValue boolean(bool b) { return FormulaValue::boolean(b); }

}  // namespace tabrix::query::test
