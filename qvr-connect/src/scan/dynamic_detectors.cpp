// Text run as SQL, and comparisons that are always true.
#include <algorithm>
#include <charconv>

#include "scan/scan_context.hpp"
#include "tabrix-core/text/text.hpp"

namespace qvr::connect::scan_detail {

namespace core = tabrix::core;

namespace {

// AND and OR belong here so that a later condition is not counted as part of the operand: in "a
// LIKE @p AND b = c || d" the operand is @p alone.
constexpr std::string_view kLikeOperandEnds[] = {
    "OR",   "ON",    "AND",   "END",   "THEN",  "WHEN",   "ELSE",   "FROM",   "JOIN",   "WHERE",
    "GROUP", "ORDER", "UNION", "LIMIT", "FETCH", "HAVING", "EXCEPT", "ESCAPE", "OFFSET", "INTERSECT",
};

// Whether the operand after each LIKE concatenates something with a parameter: the run after LIKE
// up to a ")" that closes what it did not open, or at its own depth a ",", a ";" or a clause word.
class LikeOperands {
 public:
  // The three tables are built once over all tokens, so each LIKE is then answered by a few
  // lookups instead of a new scan.
  LikeOperands(std::span<const SqlToken> tokens, const Pattern& pattern, const WordList& concat_words)
      : ends_(same_depth_ends(tokens, [](const SqlToken& t) {
          return is_symbol(t, ",") || is_symbol(t, ";") || upper_word_is_any(t, kLikeOperandEnds);
        })),
        concatenations_(token_counts_before(tokens, [&](std::size_t k) {
          const SqlToken& t = tokens[k];
          return (t.kind == SqlTokenKind::Operator &&
                  std::ranges::find(pattern.concat_operators, t.text) != pattern.concat_operators.end()) ||
                 word_in_list(t, concat_words);
        })),
        parameters_(token_counts_before(tokens, [&](std::size_t k) { return tokens[k].kind == SqlTokenKind::Parameter; })) {}

  // Subtracts running counts: in "a LIKE '%' || @p" from is 2 and to is 5, and both counts rise
  // from 0 to 1 between them, so the answer is true. When LIKE is the last token, from equals the
  // token count and the run is empty, yet the count tables are still read there, so they need one
  // entry more than there are tokens.
  [[nodiscard]] bool concatenates_parameter(std::size_t like) const noexcept {
    const std::size_t from = like + 1;
    const std::size_t to = from < ends_.size() ? ends_[from] : from;
    return concatenations_[to] > concatenations_[from] && parameters_[to] > parameters_[from];
  }

 private:
  std::vector<std::size_t> ends_;
  std::vector<std::size_t> concatenations_;
  std::vector<std::size_t> parameters_;
};

std::optional<double> tautology_decimal(std::string_view text) noexcept {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "0x1F" stops at the x after reading 0, and gives no value
  // rather than 0.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool tautology_same_value(const SqlToken& l, const SqlToken& r) {
  switch (l.kind) {
    case SqlTokenKind::StringLiteral: return r.kind == SqlTokenKind::StringLiteral && l.value == r.value;
    case SqlTokenKind::Number: {
      if (r.kind != SqlTokenKind::Number) return false;
      const auto a = tautology_decimal(l.text);
      const auto b = tautology_decimal(r.text);
      // By value 1 equals 1.0; numbers that do not both parse are compared as text, so 0x1F still
      // matches 0x1f.
      if (a && b) return *a == *b;
      return core::equal_ignoring_ascii_case(l.text, r.text);
    }
    case SqlTokenKind::Parameter:
    case SqlTokenKind::SystemVariable: return r.kind == l.kind && core::equal_ignoring_ascii_case(l.text, r.text);
    case SqlTokenKind::Word:
    case SqlTokenKind::QuotedName: return is_name_token(r.kind) && same_text_ignoring_case(l.value, r.value);
    default: return false;
  }
}

bool tautology_side(const SqlToken& t) noexcept {
  // NULL = NULL is not true in SQL, and the other three words join conditions rather than stand as
  // an operand.
  return !is_symbol_token(t.kind) && !token_is_any_keyword(t, {"null", "and", "not", "or"});
}

}  // namespace

void detect_dynamic_sql(ScanContext& ctx) {
  const Pattern& pattern = ctx.patterns->dynamic_sql;
  const std::string_view review = pattern.review_severity ? std::string_view(*pattern.review_severity) : "review";
  const std::vector<SqlToken>& tokens = ctx.significant;
  const std::size_t n = tokens.size();
  // Built at the first LIKE and reused for later ones, so a text without LIKE never pays for the
  // tables.
  std::optional<LikeOperands> likes;
  for (std::size_t i = 0; i < n; ++i) {
    const SqlToken& t = tokens[i];
    if (t.kind != SqlTokenKind::Word) continue;
    // "EXEC @sql" and "EXEC ('...')" match, while "EXEC my_proc" does not, as a plain name
    // follows.
    if (token_is_any_keyword(t, {"exec", "execute"}) && i + 1 < n &&
        (tokens[i + 1].kind == SqlTokenKind::Parameter || tokens[i + 1].kind == SqlTokenKind::SystemVariable ||
         is_symbol(tokens[i + 1], "(")))
      record_finding(ctx, pattern, t.line);
    if (word_in_list(t, ctx.patterns->dynamic_words)) record_finding(ctx, pattern, t.line);
    if (token_is_keyword(t, "prepare") && i + 2 < n && is_name_token(tokens[i + 1].kind) &&
        token_is_keyword(tokens[i + 2], "from"))
      record_finding(ctx, pattern, t.line);
    if (token_is_keyword(t, "like")) {
      if (!likes) likes.emplace(tokens, pattern, ctx.patterns->concat_words);
      if (likes->concatenates_parameter(i)) record_finding(ctx, pattern, t.line, review);
    }
  }
  report_sequences(ctx, pattern, ctx.patterns->dynamic_sequences);
}

// Works outwards from each "=": its two neighbours must be the same value, neither may be part of
// a longer operand, and an OR must stand on one side. So "x = 1 OR 1 = 1" is recorded at its
// second "=", while "WHERE 1 = 1 AND x = 2" is not.
void detect_tautology(ScanContext& ctx) {
  const Pattern& pattern = ctx.patterns->tautology;
  const std::vector<SqlToken>& tokens = ctx.significant;
  const std::size_t n = tokens.size();
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (!is_symbol(tokens[i], "=")) continue;
    const SqlToken& l = tokens[i - 1];
    const SqlToken& r = tokens[i + 1];
    if (!tautology_side(l) || !tautology_side(r) || !tautology_same_value(l, r)) continue;
    // In "a + 1 = 1" or "t.id = id" the left neighbour is only the tail of its operand, so equal
    // tokens prove nothing.
    if (i >= 2 && (tokens[i - 2].kind == SqlTokenKind::Operator || is_symbol(tokens[i - 2], "."))) continue;
    if (i + 2 < n && (tokens[i + 2].kind == SqlTokenKind::Operator || is_symbol(tokens[i + 2], "(") ||
                      is_symbol(tokens[i + 2], ".")))
      continue;
    bool joined = false;
    if (i >= 2) {
      // Steps over opening parentheses, so the OR in "x OR ((1 = 1))" is found. The walk halts at
      // index 0 even on a "(", which keeps k from wrapping below zero.
      std::size_t k = i - 2;
      while (k > 0 && is_symbol(tokens[k], "(")) --k;
      joined = !is_symbol(tokens[k], "(") && token_is_keyword(tokens[k], "or");
    }
    if (!joined) {
      std::size_t k = i + 2;
      while (k < n && is_symbol(tokens[k], ")")) ++k;
      joined = k < n && token_is_keyword(tokens[k], "or");
    }
    if (joined) record_finding(ctx, pattern, l.line);
  }
}

}  // namespace qvr::connect::scan_detail
