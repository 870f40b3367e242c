/*
 * Carries one keep request from extraction to answer: `keep_route` turns the request into a typed
 * call, `set_keep_mark` checks it and starts the catalog update, and `mark_entry` changes the
 * single entry within that update. What was written travels back through a local `KeepMark` that
 * the update's callback fills. Permission has to be settled before the write, and the cached
 * catalog is dropped only after the write has succeeded.
 */
#include "routes/keep_mark.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace keep_mark_detail {

constexpr core::json::FieldForm kKeepBodyFields[] = {
    core::json::field<&KeepBody::keep>("keep"),
};
// `json_form` hands out a reference to this constant, so it must live as long as the program.
constexpr core::json::RecordForm kKeepBody{"struct KeepBody", kKeepBodyFields};

/// The keep mark as the update wrote it.
struct KeepMark {
  bool keep = false;
  std::optional<std::uint64_t> kept_by;
  std::optional<core::UtcDateTime> kept_at;
};

/// The entry's mark set or cleared; NotFound "{noun} {id}" for an entry missing or deleted.
template <class Entries>
std::expected<KeepMark, engine::EngineError> mark_entry(Entries& entries,
                                                        std::string_view noun, std::uint64_t id, bool keep,
                                                        std::uint64_t by, const core::UtcDateTime& now) {
  // A template because datasets and reports sit in separate containers; it needs only `find` by id
  // and the same mark fields on both kinds of entry.
  const auto found = entries.find(id);
  if (found == entries.end() || found->second.deleted)
    return std::unexpected(engine::EngineError::not_found(fmt::format("{} {}", noun, id)));
  auto& summary = found->second;
  summary.keep = keep;
  // Clearing also wipes who and when, so an unkept entry carries no trace of an earlier mark;
  // setting a mark again replaces both with the present caller and time.
  summary.kept_by = keep ? std::optional<std::uint64_t>(by) : std::nullopt;
  summary.kept_at = keep ? std::optional<core::UtcDateTime>(now) : std::nullopt;
  return KeepMark{summary.keep, summary.kept_by, summary.kept_at};
}

// A cleared mark gives null for `keptBy` and `keptAt`, so the answer has the same four keys either
// way.
core::json::Value keep_answer(std::string_view id_key, std::uint64_t id, const KeepMark& written) {
  core::json::Object answer;
  answer.reserve(4);
  answer.push_back_unchecked(std::string(id_key), id);
  answer.push_back_unchecked("keep", written.keep);
  answer.push_back_unchecked("keptBy", written.kept_by ? core::json::Value(*written.kept_by) : core::json::Value());
  std::string at;
  if (written.kept_at) core::write_rfc3339(at, *written.kept_at);
  answer.push_back_unchecked("keptAt", written.kept_at ? core::json::Value(std::move(at)) : core::json::Value());
  return core::json::Value(std::move(answer));
}

asio::awaitable<OperationAnswer> set_keep_mark(const ApiState& state, const DatasetRequest<OwnerQuery, KeepBody>& call,
                                               KeptItem item) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t id = call.id;
  const bool dataset = item == KeptItem::Dataset;
  if (dataset) {
    if (auto named = check_dataset_id(id); !named) co_return std::unexpected(std::move(named.error()));
  }
  auto access = co_await authorize_dataset_access(state, call.person, workspace,
                                                  dataset ? dataset_target_request(id, core::AccessLevel::Edit)
                                                          : report_target_request(id, core::AccessLevel::Edit));
  if (!access) co_return std::unexpected(std::move(access.error()));

  engine::Engine& engine = *state.engine;
  const bool keep = call.body.keep;
  const std::uint64_t by = call.person.user_id;
  // Lives in this coroutine's frame, which outlasts the awaited update, so the callback may hold
  // it by reference.
  KeepMark written;
  engine::CatalogChange mark = [&](core::Catalog& catalog) -> std::expected<void, engine::EngineError> {
    // Read inside the callback, so that a repeated run would stamp its own time; `written` is
    // replaced whole and would then hold the last run's values.
    const core::UtcDateTime now = engine::utc_now(engine);
    auto marked = dataset ? mark_entry(catalog.datasets, "dataset", id, keep, by, now)
                          : mark_entry(catalog.reports, "report", id, keep, by, now);
    if (!marked) return std::unexpected(std::move(marked.error()));
    written = *marked;
    return {};
  };
  auto updated = co_await engine::update_catalog(engine, workspace, std::move(mark));
  if (!updated) co_return std::unexpected(api_error_from_engine(std::move(updated.error())));
  // Without this, later requests could still be answered from the catalog as it was before the
  // mark.
  state.access->forget_catalog(workspace);
  co_return keep_answer(dataset ? "datasetId" : "reportId", id, written);
}

}  // namespace keep_mark_detail

const core::json::RecordForm& json_form(std::type_identity<KeepBody>) { return keep_mark_detail::kKeepBody; }

asio::awaitable<http::Response> keep_route(ApiState state, RouteRequest& request, KeptItem item) {
  // A failed extraction already carries a finished response, which goes out as it is.
  auto call = co_await extract_dataset_request<OwnerQuery, KeepBody>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await keep_mark_detail::set_keep_mark(state, *call, item));
}

}  // namespace tabrix::api
