#pragma once
// What the web view needs to know of the program it runs in: the answer of "host_info".
//
// JSON form, compact, every member always and in declaration order: HostInfo {"localApi",
// "localWs","launchKey","cloudProxy","cloud":{CloudBases},"version","commit","platform","appData",
// "updatesConfigured","localOnly"}.
//
// Pure; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "shell/cloud/cloud_bases.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::shell::detail {

/// What the web view needs to know of the program it runs in.
struct HostInfo {
  std::string local_api;    ///< http://127.0.0.1:<port>/v1/
  std::string local_ws;     ///< ws://127.0.0.1:<port>/v1/ws
  std::string launch_key;   ///< this run's key, which the web view presents to the local API
  std::string cloud_proxy;  ///< http://127.0.0.1:<proxy port>
  cloud::CloudBases cloud;
  std::string version;
  std::string commit;    ///< the source revision of the build
  std::string platform;  ///< the operating system's word
  std::string app_data;  ///< the program's data folder
  bool updates_configured = false;
  bool local_only = false;  ///< the desktop works without the cloud services
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

/// The host information of this build: the local API at `local_api_port` and the cloud proxy at
/// `cloud_proxy_port`, both on 127.0.0.1; version "0.1.0", commit "dev", platform "linux", updates
/// not configured; local only when `is_cloud_mode_off(cloud_mode)`.
[[nodiscard]] HostInfo make_host_info(std::uint16_t local_api_port, std::uint16_t cloud_proxy_port,
                                      std::string launch_key, cloud::CloudBases cloud, std::string app_data,
                                      std::string_view cloud_mode = cloud::kCloudMode);

const tabrix::core::json::RecordForm& json_form(std::type_identity<HostInfo>);

}  // namespace qvr::shell::detail
