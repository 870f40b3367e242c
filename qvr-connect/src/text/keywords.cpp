/*
 * Answers keyword questions about tokens by handing each word of a short list to
 * `token_is_keyword`, so one comparison rule holds for single tokens and for whole token lists.
 */
#include "text/keywords.hpp"

#include <algorithm>

#include "tabrix-core/text/text.hpp"

namespace qvr::connect {

bool token_is_any_keyword(const SqlToken& token, std::span<const std::string_view> keywords) noexcept {
  return std::ranges::any_of(keywords, [&](std::string_view keyword) { return token_is_keyword(token, keyword); });
}

bool token_is_any_keyword(const SqlToken& token, std::initializer_list<std::string_view> keywords) noexcept {
  // The explicit span picks the other overload; passing the list itself would call this function
  // again. The list's storage lasts until the call returns.
  return token_is_any_keyword(token, std::span<const std::string_view>(keywords.begin(), keywords.size()));
}

bool is_transaction_word(const SqlToken& token) noexcept {
  return token_is_any_keyword(token, {"distributed", "transaction", "tran"});
}

bool is_set_operator_word(const SqlToken& token) noexcept {
  return token_is_any_keyword(token, {"all", "union", "except", "intersect"});
}

bool has_write_keyword(std::span<const SqlToken> tokens) noexcept {
  return std::ranges::any_of(tokens, [](const SqlToken& token) {
    return token_is_any_keyword(token, {"merge", "delete", "update", "insert"});
  });
}

const SqlToken* find_into_keyword(std::span<const SqlToken> tokens) noexcept {
  const auto found =
      std::ranges::find_if(tokens, [](const SqlToken& token) { return token_is_keyword(token, "into"); });
  // The pointer leads into the caller's tokens and is good only as long as they are.
  return found == tokens.end() ? nullptr : &*found;
}

}  // namespace qvr::connect
