#pragma once
// Secrets kept out of the log. Error texts of drivers and servers may quote a connection string
// or a URL that carries a password or a token; before such a text is written to the log, the value
// of every secret setting in it is replaced by "***".
//
// Not the same rule as core's `mask_connection_string_passwords`, which reads an ODBC connection
// string attribute by attribute for a label: a log text is free text, so the keys are found
// anywhere. Both skip a braced value with the one `enclosed_value_end` (core text.hpp).

#include <string>
#include <string_view>

namespace qvr::connect {

/// `text` with the value after each "password=", "pwd=", "secret=" and "token=" (ASCII letter case
/// ignored, found anywhere, also inside a longer word such as "xtoken=") shown as "***"; the key
/// keeps its letter case. A value runs to the next " ", "&" or ";" or to the end of the text, and
/// the delimiter stays. A value that opens with "{" or "'" is skipped first to its closer, a
/// doubled "}}" or "''" standing for one closer inside it (to the end of the text when unclosed),
/// so that "PWD={a;b}" and "password='a b'" are masked whole. An empty value is "***" too. A text
/// without a key comes back unchanged, byte for byte.
[[nodiscard]] std::string mask_secrets_in_text(std::string_view text);

}  // namespace qvr::connect
