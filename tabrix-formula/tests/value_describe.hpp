#pragma once
// A formula value as a test failure shows it: the kind, then the payload (numbers with all 17
// digits, so that two values one unit apart read differently).

#include <cstdio>
#include <string>

#include "tabrix-formula/value.hpp"

namespace tabrix::formula::test {

inline std::string describe_value(const FormulaValue& v) {
  switch (v.kind()) {
    case ValueKind::Blank: return "blank";
    case ValueKind::Number: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "number %.17g", v.as_number());
      return buf;
    }
    case ValueKind::Text: return "text '" + v.as_text() + "'";
    case ValueKind::Boolean: return v.as_boolean() ? "TRUE" : "FALSE";
  }
  return "?";
}

}  // namespace tabrix::formula::test
