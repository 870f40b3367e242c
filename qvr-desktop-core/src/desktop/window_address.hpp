#pragma once
// Texts as they go into a window address. Pure; safe from any thread.

#include <string>
#include <string_view>

#include "tabrix-core/text/byte_encoding.hpp"

namespace qvr::desktop {

/// `text` percent-encoded for a window address: the bytes of ASCII letters, digits and "-", ".",
/// "_", "~" as they are, every other byte "%" and two upper-case hexadecimal digits
/// ("C:\a b" gives "C%3A%5Ca%20b").
[[nodiscard]] inline std::string percent_encode_text(std::string_view text) {
  return tabrix::core::percent_encode(text);
}

}  // namespace qvr::desktop
