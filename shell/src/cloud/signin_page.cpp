/*
 * Builds a complete HTML page by joining fixed fragments around two caller texts, a title and a
 * message. The fragments open and close each other's tags, so their order is part of the markup.
 * Both texts pass through the escaping before they are appended.
 */
#include "cloud/signin_page.hpp"

#include "tabrix-core/text/text.hpp"

namespace qvr::shell::cloud {

namespace {

constexpr std::string_view kHead =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width\"><title>";
// The escape must come out as UTF-8 bytes, since `kHead` declares that charset.
constexpr std::string_view kAfterTitle = " \u2014 Quorvia</title><style>";
constexpr std::string_view kStyle =
    "body{font:16px/1.5 system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;margin:0;"
    "background:#f8f6f2;color:#1d1b18}main{max-width:420px;padding:32px;border:1px solid #e3ded5;"
    "border-radius:16px;background:#fff;text-align:center}h1{font-size:22px;margin:0 0 8px}p{margin:0;"
    "color:#5c574f}";
constexpr std::string_view kBody = "</style></head><body><main><h1>";
constexpr std::string_view kAfterHeading = "</h1><p>";
constexpr std::string_view kTail = "</p></main></body></html>";

}  // namespace

std::string escape_html(std::string_view text) { return tabrix::core::escape_html_text(text); }

std::string signin_page(std::string_view title, std::string_view message) {
  const std::string shown_title = escape_html(title);
  std::string page;
  // Only a size estimate: escaping can lengthen the message, and 16 spare bytes cover four "&",
  // each growing by 4. Beyond that the string simply reallocates.
  page.reserve(kHead.size() + kAfterTitle.size() + kStyle.size() + kBody.size() + kAfterHeading.size() +
               kTail.size() + 2 * shown_title.size() + message.size() + 16);
  page += kHead;
  page += shown_title;
  page += kAfterTitle;
  page += kStyle;
  page += kBody;
  page += shown_title;
  page += kAfterHeading;
  page += escape_html(message);
  page += kTail;
  return page;
}

}  // namespace qvr::shell::cloud
