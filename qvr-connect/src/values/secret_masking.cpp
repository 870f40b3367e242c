#include "values/secret_masking.hpp"

#include <array>

#include "tabrix-core/text/text.hpp"

namespace qvr::connect {

namespace {

constexpr std::array<std::string_view, 4> kSecretKeys = {"password=", "pwd=", "secret=", "token="};

std::size_t secret_key_at(std::string_view text, std::size_t at) {
  for (std::string_view key : kSecretKeys) {
    if (text.size() - at >= key.size() && tabrix::core::equal_ignoring_ascii_case(text.substr(at, key.size()), key))
      return key.size();
  }
  return 0;
}

bool ends_secret_value(char c) { return c == ' ' || c == '&' || c == ';'; }

}  // namespace

std::string mask_secrets_in_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t key = secret_key_at(text, i);
    if (key == 0) {
      out += text[i++];
      continue;
    }
    out.append(text.substr(i, key));
    out += "***";
    i += key;
    if (i < text.size() && (text[i] == '{' || text[i] == '\'')) i = tabrix::core::enclosed_value_end(text, i);
    // Whatever follows a closer before the delimiter (a malformed "{a}b") is taken as part of the
    // value: masking too much costs nothing, too little leaks.
    while (i < text.size() && !ends_secret_value(text[i])) ++i;
  }
  return out;
}

}  // namespace qvr::connect
