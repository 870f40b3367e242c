// Texts that reach beyond the data: catalog probes, system and remote access, delays.
#include <algorithm>

#include "scan/scan_context.hpp"
#include "qvr-connect/text/statement_class.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace qvr::connect::scan_detail {

namespace core = tabrix::core;

namespace {

bool union_probe_literal(const SqlToken& t) noexcept {
  return t.kind == SqlTokenKind::StringLiteral || t.kind == SqlTokenKind::Number || token_is_keyword(t, "null") ||
         is_symbol(t, ",") || is_symbol(t, "-");
}

bool system_prefix(const SqlToken& t, std::span<const std::string> upper_prefixes,
                   const std::array<bool, 128>& starts) {
  if (upper_prefixes.empty() || t.text.empty()) return false;
  // A word that starts with an ASCII letter no prefix starts with cannot begin with any of them,
  // whatever follows: upper-casing keeps an ASCII first letter where it is.
  const auto first = static_cast<unsigned char>(t.text[0]);
  if (first < 0x80 && !starts[static_cast<unsigned char>(tabrix::core::ascii_lower(t.text[0]))]) return false;
  if (core::is_ascii(t.text)) {
    for (const std::string& prefix : upper_prefixes)
      if (t.text.size() >= prefix.size() && core::equal_ignoring_ascii_case(std::string_view(t.text).substr(0, prefix.size()), prefix))
        return true;
    return false;
  }
  const std::string upper = core::upper_case(t.text);
  for (const std::string& prefix : upper_prefixes)
    if (upper.starts_with(prefix)) return true;
  return false;
}

bool many_part_name_at(std::span<const SqlToken> tokens, std::size_t i) noexcept {
  return i < tokens.size() && is_name_token(tokens[i].kind) && count_name_dots(tokens, i) >= 2;
}

}  // namespace

// Each UNION SELECT's branch runs to a ")" that closes what it did not open, or at its own depth a
// ";" or a set operator. The branches of many UNIONs overlap, so what each test needs is counted
// once over all tokens, and every branch is judged from the counts.
void detect_union_probe(ScanContext& ctx) {
  const Pattern& pattern = ctx.patterns->union_probe;
  const std::vector<SqlToken>& tokens = ctx.significant;
  const std::size_t n = tokens.size();
  const auto is_union = [](const SqlToken& t) { return token_is_keyword(t, "union"); };
  if (std::ranges::none_of(tokens, is_union)) return;
  const std::vector<std::size_t> ends = same_depth_ends(tokens, [](const SqlToken& t) {
    return is_symbol(t, ";") || token_is_any_keyword(t, {"intersect", "except", "union", "minus"});
  });
  const std::vector<std::size_t> catalog_words =
      token_counts_before(tokens, [&](std::size_t k) { return word_in_list(tokens[k], ctx.patterns->union_words); });
  // A schema word counts at k when its "." (k + 1) is inside the branch too: counted up to end - 1.
  const std::vector<std::size_t> schema_dots = token_counts_before(tokens, [&](std::size_t k) {
    return word_in_list(tokens[k], ctx.patterns->union_schemas) && k + 1 < n && is_symbol(tokens[k + 1], ".");
  });
  const std::vector<std::size_t> not_literals =
      token_counts_before(tokens, [&](std::size_t k) { return !union_probe_literal(tokens[k]); });
  std::vector<std::size_t> next_from(n + 1, n);
  for (std::size_t k = n; k-- > 0;) next_from[k] = token_is_keyword(tokens[k], "from") ? k : next_from[k + 1];

  for (std::size_t u = 0; u < n; ++u) {
    if (!is_union(tokens[u])) continue;
    std::size_t s = u + 1;
    if (s < n && token_is_any_keyword(tokens[s], {"all", "distinct"})) ++s;
    if (s >= n || !token_is_keyword(tokens[s], "select")) continue;
    const std::size_t begin = s + 1;
    const std::size_t end = begin < n ? ends[begin] : n;
    const bool catalog = catalog_words[end] > catalog_words[begin] ||
                         (end > begin + 1 && schema_dots[end - 1] > schema_dots[begin]);
    const std::size_t from = std::min(next_from[begin], end);  // the branch's length when no FROM
    const bool nulls = from > begin + 2 && token_is_keyword(tokens[begin], "null") && is_symbol(tokens[begin + 1], ",") &&
                       token_is_keyword(tokens[begin + 2], "null");
    const bool dual = from < end && from + 1 < end && token_is_keyword(tokens[from + 1], "dual") && from > begin &&
                      not_literals[from] == not_literals[begin];
    if (catalog || nulls || dual) record_finding(ctx, pattern, tokens[u].line);
  }
}

void detect_system_access(ScanContext& ctx) {
  const Pattern& pattern = ctx.patterns->system_access;
  const std::span<const std::string> upper_prefixes = ctx.patterns->upper_prefixes;
  const std::vector<SqlToken>& tokens = ctx.significant;
  const std::size_t n = tokens.size();
  std::size_t depth = 0;
  std::size_t list_depth = 0;
  bool in_list = false;
  for (std::size_t i = 0; i < n; ++i) {
    const SqlToken& t = tokens[i];
    if (is_symbol(t, "(")) {
      ++depth;
    } else if (is_symbol(t, ")")) {
      if (depth > 0) --depth;
      in_list = in_list && depth >= list_depth;
    }
    if (t.kind == SqlTokenKind::Word) {
      if (word_in_list(t, ctx.patterns->system_words) || system_prefix(t, upper_prefixes, ctx.patterns->prefix_starts)) record_finding(ctx, pattern, t.line);
    }
    if (word_in_list(t, ctx.patterns->object_keywords)) {
      if (many_part_name_at(tokens, i + 1)) record_finding(ctx, pattern, tokens[i + 1].line);
      if (token_is_any_keyword(t, {"from", "join"})) {
        in_list = true;
        list_depth = depth;
      }
      continue;
    }
    if (in_list && (!word_in_list(t, ctx.patterns->clause_keywords) || depth > list_depth)) {
      if (depth == list_depth && is_symbol(t, ",") && many_part_name_at(tokens, i + 1))
        record_finding(ctx, pattern, tokens[i + 1].line);
    } else {
      in_list = false;
    }
    if (is_symbol(t, "@") && i > 0 && i + 1 < n && is_name_token(tokens[i - 1].kind) &&
        tokens[i - 1].end == t.start && is_name_token(tokens[i + 1].kind) && tokens[i + 1].start == t.end)
      record_finding(ctx, pattern, t.line);
  }
  report_sequences(ctx, pattern, ctx.patterns->system_sequences);
}

void detect_timing(ScanContext& ctx) {
  const Pattern& pattern = ctx.patterns->timing;
  for (const std::size_t line : word_lines_in_list(ctx.significant, pattern.words)) record_finding(ctx, pattern, line);
  report_sequences(ctx, pattern, ctx.patterns->timing_sequences);
}

}  // namespace qvr::connect::scan_detail
