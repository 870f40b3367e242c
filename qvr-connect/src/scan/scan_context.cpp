#include "scan/scan_context.hpp"

#include <algorithm>

#include "qvr-connect/scan/query_scan.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

namespace scan_detail {

ScanPatterns resolve_scan_patterns(const Rules& rules) {
  ScanPatterns p{
      pattern_for(rules, "stackedStatement"), pattern_for(rules, "commentTrick"),
      pattern_for(rules, "dynamicSql"),       pattern_for(rules, "tautology"),
      pattern_for(rules, "unionProbe"),       pattern_for(rules, "systemAccess"),
      pattern_for(rules, "timing"),           pattern_for(rules, "obfuscation"),
      pattern_for(rules, "unparameterisedUserValue"), pattern_for(rules, "writeInRead"),
      {},
  };
  for (const std::string& prefix : p.system_access.prefixes) p.upper_prefixes.push_back(core::upper_case(prefix));
  return p;
}

const ScanPatterns& built_in_scan_patterns() {
  static const ScanPatterns patterns = resolve_scan_patterns(scan_rules());
  return patterns;
}

void record_finding(ScanContext& ctx, const Pattern& pattern, std::size_t line,
                    std::optional<std::string_view> severity) {
  ctx.findings.push_back(FindingKey{line == 0 ? 1 : static_cast<std::uint64_t>(line), pattern.id,
                                    severity ? *severity : std::string_view(pattern.severity)});
}

namespace {

bool is_word_item(std::string_view item) noexcept {
  const core::utf8::Unit first = core::utf8::decode(item);
  const char32_t c = first.value;
  if (c < 0x80) return c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return first.well_formed && c > 0xA9 && core::is_alphabetic(c);
}

bool item_matches(std::string_view item, const SqlToken& token) noexcept {
  if (item.empty()) return false;
  if (is_word_item(item)) return token_is_keyword(token, item);
  return is_symbol(token, item);
}

// A run without "*" is tried position by position; its first item fails at almost every one.
bool plain_sequence_matches(std::span<const SqlToken> tokens, std::span<const std::string> sequence,
                            std::size_t j) noexcept {
  if (sequence.size() > tokens.size() - std::min(j, tokens.size())) return false;
  for (std::size_t k = 0; k < sequence.size(); ++k)
    if (!item_matches(sequence[k], tokens[j + k])) return false;
  return true;
}

bool has_star(std::span<const std::string> sequence) noexcept {
  return std::ranges::any_of(sequence, [](const std::string& item) { return item == "*"; });
}

// Whether the items from `k` on match from every position, row by row from the last item: a "*"
// that is not last tries the rest at j … n - 1, so a star's row at j is the rest's row at j or its
// own at j + 1. Linear in tokens × items, where trying each star's runs anew would be quadratic.
std::vector<char> sequence_match_rows(std::span<const SqlToken> tokens, std::span<const std::string> sequence) {
  const std::size_t n = tokens.size();
  std::vector<char> row(n + 1, 1);  // past the last item the match holds everywhere
  std::vector<char> next(n + 1, 0);
  for (std::size_t k = sequence.size(); k-- > 0;) {
    const std::string& item = sequence[k];
    if (item == "*" && k + 1 == sequence.size()) {
      std::ranges::fill(next, 1);
    } else if (item == "*") {
      next[n] = 0;
      for (std::size_t j = n; j-- > 0;) next[j] = row[j] || next[j + 1];
    } else {
      next[n] = 0;
      for (std::size_t j = 0; j < n; ++j) next[j] = item_matches(item, tokens[j]) && row[j + 1];
    }
    std::swap(row, next);
  }
  return row;
}

}  // namespace

bool sequence_matches(std::span<const SqlToken> tokens, std::span<const std::string> sequence, std::size_t j) {
  if (!has_star(sequence)) return plain_sequence_matches(tokens, sequence, j);
  if (j > tokens.size()) return false;
  return sequence_match_rows(tokens, sequence)[j] != 0;
}

void report_sequences(ScanContext& ctx, const Pattern& pattern) {
  const std::span<const SqlToken> tokens = ctx.significant;
  for (const std::vector<std::string>& sequence : pattern.sequences) {
    if (sequence.empty()) continue;
    if (has_star(sequence)) {
      const std::vector<char> rows = sequence_match_rows(tokens, sequence);
      for (std::size_t j = 0; j < tokens.size(); ++j)
        if (rows[j]) record_finding(ctx, pattern, tokens[j].line);
      continue;
    }
    for (std::size_t j = 0; j < tokens.size(); ++j)
      if (plain_sequence_matches(tokens, sequence, j)) record_finding(ctx, pattern, tokens[j].line);
  }
}

std::vector<core::Finding> collect_scan_findings(std::vector<FindingKey> keys, std::string_view text) {
  std::ranges::sort(keys);
  const auto repeats = std::ranges::unique(keys);
  keys.erase(repeats.begin(), repeats.end());
  std::vector<core::Finding> findings;
  findings.reserve(keys.size());
  // Keys come in line order: one walk over the text finds every line they name.
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (const FindingKey& key : keys) {
    while (line < key.line && line_start <= text.size()) {
      const std::size_t newline = text.find('\n', line_start);
      line_start = newline == std::string_view::npos ? text.size() + 1 : newline + 1;
      ++line;
    }
    std::string excerpt;
    if (line == key.line && line_start <= text.size()) {
      std::size_t line_end = text.find('\n', line_start);
      std::string_view content = text.substr(line_start, line_end == std::string_view::npos ? line_end : line_end - line_start);
      if (line_end != std::string_view::npos && content.ends_with('\r')) content.remove_suffix(1);
      excerpt = std::string(core::utf8::first_chars(core::trim_white_space(content), kMaxExcerptChars));
    }
    findings.push_back(core::Finding{std::string(key.pattern_id), std::string(key.severity), key.line, std::move(excerpt)});
  }
  return findings;
}

bool word_in_list(const SqlToken& token, std::span<const std::string> list) noexcept {
  if (token.kind != SqlTokenKind::Word) return false;
  return std::ranges::any_of(list, [&](const std::string& entry) { return token_is_keyword(token, entry); });
}

bool upper_word_is_any(const SqlToken& token, std::span<const std::string_view> upper_words) {
  if (token.kind != SqlTokenKind::Word) return false;
  if (core::is_ascii(token.text)) return token_is_any_keyword(token, upper_words);
  const std::string upper = core::upper_case(token.text);
  return std::ranges::find(upper_words, std::string_view(upper)) != upper_words.end();
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (core::is_ascii(a) && core::is_ascii(b)) return core::equal_ignoring_ascii_case(a, b);
  return core::lower_case(a) == core::lower_case(b);
}

bool is_letter_or_digit(char32_t c) noexcept {
  if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return core::is_alphabetic(c) || core::is_numeric_char(c);
}

}  // namespace scan_detail

std::vector<core::Finding> scan_query_text(core::SourceType dialect, std::string_view text, std::string_view purpose,
                                           std::span<const std::string> declared_parameters,
                                           std::span<const std::string> approved_writers) {
  using namespace scan_detail;
  SqlLex lex = lex_sql_text(dialect, text);
  PartedTokens parted = tokens_without_comments(std::move(lex.tokens));
  ScanContext ctx;
  ctx.text = text;
  ctx.purpose = purpose;
  ctx.declared_parameters = declared_parameters;
  ctx.approved_writers = approved_writers;
  ctx.significant = std::move(parted.significant);
  ctx.comments = std::move(parted.comments);
  ctx.lex_error = lex.error;
  ctx.patterns = &built_in_scan_patterns();
  detect_stacked_statement(ctx);
  detect_comment_trick(ctx);
  detect_dynamic_sql(ctx);
  detect_tautology(ctx);
  detect_union_probe(ctx);
  detect_system_access(ctx);
  detect_timing(ctx);
  detect_obfuscation(ctx);
  detect_unparameterised_user_value(ctx);
  if (purpose == "read") detect_write_in_read(ctx);
  return collect_scan_findings(std::move(ctx.findings), text);
}

bool has_refusal(std::span<const core::Finding> findings) noexcept {
  return std::ranges::any_of(findings, [](const core::Finding& f) { return f.severity == "refuse"; });
}

}  // namespace qvr::connect
