/*
 * Loads a saved query for one caller and folds "absent" and "not yours to see" into a single 404.
 */
#include <fmt/format.h>

#include <utility>

#include "records/saved_query_summary.hpp"
#include "routes/query/saved_queries.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/queries/queries.hpp"

namespace tabrix::api {

// For id 42 the text is "saved query 42".
ApiError saved_query_not_found_error(std::uint64_t id) {
  return {404, "notFound", fmt::format("saved query {}", id), {}};
}

boost::asio::awaitable<std::expected<core::SavedQueryDoc, ApiError>> load_visible_saved_query(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace, std::uint64_t id) {
  auto doc = co_await engine::load_saved_query(state.engine->store(), workspace, id);
  if (!doc) {
    if (doc.error().kind == engine::EngineError::Kind::NotFound) co_return std::unexpected(saved_query_not_found_error(id));
    co_return std::unexpected(api_error_from_engine(std::move(doc.error())));
  }
  // Visibility can be judged only after the read, since folder and owner are in the document. The
  // refusal is built from the requested id by the same function as above, so both answers are
  // identical.
  if (!saved_query_visible(doc->folder, doc->owner_user_id, person))
    co_return std::unexpected(saved_query_not_found_error(id));
  co_return std::move(*doc);
}

}  // namespace tabrix::api
