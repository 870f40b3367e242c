/*
 * Runs one scan over a SQL text and holds the matching that its detectors share. scan_query_text
 * lexes the text, parts comments from the other tokens, fills a ScanContext and passes it to the
 * detectors. They add keys through record_finding, and collect_scan_findings turns the keys into
 * sorted, distinct findings with excerpts. The rules' word lists and sequences are compiled once,
 * on first use, and later scans only read them.
 */
#include "scan/scan_context.hpp"

#include <algorithm>

#include "qvr-connect/scan/query_scan.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

namespace scan_detail {

// Each word goes into the bucket of its byte length, so contains compares a token only with
// entries of its own size. A list holding just CONCAT grows the table to seven buckets and fills
// bucket 6; a token of seven or more bytes lies beyond the table and is turned down without a
// comparison.
WordList::WordList(std::span<const std::string> words) {
  for (const std::string& word : words) {
    if (word.size() >= by_length_.size()) by_length_.resize(word.size() + 1);
    by_length_[word.size()].push_back(word);
  }
}

// The pattern_for calls must come first, because the prefixes, word lists and sequences below are
// built from the copies in p. The ids have to equal those in the rules text exactly, or
// pattern_for answers with a pattern that has empty lists.
ScanPatterns resolve_scan_patterns(const Rules& rules) {
  ScanPatterns p;
  p.stacked_statement = pattern_for(rules, "stackedStatement");
  p.comment_trick = pattern_for(rules, "commentTrick");
  p.dynamic_sql = pattern_for(rules, "dynamicSql");
  p.tautology = pattern_for(rules, "tautology");
  p.union_probe = pattern_for(rules, "unionProbe");
  p.system_access = pattern_for(rules, "systemAccess");
  p.timing = pattern_for(rules, "timing");
  p.obfuscation = pattern_for(rules, "obfuscation");
  p.unparameterised_user_value = pattern_for(rules, "unparameterisedUserValue");
  p.write_in_read = pattern_for(rules, "writeInRead");
  // Two stages of one test: prefix_starts turns most words down by their first byte,
  // upper_prefixes settles the rest. With XP_ and SP_OA only 'x' and 's' are set, so a word such
  // as orders is never compared with a prefix.
  for (const std::string& prefix : p.system_access.prefixes) {
    p.upper_prefixes.push_back(core::upper_case(prefix));
    // The cast matters where char is signed: a byte of 0x80 or more would be negative and pass as
    // ASCII. An empty prefix takes the else branch as well.
    if (!prefix.empty() && static_cast<unsigned char>(prefix[0]) < 0x80)
      p.prefix_starts[static_cast<unsigned char>(core::ascii_lower(prefix[0]))] = true;
    else
      p.prefix_starts.fill(true);  // a prefix that does not start in ASCII: every word is tried
  }
  p.dynamic_words = WordList(p.dynamic_sql.words);
  p.concat_words = WordList(p.dynamic_sql.concat_words);
  p.union_words = WordList(p.union_probe.words);
  p.union_schemas = WordList(p.union_probe.schemas);
  p.system_words = WordList(p.system_access.words);
  p.object_keywords = WordList(p.system_access.object_keywords);
  p.clause_keywords = WordList(p.system_access.clause_keywords);
  p.obfuscation_words = WordList(p.obfuscation.words);
  p.char_functions = WordList(p.obfuscation.char_functions);
  p.cast_functions = WordList(p.obfuscation.cast_functions);
  p.dynamic_sequences = compile_sequences(p.dynamic_sql.sequences);
  p.system_sequences = compile_sequences(p.system_access.sequences);
  p.timing_sequences = compile_sequences(p.timing.sequences);
  return p;
}

// Finding keys view the id and severity strings inside this object, so it has to stay in place and
// unchanged while any scan runs.
const ScanPatterns& built_in_scan_patterns() {
  static const ScanPatterns patterns = resolve_scan_patterns(scan_rules());
  return patterns;
}

// Repeats are allowed here and removed later, so a detector need not remember what it has
// reported. A severity passed in is kept as a view and must stay alive until collect_scan_findings
// copies it.
void record_finding(ScanContext& ctx, const Pattern& pattern, std::size_t line,
                    std::optional<std::string_view> severity) {
  ctx.findings.push_back(FindingKey{line == 0 ? 1 : static_cast<std::uint64_t>(line), pattern.id,
                                    severity ? *severity : std::string_view(pattern.severity)});
}

namespace {

// Or-ing with 0x20 folds ASCII upper case to lower: 'A' (0x41) becomes 'a' (0x61), while '@'
// becomes 0x60 and '[' becomes 0x7B, just outside the range on either side. A digit is no word
// start, so an item such as "1" is compiled as a symbol.
bool is_word_item(std::string_view item) noexcept {
  const core::utf8::Unit first = core::utf8::decode(item);
  const char32_t c = first.value;
  if (c < 0x80) return c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return first.well_formed && c > 0xA9 && core::is_alphabetic(c);
}

// A star answers false here because it stands for a run, not for one token; callers have to handle
// it before they ask.
bool item_matches(const SequenceItem& item, const SqlToken& token) noexcept {
  switch (item.kind) {
    case SequenceItem::Kind::Word:
      return token.kind == SqlTokenKind::Word && token.text.size() == item.text.size() &&
             token_is_keyword(token, item.text);
    case SequenceItem::Kind::Symbol: return is_symbol(token, item.text);
    default: return false;
  }
}

bool has_star(const CompiledSequence& sequence) noexcept {
  return std::ranges::any_of(sequence, [](const SequenceItem& item) { return item.kind == SequenceItem::Kind::Star; });
}

// A run without "*" is tried position by position; its first item fails at almost every one.
bool plain_sequence_matches(std::span<const SqlToken> tokens, const CompiledSequence& sequence,
                            std::size_t j) noexcept {
  // The first test keeps the subtraction in the second from wrapping below zero. An empty sequence
  // passes both and matches at any position up to the end.
  if (j > tokens.size() || sequence.size() > tokens.size() - j) return false;
  for (std::size_t k = 0; k < sequence.size(); ++k)
    if (!item_matches(sequence[k], tokens[j + k])) return false;
  return true;
}

// Whether the items from `k` on match from every position, row by row from the last item: a "*"
// that is not last tries the rest at j … n - 1, so a star's row at j is the rest's row at j or its
// own at j + 1. Linear in tokens × items, where trying each star's runs anew would be quadratic.
std::vector<char> sequence_match_rows(std::span<const SqlToken> tokens, const CompiledSequence& sequence) {
  const std::size_t n = tokens.size();
  std::vector<char> row(n + 1, 1);  // past the last item the match holds everywhere
  std::vector<char> next(n + 1, 0);
  // Take COPY * PROGRAM over the tokens COPY t FROM PROGRAM x. The PROGRAM row is set at 3 alone,
  // the star row at 0 to 3, and the COPY row at 0, where the token fits and the star row holds at
  // 1. After each swap next still holds an older row, so every branch must write all n + 1 cells.
  for (std::size_t k = sequence.size(); k-- > 0;) {
    const SequenceItem& item = sequence[k];
    if (item.kind == SequenceItem::Kind::Star && k + 1 == sequence.size()) {
      std::ranges::fill(next, 1);
    } else if (item.kind == SequenceItem::Kind::Star) {
      next[n] = 0;
      // Runs from the right because each cell reads its right neighbour in the same row.
      for (std::size_t j = n; j-- > 0;) next[j] = row[j] || next[j + 1];
    } else {
      next[n] = 0;
      // One item uses up one token, so the rest has to match from j + 1; that is also why the cell
      // at n is 0.
      for (std::size_t j = 0; j < n; ++j) next[j] = item_matches(item, tokens[j]) && row[j + 1];
    }
    std::swap(row, next);
  }
  return row;
}

}  // namespace

// Sequences keep their input order and are referred to by index. In the timing rule BENCHMARK and
// DBMS_LOCK both have nine letters, so indexes 3 and 4 share bucket 9 and the word itself still
// has to be compared.
SequenceSet compile_sequences(std::span<const std::vector<std::string>> sequences) {
  SequenceSet set;
  for (const std::vector<std::string>& sequence : sequences) {
    CompiledSequence items;
    for (const std::string& text : sequence) {
      SequenceItem item{SequenceItem::Kind::Never, text};
      if (text == "*")
        item.kind = SequenceItem::Kind::Star;
      else if (!text.empty())
        item.kind = is_word_item(text) ? SequenceItem::Kind::Word : SequenceItem::Kind::Symbol;
      items.push_back(std::move(item));
    }
    // Taken before the push_back below, so it is the position this sequence will get.
    const std::size_t index = set.sequences.size();
    // An empty sequence, or one whose first item is empty, enters neither index, so
    // report_sequences never tries it. It is still stored, which keeps the front() call in
    // sequence_matches valid.
    if (!items.empty() && items.front().kind == SequenceItem::Kind::Word) {
      const std::size_t length = items.front().text.size();
      if (length >= set.word_first_by_length.size()) set.word_first_by_length.resize(length + 1);
      set.word_first_by_length[length].push_back(index);
    } else if (!items.empty() && items.front().kind != SequenceItem::Kind::Never) {
      set.other_first.push_back(index);
    }
    set.sequences.push_back(std::move(items));
  }
  return set;
}

// Compiles the sequence anew on each call; for whole rule lists report_sequences works from a set
// compiled once.
bool sequence_matches(std::span<const SqlToken> tokens, std::span<const std::string> sequence, std::size_t j) {
  const std::vector<std::string> one(sequence.begin(), sequence.end());
  const CompiledSequence compiled = compile_sequences(std::span(&one, 1)).sequences.front();
  if (!has_star(compiled)) return plain_sequence_matches(tokens, compiled, j);
  if (j > tokens.size()) return false;
  return sequence_match_rows(tokens, compiled)[j] != 0;
}

// Sequences without a star are matched on the spot. For those with one the first pass only notes
// that the first item occurred, and the row table is built once per sequence afterwards, however
// often that item appears.
void report_sequences(ScanContext& ctx, const Pattern& pattern, const SequenceSet& set) {
  const std::span<const SqlToken> tokens = ctx.significant;
  std::vector<bool> star_started(set.sequences.size(), false);
  const auto try_at = [&](std::size_t index, std::size_t j) {
    const CompiledSequence& sequence = set.sequences[index];
    // front() is valid because only non-empty sequences are indexed. The test drops words that
    // merely share the length, and lets a leading star through since item_matches refuses it.
    if (!item_matches(sequence.front(), tokens[j]) && sequence.front().kind != SequenceItem::Kind::Star) return;
    if (has_star(sequence))
      star_started[index] = true;  // matched once for the whole text below
    else if (plain_sequence_matches(tokens, sequence, j))
      record_finding(ctx, pattern, tokens[j].line);
  };
  for (std::size_t j = 0; j < tokens.size(); ++j) {
    const SqlToken& t = tokens[j];
    if (t.kind == SqlTokenKind::Word && t.text.size() < set.word_first_by_length.size())
      for (const std::size_t index : set.word_first_by_length[t.text.size()]) try_at(index, j);
    for (const std::size_t index : set.other_first) try_at(index, j);
  }
  for (std::size_t index = 0; index < set.sequences.size(); ++index) {
    if (!star_started[index]) continue;
    const std::vector<char> rows = sequence_match_rows(tokens, set.sequences[index]);
    for (std::size_t j = 0; j < tokens.size(); ++j)
      if (rows[j]) record_finding(ctx, pattern, tokens[j].line);
  }
}

// Sorting compares line, then pattern id, then severity, so equal keys become neighbours for
// unique, and one line can keep several findings. The returned findings own their strings and
// depend on neither the text nor the patterns.
std::vector<connect::Finding> collect_scan_findings(std::vector<FindingKey> keys, std::string_view text) {
  std::ranges::sort(keys);
  const auto repeats = std::ranges::unique(keys);
  keys.erase(repeats.begin(), repeats.end());
  std::vector<connect::Finding> findings;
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
    findings.push_back(connect::Finding{std::string(key.pattern_id), std::string(key.severity), key.line, std::move(excerpt)});
  }
  return findings;
}

// The ASCII path folds case itself, but the other path compares exactly, so upper_words must
// already be in upper case. It lets a word spelled with a dotless i (U+0131), whose upper case is
// a plain I, equal an ASCII entry.
bool upper_word_is_any(const SqlToken& token, std::span<const std::string_view> upper_words) {
  if (token.kind != SqlTokenKind::Word) return false;
  if (core::is_ascii(token.text)) return token_is_any_keyword(token, upper_words);
  const std::string upper = core::upper_case(token.text);
  return std::ranges::find(upper_words, std::string_view(upper)) != upper_words.end();
}

// Both sides must be ASCII for the short path: the Kelvin sign (U+212A) lower-cases to a plain k,
// so a mixed pair can still be equal.
bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (core::is_ascii(a) && core::is_ascii(b)) return core::equal_ignoring_ascii_case(a, b);
  return core::lower_case(a) == core::lower_case(b);
}

bool is_letter_or_digit(char32_t c) noexcept {
  if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return core::is_alphabetic(c) || core::is_numeric_char(c);
}

}  // namespace scan_detail

// The context only views text, purpose and the two spans, so the caller's data must outlive the
// call. A lexing error does not stop the scan; it is handed on in lex_error, and the detectors run
// over the tokens there are.
std::vector<connect::Finding> scan_query_text(core::SourceType dialect, std::string_view text, std::string_view purpose,
                                           std::span<const std::string> declared_parameters,
                                           std::span<const std::string> approved_writers) {
  using namespace scan_detail;
  SqlLex lex = lex_sql_text(dialect, text);
  PartedTokens parted = tokens_without_comments(std::move(lex.tokens));  // moves, never copies
  ScanContext ctx;
  ctx.text = text;
  ctx.purpose = purpose;
  ctx.declared_parameters = declared_parameters;
  ctx.approved_writers = approved_writers;
  ctx.significant = std::move(parted.significant);
  ctx.comments = std::move(parted.comments);
  ctx.lex_error = lex.error;
  // Has to be set before the first detector runs, since they read their lists through this
  // pointer.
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
  // The comparison is exact: "Read" or an empty purpose leaves this detector out.
  if (purpose == "read") detect_write_in_read(ctx);
  return collect_scan_findings(std::move(ctx.findings), text);
}

// Findings of severity "review" or "warn" do not count, and an empty list gives false.
bool has_refusal(std::span<const connect::Finding> findings) noexcept {
  return std::ranges::any_of(findings, [](const connect::Finding& f) { return f.severity == "refuse"; });
}

}  // namespace qvr::connect
