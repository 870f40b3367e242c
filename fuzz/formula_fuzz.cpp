// Any text through the formula lexer and parser: nothing may crash or nest the stack away, tokens
// follow one another and end with the one End token at the text's UTF-16 length, every error lies
// inside the text, and in a parsed tree every node lies inside its parent. A parsed formula then
// goes through the checker in both settings, and what checks evaluates over a few rows: neither
// may crash, and the checker's errors lie inside the text too.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-formula/check.hpp"
#include "tabrix-formula/eval.hpp"
#include "tabrix-formula/lexer.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

std::uint64_t utf16_length(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t p = 0; p < text.size();) {
    const core::utf8::Unit unit = core::utf8::decode(text.substr(p));
    n += unit.well_formed && unit.value >= 0x10000 ? 2 : 1;
    p += unit.size;
  }
  return n;
}

void check_span_within(const formula::TextSpan& inner, const formula::TextSpan& outer) {
  check(inner.start <= inner.end);
  check(outer.start <= inner.start && inner.end <= outer.end);
}

// Each node against its parent, through a worklist: a parsed chain may be as deep as it is long.
void check_tree(const formula::FormulaExpr& root, std::uint64_t length) {
  check_span_within(root.span, {0, length});
  std::vector<const formula::FormulaExpr*> pending{&root};
  while (!pending.empty()) {
    const formula::FormulaExpr* e = pending.back();
    pending.pop_back();
    auto visit = [&](const formula::FormulaExpr& child) {
      check_span_within(child.span, e->span);
      pending.push_back(&child);
    };
    if (const auto* u = std::get_if<formula::expr::Unary>(&e->node)) {
      check(u->operand != nullptr);
      visit(*u->operand);
    } else if (const auto* b = std::get_if<formula::expr::Binary>(&e->node)) {
      check(b->left != nullptr && b->right != nullptr);
      check(b->left->span.end <= b->right->span.start);
      visit(*b->left);
      visit(*b->right);
    } else if (const auto* c = std::get_if<formula::expr::Call>(&e->node)) {
      for (const formula::FormulaExpr& arg : c->args) visit(arg);
    } else if (const auto* n = std::get_if<formula::expr::Number>(&e->node)) {
      check(n->value >= 0 && std::isfinite(n->value));
    }
  }
}

// Rows of one cell per field type, the same at every row; totals visit three of them.
class FuzzRows final : public formula::RowContext {
 public:
  [[nodiscard]] bool has_row() const override { return true; }
  [[nodiscard]] formula::CellView column_value(const formula::compiled::Column& column) const override {
    switch (column.slot.value_or(0) % 5) {
      case 0: return {2.5};
      case 1: return {std::string_view("East ")};
      case 2: return {std::string_view("2024-02-29T10:30:00")};
      case 3: return {true};
      default: return {};
    }
  }
  [[nodiscard]] formula::CellView linked_value(const formula::compiled::Column& column) const override {
    return column_value(column);
  }
  void for_each_linked_row(std::string_view, const RowVisitor& visitor) const override { for_each_row(visitor); }
  void for_each_row(const RowVisitor& visitor) const override {
    for (int i = 0; i < 3; ++i) visitor(*this);
  }
  [[nodiscard]] formula::FormulaValue summary_calculation_value(std::string_view) const override {
    return formula::FormulaValue::number(7);
  }
  [[nodiscard]] const formula::AcrossRowsScope* across_rows_scope() const override { return nullptr; }
  [[nodiscard]] std::string_view today_text() const override { return "2026-12-17T00:00:00"; }
  [[nodiscard]] std::string_view now_text() const override { return "2026-12-17T09:15:00"; }
};

void check_and_evaluate(const formula::FormulaExpr& tree, std::uint64_t length) {
  const formula::TableCheckContext context(std::nullopt, "T",
                                           {{"n", formula::FormulaType::Number},
                                            {"t", formula::FormulaType::Text},
                                            {"d", formula::FormulaType::Date},
                                            {"b", formula::FormulaType::Boolean},
                                            {"x", formula::FormulaType::Blank}});
  for (const bool summary_mode : {false, true}) {
    const formula::CheckResult result = formula::check_formula(tree, context, summary_mode);
    for (const formula::FormulaError& e : result.errors) {
      check(!e.message.empty());
      check_span_within(e.span, {0, length});
    }
    if (result.errors.empty()) (void)formula::evaluate_formula(result.node, FuzzRows{}, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::uint64_t length = utf16_length(text);

  auto tokens = formula::tokenize_formula(text);
  if (tokens) {
    std::uint64_t previous_end = 0;
    for (const formula::Token& t : *tokens) {
      check(previous_end <= t.start && t.start <= t.end);
      previous_end = t.end;
    }
    check(tokens->back().kind == formula::TokenKind::End);
    check(tokens->back().start == length && tokens->back().end == length);
  } else {
    check_span_within(tokens.error().span, {0, length});
  }

  auto parsed = formula::parse_formula_text(text);
  if (parsed) {
    check(tokens.has_value());
    check_tree(*parsed, length);
    check_and_evaluate(*parsed, length);
  } else {
    check(!parsed.error().message.empty());
    check_span_within(parsed.error().span, {0, length});
  }
  return 0;
}
