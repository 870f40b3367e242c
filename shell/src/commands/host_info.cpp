/*
 * Builds the answer that tells the web view where to reach the local API, its socket and the cloud
 * proxy, and defines how that answer turns into JSON. make_host_info fills the record from two
 * ports and the caller's strings; json_form hands out the constant table that maps each member to
 * its key. Nothing is kept between calls.
 */
#include "commands/host_info.hpp"

#include <fmt/format.h>

#include <utility>

#include "qvr-connect/api/api_paths.hpp"
#include "tabrix-core/desktop/version_status.hpp"
#include "tabrix-core/json/form.hpp"

namespace qvr::shell::detail {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

namespace {

using json::field;

// The keys are the page's contract, and the order here is the order written. A member added to
// HostInfo reaches the JSON only with an entry of its own here.
constexpr json::FieldForm kHostInfoFields[] = {
    field<&HostInfo::local_api>("localApi"),
    field<&HostInfo::local_ws>("localWs"),
    field<&HostInfo::launch_key>("launchKey"),
    field<&HostInfo::cloud_proxy>("cloudProxy"),
    field<&HostInfo::cloud>("cloud"),
    field<&HostInfo::version>("version"),
    field<&HostInfo::commit>("commit"),
    field<&HostInfo::platform>("platform"),
    field<&HostInfo::app_data>("appData"),
    field<&HostInfo::updates_configured>("updatesConfigured"),
    field<&HostInfo::local_only>("localOnly"),
};
constexpr json::RecordForm kHostInfo{"struct HostInfo", kHostInfoFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<HostInfo>) { return kHostInfo; }

HostInfo make_host_info(std::uint16_t local_api_port, std::uint16_t cloud_proxy_port, std::string launch_key,
                        cloud::CloudBases cloud, std::string app_data, std::string_view cloud_mode) {
  return HostInfo{connect::api_paths::local_api_base(local_api_port),
                  fmt::format("ws://127.0.0.1:{}/v1/ws", local_api_port),
                  std::move(launch_key),
                  fmt::format("http://127.0.0.1:{}", cloud_proxy_port),
                  std::move(cloud),
                  std::string(core::kDesktopVersion),
                  "dev",
                  "linux",
                  std::move(app_data),
                  false,
                  cloud::is_cloud_mode_off(cloud_mode)};
}

}  // namespace qvr::shell::detail
