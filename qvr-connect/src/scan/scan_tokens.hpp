#pragma once
// Lists picked out of a lexed SQL text for the scanner and its neighbours, each in text order. None
// fails; a text without a matching token gives an empty list.
//
// Two lists of the same family live where their data is: the names of a server certificate
// (tls/certificate_description.hpp, `names`) and the unsupported columns of an import read
// (import/object_read.hpp, `unsupported_column_names`).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qvr-connect/text/sql_lexer.hpp"

namespace qvr::connect {

/// A lexed text's tokens parted: the significant ones (neither line nor block comments) and the
/// comments, each in text order. The tokens are moved, not copied.
struct PartedTokens {
  std::vector<SqlToken> significant;
  std::vector<SqlToken> comments;
};

/// `tokens` without their comments; the comments kept aside.
[[nodiscard]] PartedTokens tokens_without_comments(std::vector<SqlToken> tokens);

/// The text of each `Parameter` token ("@name", never "@@name"), in full Unicode lower case.
[[nodiscard]] std::vector<std::string> at_name_texts_lowercase(std::span<const SqlToken> tokens);

/// The lines of the bare words INTO (any ASCII case).
[[nodiscard]] std::vector<std::size_t> into_word_lines(std::span<const SqlToken> tokens);

/// The lines of the bare words equal to one of `words` under ASCII case folding, each token once.
[[nodiscard]] std::vector<std::size_t> word_lines_in_list(std::span<const SqlToken> tokens,
                                                          std::span<const std::string> words);

/// What `inspect` gives (an optional) for each string literal and comment of `tokens`, in order;
/// the other tokens are not inspected.
template <class Inspect>
[[nodiscard]] auto inspect_literals_and_comments(std::span<const SqlToken> tokens, Inspect&& inspect) {
  using Found = typename std::invoke_result_t<Inspect&, const SqlToken&>::value_type;
  std::vector<Found> found;
  for (const SqlToken& token : tokens) {
    if (token.kind != SqlTokenKind::StringLiteral && !is_comment_token(token.kind)) continue;
    if (auto value = inspect(token)) found.push_back(std::move(*value));
  }
  return found;
}

}  // namespace qvr::connect
