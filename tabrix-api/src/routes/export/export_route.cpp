/*
 * Answers a request for the whole workspace as a zip by running the checks first and the build
 * afterwards. Sign-in, access, role, catalog and permit are tried in that order, and a failure in
 * one of them becomes an ordinary error response. Once they pass, a detached task starts writing
 * the archive into one end of a download channel while the response streams the other end. From
 * then on the status can no longer change, so a failed build is logged and reported through the
 * channel instead.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "routes/export/workspace_export.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "http/error_response.hpp"
#include "tabrix-api/http/params/form.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "routes/route_check.hpp"
#include "zip/zip_channel.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace workspace_export_route {

using core::trace::EventDef;
using core::trace::Level;

constexpr std::string_view kOwnersOnly = "only the owner or an admin can download the whole workspace";
constexpr std::string_view kTenantError[] = {"tenant", "error"};
constexpr EventDef kWorkspaceDownloadFailed{Level::Warn,  "tabrix_api::routes::export", "workspace download failed",
                                            kTenantError, __FILE__,                     __LINE__};

// The download's own task: the archive goes out through the writer's sender while this one keeps
// the channel open, so that a failure can still be the channel's last item.
asio::awaitable<void> run_workspace_export(ApiState state, core::Principal person, engine::ReadScope scope,
                                           std::uint64_t workspace, http::ChunkSender sender) {
  // The copy is taken before `sender` is moved into the sink; without it there would be nothing
  // left to report a failure on.
  http::ChunkSender own = sender;
  ZipChunkSink sink = zip_channel_sink(std::move(sender));
  auto built = co_await build_workspace_export(state, person, std::move(scope), workspace, std::move(sink));
  if (built) co_return;
  std::string message = std::move(built.error().message);
  // The trace reads `message` before the next statement moves it away, so the two must keep this
  // order.
  core::trace::emit_if_enabled(kWorkspaceDownloadFailed, workspace, message);
  (void)co_await http::send_download_error(own, std::move(message));
}

asio::awaitable<http::Response> export_workspace(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  const core::Principal& person = call->person;
  const std::uint64_t workspace = call->workspace;

  auto access = co_await authorize_dataset_access(state, person, workspace, workspace_target_request());
  if (!access) co_return api_error_response(std::move(access.error()));
  if (auto allowed = require_role(*access, is_admin_or_owner, kOwnersOnly); !allowed)
    co_return api_error_response(std::move(allowed.error()));
  // The loaded catalog is not used further here; the build reads its own. Loading it now turns a
  // missing or unreadable catalog into a proper error status rather than a broken download.
  auto catalog = co_await engine::load_catalog(*state.engine, workspace);
  if (!catalog) co_return api_error_response(api_error_from_engine(std::move(catalog.error())));
  // Held while the head is made only: a download may run for minutes.
  auto permit = co_await take_request_permit(state, workspace);
  if (!permit) co_return api_error_response(std::move(permit.error()));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = http::make_download_channel(executor);
  // The task outlives this coroutine and the request, so it takes the state, person and scope by
  // value and no reference into `call` or `request`.
  asio::co_spawn(executor,
                 run_workspace_export(clone_api_state(state), person, request.scope, workspace, std::move(sender)),
                 asio::detached);
  co_return attachment_response("application/zip", std::move(receiver),
                                workspace_export_file_name(workspace, engine::utc_now(*state.engine)));
}

}  // namespace workspace_export_route

namespace handler {

// Not a coroutine itself: `state` moves into the frame of the returned awaitable, but `request`
// stays a reference and must live until that awaitable finishes.
boost::asio::awaitable<http::Response> get_workspace_export(ApiState state, RouteRequest& request) {
  return workspace_export_route::export_workspace(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
