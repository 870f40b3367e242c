#pragma once
// What the shell hands in, unread, for the commands that carry a file (`recovery_save`,
// `document_write`): the request's headers and its body as it arrived. The rules for both are
// checked here, so that every such command answers a bad request with the same words.
//
// Pure; safe from any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvr-connect/desktop/command_result.hpp"

namespace qvr::desktop {

struct CommandRequest {
  /// The request's headers in their order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Whether the body came as raw bytes; a page that sent JSON instead is refused.
  bool raw_body = true;
  /// The body: its raw bytes, or the JSON text the page sent.
  std::string body;
};

/// The header that carries a recovery copy's id.
inline constexpr std::string_view kRecoveryIdHeader = "x-qvr-id";
/// The header that carries a document's path, percent-encoded.
inline constexpr std::string_view kDocumentPathHeader = "x-qvr-path";

/// The value of the first header named `name` (ASCII letter case ignored, as HTTP names are), when
/// it holds only tab and the visible ASCII characters from space to "~"; none when the header is
/// absent or holds anything else.
[[nodiscard]] std::optional<std::string_view> text_header(const CommandRequest& request, std::string_view name);

/// `text_header`, else "badRequest" "missing {name}".
[[nodiscard]] std::expected<std::string_view, qvr::connect::CmdError> required_header(const CommandRequest& request,
                                                                                     std::string_view name);

/// A path sent percent-encoded: escapes undone (`percent_decode`: a "%" without two hexadecimal
/// digits stays), then read as UTF-8 with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string decoded_path(std::string_view encoded);

/// The body's bytes, moved out, when it came raw; else "badRequest" "send the file as bytes".
[[nodiscard]] std::expected<std::string, qvr::connect::CmdError> take_raw_body(CommandRequest& request);

/// "badRequest" with `message`.
[[nodiscard]] qvr::connect::CmdError bad_request(std::string message);

}  // namespace qvr::desktop
