/*
 * Walks a lexed token list in text order and gives the scanner what it asks for: the tokens parted
 * from their comments, the parameter names in lower case, or the lines on which given words stand.
 */
#include "scan/scan_tokens.hpp"

#include "text/keywords.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace qvr::connect {

PartedTokens tokens_without_comments(std::vector<SqlToken> tokens) {
  // Comments are few: they are moved out, and the rest closes up in place.
  PartedTokens parted;
  for (SqlToken& token : tokens)
    if (is_comment_token(token.kind)) parted.comments.push_back(std::move(token));
  // The test reads only `kind`, which still holds its value after the token's strings were moved
  // out above.
  std::erase_if(tokens, [](const SqlToken& token) { return is_comment_token(token.kind); });
  parted.significant = std::move(tokens);
  return parted;
}

std::vector<std::string> at_name_texts_lowercase(std::span<const SqlToken> tokens) {
  std::vector<std::string> texts;
  for (const SqlToken& token : tokens)
    if (token.kind == SqlTokenKind::Parameter) texts.push_back(tabrix::core::lower_case(token.text));
  return texts;
}

std::vector<std::size_t> into_word_lines(std::span<const SqlToken> tokens) {
  std::vector<std::size_t> lines;
  for (const SqlToken& token : tokens)
    if (token_is_keyword(token, "into")) lines.push_back(token.line);
  return lines;
}

std::vector<std::size_t> word_lines_in_list(std::span<const SqlToken> tokens, std::span<const std::string> words) {
  std::vector<std::size_t> lines;
  for (const SqlToken& token : tokens) {
    if (token.kind != SqlTokenKind::Word) continue;
    for (const std::string& word : words) {
      if (token.text.size() == word.size() && token_is_keyword(token, word)) {
        lines.push_back(token.line);
        // One hit is enough: a list that holds "drop" and "DROP" still gives the token's line
        // once.
        break;
      }
    }
  }
  return lines;
}

}  // namespace qvr::connect
