#pragma once
// Opening a URL in the user's default application for it (a web address in the default browser),
// through GIO: the handler the user's desktop settings name for the URL's scheme
// (x-scheme-handler/{scheme} in mimeapps.list) is started with the URL as one argument of its
// command line. No shell is involved, so nothing in the URL is ever run as a command; which URLs
// may be opened at all is the caller's check.
//
// Blocking (it reads the desktop's settings and starts a process); safe from any thread. The
// started application runs on its own: the call returns once it was started, not when it ends.

#include <expected>
#include <string>
#include <string_view>

namespace qvr::platform {

/// Starts the default application for `url`; GIO's reason when there is none or it cannot start.
[[nodiscard]] std::expected<void, std::string> open_with_default_app(std::string_view url);

}  // namespace qvr::platform
