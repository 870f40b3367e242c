// Literals where a declared parameter was meant, and writes inside a read.
#include <algorithm>

#include "qvr-connect/query/object_name.hpp"
#include "scan/scan_context.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace qvr::connect::scan_detail {

namespace core = tabrix::core;

namespace {

bool is_truth_word(const SqlToken& t) noexcept { return token_is_any_keyword(t, {"null", "true", "false"}); }

// NULL, TRUE and FALSE are bare words to the lexer, so they are ruled out here; `a = null` then
// has no literal and no second column.
bool is_column_side(const SqlToken& t) noexcept {
  return t.kind == SqlTokenKind::QuotedName || (t.kind == SqlTokenKind::Word && !is_truth_word(t));
}

bool is_literal_side(const SqlToken& t) noexcept {
  return t.kind == SqlTokenKind::StringLiteral || t.kind == SqlTokenKind::Number;
}

bool is_comparison(const SqlToken& t) noexcept {
  if (t.kind == SqlTokenKind::Operator) {
    const std::string_view s = t.text;
    return s == "<>" || s == "!=" || s == "<=" || s == ">=" || s == "<" || s == "=" || s == ">";
  }
  // LIKE is lexed as a word, not as an operator, so it needs its own test.
  return token_is_keyword(t, "like");
}

// `value` is compared rather than `text`, so a quoted name matches without its quotes.
bool names_part(const SqlToken& t, std::string_view part) {
  return is_name_token(t.kind) && same_text_ignoring_case(t.value, part);
}

}  // namespace

void detect_unparameterised_user_value(ScanContext& ctx) {
  if (ctx.declared_parameters.empty()) return;
  const Pattern& pattern = ctx.patterns->unparameterised_user_value;
  const std::vector<SqlToken>& tokens = ctx.significant;
  // These texts keep their "@", so a declared name matches only if it carries the sign as well.
  const std::vector<std::string> used = at_name_texts_lowercase(tokens);
  const bool unused = std::ranges::any_of(ctx.declared_parameters, [&](const std::string& declared) {
    return std::ranges::find(used, core::lower_case(declared)) == used.end();
  });
  // Literals are recorded only while some declared parameter is missing from the text. With @id
  // declared but unused, `id = 5` records the line of "="; once @id appears anywhere, nothing is
  // recorded.
  if (!unused) return;
  for (std::size_t i = 1; i + 1 < tokens.size(); ++i) {
    if (!is_comparison(tokens[i])) continue;
    const SqlToken& l = tokens[i - 1];
    const SqlToken& r = tokens[i + 1];
    if (is_truth_word(l)) continue;
    if ((is_column_side(l) && is_literal_side(r)) || (is_literal_side(l) && is_column_side(r)))
      record_finding(ctx, pattern, tokens[i].line);
  }
}

void detect_write_in_read(ScanContext& ctx) {
  const Pattern& pattern = ctx.patterns->write_in_read;
  const std::vector<SqlToken>& tokens = ctx.significant;
  const std::size_t n = tokens.size();
  for (const std::size_t line : into_word_lines(tokens)) record_finding(ctx, pattern, line);
  for (const std::string& writer : ctx.approved_writers) {
    const std::optional<ObjectName> name = parse_object_name(writer);
    // An approved name that does not parse is passed over; the others are still searched for.
    if (!name) continue;
    for (std::size_t j = 0; j < n; ++j) {
      std::size_t last = j;
      if (name->schema) {
        if (!(j + 2 < n && names_part(tokens[j], *name->schema) && is_symbol(tokens[j + 1], ".") &&
              names_part(tokens[j + 2], name->name)))
          continue;
        // A name with a schema spans three tokens, so the "(" is looked for after the third, while
        // EXEC is looked for before the first. In `exec dbo.save`, j is 1 and `last` is 3.
        last = j + 2;
      } else if (!names_part(tokens[j], name->name) || (j > 0 && is_symbol(tokens[j - 1], "."))) {
        // A writer approved without a schema does not match the last part of a longer name such as
        // `dbo.save`.
        continue;
      }
      // A mere mention is no call: the name must have "(" right after it or EXEC, EXECUTE or CALL
      // right before it.
      const bool called = (last + 1 < n && is_symbol(tokens[last + 1], "(")) ||
                          (j > 0 && token_is_any_keyword(tokens[j - 1], {"exec", "execute", "call"}));
      if (called) record_finding(ctx, pattern, tokens[j].line);
    }
  }
}

}  // namespace qvr::connect::scan_detail
