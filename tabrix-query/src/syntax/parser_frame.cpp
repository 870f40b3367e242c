#include <algorithm>
#include <array>

#include "syntax/parser_state.hpp"
#include "syntax/token_reader.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace tabrix::query {
namespace {

constexpr std::array<std::string_view, 60> kReservedWords = {
    "SELECT", "FROM",   "WHERE",  "GROUP",     "BY",       "HAVING",  "ORDER",  "ASC",
    "DESC",   "TOP",    "DISTINCT", "AS",      "ON",       "JOIN",    "INNER",  "LEFT",
    "RIGHT",  "FULL",   "OUTER",  "CROSS",     "UNION",    "ALL",     "EXCEPT", "INTERSECT",
    "INTO",   "INSERT", "UPDATE", "DELETE",    "SET",      "VALUES",  "DECLARE", "EXEC",
    "EXECUTE", "DROP",  "TABLE",  "IF",        "EXISTS",   "CREATE",  "ALTER",  "REPLAY",
    "BEGIN",  "END",    "PRINT",  "WITH",      "IN",       "IS",      "NULL",   "NOT",
    "AND",    "OR",     "BETWEEN", "LIKE",     "CASE",     "WHEN",    "THEN",   "ELSE",
    "TRUNCATE", "MERGE", "USE",   "GO"};

constexpr std::array<std::string_view, 16> kStatementStartWords = {
    "SELECT", "DECLARE", "SET",    "EXEC",  "EXECUTE", "INSERT", "UPDATE", "DELETE",
    "DROP",   "CREATE",  "ALTER",  "PRINT", "WITH",    "USE",    "TRUNCATE", "MERGE"};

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
  auto lexed = detail::lex_range(source, first, end);
  if (!lexed) return std::unexpected(std::move(lexed.error()));
  detail::Parser p(source, std::move(*lexed), end);
  return statement_loop(p);
}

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

std::expected<std::vector<Statement>, ScriptError> parse_script_text(std::string_view text) {
  const SourceText source = build_source_text(text);
  return parse_statements(source, 0, source.size());
}

std::expected<Expr, ScriptError> parse_query_formula(std::string_view text) {
  const SourceText source = build_source_text(text);
  auto lexed = detail::lex_range(source, 0, source.size());
  if (!lexed) return std::unexpected(std::move(lexed.error()));
  detail::Parser p(source, std::move(*lexed), source.size());
  if (p.at_kind(TokenKind::EndOfInput))
    return std::unexpected(ScriptError::at("Enter a formula", kScriptSyntax, 0, 0));
  auto e = detail::parse_expr(p, 0);
  if (!e) return e;
  if (!p.at_kind(TokenKind::EndOfInput))
    return std::unexpected(p.error_near_current("Unexpected text after the formula"));
  return e;
}

namespace detail {

bool keyword_equals(std::string_view word, std::string_view keyword) noexcept {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != keyword[i]) return false;
  }
  return true;
}

Parsed<std::vector<LexedToken>> lex_range(const SourceText& source, std::size_t first,
                                          std::size_t end) {
  TokenReader reader(source, first, end);
  std::vector<LexedToken> out;
  out.reserve(expected_token_count(source, first, end));
  for (;;) {
    const std::uint32_t depth = reader.depth();
    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));
    const bool last = token->kind == TokenKind::EndOfInput;
    out.push_back(LexedToken{std::move(*token), depth});
    if (last) return out;
  }
}

Parser::Parser(const SourceText& source, std::vector<LexedToken> lexed, std::size_t range_end)
    : source_(source), lexed_(std::move(lexed)), range_end_(range_end) {
  tokens_.reserve(lexed_.size());
  depths_.reserve(lexed_.size());
  pull();
  fill(2);
}

bool Parser::pull() {
  LexedToken* next = nullptr;
  if (!pending_.empty()) {
    next = &pending_.front();
  } else if (lexed_pos_ < lexed_.size()) {
    next = &lexed_[lexed_pos_];
  } else {
    return false;
  }
  tokens_.push_back(std::move(next->token));
  depths_.push_back(next->depth);
  if (!pending_.empty())
    pending_.pop_front();
  else
    ++lexed_pos_;
  return true;
}

void Parser::fill(std::size_t n) {
  while (tokens_.size() <= cursor_ + n && tokens_.back().kind != TokenKind::EndOfInput)
    if (!pull()) break;
}

Token Parser::take() {
  Token t = current();
  advance();
  return t;
}

bool Parser::at_keyword(std::string_view keyword) const noexcept {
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
  if (t.kind != kind || (kind == TokenKind::Operator && t.text != text))
    return std::unexpected(error_near_current("Expected " + std::string(description)));
  return take();
}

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
    message = "Incorrect syntax near '" + char_range_text(source_, t.first_char, t.end_char) + "'. ";
    message += detail;
  }
  return ScriptError::at(std::move(message), number, t.start, t.end);
}

ScriptError Parser::error_at(const Token& token, std::string message, std::uint32_t number) {
  return ScriptError::at(std::move(message), number, token.start, token.end);
}

bool Parser::at_statement_start_or_end() const noexcept {
  if (current().kind != TokenKind::Word) return false;
  if (keyword_equals(current().text, "END")) return true;
  return std::ranges::any_of(kStatementStartWords,
                             [&](std::string_view k) { return keyword_equals(current().text, k); });
}

Parsed<void> Parser::end_of_statement() {
  if (at_kind(TokenKind::Semicolon)) {
    advance();
    return {};
  }
  if (at_kind(TokenKind::EndOfInput) || at_statement_start_or_end()) return {};
  return std::unexpected(error_near_current("Expected ; or the next statement"));
}

std::expected<void, ScriptError> Parser::check_nesting() const {
  if (nesting_ <= kMaxNesting) return {};
  const Token& t = current();
  return std::unexpected(ScriptError::at(
      "The text nests more than " + std::to_string(kMaxNesting) + " levels deep", kScriptSyntax,
      t.start, t.end));
}

Parsed<void> Parser::replace_after_array(std::uint64_t array_end_offset, std::size_t array_end) {
  // The parenthesis balance before the array, counted from where the last count stopped.
  if (balance_index_ > cursor_) {
    balance_index_ = 0;
    balance_ = 0;
  }
  for (; balance_index_ < cursor_; ++balance_index_) {
    if (tokens_[balance_index_].kind == TokenKind::OpenParen) ++balance_;
    if (tokens_[balance_index_].kind == TokenKind::CloseParen) --balance_;
  }
  // Lexing on from the array's end with that balance (never below 0) gives the same tokens as
  // lexing the rest anew and turning each ";" met inside parentheses into a Comma.
  const auto depth = static_cast<std::uint32_t>(std::max<std::int64_t>(balance_, 0));

  // What was materialised ahead of the cursor goes back in front of the pending tokens.
  for (std::size_t i = tokens_.size(); i > cursor_ + 1; --i)
    pending_.push_front(LexedToken{std::move(tokens_[i - 1]), depths_[i - 1]});
  tokens_.resize(cursor_ + 1);
  depths_.resize(cursor_ + 1);
  Token& placeholder = tokens_[cursor_];
  placeholder.text.clear();
  placeholder.end = array_end_offset;
  placeholder.end_char = array_end;

  auto old_front = [&]() -> LexedToken* {
    if (!pending_.empty()) return &pending_.front();
    if (lexed_pos_ < lexed_.size()) return &lexed_[lexed_pos_];
    return nullptr;
  };
  auto drop_old = [&] {
    if (!pending_.empty())
      pending_.pop_front();
    else
      ++lexed_pos_;
  };

  TokenReader reader(source_, array_end, range_end_, depth);
  std::vector<LexedToken> fresh;
  for (;;) {
    const std::uint32_t before = reader.depth();
    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));
    LexedToken* old = old_front();
    while (old != nullptr && old->token.first_char < token->first_char) {
      drop_old();
      old = old_front();
    }
    // From a token that starts where an old one started, at the same depth, lexing goes on
    // exactly as it went before: the old tokens from there are kept.
    if (old != nullptr && old->token.first_char == token->first_char && old->depth == before)
      break;
    const bool last = token->kind == TokenKind::EndOfInput;
    fresh.push_back(LexedToken{std::move(*token), before});
    if (last) {
      pending_.clear();
      lexed_pos_ = lexed_.size();
      break;
    }
  }
  for (std::size_t i = fresh.size(); i > 0; --i) pending_.push_front(std::move(fresh[i - 1]));
  fill(1);
  advance();
  return {};
}

Parsed<Statement> parse_statement(Parser& p) {
  const Token& t = p.current();
  if (t.kind == TokenKind::OpenParen || p.at_keyword("SELECT")) {
    auto q = parse_query(p);
    if (!q) return std::unexpected(std::move(q.error()));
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
    const std::uint64_t start = t.start;
    p.advance();
    auto e = parse_expr(p, 0);
    if (!e) return std::unexpected(std::move(e.error()));
    return Statement{stmt::Print{std::move(*e)}, start, p.previous_end()};
  }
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
