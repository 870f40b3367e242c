/*
 * Makes one live result of a read-through dataset the one a report shares. The handler reads the
 * path, turns public links away, and only then reads the body; `share` checks the request, the
 * caller's edit access, the report and the dataset in turn, settles on a version, and has the
 * engine record it under the caller's user id. Each step returns its own error, and the sharing
 * call comes last, so a refused request changes nothing.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "routes/reports/sharing.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/error.hpp"
#include "http/params/records.hpp"
#include "query/run_bodies.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/live.hpp"
#include "tabrix-engine/live/live_share.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_live_share_route {

/// The path's report (`id`), then the dataset whose live result it shares.
constexpr PathNumber kDataset[] = {{"dataset"}};
// `share` reads `path_ids[0]` without a check, so these parts must go on naming the dataset as the
// first extra path number.
constexpr DatasetRequestParts kLiveShareParts{.path_ids = kDataset};

using LiveShareCall = DatasetRequest<OwnerQuery>;

// A link's reader is nobody in particular: what a report shares is its editors' choice, so the
// link is refused before anything it sent is looked at.
EmptyAnswer refuse_link(const LiveShareCall& call) {
  if (call.person.link) return std::unexpected(forbidden_error("a public link can't change what a report shares"));
  return {};
}

asio::awaitable<EmptyAnswer> share(const ApiState& state, const LiveShareCall& call, const LiveShareBody& body) {
  using Answer = EmptyAnswer;
  const std::uint64_t dataset = call.path_ids[0];
  // An absent run id and a blank one both become empty here. With version 0, which stands for none
  // given, either is refused before access is asked.
  const std::string run(core::trim_white_space(body.run_id.value_or(std::string())));
  if (body.version == 0 && run.empty())
    co_return Answer(std::unexpect, invalid_error("version or runId names the live result to share"));
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  report_target_request(call.id, core::AccessLevel::Edit));
  if (!access) co_return Answer(std::unexpect, std::move(access.error()));

  engine::Engine& engine = *state.engine;
  auto report = co_await engine::load_current_report(engine.store(), call.workspace, call.id);
  if (!report) co_return Answer(std::unexpect, api_error_from_engine(std::move(report.error())));
  // A reference into `report`, which therefore has to outlive the search below.
  const auto& read = report->manifest.dataset_ids;
  if (std::find(read.begin(), read.end(), dataset) == read.end())
    co_return Answer(std::unexpect,
                     invalid_error(fmt::format("report {} doesn't read dataset {}", call.id, dataset)));
  auto schema = co_await engine::dataset_schema(engine, call.workspace, dataset);
  if (!schema) co_return Answer(std::unexpect, api_error_from_engine(std::move(schema.error())));
  // Asked only after the report is known to read the dataset, so an unrelated dataset's mode isn't
  // told.
  if ((*schema)->binding.mode != core::BindingMode::ReadThrough)
    co_return Answer(std::unexpect, invalid_error(fmt::format(
                                        "dataset {} isn't read-through, so it has no live result to share", dataset)));

  std::uint64_t version = body.version;
  // A run id wins over a version: a body with version 3 and a run whose live result is version 5
  // shares 5.
  if (!run.empty()) {
    auto of_run = co_await engine::run_live_result_version(engine, call.workspace, dataset, run);
    if (!of_run) co_return Answer(std::unexpect, api_error_from_engine(std::move(of_run.error())));
    version = *of_run;
  }
  // The manifest itself isn't used; loading it makes a version that can't be read fail here,
  // before anything is shared.
  auto stored = co_await engine::load_current_manifest(engine, call.workspace, dataset, version);
  if (!stored) co_return Answer(std::unexpect, api_error_from_engine(std::move(stored.error())));
  auto shared = co_await engine::share_live_result(engine, call.workspace, dataset, call.id, version,
                                                   call.person.user_id);
  if (!shared) co_return Answer(std::unexpect, api_error_from_engine(std::move(shared.error())));
  co_return Answer();
}

}  // namespace report_live_share_route

asio::awaitable<http::Response> handler::put_report_live_share(ApiState state, RouteRequest& request) {
  using namespace report_live_share_route;
  auto call = co_await extract_dataset_request<OwnerQuery>(request, kLiveShareParts);
  if (!call) co_return std::move(call.error());
  // Stands between the path and the body on purpose: moved below `request_body`, a link with a
  // malformed body would get the body's error instead of this refusal.
  if (auto allowed = refuse_link(*call); !allowed) co_return operation_response(std::move(allowed));
  auto body = co_await request_body<LiveShareBody>(request);
  if (!body) co_return std::move(body.error());
  co_return operation_response(co_await share(state, *call, *body));
}

}  // namespace tabrix::api
