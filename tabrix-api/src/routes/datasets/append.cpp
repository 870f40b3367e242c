/*
 * Turns an import request in append mode into one pass through the engine's append flow: read the
 * rule from the query, begin a session, stage the body's rows unless they are stored already,
 * finish, and answer the result as JSON. The query is read before the session begins, so a bad
 * parameter leaves nothing to close. Once a session exists, both the failing and the finishing
 * path close it before answering. Engine errors are translated at each step, while errors of the
 * body reader pass through unchanged.
 */
#include "routes/datasets/append.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "engine_errors.hpp"
#include "tabrix-core/storage/append.hpp"
#include "tabrix-core/json/sink.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/imports/append_flow.hpp"
#include "tabrix-engine/imports/append_uploads.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using core::json::Object;
using core::json::Value;
using AppendAnswer = std::expected<Value, ApiError>;

// Text that is not blank is returned as sent, so " 0 " keeps its spaces.
std::optional<std::string> unless_blank(const std::optional<std::string>& text) {
  if (!text || core::is_blank(*text)) return std::nullopt;
  return *text;
}

Value append_result_json(const core::AppendResult& result) {
  core::json::ValueSink sink;
  core::json::write_json(sink, result);
  return sink.take();
}

}  // namespace

asio::awaitable<std::expected<void, ApiError>> stage_rows(engine::Engine& engine, engine::AppendSession& session,
                                                          ByteChunkSource& body) {
  // The sink is a coroutine that reaches the engine and the session through the lambda object, so
  // the lambda is a named local: this frame keeps it alive while the reader is suspended.
  const NdjsonRowSink take = [&engine, &session](Object row) -> asio::awaitable<std::expected<void, ApiError>> {
    auto pushed = co_await engine::push_append_row(engine, session, std::move(row));
    if (!pushed) co_return std::unexpected(api_error_from_engine(std::move(pushed.error())));
    co_return std::expected<void, ApiError>{};
  };
  co_return co_await read_ndjson_rows(body, take);
}

std::expected<engine::AppendOptions, ApiError> append_options_from_query(const ImportQuery& query) {
  engine::AppendOptions options;
  if (query.blanks && !query.blanks->empty()) {
    if (*query.blanks != "discard")
      return std::unexpected(invalid_error(fmt::format("blanks must be 'discard', not '{}'", *query.blanks)));
    options.discard_blanks = true;
  }
  std::optional<std::string_view> collisions;
  // Only a view of the query's text is taken, so the query must outlive the reading of the answers
  // below.
  if (query.collisions) collisions = *query.collisions;
  auto answers = core::read_collision_answers(collisions);
  if (!answers) return std::unexpected(invalid_error(std::move(answers.error())));
  options.collisions = std::move(*answers);
  options.fill = unless_blank(query.fill);
  options.snapshot_field = unless_blank(query.snapshot_field);
  options.existing_fill = unless_blank(query.existing_fill);
  if (query.on_collision && !query.on_collision->empty()) {
    if (*query.on_collision == "add")
      options.on_collision = core::CollisionMode::Add;
    else if (*query.on_collision == "overwrite")
      options.on_collision = core::CollisionMode::Overwrite;
    else
      return std::unexpected(invalid_error(
          fmt::format("onCollision must be 'add' or 'overwrite', not '{}'", *query.on_collision)));
  }
  return options;
}

asio::awaitable<AppendAnswer> append_rows_from_request(ImportModeRequest request) {
  const ImportQuery& query = *request.query;
  auto options = append_options_from_query(query);
  if (!options) co_return std::unexpected(std::move(options.error()));

  engine::Engine& engine = *request.engine;
  auto start = co_await engine::begin_append(engine, request.workspace, request.dataset,
                                             query.import_id.value_or(""), request.by);
  if (!start) co_return std::unexpected(api_error_from_engine(std::move(start.error())));
  // A recorded append comes without a session, so this return has nothing to close.
  if (auto* done = std::get_if<engine::AlreadyAppended>(&*start)) co_return append_result_json(done->result);
  engine::AppendSession& session = std::get<engine::AppendSession>(*start);

  if (!session.rows_stored) {
    // A failed staging closes the session itself, because this early return never reaches the
    // close after finish_append.
    if (auto staged = co_await stage_rows(engine, session, *request.body); !staged) {
      co_await engine::close_append_session(session);
      co_return std::unexpected(std::move(staged.error()));
    }
  }
  auto finished = co_await engine::finish_append(request.engine, session, *options, request.storage, request.sync_jobs);
  // A session that failed while storing its upload still holds the folder's lease.
  co_await engine::close_append_session(session);
  // The error is looked at only after the close, so a refusal cannot skip it; the job sync below
  // therefore runs only for an append that succeeded.
  if (!finished) co_return std::unexpected(api_error_from_engine(std::move(finished.error())));
  // The callback may be unset, and then no jobs are synced here.
  if (request.sync_jobs) co_await request.sync_jobs(engine, request.workspace, request.dataset);
  co_return append_result_json(*finished);
}

}  // namespace tabrix::api
