/*
 * Rewrites the "@name" parameters of a SQL text into numbered placeholders and reports which
 * declared parameter each one stands for. The text is lexed, comments are dropped from the token
 * list, and `find_parameter_tokens` picks the tokens that count. Listing and binding share that
 * choice, so they agree on what a parameter is. Binding then copies the text piece by piece
 * between those tokens, comments included, and stops with an error at the first undeclared name.
 */
#include "qvr-connect/text/bound_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

namespace {

// Counts the characters after the "@", not bytes: 128 pass and the 129th is refused.
constexpr std::size_t kMaxBoundParameterNameChars = 128;

bool is_parameter_name_start(char32_t c) noexcept {
  return c == '_' || c == '#' || c == '$' || c == '@' || (c < 0x80 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) ||
         core::is_alphabetic(c);
}

bool is_parameter_name_rest(char32_t c) noexcept {
  return is_parameter_name_start(c) || (c >= '0' && c <= '9') || core::is_numeric_char(c);
}

// `find_parameter_tokens` judges a token by its neighbours, so comments must be gone first; one
// between a name and its "=" would hide the "=".
std::vector<SqlToken> bound_text_significant_tokens(std::vector<SqlToken> tokens) {
  std::erase_if(tokens, [](const SqlToken& token) { return is_comment_token(token.kind); });
  return tokens;
}

std::string bound_text_lex_message(const SqlLexError& error) {
  std::string_view words = "unterminated string";
  switch (error.kind) {
    case SqlLexErrorKind::UnterminatedString: break;
    case SqlLexErrorKind::UnterminatedIdentifier: words = "unterminated quoted name"; break;
    case SqlLexErrorKind::UnterminatedComment: words = "unterminated comment"; break;
    case SqlLexErrorKind::TooLarge:
      // This message does not fit the "has an ..." sentence below, so it returns on its own.
      return fmt::format("The text has more than {} tokens or nests \"(\" more than {} deep (line {}).", kMaxSqlTokens,
                         kMaxSqlNesting, error.line);
  }
  return fmt::format("The text has an {} (line {}).", words, error.line);
}

bool bound_text_is_symbol(const SqlToken& token, std::string_view text) noexcept {
  return is_symbol_token(token.kind) && token.text == text;
}

// Token positions count characters; copying needs the bytes they start at. Tokens come in text
// order, so one cursor walks the text once.
class BoundTextCursor {
 public:
  explicit BoundTextCursor(std::string_view text) noexcept : text_(text) {}
  // Calls must come with rising positions, since the cursor never moves back. In "é@p" the "@" is
  // character 1 but byte 2, as "é" takes two bytes.
  std::size_t byte_at(std::size_t char_index) noexcept {
    while (chars_ < char_index && bytes_ < text_.size()) {
      bytes_ += core::utf8::decode(text_.substr(bytes_)).size;
      ++chars_;
    }
    return bytes_;
  }

 private:
  std::string_view text_;
  std::size_t bytes_ = 0;
  std::size_t chars_ = 0;
};

}  // namespace

std::string_view parameter_sign(core::SourceType kind) noexcept {
  return kind == core::SourceType::Oracle ? ":" : "@";
}

bool is_parameter_name(std::string_view word) noexcept {
  if (word.size() < 2 || word.front() != '@') return false;
  std::size_t chars = 0;
  for (std::size_t i = 1; i < word.size(); ++chars) {
    const core::utf8::Unit unit = core::utf8::decode(word.substr(i));
    if (!unit.well_formed || chars == kMaxBoundParameterNameChars) return false;
    if (!(chars == 0 ? is_parameter_name_start(unit.value) : is_parameter_name_rest(unit.value))) return false;
    i += unit.size;
  }
  return true;
}

std::vector<const SqlToken*> find_parameter_tokens(core::SourceType kind, std::span<const SqlToken> significant) {
  const bool exec = kind == core::SourceType::SqlServer && !significant.empty() &&
                    significant.front().kind == SqlTokenKind::Word &&
                    (core::equal_ignoring_ascii_case(significant.front().text, "EXEC") ||
                     core::equal_ignoring_ascii_case(significant.front().text, "EXECUTE"));
  // The pointers lead into the caller's tokens, which must outlive the result and stay unchanged.
  std::vector<const SqlToken*> found;
  for (std::size_t i = 0; i < significant.size(); ++i) {
    const SqlToken& token = significant[i];
    if (token.kind != SqlTokenKind::Parameter) continue;
    // In `EXEC dbo.p @a = @x, @b = 1` the names @a and @b belong to the procedure: each follows a
    // name or a comma and stands before "=". They are skipped, and only @x is a parameter of the
    // text.
    if (exec && i > 0 && i + 1 < significant.size() && bound_text_is_symbol(significant[i + 1], "=")) {
      const SqlToken& before = significant[i - 1];
      if (bound_text_is_symbol(before, ",") || is_name_token(before.kind)) continue;
    }
    found.push_back(&token);
  }
  return found;
}

std::vector<std::string> list_text_parameters(core::SourceType kind, std::string_view text) {
  // A lex error is not reported here; the tokens read are listed all the same.
  const std::vector<SqlToken> significant = bound_text_significant_tokens(lex_sql_text(kind, text).tokens);
  std::vector<std::string> names;
  for (const SqlToken* token : find_parameter_tokens(kind, significant)) {
    const bool seen = std::ranges::any_of(
        names, [&](const std::string& name) { return core::equal_ignoring_ascii_case(name, token->text); });
    // The first spelling is kept: "@Id" followed by "@ID" lists "@Id" alone.
    if (!seen) names.push_back(token->text);
  }
  return names;
}

std::expected<BoundText, ConnectorError> bind_text_parameters(core::SourceType kind, std::string_view text,
                                                              std::span<const core::TextParameter> declared) {
  SqlLex lex = lex_sql_text(kind, text);
  if (lex.error) return std::unexpected(connect_error(ConnectorErrorKind::invalidInput, bound_text_lex_message(*lex.error)));
  const std::vector<SqlToken> significant = bound_text_significant_tokens(std::move(lex.tokens));
  const std::string_view sign = parameter_sign(kind);

  BoundText bound;
  bound.text.reserve(text.size());
  BoundTextCursor cursor(text);
  // Byte offset just past the last part of `text` already dealt with.
  std::size_t copied = 0;
  for (const SqlToken* token : find_parameter_tokens(kind, significant)) {
    const auto same_name = [&](const core::TextParameter& parameter) {
      return core::equal_ignoring_ascii_case(parameter.name, token->text);
    };
    // A name used again, in any ASCII case, gets the placeholder it already has. The result
    // therefore holds each used parameter once, in order of first use, and leaves out declared
    // ones that are not used.
    auto bound_one = std::ranges::find_if(bound.parameters, [&](const BoundParameter& b) { return same_name(b.declared); });
    if (bound_one == bound.parameters.end()) {
      const auto declaration = std::ranges::find_if(declared, same_name);
      if (declaration == declared.end()) {
        // The name is shown only if it passes the name rules, so an overlong one does not fill the
        // message.
        const std::string_view shown = is_parameter_name(token->text) ? std::string_view(token->text) : "A parameter";
        return std::unexpected(connect_error(ConnectorErrorKind::invalidInput,
                                             fmt::format("{} is used but not declared (line {}).", shown, token->line)));
      }
      bound.parameters.push_back(
          BoundParameter{fmt::format("{}{}", kTextPlaceholderPrefix, bound.parameters.size()), *declaration});
      // The insertion may have moved the vector's storage, so the iterator is taken afresh.
      bound_one = bound.parameters.end() - 1;
    }
    // For "a=@p and b=@P" the first round copies "a=", adds the placeholder numbered 0 and sets
    // `copied` to 4; the second copies " and b=" and adds the same placeholder.
    const std::size_t start = cursor.byte_at(token->start);
    bound.text.append(text.substr(copied, start - copied));
    bound.text += sign;
    bound.text += bound_one->placeholder;
    copied = start + token->text.size();
  }
  // Without parameters `copied` is still 0, and the whole text goes over unchanged.
  bound.text.append(text.substr(copied));
  return bound;
}

}  // namespace qvr::connect
