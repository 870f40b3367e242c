/*
 * Loads rows from a newline-delimited JSON body into a dataset. The handler checks access and the
 * dataset's kind, takes a tenant permit, then runs a replace itself or hands append and
 * incremental requests to the ImportModes it was given. A replace starts an import, streams the
 * body into it and publishes only after the body has been read to its end; a failed read or
 * refused row aborts it. The reader turns byte chunks into batches of objects, carrying an
 * unfinished line over to the next chunk, and the writer can read further batches while the engine
 * writes a chunk.
 */
#include "tabrix-api/import_route.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <span>
#include <utility>
#include <variant>

#include "platform/bounded.hpp"

#include "tabrix-api/engine_errors.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/sink.hpp"
#include "tabrix-core/source/binding_summary.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/datasets/dataset_updates.hpp"
#include "tabrix-engine/datasets/datasets.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using core::json::Object;
using core::json::Value;
using ImportAnswer = std::expected<Value, ApiError>;

// The strings are the names clients send, so changing one changes the request format, while the
// members can be renamed freely.
constexpr ParamForm kImportParams[] = {
    param<&ImportQuery::owner>("owner"),
    param<&ImportQuery::import_id>("importId"),
    param<&ImportQuery::mode>("mode"),
    param<&ImportQuery::read_started_at>("readStartedAt"),
    param<&ImportQuery::window>("window"),
    param<&ImportQuery::keys>("keys"),
    param<&ImportQuery::deleted>("deleted"),
    param<&ImportQuery::fill>("fill"),
    param<&ImportQuery::blanks>("blanks"),
    param<&ImportQuery::snapshot_field>("snapshotField"),
    param<&ImportQuery::existing_fill>("existingFill"),
    param<&ImportQuery::on_collision>("onCollision"),
    param<&ImportQuery::collisions>("collisions"),
};
constexpr QueryForm kImportQuery{kImportParams};

// An empty line counts as blank, and so does the lone "\r" that an empty line leaves in a CRLF
// body once it is split at '\n'.
bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\f\r\n") == std::string_view::npos;
}

// The first matching case gives the answer, so a dataset with a query definition is always refused
// as a query dataset, whatever its binding says.
std::expected<void, ApiError> check_dataset_kind(const core::DatasetSchema& schema, std::uint64_t dataset) {
  if (schema.query_definition)
    return std::unexpected(invalid_error("a query dataset's rows come from its query; refresh it instead of importing"));
  if (schema.binding.mode == core::BindingMode::ReadThrough) return std::unexpected(live_dataset_error(dataset));
  if (core::summarize_binding(schema.binding).gateway) return std::unexpected(linked_dataset_error(dataset));
  return {};
}

Value import_result_json(const core::ImportResult& result) {
  core::json::ValueSink sink;
  core::json::write_json(sink, result);
  return sink.take();
}

using RowBatch = std::expected<std::optional<std::vector<Object>>, ApiError>;

// What a chunk write lets the body's reading get ahead by: the batches read, in body order, and
// whether the write has answered.
struct ReadAhead {
  // While a write and a read run together, the reading side alone touches batches, rows and ended;
  // written is the one field both sides use, hence the atomic.
  std::deque<RowBatch> batches;
  // Counts the rows in batches that read_ahead queued; a batch the write loop fetches itself is
  // not included.
  std::size_t rows = 0;
  std::atomic<bool> written{false};
  bool ended = false;  ///< the reader gave its end or a failure: nothing more to read
};

// Reads batches into `ahead` until the write answers, a chunk's rows wait or the body ends.
asio::awaitable<std::expected<int, ApiError>> read_ahead(NdjsonRowReader& reader, ReadAhead& ahead) {
  // The limit is tested before a read and a batch is queued whole, so rows can pass it: with a
  // limit of 1000 and 990 waiting, a batch of 50 leaves 1040 and stops the loop.
  while (!ahead.ended && !ahead.written.load() && ahead.rows < engine::kImportChunkRecords) {
    RowBatch batch = co_await reader.next_batch();
    ahead.ended = !batch || !*batch;
    if (!ahead.ended) ahead.rows += (*batch)->size();
    // The end marker or failure is queued too. It is how the write loop learns that the body is
    // over, so it must stay the last entry.
    ahead.batches.push_back(std::move(batch));
  }
  co_return 0;
}

asio::awaitable<std::expected<int, ApiError>> write_batch(engine::Engine& engine, engine::PendingImport& import,
                                                          std::span<const Object> rows, ReadAhead& ahead) {
  auto written = co_await engine::write_import_rows(engine, import, rows);
  // Set before the result is examined, so that a failed write stops the reading as well. A read
  // already in progress still finishes and queues its batch.
  ahead.written.store(true);
  if (!written) co_return std::unexpected(api_error_from_engine(std::move(written.error())));
  co_return 0;
}

}  // namespace

asio::awaitable<std::expected<void, ApiError>> write_ndjson_import_rows(engine::Engine& engine,
                                                                        engine::PendingImport& import,
                                                                        ByteChunkSource& body) {
  NdjsonRowReader reader(body);
  ReadAhead ahead;
  while (true) {
    // Reading directly only when the queue is empty keeps the rows in body order.
    if (ahead.batches.empty()) ahead.batches.push_back(co_await reader.next_batch());
    RowBatch batch = std::move(ahead.batches.front());
    ahead.batches.pop_front();
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    if (!*batch) co_return std::expected<void, ApiError>{};
    // A batch fetched directly was never counted, so the subtraction is capped at the current
    // count; without the cap the unsigned value would wrap round and read_ahead would stop
    // reading.
    ahead.rows -= std::min(ahead.rows, (*batch)->size());
    // The span points into batch, which lives until the end of this pass, so every write using it
    // must be awaited within the pass.
    const std::span<const Object> rows(**batch);
    // A call that writes no chunk only checks rows, which reading alongside would not speed up.
    if (ahead.ended || import.pending.size() + rows.size() < engine::kImportChunkRecords) {
      auto written = co_await engine::write_import_rows(engine, import, rows);
      if (!written) co_return std::unexpected(api_error_from_engine(std::move(written.error())));
      continue;
    }
    // The flag is still true from the previous paired write; left so, read_ahead would return
    // without reading anything.
    ahead.written.store(false);
    // Task 0 writes and task 1 reads. Both use locals of this coroutine by reference, which holds
    // because the pair is awaited right below.
    auto start = [&](std::size_t task) {
      return task == 0 ? write_batch(engine, import, rows, ahead) : read_ahead(reader, ahead);
    };
    auto both = co_await qvr::platform::run_bounded<int, ApiError>(2, 2, start);
    if (!both) co_return std::unexpected(std::move(both.error()));
  }
}

namespace {

/// A replace import that carries the time its read began tells the next incremental import where
/// to start; datasets reloaded otherwise keep their refresh state as it is.
asio::awaitable<std::expected<void, ApiError>> note_reload_start(engine::Engine& engine, std::uint64_t workspace,
                                                                 std::uint64_t dataset,
                                                                 const core::OffsetDateTime& read_started_at,
                                                                 const engine::DatasetJobsSync& sync_jobs) {
  auto schema = co_await engine::load_dataset_schema(engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  // Only a dataset with an incremental rule gets the start time; for others this succeeds without
  // changing anything.
  if (!std::holds_alternative<core::IncrementalRule>(schema->binding.reload)) co_return std::expected<void, ApiError>{};
  auto noted = co_await engine::update_refresh_state(
      engine, workspace, dataset, [read_started_at](core::RefreshState& state) { state.reload_since_at = read_started_at; },
      sync_jobs);
  if (!noted) co_return std::unexpected(api_error_from_engine(std::move(noted.error())));
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<ImportAnswer> replace_rows(engine::Engine& engine, const RequestCaller& caller, const ImportQuery& query,
                                     std::uint64_t workspace, std::uint64_t dataset, ByteChunkSource& body,
                                     std::optional<engine::StorageLimitScope> storage,
                                     const engine::DatasetJobsSync& sync_jobs) {
  // Parsed before the import starts, so a malformed time is refused with nothing to abort.
  auto read_started_at = parse_read_started_at(query.read_started_at);
  if (!read_started_at) co_return std::unexpected(std::move(read_started_at.error()));

  auto start = co_await engine::import_into_dataset_async(engine, workspace, dataset, query.import_id.value_or(""),
                                                          caller.credential.user_id);
  if (!start) co_return std::unexpected(api_error_from_engine(std::move(start.error())));
  // An import already done is answered with its stored result: the body is not read, nothing is
  // published and the refresh state stays as it is.
  if (auto* done = std::get_if<engine::AlreadyImported>(&*start)) co_return import_result_json(done->result);
  engine::PendingImport& import = std::get<engine::PendingImport>(*start);

  if (auto written = co_await write_ndjson_import_rows(engine, import, body); !written) {
    // Every failure after the start and before the publish passes through here, so a partly
    // written import is aborted and never published.
    co_await engine::abort_import(engine, std::move(import));
    co_return std::unexpected(std::move(written.error()));
  }
  auto published = co_await engine::publish_import(engine, std::move(import), storage);
  if (!published) co_return std::unexpected(api_error_from_engine(std::move(published.error())));

  // Done after the publish, so a replace that failed never moves the point where the next
  // incremental import starts.
  if (*read_started_at) {
    auto noted = co_await note_reload_start(engine, workspace, dataset, **read_started_at, sync_jobs);
    if (!noted) co_return std::unexpected(std::move(noted.error()));
  }
  if (sync_jobs) co_await sync_jobs(engine, workspace, dataset);
  co_return import_result_json(*published);
}

}  // namespace

// Three outcomes must be told apart: an error, an empty optional for the end of the body, and a
// vector of rows. The vector may itself be empty, as when a chunk holds only part of a line, and
// that does not mean the end.
asio::awaitable<std::expected<std::optional<std::vector<Object>>, ApiError>> NdjsonRowReader::next_batch() {
  using Batch = std::optional<std::vector<Object>>;
  // A held-back failure is given once; ended_ is already set by then, so later calls report the
  // end.
  if (failure_) {
    ApiError failure = std::move(*failure_);
    failure_.reset();
    co_return std::unexpected(std::move(failure));
  }
  if (ended_) co_return Batch{};
  auto chunk = co_await source_.next_chunk();
  if (!chunk) {
    ended_ = true;
    co_return std::unexpected(invalid_error("upload interrupted: " + chunk.error()));
  }
  std::vector<Object> rows;
  // The rows before a failing line go out first, so that a refusal of one of them is the answer
  // rather than the later line's; the failure follows on the next call.
  auto fail = [&](ApiError failure) -> std::expected<Batch, ApiError> {
    ended_ = true;
    if (rows.empty()) return std::unexpected(std::move(failure));
    failure_ = std::move(failure);
    return Batch(std::move(rows));
  };
  if (!*chunk) {
    ended_ = true;
    // The last line may lack a newline, so what is left over is taken as a full line.
    if (!partial_.empty()) {
      std::string last = std::exchange(partial_, {});
      if (auto taken = take_line(last, rows); !taken) co_return fail(std::move(taken.error()));
    }
    if (rows.empty()) co_return Batch{};
    co_return Batch(std::move(rows));
  }
  // For chunks `{"a":1}\n{"a"` and `:2}\n`, the first call returns one row and keeps `{"a"`; the
  // second joins the pieces and returns `{"a":2}`.
  std::string_view rest = **chunk;
  while (true) {
    const std::size_t end = rest.find('\n');
    const std::string_view piece = rest.substr(0, end);
    // Checked before anything is appended, so partial_ never grows past the limit even if no
    // newline comes. take_line has not counted this line yet, hence line_ + 1.
    if (partial_.size() + piece.size() > max_line_bytes_)
      co_return fail(invalid_error(fmt::format("line {}: longer than {} bytes", line_ + 1, max_line_bytes_)));
    if (end == std::string_view::npos) {
      partial_.append(piece);
      break;
    }
    std::expected<void, ApiError> taken;
    // A line lying whole within the chunk is parsed in place, without a copy.
    if (partial_.empty()) {
      taken = take_line(piece, rows);
    } else {
      partial_.append(piece);
      std::string line = std::exchange(partial_, {});
      taken = take_line(line, rows);
    }
    if (!taken) co_return fail(std::move(taken.error()));
    rest.remove_prefix(end + 1);
  }
  co_return Batch(std::move(rows));
}

std::expected<void, ApiError> NdjsonRowReader::take_line(std::string_view line, std::vector<Object>& rows) {
  // Blank lines are counted too, so the numbers in error messages match the uploaded text.
  ++line_;
  if (is_blank_line(line)) return {};
  auto value = core::json::parse_value(line);
  if (!value) {
    const core::json::Error& error = value.error();
    if (error.line == 0) return std::unexpected(invalid_error(fmt::format("line {}: {}", line_, error.message)));
    return std::unexpected(
        invalid_error(fmt::format("line {}: {} at column {}", line_, error.message, error.column)));
  }
  Object* row = value->if_object();
  if (row == nullptr) return std::unexpected(invalid_error(fmt::format("line {}: not a JSON object", line_)));
  rows.push_back(std::move(*row));
  return {};
}

// A missing or blank value is no error and gives an empty optional; only text that fails to parse
// is refused.
std::expected<std::optional<core::OffsetDateTime>, ApiError> parse_read_started_at(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = core::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = core::parse_rfc3339(trimmed);
  if (!parsed) return std::unexpected(invalid_error("readStartedAt: " + parsed.error()));
  return *parsed;
}

// The argument carries no data; its type alone selects this overload.
const QueryForm& query_form(std::type_identity<ImportQuery>) { return kImportQuery; }

ApiError mode_not_available_error(std::string_view mode) {
  return {501, "notImplemented", fmt::format("mode '{}' is not available on this server", mode), {}};
}

// Rows are handed over one at a time in body order, and the first refusal ends the reading. Rows
// ahead of a bad line reach the sink before that line's error is returned.
asio::awaitable<std::expected<void, ApiError>> read_ndjson_rows(ByteChunkSource& body, const NdjsonRowSink& take) {
  NdjsonRowReader reader(body);
  while (true) {
    auto batch = co_await reader.next_batch();
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    if (!*batch) co_return std::expected<void, ApiError>{};
    for (Object& row : **batch)
      if (auto taken = co_await take(std::move(row)); !taken) co_return taken;
  }
}

DatasetAccessRequest import_access_request(DatasetAccessKind kind, std::uint64_t dataset) {
  return {kind, dataset, dataset, false};
}

asio::awaitable<ImportAnswer> handle_import_request(std::shared_ptr<engine::Engine> engine, DatasetRouteServices& services,
                                              const RequestCaller& caller, ImportQuery query, std::uint64_t dataset,
                                              ByteChunkSource& body, ImportModes* modes) {
  const std::uint64_t workspace = request_workspace(caller, query.owner);
  if (dataset == 0) co_return std::unexpected(ApiError{404, "notFound", "dataset 0", {}});
  // Access is settled before the schema is loaded, so a refused caller gets the access error and
  // learns nothing of the dataset's kind.
  auto allowed = co_await services.authorize_dataset_access(
      caller, workspace, import_access_request(DatasetAccessKind::ManageDatasets, dataset));
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));

  auto schema = co_await engine::load_dataset_schema(*engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  if (auto kind = check_dataset_kind(*schema, dataset); !kind) co_return std::unexpected(std::move(kind.error()));

  auto permit = co_await services.take_tenant_request_permit(workspace);
  if (!permit) co_return std::unexpected(std::move(permit.error()));

  const std::optional<engine::StorageLimitScope> storage = services.storage_limit_scope(caller, workspace);
  engine::DatasetJobsSync sync_jobs = services.dataset_jobs_sync();
  const std::string mode = query.mode.value_or("");
  // Each branch below stores its result here instead of returning, so that all of them reach the
  // permit's release.
  ImportAnswer answer;
  if (mode.empty() || mode == "replace") {
    answer = co_await replace_rows(*engine, caller, query, workspace, dataset, body, storage, sync_jobs);
  } else if (mode == "append" || mode == "incremental") {
    const bool append = mode == "append";
    // These modes need their own access kind on top of the one checked above, and it is tested
    // before the mode's availability.
    auto again = co_await services.authorize_dataset_access(
        caller, workspace,
        import_access_request(append ? DatasetAccessKind::AppendRows : DatasetAccessKind::ReloadRows, dataset));
    if (!again) {
      answer = std::unexpected(std::move(again.error()));
    } else if (modes == nullptr) {
      answer = std::unexpected(mode_not_available_error(mode));
    } else {
      // The request holds pointers to caller, query and body, which stay valid because the call is
      // awaited here; an implementation must not keep them after it answers.
      ImportModeRequest request{engine,  &caller, workspace, dataset,
                                caller.credential.user_id, &query, &body, storage, std::move(sync_jobs)};
      if (append)
        answer = co_await modes->append_rows(std::move(request));
      else
        answer = co_await modes->incremental_import(std::move(request));
    }
  } else {
    answer = std::unexpected(
        invalid_error(fmt::format("mode must be 'replace', 'append' or 'incremental', not '{}'", mode)));
  }
  permit->release();
  co_return answer;
}

}  // namespace tabrix::api
