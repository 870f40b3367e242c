#include "tabrix-api/routes/health.hpp"

namespace tabrix::api {

http::Response health(const ServerSettings& settings) {
  http::Response out = http::text_response(200, http::kPlainText, "ok");
  if (settings.min_desktop_version && http::is_header_value(*settings.min_desktop_version))
    out.fields.add("x-min-desktop-version", *settings.min_desktop_version);
  return out;
}

}  // namespace tabrix::api
