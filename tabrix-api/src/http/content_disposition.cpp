#include "http/content_disposition.hpp"

#include <algorithm>
#include <cstdint>

#include "tabrix-core/text/utf8.hpp"

namespace tabrix::api::http {
namespace {

bool is_attr_char(unsigned char c) noexcept {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// What may stand in a quoted `filename` as it is: a quote or backslash would end or escape the
// quoted text, and a control character (a line break above all) would end the header.
bool is_plain_name_char(std::uint32_t c) noexcept { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

std::string attachment_disposition(std::string_view file_name) {
  std::string out = "attachment; filename=\"";
  if (std::ranges::all_of(file_name, [](char c) { return is_plain_name_char(static_cast<unsigned char>(c)); })) {
    out.append(file_name);
    out.push_back('"');
    return out;
  }
  for (std::size_t at = 0; at < file_name.size();) {
    const core::utf8::Unit unit = core::utf8::decode(file_name.substr(at));
    out.push_back(unit.well_formed && is_plain_name_char(unit.value) ? static_cast<char>(unit.value) : '_');
    at += unit.size;
  }
  out.append("\"; filename*=UTF-8''");
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (const char byte : file_name) {
    const auto c = static_cast<unsigned char>(byte);
    if (is_attr_char(c)) {
      out.push_back(byte);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace tabrix::api::http
