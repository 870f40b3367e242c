#include "tabrix-api/routes/datasets/keep.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "tabrix-api/access/authorize.hpp"
#include "tabrix-api/access/caches.hpp"
#include "tabrix-api/engine_errors.hpp"
#include "tabrix-api/http/params/records.hpp"
#include "tabrix-api/routes/api_route.hpp"
#include "tabrix-api/routes/datasets/frame.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace dataset_keep_route {

constexpr core::json::FieldForm kKeepBodyFields[] = {
    core::json::field<&KeepBody::keep>("keep"),
};
constexpr core::json::RecordForm kKeepBody{"struct KeepBody", kKeepBodyFields};

/// The keep mark as the update wrote it.
struct KeepMark {
  bool keep = false;
  std::optional<std::uint64_t> kept_by;
  std::optional<core::UtcDateTime> kept_at;
};

asio::awaitable<OperationAnswer> set_keep(const ApiState& state, const DatasetRequest<OwnerQuery, KeepBody>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  if (auto named = check_dataset_id(dataset); !named) co_return std::unexpected(std::move(named.error()));
  auto access = co_await authorize_dataset_access(state, call.person, workspace,
                                                  dataset_target_request(dataset, core::AccessLevel::Edit));
  if (!access) co_return std::unexpected(std::move(access.error()));

  engine::Engine& engine = *state.engine;
  const bool keep = call.body.keep;
  const std::uint64_t by = call.person.user_id;
  KeepMark written;
  engine::CatalogChange mark = [&](core::Catalog& catalog) -> std::expected<void, engine::EngineError> {
    const auto found = catalog.datasets.find(dataset);
    if (found == catalog.datasets.end() || found->second.deleted)
      return std::unexpected(engine::EngineError::not_found(fmt::format("dataset {}", dataset)));
    core::DatasetSummary& summary = found->second;
    summary.keep = keep;
    summary.kept_by = keep ? std::optional<std::uint64_t>(by) : std::nullopt;
    summary.kept_at = keep ? std::optional<core::UtcDateTime>(engine::utc_now(engine)) : std::nullopt;
    written = KeepMark{summary.keep, summary.kept_by, summary.kept_at};
    return {};
  };
  auto updated = co_await engine::update_catalog(engine, workspace, std::move(mark));
  if (!updated) co_return std::unexpected(api_error_from_engine(std::move(updated.error())));
  state.access->forget_catalog(workspace);

  core::json::Object answer;
  answer.reserve(4);
  answer.push_back_unchecked("datasetId", dataset);
  answer.push_back_unchecked("keep", written.keep);
  answer.push_back_unchecked("keptBy", written.kept_by ? core::json::Value(*written.kept_by) : core::json::Value());
  std::string at;
  if (written.kept_at) core::write_rfc3339(at, *written.kept_at);
  answer.push_back_unchecked("keptAt", written.kept_at ? core::json::Value(std::move(at)) : core::json::Value());
  co_return core::json::Value(std::move(answer));
}

}  // namespace dataset_keep_route

const core::json::RecordForm& json_form(std::type_identity<KeepBody>) { return dataset_keep_route::kKeepBody; }

asio::awaitable<http::Response> put_dataset_keep(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, KeepBody>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await dataset_keep_route::set_keep(state, *call));
}

}  // namespace tabrix::api
