#pragma once
// What the scanner's detectors share: the state of one scan, the finding set, token tests and the
// matching of a rule's token sequences. Internal to the scanner.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-connect/scan/scan_rules.hpp"
#include "scan/scan_tokens.hpp"
#include "text/keywords.hpp"
#include "qvr-connect/text/sql_lexer.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"

namespace qvr::connect::scan_detail {

/// A rule's word list, looked up by length first: a bare word is in it when it equals an entry of
/// its length under ASCII case folding (`token_is_keyword`).
class WordList {
 public:
  WordList() = default;
  explicit WordList(std::span<const std::string> words);
  [[nodiscard]] bool contains(const SqlToken& token) const noexcept {
    if (token.kind != SqlTokenKind::Word || token.text.size() >= by_length_.size()) return false;
    for (const std::string& entry : by_length_[token.text.size()])
      if (token_is_keyword(token, entry)) return true;
    return false;
  }

 private:
  std::vector<std::vector<std::string>> by_length_;
};

/// One item of a rule's token sequence, judged once rather than at every token.
struct SequenceItem {
  enum class Kind : std::uint8_t { Word, Symbol, Star, Never };
  Kind kind = Kind::Never;
  std::string text;
};
using CompiledSequence = std::vector<SequenceItem>;

/// A pattern's sequences with an index of their first items, so that one pass over the tokens
/// tries at each token only the sequences that can start there.
struct SequenceSet {
  std::vector<CompiledSequence> sequences;
  /// By a word's length: the sequences whose first item is a word of that length.
  std::vector<std::vector<std::size_t>> word_first_by_length;
  /// The sequences whose first item is a symbol, or "*" (which starts anywhere).
  std::vector<std::size_t> other_first;
};

[[nodiscard]] SequenceSet compile_sequences(std::span<const std::vector<std::string>> sequences);

/// The built-in rules' ten patterns, each found by its id once per process (or the stand-in
/// pattern for review when the rules lack it), with what their detectors need precomputed.
struct ScanPatterns {
  Pattern stacked_statement;
  Pattern comment_trick;
  Pattern dynamic_sql;
  Pattern tautology;
  Pattern union_probe;
  Pattern system_access;
  Pattern timing;
  Pattern obfuscation;
  Pattern unparameterised_user_value;
  Pattern write_in_read;
  /// system_access's prefixes in full Unicode upper case.
  std::vector<std::string> upper_prefixes;
  WordList dynamic_words, concat_words, union_words, union_schemas, system_words, object_keywords, clause_keywords,
      obfuscation_words, char_functions, cast_functions;
  SequenceSet dynamic_sequences, system_sequences, timing_sequences;
  /// The bytes (ASCII, lower case) that a system_access prefix can start with.
  std::array<bool, 128> prefix_starts{};
};

[[nodiscard]] ScanPatterns resolve_scan_patterns(const Rules& rules);
[[nodiscard]] const ScanPatterns& built_in_scan_patterns();

/// One entry of the finding set. The texts view the patterns, which outlive every scan.
struct FindingKey {
  std::uint64_t line = 1;
  std::string_view pattern_id;
  std::string_view severity;
  friend auto operator<=>(const FindingKey&, const FindingKey&) = default;
};

/// The state handed to every detector.
struct ScanContext {
  std::string_view text;
  std::string_view purpose;
  std::span<const std::string> declared_parameters;
  std::span<const std::string> approved_writers;
  /// The tokens that are not comments, and the comments, each in text order.
  std::vector<SqlToken> significant;
  std::vector<SqlToken> comments;
  std::optional<SqlLexError> lex_error;
  const ScanPatterns* patterns = nullptr;
  /// Unordered and with repeats until `collect_scan_findings` sorts it.
  std::vector<FindingKey> findings;
};

/// Adds (line, the pattern's id, `severity` or the pattern's own) to the finding set; line 0 is 1.
void record_finding(ScanContext& ctx, const Pattern& pattern, std::size_t line,
                    std::optional<std::string_view> severity = std::nullopt);

/// Whether the whole of `sequence` matches the significant tokens from `j` on: a word item (its
/// first character an ASCII letter, "_" or a Unicode letter above U+00A9) matches a bare word under
/// ASCII case folding, "*" any run of tokens (none included), any other item a symbol of exactly
/// that text; an empty item matches nothing.
[[nodiscard]] bool sequence_matches(std::span<const SqlToken> tokens, std::span<const std::string> sequence,
                                    std::size_t j);

/// One finding with the pattern's severity at the line of every significant token where one of
/// the pattern's non-empty sequences matches.
void report_sequences(ScanContext& ctx, const Pattern& pattern, const SequenceSet& sequences);

/// The finding set in order, each key once, with the excerpt of its line: the line (the text split
/// at "\n", a "\r" before it dropped) without white space at either end, cut to 200 characters.
[[nodiscard]] std::vector<qvr::connect::Finding> collect_scan_findings(std::vector<FindingKey> keys,
                                                                       std::string_view text);

// Token tests shared by the detectors.

/// A symbol token (`Operator` or `Punctuation`) of exactly `text`.
[[nodiscard]] inline bool is_symbol(const SqlToken& token, std::string_view text) noexcept {
  if (!is_symbol_token(token.kind) || token.text.size() != text.size()) return false;
  return text.size() == 1 ? token.text[0] == text[0] : std::string_view(token.text) == text;
}
/// A bare word equal to one entry of `list` under ASCII case folding.
[[nodiscard]] inline bool word_in_list(const SqlToken& token, const WordList& list) noexcept {
  return list.contains(token);
}
/// A bare word whose full Unicode upper case is one of `upper_words` exactly (ASCII words are
/// folded directly).
[[nodiscard]] bool upper_word_is_any(const SqlToken& token, std::span<const std::string_view> upper_words);
/// Equal after full Unicode lower-casing of both.
[[nodiscard]] bool same_text_ignoring_case(std::string_view a, std::string_view b);
/// An ASCII letter or digit, "_", or a Unicode alphabetic or numeric character.
[[nodiscard]] bool is_letter_or_digit(char32_t c) noexcept;

/// For each token index p, the first index q >= p whose token stands at p's parenthesis depth and
/// is ")" or `is_end`; the size of `tokens` when there is none. Where a detector walks a run of
/// tokens at one depth from many starts, one pass from the right finds every run's end, so that no
/// text makes the walks quadratic.
template <class IsEnd>
[[nodiscard]] std::vector<std::size_t> same_depth_ends(std::span<const SqlToken> tokens, IsEnd&& is_end) {
  const std::size_t n = tokens.size();
  std::vector<std::size_t> depth(n + 1, n);  // before each token, offset by n so it never wraps
  for (std::size_t k = 0; k < n; ++k)
    depth[k + 1] = depth[k] + (is_symbol(tokens[k], "(") ? 1 : 0) - (is_symbol(tokens[k], ")") ? 1 : 0);
  std::vector<std::size_t> next(2 * n + 2, n);
  std::vector<std::size_t> ends(n, n);
  for (std::size_t k = n; k-- > 0;) {
    std::size_t& slot = next[depth[k]];
    if (is_symbol(tokens[k], ")") || is_end(tokens[k])) slot = k;
    ends[k] = slot;
  }
  return ends;
}

/// How many tokens before each index (and before the end) `counted` holds for.
template <class Counted>
[[nodiscard]] std::vector<std::size_t> token_counts_before(std::span<const SqlToken> tokens, Counted&& counted) {
  std::vector<std::size_t> before(tokens.size() + 1, 0);
  for (std::size_t k = 0; k < tokens.size(); ++k) before[k + 1] = before[k] + (counted(k) ? 1 : 0);
  return before;
}

// The detectors, in the order the scan runs them.
void detect_stacked_statement(ScanContext& ctx);
void detect_comment_trick(ScanContext& ctx);
void detect_dynamic_sql(ScanContext& ctx);
void detect_tautology(ScanContext& ctx);
void detect_union_probe(ScanContext& ctx);
void detect_system_access(ScanContext& ctx);
void detect_timing(ScanContext& ctx);
void detect_obfuscation(ScanContext& ctx);
void detect_unparameterised_user_value(ScanContext& ctx);
void detect_write_in_read(ScanContext& ctx);

/// The line of the first ";" in `token`'s text that a keyword of `keywords` follows (after white
/// space, compared after Unicode lower-casing, and not continued by a letter or digit).
[[nodiscard]] std::optional<std::size_t> find_hidden_statement(std::span<const std::string> keywords,
                                                               const SqlToken& token);

/// Whether `digits` spell printable ASCII: an even count of hexadecimal digits, at least `min_bytes`
/// bytes, each from 0x20 to 0x7E.
[[nodiscard]] bool hex_spells_text(std::string_view digits, std::uint64_t min_bytes) noexcept;

/// Whether tokens `i` to `i + 3` read: a word of `names`, "(", a number, ")".
[[nodiscard]] bool is_char_call(std::span<const SqlToken> tokens, const WordList& names, std::ptrdiff_t i) noexcept;

}  // namespace qvr::connect::scan_detail
