/*
 * Holds the rules that turn a request path into a command name and a calling page into a local or
 * remote origin, without touching GTK or WebKit.
 */
#include "shell-gtk/ipc_scheme.hpp"

namespace qvr::shell::gtk {
namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes percent escapes once and accepts a single non-empty segment: "/a%7Cb" gives "a|b", while
// "/" and "/a/b" give none.
std::optional<std::string> ipc_command_name(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  std::string name;
  name.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '/') return std::nullopt;
    if (c == '%') {
      // Both digits must be present: in "a%4" the escape starts at 1, and 1 + 2 reaches the size
      // 3.
      if (i + 2 >= path.size()) return std::nullopt;
      const int high = hex_digit(path[i + 1]);
      const int low = hex_digit(path[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      // An escaped slash is refused like a plain one.
      if (c == '/') return std::nullopt;
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    name.push_back(c);
  }
  if (name.empty()) return std::nullopt;
  return name;
}

bool is_own_page(std::string_view uri) noexcept { return uri.starts_with("qvr://localhost/"); }

CallOrigin ipc_call_origin(std::string_view view_uri, std::optional<std::string_view> origin_header) {
  if (is_own_page(view_uri) && origin_header == kPageOrigin) return CallOrigin::local();
  return CallOrigin::remote(std::string(view_uri));
}

}  // namespace qvr::shell::gtk
