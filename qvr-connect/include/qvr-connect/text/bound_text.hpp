#pragma once
// The named parameters of a query text. A user's text names its inputs "@name" whatever the source
// database; before it runs, every use of a declared parameter is replaced by a numbered
// placeholder ("@t0", "@t1", …, ":t0" on Oracle) that the drivers rewrite into their own markers,
// and the caller supplies one value per placeholder.
//
// Everything works on the tokens of `lex_sql_text`, so an "@name" inside a string, a quoted name
// or a comment is never a parameter, and "@@name" (a system variable) is never one either.
// Parameter names are compared ignoring ASCII case: a parameter used as @Region and @region is
// one parameter with one placeholder.
//
// Pure functions, safe from any thread.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-connect/text/sql_lexer.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace qvr::connect {

/// The sign a statement names its parameters with: ":" on Oracle, "@" on every other kind.
[[nodiscard]] std::string_view parameter_sign(tabrix::core::SourceType kind) noexcept;

/// Placeholder names are this prefix and the parameter's number in first-use order.
inline constexpr std::string_view kTextPlaceholderPrefix = "t";

/// A declared parameter that the text uses, with its placeholder.
struct BoundParameter {
  std::string placeholder;                ///< "t0", "t1", … (without the sign)
  tabrix::core::TextParameter declared;   ///< a copy of the declaration
  friend bool operator==(const BoundParameter&, const BoundParameter&) = default;
};

/// A text with each parameter use replaced by its placeholder, and the parameters in first-use
/// order.
struct BoundText {
  std::string text;
  std::vector<BoundParameter> parameters;
  friend bool operator==(const BoundText&, const BoundText&) = default;
};

/// True for "@" and then 1 to 128 characters, the first a letter (ASCII or Unicode alphabetic),
/// "_", "#", "$" or "@", the others also digits (ASCII or Unicode numeric). "@" alone, a word not
/// starting with "@", bytes that are not well-formed UTF-8 and 129 characters are false.
[[nodiscard]] bool is_parameter_name(std::string_view word) noexcept;

/// The `Parameter` tokens among `significant` (a lexed text's tokens without its comments) that
/// are query-text parameters, in text order. In SQL Server, when the first token is the word EXEC
/// or EXECUTE, a parameter directly followed by "=" and directly preceded by "," or a name is the
/// name of a procedure argument ("EXEC p @a = @x": only @x is a parameter) and is left out. The
/// pointers point into `significant`.
[[nodiscard]] std::vector<const SqlToken*> find_parameter_tokens(tabrix::core::SourceType kind,
                                                                 std::span<const SqlToken> significant);

/// The texts (with "@") of the parameters `text` uses, each once as first written, in first-use
/// order. A text left unterminated is listed up to the unterminated token; nothing is refused.
[[nodiscard]] std::vector<std::string> list_text_parameters(tabrix::core::SourceType kind, std::string_view text);

/// `text` with each parameter use replaced by the kind's sign (`parameter_sign`) and the
/// placeholder of its declared parameter; everything else (white space, comments, strings, line
/// breaks) is copied byte for byte, and a declared parameter the text does not use is not listed.
/// Refusals (`invalidInput`), the first in text order wins and nothing is bound:
/// - a text the lexer leaves open: "The text has an unterminated string (line N).", "… quoted
///   name …", "… comment …";
/// - a use that no declaration names: "@x is used but not declared (line N).", "A parameter" in
///   place of a name that is not `is_parameter_name`.
[[nodiscard]] std::expected<BoundText, ConnectorError> bind_text_parameters(
    tabrix::core::SourceType kind, std::string_view text, std::span<const tabrix::core::TextParameter> declared);

}  // namespace qvr::connect
