/*
 * Answers a dataset import: the caller is authorized, the dataset's kind checked and a tenant
 * permit taken, and then the request's mode picks the path. A replace streams its NDJSON body
 * through a line cutter, parses the pieces on the engine's blocking pool ahead of need, feeds the
 * records to the pending import in body order and publishes it once the whole body is in. Append
 * and incremental requests are authorized a second time and handed to the given modes object.
 * Failures travel beside the rows read before them, so an earlier row's refusal is answered rather
 * than a later line's error.
 */
#include "tabrix-api/routes/datasets/import.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <span>
#include <utility>
#include <variant>

#include "platform/started.hpp"

#include "engine_errors.hpp"
#include "tabrix-api/log_events.hpp"
#include "routes/steps.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/sink.hpp"
#include "tabrix-core/source/binding_summary.hpp"
#include "tabrix-core/storage/row_line.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/imports/chunk_cut.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/facade.hpp"
#include "tabrix-engine/imports/imports.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using core::json::Object;
using core::json::Value;
using ImportAnswer = std::expected<Value, ApiError>;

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

// The set holds '\r' as well, so an empty line of a body with CRLF line ends counts as blank
// although its '\n' has already been cut off.
bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\f\r\n") == std::string_view::npos;
}

// The first condition that holds gives the error, so a query dataset is told to refresh whatever
// its binding says.
std::expected<void, ApiError> check_dataset_kind(const core::DatasetSchema& schema, std::uint64_t dataset) {
  if (schema.query_definition)
    return std::unexpected(invalid_error("a query dataset's rows come from its query; refresh it instead of importing"));
  if (schema.binding.mode == core::BindingMode::ReadThrough) return std::unexpected(live_dataset_error(dataset));
  if (core::summarize_binding(schema.binding).gateway) return std::unexpected(linked_dataset_error(dataset));
  return {};
}

// A replayed import and a fresh one both go through here, so a client that repeats an import id
// gets the same shape of answer.
Value import_result_json(const core::ImportResult& result) {
  core::json::ValueSink sink;
  core::json::write_json(sink, result);
  return sink.take();
}

// Owns what it reads: the call may answer, after a failure, while works it started still wait.
struct ChunkRecordsWork {
  // Shared by the works in flight, so a full queue of them costs one copy of the schema.
  std::shared_ptr<const core::DatasetSchema> schema;
  std::shared_ptr<const core::RowLineReader> direct;
  std::shared_ptr<engine::ImportRecordBin> bin;
  NdjsonLines lines;

  // Spare records are drawn from the bin just for the direct reader, as many as the piece has
  // lines. Without that reader the general way builds its own records, so an empty vector is
  // passed.
  std::expected<NdjsonRecords, core::FrameError> operator()() const {
    return ndjson_import_records(lines, *schema, direct.get(), direct ? bin->take(lines.size()) : std::vector<core::Record>{});
  }
};

// `work` is taken by value so that the coroutine's frame holds it until it is handed on. The outer
// error is the engine's own; a bad line or a refused row comes back inside NdjsonRecords.
asio::awaitable<std::expected<NdjsonRecords, engine::EngineError>> chunk_records(engine::Engine& engine,
                                                                               ChunkRecordsWork work) {
  co_return co_await engine::run_blocking(engine, std::move(work));
}

// Body chunks parsed at once ahead of the one the import takes next: enough to keep the pool's
// threads busy between chunk files, few enough that a refusal early on wastes little.
constexpr std::size_t kChunksParsedAhead = 32;

// A chunk file is also started once its records came from this many bytes of the body: a chunk of
// the engine's count of wide rows would hold hundreds of megabytes, and eight of them are written
// at once. Rows of a few hundred bytes fill the count first, as before.
constexpr std::size_t kChunkBodyBytes = engine::kChunkCutBytes;

}  // namespace

// Two stages share one loop: body pieces are cut and started in `parsing` until it is full or the
// body ends, then the oldest is awaited and its records added. Waiting on the front keeps body
// order whichever parse finishes first. An error breaks out of the loop, after which the remaining
// parses are awaited and the chunk writes settled. Publishing or aborting the import is left to
// the caller.
asio::awaitable<std::expected<void, ApiError>> write_ndjson_import_rows(engine::Engine& engine,
                                                                        engine::PendingImport& import,
                                                                        ByteChunkSource& body) {
  using Parsed = qvr::platform::Started<std::expected<NdjsonRecords, engine::EngineError>>;
  const auto executor = co_await asio::this_coro::executor;
  // The works read this copy, so none of them touches `import` while its pending records change on
  // this side.
  const auto schema = std::make_shared<const core::DatasetSchema>(import.schema);
  // An input dataset's record carries its row's key, which only the general way works out.
  const auto direct =
      schema->rows.input ? nullptr : std::make_shared<const core::RowLineReader>(*schema);
  NdjsonLineCutter cutter(body);
  const auto bin = std::make_shared<engine::ImportRecordBin>();
  engine::ImportChunkFlights flights(engine, import, bin);
  std::deque<Parsed> parsing;
  std::deque<std::size_t> parsing_bytes;  ///< the body bytes of each chunk in `parsing`
  std::size_t pending_bytes = 0;          ///< about the body bytes of the import's pending records
  bool ended = false;
  std::expected<void, ApiError> answer;
  while (true) {
    while (!ended && parsing.size() < kChunksParsedAhead) {
      auto lines = co_await cutter.next();
      if (!lines) {
        ended = true;
        break;
      }
      // A piece with a failure is still parsed, because the lines cut before the failure hold rows
      // that may be refused first.
      ended = lines->last || lines->failure.has_value();
      // Measured before the move below empties `lines`. The bytes of a joined line are counted
      // here and also in the chunks they came from, so the sum is an estimate that runs a little
      // high.
      parsing_bytes.push_back(lines->joined.size() + lines->chunk.size());
      parsing.push_back(qvr::platform::start_now(executor, chunk_records(engine, ChunkRecordsWork{schema, direct, bin, std::move(*lines)})));
    }
    if (parsing.empty()) break;
    auto parsed = co_await parsing.front().wait();
    parsing.pop_front();
    const std::size_t bytes = parsing_bytes.front();
    parsing_bytes.pop_front();
    if (!parsed) {
      answer = std::unexpected(api_error_from_engine(std::move(parsed.error())));
      break;
    }
    // Read before `add`, which takes the records away and may change `pending`.
    const std::size_t before = import.pending.size();
    // Shares out the bytes below. Say 900 records were pending, 500 arrive and `add` leaves 400:
    // that is fewer than 1400, so a chunk was started. A piece of 100000 bytes is 200 a record,
    // and 80000 bytes count as pending. A piece without records divides by 1 instead of 0.
    const std::size_t count = parsed->records.size();
    if (auto added = co_await flights.add(std::move(parsed->records), std::move(parsed->refusal)); !added) {
      answer = std::unexpected(api_error_from_engine(std::move(added.error())));
      break;
    }
    // A chunk that filled by its count took the earlier records; the rest are this chunk's share.
    pending_bytes = import.pending.size() < before + count
                        ? import.pending.size() * (bytes / std::max<std::size_t>(count, 1))
                        : pending_bytes + bytes;
    // A line spread over several chunks brings bytes without a record. With nothing pending the
    // sum is kept, and the flush waits for a piece that leaves a record.
    if (pending_bytes >= kChunkBodyBytes && !import.pending.empty()) {
      pending_bytes = 0;
      if (auto started = co_await flights.flush(); !started) {
        answer = std::unexpected(api_error_from_engine(std::move(started.error())));
        break;
      }
    }
    // Looked at after `add`, so that an error over the rows ahead of the bad line is answered
    // first.
    if (parsed->failure) {
      answer = std::unexpected(std::move(*parsed->failure));
      break;
    }
  }
  // Nothing started here runs on past the answer; a chunk written before the failure comes first.
  while (!parsing.empty()) {
    auto dropped = co_await parsing.front().wait();
    (void)dropped;
    parsing.pop_front();
  }
  // Runs after a failure too, and an error from it takes the place of `answer`.
  if (auto settled = co_await flights.settle(); !settled)
    co_return std::unexpected(api_error_from_engine(std::move(settled.error())));
  co_return answer;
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
  // Any other reload rule counts as success with nothing noted.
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
  // Parsed before the import is opened, so a malformed time is refused with nothing to undo.
  auto read_started_at = parse_read_started_at(query.read_started_at);
  if (!read_started_at) co_return std::unexpected(std::move(read_started_at.error()));

  auto start = co_await engine::import_into_dataset_async(engine, workspace, dataset, query.import_id.value_or(""),
                                                          caller.credential.user_id);
  if (!start) co_return std::unexpected(api_error_from_engine(std::move(start.error())));
  // The id belongs to an import that has finished: its stored result is the answer and the body is
  // left unread.
  if (auto* done = std::get_if<engine::AlreadyImported>(&*start)) co_return import_result_json(done->result);
  engine::PendingImport& import = std::get<engine::PendingImport>(*start);

  if (auto written = co_await write_ndjson_import_rows(engine, import, body); !written) {
    // The import is given up before the answer goes out. The error is moved last because the log
    // line still reads its message.
    co_await engine::abort_import(engine, std::move(import));
    log_events::import_given_up(workspace, dataset, written.error().message);
    co_return std::unexpected(std::move(written.error()));
  }
  auto published = co_await engine::publish_import(engine, std::move(import), storage);
  if (!published) co_return std::unexpected(api_error_from_engine(std::move(published.error())));

  // Noted after the publication, since an import that failed must not move the point where the
  // next incremental import starts.
  if (*read_started_at) {
    auto noted = co_await note_reload_start(engine, workspace, dataset, **read_started_at, sync_jobs);
    if (!noted) co_return std::unexpected(std::move(noted.error()));
  }
  if (sync_jobs) co_await sync_jobs(engine, workspace, dataset);
  co_return import_result_json(*published);
}

}  // namespace

// With a joined line in front, index 0 is that line and the spans shift by one, so i = 2 reads
// spans[1]. Spans are offsets rather than views, which keeps them valid when the object is moved.
// The returned view points into this object and must not outlive it.
std::string_view NdjsonLines::line(std::size_t i) const noexcept {
  if (joined_first) {
    if (i == 0) return joined;
    --i;
  }
  return std::string_view(chunk).substr(spans[i].first, spans[i].second);
}

// Glues the kept pieces and `end` into one line, then clears the pieces and their byte count
// together, as the length check in `next` relies on the two agreeing.
std::string NdjsonLineCutter::joined_line(std::string_view end) {
  std::string line;
  line.reserve(partial_bytes_ + end.size());
  for (const std::string& piece : partial_) line += piece;
  line += end;
  partial_.clear();
  partial_bytes_ = 0;
  return line;
}

// Each call reads one chunk from the source and cuts it at '\n'. Given `{"a":1}\n{"b"` and then
// `:2}\n`, the first call yields one span and keeps `{"b"`; the second yields `{"b":2}` as its
// joined line. Nothing comes back once the body has ended or failed.
asio::awaitable<std::optional<NdjsonLines>> NdjsonLineCutter::next() {
  if (ended_) co_return std::nullopt;
  NdjsonLines out;
  // Taken before any line is counted, so line i of this piece is number first_line + i. Blank
  // lines count too, which keeps error messages in step with the sender's file.
  out.first_line = line_ + 1;
  auto chunk = co_await source_.next_chunk();
  // A tail kept from earlier chunks is dropped here: an interrupted line may be cut short and must
  // not be read as a row.
  if (!chunk) {
    ended_ = true;
    out.failure = invalid_error("upload interrupted: " + chunk.error());
    co_return out;
  }
  if (!*chunk) {
    ended_ = true;
    out.last = true;
    // The body ended without a final '\n', so what was kept is its last line.
    if (!partial_.empty()) {
      out.joined = joined_line({});
      out.joined_first = true;
      ++line_;
    }
    co_return out;
  }
  // Moved into place before `text` is taken, because the spans index this very string.
  out.chunk = std::move(**chunk);
  const std::string_view text = out.chunk;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find('\n', at);
    const std::size_t length = (end == std::string_view::npos ? text.size() : end) - at;
    // Checked before a tail is kept, so a line without an end cannot grow in memory past the
    // limit. With a limit of 10, 7 bytes kept and 4 more arriving, the line is refused at 11
    // though its '\n' has not been seen. Lines already cut from this chunk stay in `out`.
    if (partial_bytes_ + length > max_line_bytes_) {
      ended_ = true;
      out.failure = invalid_error(fmt::format("line {}: longer than {} bytes", line_ + 1, max_line_bytes_));
      co_return out;
    }
    if (end == std::string_view::npos) {
      // False when the chunk ends right after a '\n', so a body with a final line end yields no
      // extra empty line.
      if (at < text.size()) {
        partial_.emplace_back(text.substr(at));
        partial_bytes_ += text.size() - at;
      }
      break;
    }
    ++line_;
    // Just the first line cut from a chunk can find pieces kept, as joining it clears them. One
    // joined string per piece is therefore enough.
    if (partial_.empty()) {
      out.spans.emplace_back(at, length);
    } else {
      out.joined = joined_line(text.substr(at, length));
      out.joined_first = true;
    }
    at = end + 1;
  }
  co_return out;
}

namespace {

// The lines of `lines` in order, blank ones skipped: each handed to `direct` first, and when it
// declines (false) read into its row, which goes to `take`, until `take` answers false. The answer
// is as `parse_ndjson_lines` gives it.
template <class Direct, class Take>
std::optional<ApiError> walk_ndjson_lines(const NdjsonLines& lines, Direct&& direct, Take&& take) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines.line(i);
    // Blank lines skip `direct` and fall to `parse_upload_line`, which answers them with no row.
    if (!is_blank_line(line) && direct(line)) continue;
    auto row = parse_upload_line(line, lines.first_line + i);
    if (!row) return std::move(row.error());
    // A refusal by `take` ends the walk without an error, which also leaves out a cutting failure
    // further on; the caller keeps its own reason for stopping.
    if (*row && !take(std::move(**row))) return std::nullopt;
  }
  return lines.failure;
}

}  // namespace

// Three outcomes: a row, an error naming the line, or nothing for a line that carries no row.
std::expected<std::optional<Object>, ApiError> parse_upload_line(std::string_view line, std::uint64_t number) {
  if (is_blank_line(line)) return std::nullopt;
  auto value = core::json::parse_value(line);
  if (!value) {
    const core::json::Error& error = value.error();
    if (error.line == 0) return std::unexpected(invalid_error(fmt::format("line {}: {}", number, error.message)));
    return std::unexpected(
        invalid_error(fmt::format("line {}: {} at column {}", number, error.message, error.column)));
  }
  Object* row = value->if_object();
  if (row == nullptr) return std::unexpected(invalid_error(fmt::format("line {}: not a JSON object", number)));
  // The records export ends with its cursor line, {"__next":...}: a file it wrote comes back with
  // exactly its rows.
  const auto hidden = [](const core::json::Member& member) { return member.name.view().starts_with("__"); };
  // The emptiness test is needed because all_of holds for no members: `{}` stays a row. A line is
  // dropped only when all its names start with "__", so `{"__next":5,"a":1}` is kept whole.
  if (!row->empty() && std::ranges::all_of(*row, hidden)) return std::nullopt;
  return std::optional<Object>(std::move(*row));
}

// The direct step declines every line here, so each row is read as a JSON object.
std::optional<ApiError> parse_ndjson_lines(const NdjsonLines& lines, const std::function<bool(Object&&)>& take) {
  return walk_ndjson_lines(lines, [](std::string_view) { return false; }, take);
}

// At most one of `refusal` and `failure` comes back set, since a refusal ends the walk with no
// failure. `records` holds the rows before either of them.
NdjsonRecords ndjson_import_records(const NdjsonLines& lines, const core::DatasetSchema& schema,
                                    const core::RowLineReader* direct, std::vector<core::Record> spare) {
  NdjsonRecords out;
  out.records.reserve(lines.size());
  auto read_direct = [&](std::string_view line) {
    if (direct == nullptr) return false;
    // The spares may run out or be empty from the start; a new record is made then.
    if (spare.empty()) spare.emplace_back();
    // A declined line leaves its record in `spare` for the next one, and the walk parses the line
    // the general way.
    if (!direct->read_into(line, 0, spare.back())) return false;
    out.records.push_back(std::move(spare.back()));
    spare.pop_back();
    return true;
  };
  auto take = [&](Object&& row) {
    auto record = engine::import_row_record(schema, row);
    if (!record) {
      out.refusal = std::move(record.error());
      return false;
    }
    out.records.push_back(std::move(*record));
    return true;
  };
  out.failure = walk_ndjson_lines(lines, read_direct, take);
  return out;
}

// An empty optional means the end; an empty vector is just a chunk without rows, and the caller
// must go on. A failure kept from the call before is given out once, and later calls answer the
// end.
asio::awaitable<std::expected<std::optional<std::vector<Object>>, ApiError>> NdjsonRowReader::next_batch() {
  using Batch = std::optional<std::vector<Object>>;
  if (failure_) {
    ApiError failure = std::move(*failure_);
    // Moving from the value leaves the optional engaged, so it has to be reset or the failure
    // would be given again.
    failure_.reset();
    co_return std::unexpected(std::move(failure));
  }
  if (ended_) co_return Batch{};
  auto lines = co_await cutter_.next();
  if (!lines) co_return Batch{};
  std::vector<Object> rows;
  auto failure = parse_ndjson_lines(*lines, [&rows](Object&& row) {
    rows.push_back(std::move(row));
    return true;
  });
  ended_ = lines->last || failure.has_value();
  // The rows before a failing line go out first, so that a refusal of one of them is the answer
  // rather than the later line's; the failure follows on the next call.
  if (failure) {
    if (rows.empty()) co_return std::unexpected(std::move(*failure));
    failure_ = std::move(failure);
  }
  // The body's end is a batch of its own, the last line's row or none, as every chunk is one.
  co_return Batch(std::move(rows));
}

// An absent or blank parameter is no time rather than an error.
std::expected<std::optional<core::OffsetDateTime>, ApiError> parse_read_started_at(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = core::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = core::parse_rfc3339(trimmed);
  if (!parsed) return std::unexpected(invalid_error("readStartedAt: " + parsed.error()));
  return *parsed;
}

const QueryForm& query_form(std::type_identity<ImportQuery>) { return kImportQuery; }

ApiError mode_not_available_error(std::string_view mode) {
  return {501, "notImplemented", fmt::format("mode '{}' is not available on this server", mode), {}};
}

// Rows go to `take` one at a time, each awaited before the next. The first refusal is the answer
// and the rest of the body stays unread.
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
  // Without an owner the caller's own workspace is meant; naming another one is left to the access
  // check below.
  const std::uint64_t workspace = query.owner.value_or(caller.credential.workspace);
  if (auto id = check_dataset_id(dataset); !id) co_return std::unexpected(std::move(id.error()));
  auto allowed = co_await services.authorize_dataset_access(
      caller, workspace, import_access_request(DatasetAccessKind::ManageDatasets, dataset));
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));

  // Loaded after the access check, so a caller without access does not learn what kind of dataset
  // it is.
  auto schema = co_await engine::load_dataset_schema(*engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  if (auto kind = check_dataset_kind(*schema, dataset); !kind) co_return std::unexpected(std::move(kind.error()));

  auto permit = co_await services.take_tenant_request_permit(workspace);
  if (!permit) co_return std::unexpected(std::move(permit.error()));

  const std::optional<engine::StorageLimitScope> storage = services.storage_limit_scope(caller, workspace);
  engine::DatasetJobsSync sync_jobs = services.dataset_jobs_sync();
  const std::string mode = query.mode.value_or("");
  // From here each branch fills `answer` instead of returning, so that all of them reach the
  // permit's release at the end.
  ImportAnswer answer;
  if (mode.empty() || mode == "replace") {
    answer = co_await replace_rows(*engine, caller, query, workspace, dataset, body, storage, sync_jobs);
  } else if (mode == "append" || mode == "incremental") {
    const bool append = mode == "append";
    // Managing the dataset was granted above; adding rows and reloading them are asked for as
    // kinds of access of their own.
    auto again = co_await services.authorize_dataset_access(
        caller, workspace,
        import_access_request(append ? DatasetAccessKind::AppendRows : DatasetAccessKind::ReloadRows, dataset));
    if (!again) {
      answer = std::unexpected(std::move(again.error()));
    } else if (modes == nullptr) {
      answer = std::unexpected(mode_not_available_error(mode));
    } else {
      // The request points at `caller`, `query` and `body`, which stay alive because the mode's
      // call is awaited here.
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
