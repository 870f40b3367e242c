// The cloud side of three synchronous commands: what the front end needs to reach the local API,
// the proxy and the cloud; signing out; and the report cells the proxy may relay to. They run on
// the UI thread and do only local work (the session file is one small file).

#include <string>
#include <vector>

#include "commands/command_bodies.hpp"
#include "ipc/arg_read.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-local-api/local_api.hpp"
#include "cloud/cells.hpp"
#include "cloud/cloud_proxy.hpp"
#include "cloud/cloud_proxy_state.hpp"

namespace qvr::shell::detail {

HostInfo host_info_body(const App& app) {
  const cloud::CloudProxyState* state = app.cloud.get();
  HostInfo info = make_host_info(
      app.local_api->port(), app.cloud_proxy_port, app.local_api->launch_key(),
      state != nullptr ? state->bases : cloud::default_cloud_bases(), app.desktop->data_folder().string());
  // The proxy's own reading of the mode, which the test host may set on.
  if (state != nullptr) info.local_only = state->reports_off;
  return info;
}

BodyResult host_info(const App& app, IpcCall&) { return json_answer(host_info_body(app)); }

BodyResult identity_clear(const App& app, IpcCall&) {
  if (cloud::CloudProxyState* state = app.cloud.get()) {
    if (state->session && state->cookie_jar) state->session->clear(*state->cookie_jar);
    // An empty list is refused only when the report base is unusable, and signing out goes on.
    (void)cloud::set_cloud_cells(state->cells, state->reports_off, state->bases.report_base, {});
  }
  (void)app.desktop->identity_clear();
  return identity_status_answer(*app.desktop);
}

BodyResult cloud_cells_set(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::vector<std::string>, hosts, "hosts");
  cloud::CloudProxyState* state = app.cloud.get();
  if (state == nullptr) return null_answer();
  auto set = cloud::set_cloud_cells(state->cells, state->reports_off, state->bases.report_base, hosts);
  if (!set) return std::unexpected(connect::CmdError{"cell", std::move(set.error()), {}, {}, {}});
  return null_answer();
}

}  // namespace qvr::shell::detail
