/*
 * Reads headers, a percent-encoded path and a raw body for commands, answering "badRequest" when a
 * required header or the raw body is missing. Header values are views into the request, which must
 * outlive them, while the body is moved out and can be taken once.
 */
#include "qvr-desktop-core/desktop/command_request.hpp"

#include <algorithm>

#include "tabrix-core/text/byte_encoding.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::desktop {
namespace {

char header_ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_header_name(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return header_ascii_lower(x) == header_ascii_lower(y); });
}

// Tab and printable ASCII only. Bytes above 127 fail whether `char` is signed or not: they are
// either below ' ' or above '~'. An empty value passes.
bool is_header_text(std::string_view value) noexcept {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

}  // namespace

std::optional<std::string_view> text_header(const CommandRequest& request, std::string_view name) {
  // The first header of that name decides: when its value is refused, a later one is not tried.
  const auto found = std::ranges::find_if(request.headers, [&](const auto& header) {
    return same_header_name(header.first, name);
  });
  if (found == request.headers.end() || !is_header_text(found->second)) return std::nullopt;
  return std::string_view(found->second);
}

std::expected<std::string_view, qvr::connect::CmdError> required_header(const CommandRequest& request,
                                                                       std::string_view name) {
  // A value that is not plain text is reported as missing, just like an absent header.
  if (auto value = text_header(request, name)) return *value;
  return std::unexpected(bad_request("missing " + std::string(name)));
}

std::string decoded_path(std::string_view encoded) {
  std::string bytes = tabrix::core::percent_decode(encoded);
  // Escapes can spell any bytes: "%FF" decodes to one that UTF-8 never uses, so it is replaced
  // rather than passed on.
  if (tabrix::core::utf8::is_well_formed(bytes)) return bytes;
  return tabrix::core::utf8::replace_malformed(bytes);
}

std::expected<std::string, qvr::connect::CmdError> take_raw_body(CommandRequest& request) {
  if (!request.raw_body) return std::unexpected(bad_request("send the file as bytes"));
  return std::move(request.body);
}

qvr::connect::CmdError bad_request(std::string message) {
  return qvr::connect::CmdError{"badRequest", std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace qvr::desktop
