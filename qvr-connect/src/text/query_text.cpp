#include "qvr-connect/text/query_text.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

#include "qvr-connect/text/sql_lexer.hpp"
#include "tabrix-core/text/byte_encoding.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {

namespace {

bool is_semicolon(const SqlToken& t) noexcept {
  return is_symbol_token(t.kind) && t.text == ";";
}

}  // namespace

std::string strip_trailing_semicolons(tabrix::core::SourceType source, std::string_view text) {
  const SqlLex lex = lex_sql_text(source, text);
  std::size_t cut = 0;
  bool found = false;
  for (auto t = lex.tokens.rbegin(); t != lex.tokens.rend(); ++t) {
    if (is_comment_token(t->kind)) continue;
    if (!is_semicolon(*t)) break;
    cut = t->start;
    found = true;
  }
  if (!found) return std::string(text);
  return std::string(tabrix::core::utf8::first_chars(text, cut));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != 32) {
    // Approvals compare these digests: an empty or partial one must never stand for a text.
    std::fputs("the SHA-256 digest failed; stopping rather than compare texts by a wrong hash\n", stderr);
    std::abort();
  }
  std::string out;
  out.reserve(64);
  tabrix::core::append_hex(out, std::span<const std::uint8_t>(digest, size));
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace qvr::connect
