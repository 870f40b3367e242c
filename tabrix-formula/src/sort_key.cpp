// Sort keys: the readings of `compare_formula_values` made once per value.

#include "tabrix-formula/sort_key.hpp"

#include <cmath>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-formula/js.hpp"
#include "value_detail.hpp"

namespace tabrix::formula {
// Does the costly parsing, lower-casing and collation once per value, so that compare_sort_keys
// only compares stored fields.
FormulaSortKey formula_sort_key(const FormulaValue& value) {
  FormulaSortKey key;
  key.kind = value.kind();
  key.empty = value.is_empty();
  // The remaining fields can keep their defaults, because the comparison settles empty keys before
  // it reads them.
  if (key.empty) return key;
  key.truth = formula_truthy(value);
  if (value.is_number()) {
    const double x = value.as_number();
    key.has_number = std::isfinite(x);
    // The 0 for NaN or infinity is only a filler; has_number keeps it from being compared.
    key.number = key.has_number ? x : 0;
    key.plain_differs = true;
    key.plain_bytes = collation_bytes(core::lower_case(js_number_to_text(x)));
  } else if (value.is_text()) {
    const std::string& text = value.as_text();
    if (const auto x = text_to_number(text)) {
      key.has_number = true;
      key.number = *x;
    }
    if (const auto date = to_date_text(text)) {
      key.has_date = true;
      key.date_bytes = collation_bytes(*date);
    }
    // White space has no case, and a final sigma stays final before it, so trimming the
    // lower-cased text gives the lower-cased trimmed text.
    const std::string lowered = core::lower_case(text);
    const std::string_view trimmed = core::trim_js_space(lowered);
    key.text_bytes = collation_bytes(trimmed);
    // The untrimmed form is stored only when trimming removed something; otherwise text_bytes
    // serves both uses.
    if (trimmed.size() != lowered.size()) {
      key.plain_differs = true;
      key.plain_bytes = collation_bytes(lowered);
    }
  }
  return key;
}

// Must follow the same steps, in the same order, as compare_formula_values, or sorting and
// comparing would disagree.
ValueOrder compare_sort_keys(const FormulaSortKey& left, const FormulaSortKey& right) noexcept {
  if (left.empty || right.empty) return left.empty && right.empty ? ValueOrder::Equal : ValueOrder::NotComparable;
  if (left.kind == ValueKind::Boolean || right.kind == ValueKind::Boolean) return value_order_of(left.truth, right.truth);
  if (left.kind == ValueKind::Number || right.kind == ValueKind::Number) {
    // Number 9 against text "10" compares as 9 and 10; against "abc" it falls back to the
    // untrimmed lower-cased forms.
    if (left.has_number && right.has_number) return value_order_of(left.number, right.number);
    return value_order(left.plain() <=> right.plain());
  }
  if (left.has_date && right.has_date) return value_order(left.date_bytes <=> right.date_bytes);
  return value_order(left.text_bytes <=> right.text_bytes);
}

}  // namespace tabrix::formula
