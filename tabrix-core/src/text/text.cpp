#include "tabrix-core/text/text.hpp"

#include <charconv>

#include "tabrix-core/text/utf8.hpp"

namespace tabrix::core {
namespace {

// One trim for every white-space set, so the sets differ only in their predicate.
template <typename IsSpace>
std::string_view trim_by(std::string_view text, IsSpace is_space) noexcept {
  // A malformed byte stands for itself and is never white space. An ASCII byte is its own
  // character: most texts start and end with one, told without decoding.
  std::size_t begin = 0;
  while (begin < text.size()) {
    if (const auto byte = static_cast<unsigned char>(text[begin]); byte < 0x80) {
      if (!is_space(char32_t{byte})) break;
      ++begin;
      continue;
    }
    const utf8::Unit unit = utf8::decode(text.substr(begin));
    if (!unit.well_formed || !is_space(unit.value)) break;
    begin += unit.size;
  }
  const std::string_view rest = text.substr(begin);
  std::size_t end = rest.size();
  while (end > 0) {
    if (const auto byte = static_cast<unsigned char>(rest[end - 1]); byte < 0x80) {
      if (!is_space(char32_t{byte})) break;
      --end;
      continue;
    }
    const utf8::Unit unit = utf8::decode_before(rest, end);
    if (!unit.well_formed || !is_space(unit.value)) break;
    end -= unit.size;
  }
  return rest.substr(0, end);
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_js_white_space(char32_t c) noexcept {
  return c == 0xFEFF || (c != 0x85 && is_white_space(c));
}

std::string_view trim_white_space(std::string_view text, bool bom) noexcept {
  return trim_by(text, [bom](char32_t c) { return is_white_space(c) || (bom && c == 0xFEFF); });
}

std::string_view trim_js_space(std::string_view text) noexcept {
  return trim_by(text, is_js_white_space);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::size_t enclosed_value_end(std::string_view text, std::size_t open) noexcept {
  const char closer = text[open] == '{' ? '}' : text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] != closer) continue;
    if (i + 1 < text.size() && text[i + 1] == closer) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return text.size();
}

std::string_view skip_leading_ats(std::string_view name) noexcept {
  const std::size_t first = name.find_first_not_of('@');
  return first == std::string_view::npos ? std::string_view() : name.substr(first);
}

std::string escape_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass gives what the three replacements in turn give: only the "&"s of the text itself
  // are escaped, never those of an entity written here.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars alone would take a "-" too; only ASCII digits may follow the sign.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tabrix::core
