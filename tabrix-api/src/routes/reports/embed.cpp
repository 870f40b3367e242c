/*
 * Stores a report's embed setting, the signed-in choice together with its origins, and answers
 * with the setting as saved. The handler parses the request and `set_embed` does the work: access,
 * then origins, then the engine's write, then dropping the workspace's cached catalog. A step that
 * fails ends the request with its error, and nothing is written before the origins pass.
 */
#include <optional>
#include <utility>
#include <vector>

#include "routes/reports/sharing.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/report_bodies.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/public_link.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/report_settings.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_embed_route {

asio::awaitable<OperationAnswer> set_embed(const ApiState& state, const DatasetRequest<OwnerQuery, EmbedBody>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t report = call.id;
  auto access = co_await authorize_dataset_access(state, call.person, workspace,
                                                  report_target_request(report, core::AccessLevel::Manage));
  if (!access) co_return std::unexpected(std::move(access.error()));
  // Looked at after access, so a caller below manage gets the access refusal whatever origins it
  // sent.
  auto origins = core::normalize_origins(call.body.origins);
  if (!origins) co_return std::unexpected(api_error_from_engine(engine::EngineError::invalid(std::move(origins.error()))));

  engine::Engine& engine = *state.engine;
  auto summary = co_await engine::set_embed_setting(engine, workspace, report, call.body.signed_in,
                                                    std::move(*origins), call.person.user_id, engine::utc_now(engine));
  if (!summary) co_return std::unexpected(api_error_from_engine(std::move(summary.error())));
  // Done only once the write succeeded: a catalog cached earlier would still show the former embed
  // setting to requests served from it.
  state.access->forget_catalog(workspace);

  core::json::Object answer;
  answer.reserve(2);
  answer.push_back_unchecked("reportId", report);
  // Null when the saved summary carries no embed setting, so the member is present either way.
  answer.push_back_unchecked("embed", summary->embed ? core::json::write_json_value(*summary->embed) : core::json::Value());
  co_return core::json::Value(std::move(answer));
}

}  // namespace report_embed_route

asio::awaitable<http::Response> handler::put_report_embed(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, EmbedBody>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await report_embed_route::set_embed(state, *call));
}

}  // namespace tabrix::api
