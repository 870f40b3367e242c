/*
 * Turns text into slash-separated object paths whose segments are percent-encoded, and takes such
 * paths apart again. Plain text goes through from_text or child, which encode it; text already
 * encoded goes through parse, which checks it and changes nothing. Either way the path holds no
 * empty, "." or ".." segment and no bare special byte. The empty path stands for the root.
 */
#include "tabrix-store/object_path.hpp"

#include <algorithm>

namespace tabrix::store {
namespace {

bool needs_escape(unsigned char c) noexcept {
  // Covers control bytes, DEL and every non-ASCII byte, so "é" in UTF-8 becomes "%C3%A9"; a space
  // stays as it is.
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '#': case '%': case '*': case '<': case '>': case '?': case '[': case ']':
    case '\\': case '^': case '`': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

void append_encoded_segment(std::string& out, std::string_view segment_text) {
  if (segment_text == ".") {
    out += "%2E";
    return;
  }
  if (segment_text == "..") {
    out += "%2E%2E";
    return;
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : segment_text) {
    auto c = static_cast<unsigned char>(ch);
    // A "/" here is part of the segment's text (`from_text` cuts at every other one first): left
    // bare, "x/.." given as one segment would climb out of the path it was added to.
    if (needs_escape(c) || c == '/') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

ObjectPath ObjectPath::from_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    // Empty pieces are dropped, so "/a//b/" gives "a/b".
    if (end > start) {
      if (!out.empty()) out += '/';
      append_encoded_segment(out, text.substr(start, end - start));
    }
    start = end + 1;
  }
  return ObjectPath(std::move(out));
}

bool ObjectPath::is_valid_segment(std::string_view segment) noexcept {
  if (segment.empty() || segment == "." || segment == "..") return false;
  return std::ranges::none_of(segment, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // A "%" passes because the segment is taken as already encoded; in plain text it would itself
    // become "%25".
    return c == '/' || (c != '%' && needs_escape(c));
  });
}

std::expected<ObjectPath, std::string> ObjectPath::parse(std::string_view text) {
  if (text.empty()) return ObjectPath();
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    // Leading, trailing and doubled slashes make an empty segment and fail here, unlike in
    // from_text. The error is the whole text.
    if (!is_valid_segment(text.substr(start, end - start))) return std::unexpected(std::string(text));
    if (end == text.size()) break;
    start = end + 1;
  }
  return ObjectPath(std::string(text));
}

ObjectPath ObjectPath::child(std::string_view segment_text) const {
  if (segment_text.empty()) return *this;
  std::string out = text_;
  if (!out.empty()) out += '/';
  append_encoded_segment(out, segment_text);
  return ObjectPath(std::move(out));
}

// The views point into this path's own text and must not outlive it.
std::vector<std::string_view> ObjectPath::segments() const {
  std::vector<std::string_view> out;
  std::string_view rest = text_;
  while (!rest.empty()) {
    std::size_t end = rest.find('/');
    out.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::string_view ObjectPath::filename() const noexcept {
  std::string_view t = text_;
  std::size_t slash = t.rfind('/');
  return slash == std::string_view::npos ? t : t.substr(slash + 1);
}

bool ObjectPath::starts_with(const ObjectPath& prefix) const noexcept {
  if (prefix.text_.empty()) return true;
  if (!std::string_view(text_).starts_with(prefix.text_)) return false;
  // The match must end at a segment boundary: "ab/c" starts with the text "a" but does not lie
  // under the path "a".
  return text_.size() == prefix.text_.size() || text_[prefix.text_.size()] == '/';
}

std::strong_ordering operator<=>(const ObjectPath& a, const ObjectPath& b) noexcept {
  int c = std::string_view(a.text_).compare(b.text_);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace tabrix::store
