/*
 * Hands a URL to the desktop's default application through GIO and turns a failure into a readable
 * message, with a general text when GLib gives no error message.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

#include <string>

namespace qvr::platform {

std::expected<void, std::string> open_with_default_app(std::string_view url) {
  const std::string text(url);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error) == TRUE) return {};
  std::string why = error != nullptr && error->message != nullptr ? error->message : "no application could be started";
  if (error != nullptr) g_error_free(error);
  return std::unexpected("could not open the address: " + why);
}

}  // namespace qvr::platform
