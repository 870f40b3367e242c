/*
 * Decides whether a request may go on, judging by its headers. The front door check compares an id
 * header with the settings; the browser check lets plain reads pass, then applies check_origin,
 * then asks for a marker header on writes. An empty optional means the request is accepted.
 */
#include "tabrix-api/http/guards.hpp"

#include <algorithm>

namespace tabrix::api {
namespace {

bool is_websocket_upgrade(const http::Fields& fields) {
  const auto upgrade = fields.first("upgrade");
  return upgrade && http::equal_ignoring_ascii_case(*upgrade, "websocket");
}

}  // namespace

std::expected<void, std::string> check_origin(const ServerSettings& settings, const http::Fields& fields) {
  const auto header = fields.first("origin");
  if (!header) {
    // With no list of origins set, a request without the header passes and one with it is refused
    // below; with a list, the header must be there and match.
    if (!settings.allowed_origins) return {};
    return std::unexpected("requests from a browser origin need an Origin header");
  }
  std::string_view origin = *header;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  // Emptied so that unprintable bytes do not reach the refusal text.
  if (!http::is_visible_ascii(origin)) origin = {};
  if (settings.allowed_origins && std::ranges::find(*settings.allowed_origins, origin) != settings.allowed_origins->end())
    return {};
  std::string refusal = "origin '";
  refusal += origin;
  refusal += "' is not allowed";
  return std::unexpected(std::move(refusal));
}

std::optional<ApiError> require_front_door(const ServerSettings& settings, const http::Request& request) {
  if (!settings.front_door_id) return std::nullopt;
  const auto header = request.fields.first("x-azure-fdid");
  if (header && http::is_visible_ascii(*header) && http::trim_ows(*header) == *settings.front_door_id)
    return std::nullopt;
  return forbidden_error("requests must come through the site's front door");
}

std::optional<ApiError> require_browser_write_headers(const ServerSettings& settings, const http::Request& request) {
  const bool upgrade = is_websocket_upgrade(request.fields);
  const bool read = request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS";
  // A WebSocket handshake is a GET, so without the upgrade test it would pass as a read.
  if (read && !upgrade) return std::nullopt;
  if (auto accepted = check_origin(settings, request.fields); !accepted)
    return origin_forbidden_error(std::move(accepted.error()));
  // Browsers cannot add their own headers to a WebSocket handshake, so the origin check has to be
  // enough for it.
  if (upgrade || !request.fields.contains("origin")) return std::nullopt;
  if (request.fields.first("x-requested-with") == "qzd") return std::nullopt;
  return origin_forbidden_error("browser writes must send x-requested-with: qzd");
}

}  // namespace tabrix::api
