/*
 * Opens one stored question record for a caller, who must first have access to the workspace and
 * then either be the record's asker or hold a high enough role there. `open_question_record` runs
 * these steps in order, with `record_user_id` reading the asker out of loosely typed JSON.
 */
#include "routes/workspace/zororud_access.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/live/zororuds.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Accepts the id as a number or as decimal text: 42 and "42" both give 42. A missing member, a
// negative number, unparsable text or a record that is no object gives 0.
std::uint64_t record_user_id(const core::json::Value& record) noexcept {
  const core::json::Object* fields = record.if_object();
  const core::json::Value* user = fields ? fields->find("userId") : nullptr;
  if (user == nullptr) return 0;
  // Non-negative whole numbers are held unsigned; negatives and fractions are not.
  if (const std::uint64_t* n = user->if_unsigned()) return *n;
  if (const auto text = user->if_text()) return core::parse_unsigned_decimal(*text).value_or(0);
  return 0;
}

ApiError question_not_found_error(std::uint64_t question) {
  return ApiError{.status = 404, .code = "notFound", .message = fmt::format("zororud {}", question), .details = std::nullopt};
}

asio::awaitable<std::expected<core::json::Value, ApiError>> open_question_record(const ApiState& state,
                                                                                const core::Principal& person,
                                                                                std::uint64_t workspace,
                                                                                std::uint64_t question) {
  // Asked before the read, so someone refused here does not learn whether the question exists.
  auto access = co_await authorize_dataset_access(state, person, workspace, workspace_target_request());
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto record = co_await engine::read_question_record(state.engine->store(), workspace, question);
  if (!record) co_return std::unexpected(api_error_from_engine(engine::EngineError::from_store(std::move(record.error()))));
  // The outer layer tells of a failed read, the inner one of an absent record; only the latter is
  // a 404 built here.
  if (!*record) co_return std::unexpected(question_not_found_error(question));
  if (record_user_id(**record) != person.user_id && !is_admin_or_owner(access->role))
    co_return std::unexpected(forbidden_error("only the member who asked, the owner and admins can open this zororud"));
  co_return std::move(**record);
}

}  // namespace tabrix::api
