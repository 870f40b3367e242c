#pragma once
// The small HTML page the browser sign-in's loopback listener answers the browser with: one
// document, no script, no white space between its elements, the title shown in the tab (followed by
// " — Quorvia", an em dash) and again as the heading, the message below it. Both texts are escaped
// for element content only, which is the only place they land.
//
// Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace qvr::shell::cloud {

/// The page's content type, with which it always goes out (status 200).
inline constexpr std::string_view kSigninPageType = "text/html; charset=utf-8";

/// `text` with every "&" as "&amp;", then every "<" as "&lt;", then every ">" as "&gt;"; quotes and
/// apostrophes stay, since the text only ever stands in element content.
[[nodiscard]] std::string escape_html(std::string_view text);

/// The whole page for `title` and `message`, both escaped.
[[nodiscard]] std::string signin_page(std::string_view title, std::string_view message);

}  // namespace qvr::shell::cloud
