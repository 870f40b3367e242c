// Any bytes as the path a web view asks the shell's asset service for: the key it names is always
// well-formed UTF-8 beginning with "/", holds no backslash and no empty or "." component, and
// names itself again, so that a key the rule made never reaches another file. (A key that holds a
// percent escape is decoded once more when asked for as a path: a file named "%41" is reached as
// "%2541", so the check leaves such keys out.)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "shell/assets/asset_request.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace fuzz = tabrix::fuzz;

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool holds_percent_escape(std::string_view key) {
  for (std::size_t i = 0; i + 2 < key.size(); ++i) {
    if (key[i] == '%' && is_hex_digit(key[i + 1]) && is_hex_digit(key[i + 2])) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string key = qvr::shell::asset_key_for_path(fuzz::as_text(data, size));
  fuzz::check(key.starts_with('/') && key.size() > 1);
  fuzz::check(tabrix::core::utf8::is_well_formed(key));
  fuzz::check(key.find('\\') == std::string::npos);
  for (std::size_t from = 1; from <= key.size();) {
    const std::size_t end = std::min(key.find('/', from), key.size());
    const std::string_view component = std::string_view(key).substr(from, end - from);
    fuzz::check(!component.empty() && component != ".");
    from = end + 1;
  }
  if (!holds_percent_escape(key)) fuzz::check(qvr::shell::asset_key_for_path(key) == key);
  return 0;
}
