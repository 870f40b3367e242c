#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "routes/reports/sharing.hpp"
#include "routes/steps.hpp"
#include "tabrix-api/access/authorize.hpp"
#include "tabrix-api/credentials/route_check.hpp"
#include "tabrix-api/engine_errors.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-api/http/error_response.hpp"
#include "tabrix-api/http/params/form.hpp"
#include "tabrix-api/http/params/records.hpp"
#include "tabrix-api/query/run_bodies.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/datasets/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/live.hpp"
#include "tabrix-engine/live/live_share.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_live_share_route {

/// What the route reads before its own checks; the body comes after the link refusal.
struct LiveShareCall {
  core::Principal person;
  std::uint64_t report = 0;
  std::uint64_t dataset = 0;
  std::uint64_t workspace = 0;
};

asio::awaitable<std::expected<void, ApiError>> share(const ApiState& state, const LiveShareCall& call,
                                                     const LiveShareBody& body) {
  using Answer = std::expected<void, ApiError>;
  const std::string run(core::trim_white_space(body.run_id.value_or(std::string())));
  if (body.version == 0 && run.empty())
    co_return Answer(std::unexpect, invalid_error("version or runId names the live result to share"));
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  report_target_request(call.report, core::AccessLevel::Edit));
  if (!access) co_return Answer(std::unexpect, std::move(access.error()));

  engine::Engine& engine = *state.engine;
  auto report = co_await engine::load_current_report(engine.store(), call.workspace, call.report);
  if (!report) co_return Answer(std::unexpect, api_error_from_engine(std::move(report.error())));
  const auto& read = report->manifest.dataset_ids;
  if (std::find(read.begin(), read.end(), call.dataset) == read.end())
    co_return Answer(std::unexpect,
                     invalid_error(fmt::format("report {} doesn't read dataset {}", call.report, call.dataset)));
  auto schema = co_await engine::dataset_schema(engine, call.workspace, call.dataset);
  if (!schema) co_return Answer(std::unexpect, api_error_from_engine(std::move(schema.error())));
  if ((*schema)->binding.mode != core::BindingMode::ReadThrough)
    co_return Answer(std::unexpect, invalid_error(fmt::format(
                                        "dataset {} isn't read-through, so it has no live result to share", call.dataset)));

  std::uint64_t version = body.version;
  if (!run.empty()) {
    auto of_run = co_await engine::run_live_result_version(engine, call.workspace, call.dataset, run);
    if (!of_run) co_return Answer(std::unexpect, api_error_from_engine(std::move(of_run.error())));
    version = *of_run;
  }
  auto stored = co_await engine::load_current_manifest(engine, call.workspace, call.dataset, version);
  if (!stored) co_return Answer(std::unexpect, api_error_from_engine(std::move(stored.error())));
  auto shared = co_await engine::share_live_result(engine, call.workspace, call.dataset, call.report, version,
                                                   call.person.user_id);
  if (!shared) co_return Answer(std::unexpect, api_error_from_engine(std::move(shared.error())));
  co_return Answer();
}

}  // namespace report_live_share_route

asio::awaitable<http::Response> put_report_live_share(ApiState state, RouteRequest& request) {
  report_live_share_route::LiveShareCall call;
  auto person = acting_person(request);
  if (!person) co_return api_error_response(std::move(person.error()));
  call.person = std::move(*person);
  auto report = path_id(request);
  if (!report) co_return std::move(report.error());
  call.report = *report;
  auto dataset = path_id(request, "dataset");
  if (!dataset) co_return std::move(dataset.error());
  call.dataset = *dataset;
  auto query = read_query_params<OwnerQuery>(request.head.target);
  if (!query) co_return query_rejection_response(query.error());
  call.workspace = request_workspace(call.person, query->owner);
  // A link's reader is nobody in particular: what a report shares is its editors' choice, so the
  // link is refused before anything it sent is looked at.
  if (call.person.link)
    co_return api_error_response(forbidden_error("a public link can't change what a report shares"));
  auto body = co_await request.json_body<LiveShareBody>();
  if (!body) co_return body_rejection_response(std::move(body.error()));
  auto shared = co_await report_live_share_route::share(state, call, *body);
  if (!shared) co_return api_error_response(std::move(shared.error()));
  co_return http::empty_response(204);
}

}  // namespace tabrix::api
