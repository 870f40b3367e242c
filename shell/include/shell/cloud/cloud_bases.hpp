#pragma once
// The addresses of the cloud services the desktop reaches, and the build's cloud mode.
//
// JSON form of CloudBases, compact, every member always and in declaration order:
// {"apiBase","reportBase","reportWs","siteOrigin"} (inside the host information the web view
// asks for).
//
// Pure; safe from any thread.

#include <string>
#include <string_view>
#include <type_traits>

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::shell::cloud {

/// The addresses of the cloud services.
struct CloudBases {
  std::string api_base;
  std::string report_base;
  std::string report_ws;
  std::string site_origin;
  friend bool operator==(const CloudBases&, const CloudBases&) = default;
};

/// The build's cloud mode: "off" for a desktop that works without the cloud services.
inline constexpr std::string_view kCloudMode = "off";

/// Whether `cloud_mode`, trimmed of white space, is "off" in any ASCII case: no report routes, no
/// report bases, no cells, and the front end told it works locally.
[[nodiscard]] bool is_cloud_mode_off(std::string_view cloud_mode) noexcept;

const tabrix::core::json::RecordForm& json_form(std::type_identity<CloudBases>);

}  // namespace qvr::shell::cloud
