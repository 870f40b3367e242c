// Texts that reach beyond the data: catalog probes, system and remote access, delays.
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

bool union_branch_probes(std::span<const SqlToken> branch, const Pattern& pattern) {
  for (std::size_t k = 0; k < branch.size(); ++k) {
    if (word_in_list(branch[k], pattern.words)) return true;
    if (word_in_list(branch[k], pattern.schemas) && k + 1 < branch.size() && is_symbol(branch[k + 1], "."))
      return true;
  }
  std::size_t from = 0;
  while (from < branch.size() && !token_is_keyword(branch[from], "from")) ++from;
  if (from > 2 && token_is_keyword(branch[0], "null") && is_symbol(branch[1], ",") &&
      token_is_keyword(branch[2], "null"))
    return true;
  return from < branch.size() && from + 1 < branch.size() && token_is_keyword(branch[from + 1], "dual") && from > 0 &&
         std::all_of(branch.begin(), branch.begin() + static_cast<std::ptrdiff_t>(from), union_probe_literal);
}

bool system_prefix(const SqlToken& t, std::span<const std::string> upper_prefixes) {
  if (upper_prefixes.empty()) return false;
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

void detect_union_probe(ScanContext& ctx) {
  const Pattern& pattern = ctx.patterns->union_probe;
  const std::vector<SqlToken>& tokens = ctx.significant;
  const std::size_t n = tokens.size();
  for (std::size_t u = 0; u < n; ++u) {
    if (!token_is_keyword(tokens[u], "union")) continue;
    std::size_t s = u + 1;
    if (s < n && token_is_any_keyword(tokens[s], {"all", "distinct"})) ++s;
    if (s >= n || !token_is_keyword(tokens[s], "select")) continue;
    std::size_t end = s + 1;
    for (std::size_t depth = 0; end < n; ++end) {
      const SqlToken& t = tokens[end];
      if (depth == 0 && (is_symbol(t, ")") || is_symbol(t, ";") ||
                         token_is_any_keyword(t, {"intersect", "except", "union", "minus"})))
        break;
      if (is_symbol(t, "("))
        ++depth;
      else if (is_symbol(t, ")"))
        --depth;
    }
    const std::span<const SqlToken> branch(tokens.data() + s + 1, end - (s + 1));
    if (union_branch_probes(branch, pattern)) record_finding(ctx, pattern, tokens[u].line);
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
      if (word_in_list(t, pattern.words) || system_prefix(t, upper_prefixes)) record_finding(ctx, pattern, t.line);
    }
    if (word_in_list(t, pattern.object_keywords)) {
      if (many_part_name_at(tokens, i + 1)) record_finding(ctx, pattern, tokens[i + 1].line);
      if (token_is_any_keyword(t, {"from", "join"})) {
        in_list = true;
        list_depth = depth;
      }
      continue;
    }
    if (in_list && (!word_in_list(t, pattern.clause_keywords) || depth > list_depth)) {
      if (depth == list_depth && is_symbol(t, ",") && many_part_name_at(tokens, i + 1))
        record_finding(ctx, pattern, tokens[i + 1].line);
    } else {
      in_list = false;
    }
    if (is_symbol(t, "@") && i > 0 && i + 1 < n && is_name_token(tokens[i - 1].kind) &&
        tokens[i - 1].end == t.start && is_name_token(tokens[i + 1].kind) && tokens[i + 1].start == t.end)
      record_finding(ctx, pattern, t.line);
  }
  report_sequences(ctx, pattern);
}

void detect_timing(ScanContext& ctx) {
  const Pattern& pattern = ctx.patterns->timing;
  for (const std::size_t line : word_lines_in_list(ctx.significant, pattern.words)) record_finding(ctx, pattern, line);
  report_sequences(ctx, pattern);
}

}  // namespace qvr::connect::scan_detail
