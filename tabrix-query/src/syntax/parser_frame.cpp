/*
 * Turns script text into statements, batches or a single formula, and supplies the token cursor
 * that the grammar functions share. An entry point builds a SourceText, lexes its range once with
 * check_range() to catch bad characters or literals, and only then builds a Parser on it. That
 * order matters, because the Parser can't report a lexing error itself. The Parser keeps a ring of
 * tokens with a few ahead and the last one passed, and can go back to a mark by lexing again.
 * parse_statement() picks the parser for a statement by its first word.
 */
#include <algorithm>
#include <array>

#include "syntax/parser_state.hpp"
#include "syntax/token_reader.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace tabrix::query {
namespace {

// These words can't be a bare name or alias, which is how the parser knows where a table reference
// ends and the next clause begins. Adding a word means that scripts using it as a name must put it
// in brackets. Entries must be upper case for keyword_equals().
constexpr std::array<std::string_view, 60> kReservedWords = {
    "SELECT", "FROM",   "WHERE",  "GROUP",     "BY",       "HAVING",  "ORDER",  "ASC",
    "DESC",   "TOP",    "DISTINCT", "AS",      "ON",       "JOIN",    "INNER",  "LEFT",
    "RIGHT",  "FULL",   "OUTER",  "CROSS",     "UNION",    "ALL",     "EXCEPT", "INTERSECT",
    "INTO",   "INSERT", "UPDATE", "DELETE",    "SET",      "VALUES",  "DECLARE", "EXEC",
    "EXECUTE", "DROP",  "TABLE",  "IF",        "EXISTS",   "CREATE",  "ALTER",  "REPLAY",
    "BEGIN",  "END",    "PRINT",  "WITH",      "IN",       "IS",      "NULL",   "NOT",
    "AND",    "OR",     "BETWEEN", "LIKE",     "CASE",     "WHEN",    "THEN",   "ELSE",
    "TRUNCATE", "MERGE", "USE",   "GO"};

// Lets a statement end without ";" when one of these words follows. Each is reserved as well, so
// an alias can't swallow it. Words that parse_statement refuses, such as WITH and MERGE, are
// listed so that their own message appears instead of a complaint about a missing ";".
constexpr std::array<std::string_view, 16> kStatementStartWords = {
    "SELECT", "DECLARE", "SET",    "EXEC",  "EXECUTE", "INSERT", "UPDATE", "DELETE",
    "DROP",   "CREATE",  "ALTER",  "PRINT", "WITH",    "USE",    "TRUNCATE", "MERGE"};

// Stops at the first error and returns it alone, without the statements parsed before it. Empty
// statements such as ";;" are skipped, and blank text gives an empty list.
detail::Parsed<std::vector<Statement>> statement_loop(detail::Parser& p) {
  std::vector<Statement> statements;
  for (;;) {
    while (p.at_kind(TokenKind::Semicolon)) p.advance();
    if (p.at_kind(TokenKind::EndOfInput)) return statements;
    auto statement = detail::parse_statement(p);
    if (!statement) return std::unexpected(std::move(statement.error()));
    statements.push_back(std::move(*statement));
    if (auto end = p.end_of_statement(); !end) return std::unexpected(std::move(end.error()));
  }
}

ScriptError refusal_at(const Token& t, std::string message) {
  return ScriptError::at(std::move(message), kScriptUnsupported, t.start, t.end);
}

}  // namespace

bool is_reserved_word(std::string_view word) noexcept {
  return std::ranges::any_of(kReservedWords,
                             [&](std::string_view k) { return detail::keyword_equals(word, k); });
}

std::expected<std::vector<Statement>, ScriptError> parse_statements(const SourceText& source,
                                                                    std::size_t first,
                                                                    std::size_t end) {
  end = std::min(end, source.size());
  // The whole range is lexed before any parsing, so a lexing error near the end is reported ahead
  // of a syntax error near the start.
  if (auto lexed = detail::check_range(source, first, end); !lexed)
    return std::unexpected(std::move(lexed.error()));
  detail::Parser p(source, first, end);
  return statement_loop(p);
}

// Each batch carries its own statements or error, so a batch that fails doesn't stop the ones
// after it.
std::vector<Batch> parse_script(std::string_view text) {
  const SourceText source = build_source_text(text);
  const std::vector<BatchRange> ranges = split_batches(source);
  std::vector<Batch> batches;
  batches.reserve(ranges.size());
  for (const auto& [first, end] : ranges) {
    const auto [start, stop] = utf16_span(source, first, end);
    batches.push_back(Batch{start, stop, parse_statements(source, first, end)});
  }
  return batches;
}

// Parses the whole text as one range, without splitting it into batches.
std::expected<std::vector<Statement>, ScriptError> parse_script_text(std::string_view text) {
  const SourceText source = build_source_text(text);
  return parse_statements(source, 0, source.size());
}

std::expected<Expr, ScriptError> parse_query_formula(std::string_view text) {
  const SourceText source = build_source_text(text);
  if (auto lexed = detail::check_range(source, 0, source.size()); !lexed)
    return std::unexpected(std::move(lexed.error()));
  detail::Parser p(source, 0, source.size());
  // Checked first so that blank input gets its own message rather than a general syntax error.
  if (p.at_kind(TokenKind::EndOfInput))
    return std::unexpected(ScriptError::at("Enter a formula", kScriptSyntax, 0, 0));
  auto e = detail::parse_expr(p, 0);
  if (!e) return e;
  // parse_expr stops at the first token that can't continue the expression, so leftovers such as
  // the b in "a + 1 b" have to be caught here.
  if (!p.at_kind(TokenKind::EndOfInput))
    return std::unexpected(p.error_near_current("Unexpected text after the formula"));
  return e;
}

namespace detail {

// Only word is folded, and only the ASCII letters a to z, so "Select" equals "SELECT" whatever the
// locale. A keyword passed with lower-case letters would match no word that has a letter there.
bool keyword_equals(std::string_view word, std::string_view keyword) noexcept {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != keyword[i]) return false;
  }
  return true;
}

// A trial run that throws the tokens away and keeps only the first error. Parser::fill() relies on
// it having succeeded for the same range.
Parsed<void> check_range(const SourceText& source, std::size_t first, std::size_t end) {
  TokenReader reader(source, first, end);
  reader.skip_payloads();
  for (;;) {
    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));
    if (token->kind == TokenKind::EndOfInput) return {};
  }
}

// The source is kept by pointer and must outlive the Parser. Filling at once makes current() valid
// from the start.
Parser::Parser(const SourceText& source, std::size_t first, std::size_t end)
    : source_(&source), range_end_(std::min(end, source.size())), reader_(source, first, end) {
  fill();
}

// Reads ahead until kRing - 1 slots are in use. The one left free, just before head_, still holds
// the token last passed, which previous() needs. In a ring of 4 with head_ at 1, slots 1 to 3 lie
// ahead and slot 0 is the previous token.
void Parser::fill() {
  while (ahead_ < kRing - 1) {
    // Nothing is read beyond EndOfInput, so near the end fewer tokens lie ahead.
    if (ahead_ > 0 && ring_[(head_ + ahead_ - 1) % kRing].kind == TokenKind::EndOfInput) return;
    const std::size_t slot = (head_ + ahead_) % kRing;
    // The depth is saved before next() changes it, because a reader restarted at this token needs
    // the depth from before it.
    depths_[slot] = reader_.depth();
    auto token = reader_.next();
    // The range lexed without error once, and the same chars lex the same way again.
    ring_[slot] = token ? std::move(*token)
                        : Token{TokenKind::EndOfInput, {}, 0, false, source_->utf16_offsets[range_end_],
                                source_->utf16_offsets[range_end_], range_end_, range_end_};
    ++ahead_;
  }
}

// Never moves past EndOfInput, so current() stays valid however often this is called. balance_
// counts parentheses passed, not those merely read ahead, and drops below 0 after a stray ")".
void Parser::advance() {
  const Token& t = current();
  if (t.kind == TokenKind::EndOfInput) return;
  if (t.kind == TokenKind::OpenParen) ++balance_;
  if (t.kind == TokenKind::CloseParen) --balance_;
  head_ = (head_ + 1) % kRing;
  --ahead_;
  passed_ = true;
  fill();
}

// Saves a position rather than the tokens ahead, which restore() lexes again. The previous token
// is copied because its slot will be reused and it lies before the marked position.
Parser::Mark Parser::mark() const {
  Mark m;
  m.first_char = current().first_char;
  m.depth = depths_[head_];
  m.balance = balance_;
  m.passed = passed_;
  if (passed_) m.previous = previous();
  return m;
}

void Parser::restore(const Mark& m) {
  reader_ = TokenReader(*source_, m.first_char, range_end_, m.depth);
  // Starting at slot 1 leaves slot 0 for the saved previous token, so previous_end() gives the
  // same answer as when the mark was made.
  head_ = 1;
  ahead_ = 0;
  passed_ = m.passed;
  if (passed_) ring_[0] = m.previous;
  balance_ = m.balance;
  fill();
}

// Returns a copy, since advance() may overwrite the slot. At the end of the text it returns
// EndOfInput again and again.
Token Parser::take() {
  Token t = current();
  advance();
  return t;
}

bool Parser::at_keyword(std::string_view keyword) const noexcept {
  // The kind is tested too, so a bracketed [SELECT] is a name and not the keyword.
  return current().kind == TokenKind::Word && keyword_equals(current().text, keyword);
}

bool Parser::eat_keyword(std::string_view keyword) noexcept {
  if (!at_keyword(keyword)) return false;
  advance();
  return true;
}

Parsed<Token> Parser::expect_keyword(std::string_view keyword) {
  if (!at_keyword(keyword)) return std::unexpected(error_near_current("Expected " + std::string(keyword)));
  return take();
}

Parsed<Token> Parser::expect_token(TokenKind kind, std::string_view text,
                                   std::string_view description) {
  const Token& t = current();
  // The text is compared for operators only; for other kinds the kind alone decides.
  if (t.kind != kind || (kind == TokenKind::Operator && t.text != text))
    return std::unexpected(error_near_current("Expected " + std::string(description)));
  return take();
}

// Wording and number depend on the token. At WHERE the message begins "Incorrect syntax near the
// keyword 'WHERE'." and has a number of its own, at the end of the text it is the detail plus ",
// but the text ends", and elsewhere it quotes the token as written.
ScriptError Parser::error_near_current(std::string_view detail) const {
  const Token& t = current();
  std::string message;
  std::uint32_t number = kScriptSyntax;
  if (t.kind == TokenKind::Word && is_reserved_word(t.text)) {
    message = "Incorrect syntax near the keyword '" + core::upper_case(t.text) + "'. ";
    message += detail;
    number = kScriptSyntaxAtKeyword;
  } else if (t.kind == TokenKind::EndOfInput) {
    message = std::string(detail) + ", but the text ends";
  } else {
    message = "Incorrect syntax near '" + char_range_text(*source_, t.first_char, t.end_char) + "'. ";
    message += detail;
  }
  return ScriptError::at(std::move(message), number, t.start, t.end);
}

// For a token already taken, when the current one is no longer the one to mark.
ScriptError Parser::error_at(const Token& token, std::string message, std::uint32_t number) {
  return ScriptError::at(std::move(message), number, token.start, token.end);
}

bool Parser::at_statement_start_or_end() const noexcept {
  if (current().kind != TokenKind::Word) return false;
  // END counts too, so the last statement before the END of a replay body needs no ";".
  if (keyword_equals(current().text, "END")) return true;
  return std::ranges::any_of(kStatementStartWords,
                             [&](std::string_view k) { return keyword_equals(current().text, k); });
}

// SELECT 1 SELECT 2 passes without a ";", while DROP TABLE #a #b fails at #b. Only a ";" is
// consumed.
Parsed<void> Parser::end_of_statement() {
  if (at_kind(TokenKind::Semicolon)) {
    advance();
    return {};
  }
  if (at_kind(TokenKind::EndOfInput) || at_statement_start_or_end()) return {};
  return std::unexpected(error_near_current("Expected ; or the next statement"));
}

std::expected<void, ScriptError> Parser::check_nesting() const {
  // Exactly kMaxNesting levels are still accepted; the next one is the first to fail.
  if (nesting_ <= kMaxNesting) return {};
  const Token& t = current();
  return std::unexpected(ScriptError::at(
      "The text nests more than " + std::to_string(kMaxNesting) + " levels deep", kScriptSyntax,
      t.start, t.end));
}

// Moves the parser behind an array whose end the caller has found. On entry the current token must
// be the one where the array starts; on success the current token is the first one after the
// array. The old tokens ahead came from lexing the array as ordinary text, so they are replaced.
Parsed<void> Parser::replace_after_array(std::uint64_t array_end_offset, std::size_t array_end) {
  // Lexing on from the array's end with the balance of the parentheses before it (never below
  // 0) gives the same tokens as lexing the rest anew and turning each ";" met inside
  // parentheses into a Comma.
  const auto depth = static_cast<std::uint32_t>(std::max<std::int64_t>(balance_, 0));
  // The final advance() turns this slot into the previous token. With its end set to the array's
  // end, ranges that close with previous_end() cover the whole array.
  Token& placeholder = ring_[head_];
  placeholder.text.clear();
  placeholder.end = array_end_offset;
  placeholder.end_char = array_end;

  // The tokens lexed before behind the array: those in the ring, then those the reader gives.
  std::size_t old_index = 1;
  // Works on a copy, so looking through the old tokens leaves reader_ where it was.
  TokenReader old_reader = reader_;
  Token old_token;
  std::uint32_t old_depth = 0;
  bool old_done = false;
  auto old_front = [&]() -> bool {
    if (old_index < ahead_) {
      old_token = ring_[(head_ + old_index) % kRing];
      old_depth = depths_[(head_ + old_index) % kRing];
      return true;
    }
    if (old_done) return false;
    old_depth = old_reader.depth();
    auto next = old_reader.next();
    if (!next) {
      old_done = true;
      return false;
    }
    old_token = std::move(*next);
    return true;
  };
  bool have_old = old_front();
  // Moves on by one old token, first through the ring and then through the copied reader.
  auto drop_old = [&] {
    if (old_index < ahead_) {
      ++old_index;
    } else if (old_token.kind == TokenKind::EndOfInput) {
      old_done = true;
    }
    have_old = old_front();
  };

  // Only the new tokens up to where they line up with the old ones can hold a new error: from a
  // token that starts where an old one started, at the same depth, lexing goes on exactly as it
  // went before.
  TokenReader fresh(*source_, array_end, range_end_, depth);
  fresh.skip_payloads();
  for (;;) {
    const std::uint32_t before = fresh.depth();
    auto token = fresh.next();
    if (!token) return std::unexpected(std::move(token.error()));
    while (have_old && old_token.first_char < token->first_char) drop_old();
    // Both conditions are needed: at another depth the same characters can give other tokens, as
    // with a ";" inside parentheses.
    if (have_old && old_token.first_char == token->first_char && old_depth == before) break;
    if (token->kind == TokenKind::EndOfInput) break;
  }

  reader_ = TokenReader(*source_, array_end, range_end_, depth);
  // Counting only the placeholder discards the outdated tokens, so that advance() steps over it
  // and refills the ring from the new reader.
  ahead_ = 1;
  advance();
  return {};
}

// Chooses by the first token and leaves it unread, because the parsers called here take their own
// keyword. PRINT is short enough to be read in place. An opening parenthesis is handled before the
// check for a word, since a query may start with one.
Parsed<Statement> parse_statement(Parser& p) {
  const Token& t = p.current();
  if (t.kind == TokenKind::OpenParen || p.at_keyword("SELECT")) {
    auto q = parse_query(p);
    if (!q) return std::unexpected(std::move(q.error()));
    // The offsets are copied before the query is moved into the statement.
    const std::uint64_t start = q->start, end = q->end;
    return Statement{stmt::Query{std::move(*q)}, start, end};
  }
  if (t.kind != TokenKind::Word)
    return std::unexpected(p.error_near_current("Expected a statement such as SELECT"));
  const std::string word = core::upper_case(t.text);
  if (word == "DECLARE") return parse_declare(p);
  if (word == "SET") return parse_set_variable(p);
  if (word == "EXEC" || word == "EXECUTE") {
    auto e = parse_exec(p);
    if (!e) return std::unexpected(std::move(e.error()));
    const std::uint64_t start = e->start, end = e->end;
    return Statement{stmt::Exec{std::move(*e)}, start, end};
  }
  if (word == "INSERT") return parse_insert(p);
  if (word == "UPDATE") return parse_update(p);
  if (word == "DELETE") return parse_delete(p);
  if (word == "DROP") return parse_drop(p);
  if (word == "CREATE") return parse_create_replay(p);
  if (word == "PRINT") {
    // Read before advance(), which may overwrite the slot that t refers to.
    const std::uint64_t start = t.start;
    p.advance();
    auto e = parse_expr(p, 0);
    if (!e) return std::unexpected(std::move(e.error()));
    return Statement{stmt::Print{std::move(*e)}, start, p.previous_end()};
  }
  // From here on, words known from other SQL dialects are refused with a hint at what to use
  // instead. Any other word falls through to the general error at the end.
  if (word == "USE")
    return std::unexpected(
        refusal_at(t, "USE isn't needed: queries always read this workspace's datasets"));
  if (word == "WITH")
    return std::unexpected(refusal_at(
        t, "Common table expressions aren't supported. Use a temp table: SELECT … INTO #Step"));
  if (word == "ALTER")
    return std::unexpected(refusal_at(t, "Use CREATE OR ALTER REPLAY to change a replay query"));
  if (word == "TRUNCATE" || word == "MERGE")
    return std::unexpected(refusal_at(t, word + " isn't supported. Use DELETE … WHERE"));
  return std::unexpected(p.error_near_current("Expected a statement such as SELECT"));
}

}  // namespace detail
}  // namespace tabrix::query
