#pragma once
// Short makers of formula values for the row tests of the query engine, beside those of the
// binder's tests.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "select/select_test_support.hpp"

namespace tabrix::query::test {

inline FormulaValue blank() { return FormulaValue::blank(); }
inline FormulaValue boolean(bool b) { return FormulaValue::boolean(b); }

// A value as the expectations spell it: blank, 'text', a number, true/false.
inline std::string shown(const FormulaValue& v) {
  switch (v.kind()) {
    case formula::ValueKind::Blank:
      return "blank";
    case formula::ValueKind::Number:
      return fmt::format("{}", v.as_number());
    case formula::ValueKind::Text:
      return "'" + v.as_text() + "'";
    case formula::ValueKind::Boolean:
      return v.as_boolean() ? "true" : "false";
  }
  return "?";
}

inline std::vector<std::string> shown(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) {
    std::string line;
    for (const FormulaValue& v : row) line += (line.empty() ? "" : " ") + shown(v);
    out.push_back(line);
  }
  return out;
}

}  // namespace tabrix::query::test
