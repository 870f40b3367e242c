/*
 * Runs one import from a database source into a dataset, either an existing one or one created for
 * the run. Control first goes through preparation: connect, fetch the manifest, settle the reload
 * rule, prepare the read, then create the dataset or update its fields. A columns-only run ends
 * there. Otherwise rows pass from the driver through a bounded channel to a spawned stream task,
 * which turns them into chunks for a second channel that feeds the upload's body. Read and upload
 * run joined under one deadline, and the shared progress counts are read only once the stream task
 * has reported its end.
 */
#include "qvr-connect/import/import_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/join.hpp"
#include "qvr-connect/api/api_paths.hpp"
#include "qvr-connect/import/read_preparation.hpp"
#include "import/reload_settings.hpp"
#include "values/time_zone_setting.hpp"
#include "tabrix-core/api/dataset_answers.hpp"
#include "tabrix-core/storage/append.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/binding_source.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
namespace asio = boost::asio;

using ImportResult = std::expected<connect::ImportSummary, ConnectorError>;

// Both limits are named whichever one was passed. The bytes are cut to whole megabytes by integer
// division, so 10485760 shows as 10 and 1500000 as 1.
ConnectorError import_limit_error(std::uint64_t max_rows, std::uint64_t max_bytes) {
  return connect_error(ConnectorErrorKind::limitExceeded,
                       fmt::format("The read passed its limit ({} rows or {} MB), so nothing was imported.", max_rows,
                                   max_bytes / 1048576));
}

// The statement may fetch one row more than the limit, which lets a read of exactly the limit be
// told from a longer one: a limit of 1000 gives 1001. The largest value stays as it is, since
// adding 1 would wrap to 0.
std::uint64_t import_statement_cap(std::uint64_t max_rows) noexcept {
  return max_rows == std::numeric_limits<std::uint64_t>::max() ? max_rows : max_rows + 1;
}

namespace {

// A count of the manifest answer as the reload rule weighs it: JSON null when there is none.
json::Value import_run_count_value(const std::optional<std::uint64_t>& count) {
  // A count of 0 stays the number 0; only an absent count turns into null.
  return count ? json::Value(*count) : json::Value();
}

// The stored fields (none without a schema) against the read's: added and changed in the read's
// order, removed sorted by name.
connect::SchemaChanges import_run_schema_changes(const core::DatasetSchema* schema,
                                                 const std::vector<DatasetFieldSpec>& fields) {
  // With no schema the comparison runs against this empty list, so each field of the read counts
  // as added and none as changed or removed.
  const std::vector<core::FieldDef> none;
  const std::vector<core::FieldDef>& stored = schema ? schema->fields : none;
  connect::SchemaChanges changes;
  for (const DatasetFieldSpec& field : fields) {
    // Names are compared exactly, so a column that went from "Id" to "ID" shows up once as added
    // and once as removed.
    const auto found =
        std::find_if(stored.begin(), stored.end(), [&](const core::FieldDef& s) { return s.name == field.name; });
    if (found == stored.end())
      changes.added.push_back(field.name);
    else if (found->type != field.kind)
      changes.changed.push_back(field.name);
  }
  for (const core::FieldDef& def : stored) {
    const bool kept =
        std::any_of(fields.begin(), fields.end(), [&](const DatasetFieldSpec& f) { return f.name == def.name; });
    if (!kept) changes.removed.push_back(def.name);
  }
  std::sort(changes.removed.begin(), changes.removed.end());
  return changes;
}

// A null schema counts as not zoned, which covers a new dataset as well as a manifest without a
// schema.
bool import_run_zoned(const core::DatasetSchema* schema) {
  return schema && schema->rows.date_time_mode == core::DateTimeMode::Zoned;
}

// Fractions of a second are left out and no offset is written, so the text reads like
// 2024-03-05T07:08:09 and means local time.
std::string import_run_naive_text(const core::NaiveDateTime& t) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year(), t.month(), t.day(), t.hour(), t.minute(),
                     t.second());
}

// The instant with the import zone's offset, to whole seconds; UTC is written "+00:00", as the
// upload's option writes it.
std::string import_run_started_text(const core::UtcDateTime& now, const std::optional<std::string>& zone_text) {
  // The offset is in seconds and stays 0 when there is no zone text or the zone is not found, so
  // the start is then written in UTC.
  std::int32_t offset = 0;
  if (zone_text) {
    if (const auto zone = core::TimeZone::find(*zone_text)) offset = zone->offset_at(now);
  }
  // Going through Unix seconds drops the fraction; if that conversion fails, the instant is kept
  // as it was.
  const auto whole = core::UtcDateTime::from_unix_seconds(now.unix_seconds()).value_or(now);
  const auto local = core::OffsetDateTime::from_utc(whole, offset).value_or(core::OffsetDateTime{});
  std::string text;
  core::write_rfc3339(text, local);
  // Only a text ending in "Z" is rewritten: 2024-03-05T07:08:09Z becomes
  // 2024-03-05T07:08:09+00:00, while a text with a numeric offset passes unchanged.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

// Dates and the recorded start come from the wall clock; durations and the deadline use the
// clock's other reading, now().
core::UtcDateTime import_run_wall_now(const platform::Clock& clock) {
  return core::UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
}

// The result is unsigned, so a clock that has not moved past the start gives 0 instead of a
// wrapped negative. Parts of a millisecond are cut off.
std::uint64_t import_run_elapsed_ms(const platform::Clock& clock, platform::Clock::time_point started) {
  const auto now = clock.now();
  if (now <= started) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

// The read branch: the driver's read, then the word to the row stream of how it ended. The word's
// sender goes with the branch, so a branch cut off by the time limit reads as a failed read.
asio::awaitable<std::expected<ReadOutcome, ConnectorError>> import_run_read_branch(
    SourceSession& session, const PreparedRead& prepared, RowSender rows, platform::OneShotSender<ReadEnd> end) {
  // The row sender moves into the driver's read, and the end word follows only after that read has
  // returned. The word says just finished or failed; the error itself travels back through the
  // join.
  std::expected<ReadOutcome, ConnectorError> outcome = co_await session.run_read(prepared, std::move(rows));
  end.send(outcome ? ReadEnd::Finished : ReadEnd::Failed);
  co_return outcome;
}

asio::awaitable<std::expected<json::Value, ConnectorError>> import_run_upload_branch(const ApiClient& client,
                                                                                   platform::HttpRequest request) {
  // The join bounds the upload; the reply of an import is small.
  platform::HttpCallLimits limits{client.limits.max_reply_bytes, std::nullopt};
  co_return co_await await_api_reply(client, std::move(request), limits);
}

// The shared pointer is taken by value, so the coroutine keeps the stream alive while it waits for
// the next item. A failure becomes an aborted chunk, not a finished one, so a broken read does not
// end the body as if all rows had been sent.
asio::awaitable<platform::BodyChunk> import_run_next_chunk(std::shared_ptr<ImportChunkStream> body) {
  ImportBodyItem item = co_await body->next();
  if (auto* chunk = std::get_if<std::string>(&item)) co_return platform::BodyChunk::data(std::move(*chunk));
  if (auto* failure = std::get_if<ImportBodyFailure>(&item))
    co_return platform::BodyChunk::aborted(std::move(failure->reason));
  co_return platform::BodyChunk::finished();
}

// The stream is owned by this task for its whole run. The done word is sent last, when the stream
// will no longer touch the progress counts.
asio::awaitable<void> import_run_stream_task(ImportRowStream stream, platform::OneShotSender<bool> done) {
  co_await stream_import_rows(std::move(stream));
  done.send(true);
}

// The dataset a "new" target creates: the base name, then "(2)" … "(50)" while the name is taken.
asio::awaitable<std::expected<std::pair<std::uint64_t, std::string>, ConnectorError>> import_run_create(
    const ApiClient& client, std::uint64_t owner, const std::string& base, const std::vector<DatasetFieldSpec>& fields) {
  // The loop has no condition of its own: it leaves on success, on an error other than a taken
  // name, or at the last permitted attempt. With "Sales" and "Sales (2)" taken, the third attempt
  // creates "Sales (3)" and returns that name with its id.
  for (std::uint64_t attempt = 1;; ++attempt) {
    std::string name = attempt == 1 ? base : fmt::format("{} ({})", base, attempt);
    auto created = co_await create_dataset(client, owner, name, fields);
    if (created) co_return std::pair<std::uint64_t, std::string>{*created, std::move(name)};
    if (!dataset_name_taken(created.error(), name, fields) || attempt >= kImportNameAttempts)
      co_return std::unexpected(import_error(created.error()));
  }
}

// The request is taken by value, so the references to its read, client and connection stay valid
// across suspensions. The services are only referenced and must outlive the awaited run.
asio::awaitable<ImportResult> import_run_body(const ImportRunServices& services, ImportRunRequest request,
                                              ImportProgressSink sink) {
  const platform::Clock& clock = *services.clock;
  // Taken before connecting, so the reported duration includes connecting and preparing as well as
  // the transfer.
  const auto started = clock.now();
  const core::Query& source_read = request.read;
  const core::ConnectionSpec& source = request.connection.settings;
  const std::optional<std::string> zone_text = import_time_zone_text(source, source_read);
  const ApiClient& client = request.client;
  const std::uint64_t owner = request.owner;

  // The session is owned by `opened`; the reference below is used until the join has ended, so
  // `opened` must stay in place that long.
  auto opened = co_await connect_source(request.secret, request.connection, false, services.connect);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  SourceSession& session = **opened;

  // The target is expected to hold one of these two alternatives: when it is not an existing
  // dataset, the new one is used without a further check.
  const auto* existing = std::get_if<connect::import_target::Existing>(&request.target);
  const auto* fresh = std::get_if<connect::import_target::New>(&request.target);
  const bool columns_only = existing ? existing->columns_only : fresh->columns_only;

  // Empty for a new dataset and filled for an existing one, even when the answer cannot be read.
  // Later steps rely on both: the counts are taken without a check, and the upload options use its
  // presence to tell the two targets apart.
  std::optional<core::DatasetManifestAnswer> manifest;
  if (existing) {
    platform::HttpRequest get =
        local_api_request(client, "GET", api_paths::dataset_manifest(existing->dataset_id, owner));
    auto reply = co_await await_api_reply(client, std::move(get));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // An answer that is no object has none of the members.
    auto read = json::read_json_value<core::DatasetManifestAnswer>(*reply);
    manifest = read ? std::move(*read) : core::DatasetManifestAnswer{};
  }
  // Points into the manifest, which must not be replaced while this is in use.
  const core::DatasetSchema* schema = manifest && manifest->schema ? &*manifest->schema : nullptr;

  // No rule means the data is replaced. That holds for a new dataset and for a columns-only run,
  // and for an existing one when the stored rule and the manifest's counts yield none.
  std::optional<core::ReloadRule> rule;
  if (existing && !columns_only) {
    const std::optional<core::ReloadRule> stored = existing->reload;
    const json::Value generation = import_run_count_value(manifest->generation);
    const json::Value record_count = import_run_count_value(manifest->record_count);
    rule = effective_reload_rule(stored, &generation, &record_count);
  }
  const auto* incremental = rule ? std::get_if<core::IncrementalRule>(&*rule) : nullptr;

  // The time of the last run costs a request, so it is fetched only when the rule is incremental
  // and the read refers to it.
  std::optional<core::UtcDateTime> last_run;
  if (existing && incremental && core::uses_last_run(source_read)) {
    auto since = co_await get_reload_since(client, existing->dataset_id, owner);
    if (!since) co_return std::unexpected(std::move(since.error()));
    last_run = *since;
  }

  // Today in the read's zone: the zone is looked up as the read itself will look it up.
  const std::optional<std::string_view> zone_name =
      source_read.time_zone ? std::optional<std::string_view>(*source_read.time_zone)
                            : std::optional<std::string_view>(source.time_zone);
  auto zone = resolve_time_zone(zone_name);
  if (!zone) co_return std::unexpected(std::move(zone.error()));
  const core::UtcDateTime now = import_run_wall_now(clock);
  // An instant of 23:30 UTC with an offset of 7200 seconds is 01:30 on the next day, so "today"
  // becomes that next day at midnight. Without a zone the offset is 0 and the UTC date counts.
  const std::int32_t today_offset = *zone ? (*zone)->offset_at(now) : 0;
  const core::NaiveDateTime local_now = now.wall().add_seconds(today_offset).value_or(now.wall());
  const core::NaiveDateTime today = core::NaiveDateTime::from_days(local_now.days()).value_or(local_now);

  const std::uint64_t cap = import_statement_cap(request.limits.max_rows);
  // A window's bounds depend on the type of its field, which is known only once a read has been
  // prepared. So a first read is prepared with the flag off, its window field is checked, and the
  // settings are then applied again with the flag found. Without a window one preparation is
  // enough.
  bool date_time_form = false;
  if (incremental && incremental->window) {
    auto first = apply_reload_settings(source_read, rule, last_run, zone_text, today, false);
    if (!first) co_return std::unexpected(std::move(first.error()));
    auto probe = co_await prepare_read(session, source, first->read, cap, clock);
    if (!probe) co_return std::unexpected(std::move(probe.error()));
    auto timed = check_window_field(*probe, incremental->window->field);
    if (!timed) co_return std::unexpected(std::move(timed.error()));
    date_time_form = *timed;
  }
  // Starts again from the original read, not from the first pass's result, so that nothing is
  // applied twice.
  auto settings = apply_reload_settings(source_read, rule, last_run, zone_text, today, date_time_form);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  auto prepared_or = co_await prepare_read(session, source, settings->read, cap, clock);
  if (!prepared_or) co_return std::unexpected(std::move(prepared_or.error()));
  const PreparedRead prepared = std::move(*prepared_or);
  const std::vector<DatasetFieldSpec> fields = dataset_fields_from_columns(prepared.columns);

  connect::ImportSummary summary;
  // The dataset is created or its fields are written only from here on, after the read has been
  // prepared, so a failed preparation returns with the dataset untouched.
  if (existing) {
    summary.dataset_id = existing->dataset_id;
    summary.dataset_name = schema ? schema->name : std::string();
    summary.schema_changes = import_run_schema_changes(schema, fields);
    const connect::SchemaChanges& changes = summary.schema_changes;
    // A columns-only run writes the fields even if nothing changed. A replacing run writes them
    // only when a field was added, removed or changed. Under a reload rule the differences are
    // just reported in the summary.
    if (columns_only) {
      auto put = co_await put_dataset_fields(client, existing->dataset_id, owner, summary.dataset_name, fields);
      if (!put) co_return std::unexpected(std::move(put.error()));
    } else if (!rule && (!changes.added.empty() || !changes.removed.empty() || !changes.changed.empty())) {
      platform::HttpRequest put =
          local_api_request(client, "PUT", api_paths::dataset(existing->dataset_id, owner));
      put.header("content-type", "application/json");
      put.text_body(dataset_fields_body(summary.dataset_name, fields));
      auto reply = co_await await_api_reply(client, std::move(put));
      if (!reply) co_return std::unexpected(std::move(reply.error()));
    }
  } else {
    // A name of white space alone counts as none and gives way to the default name taken from the
    // read.
    std::string base(core::trim_white_space(fresh->name));
    if (base.empty()) base = core::default_dataset_name(source_read);
    auto created = co_await import_run_create(client, owner, base, fields);
    if (!created) co_return std::unexpected(std::move(created.error()));
    summary.dataset_id = created->first;
    summary.dataset_name = std::move(created->second);
  }
  for (const DatasetFieldSpec& field : fields) summary.fields.emplace_back(field.name, field.kind);
  // A columns-only run has no rule, so it is reported as Replace too.
  summary.mode = !rule                                                 ? core::ReloadMode::Replace
                 : std::holds_alternative<core::SnapshotOptions>(*rule) ? core::ReloadMode::Snapshot
                                                                        : core::ReloadMode::Incremental;
  if (settings->window) {
    summary.window_from = settings->window->from;
    summary.window_to = settings->window->to;
  }
  if (settings->since) summary.since = import_run_naive_text(*settings->since);
  // One instant serves both the summary and the upload's options, so the two agree on when the
  // read started.
  const core::UtcDateTime read_started = import_run_wall_now(clock);
  summary.read_started_at = import_run_started_text(read_started, zone_text);
  // Returns before any channel or task exists, so nothing is left to wind down and the row counts
  // keep their defaults.
  if (columns_only) {
    summary.duration_ms = import_run_elapsed_ms(clock, started);
    co_return summary;
  }

  const auto executor = co_await asio::this_coro::executor;
  // Bounded channels let a slow upload hold back the stream task and, through it, the driver's
  // read, so waiting rows do not pile up with the size of the source.
  auto [row_sender, row_receiver] = platform::make_bounded<TextRow>(executor, kImportRowChannelCapacity);
  auto [chunk_sender, chunk_receiver] = platform::make_bounded<ImportChunkItem>(executor, kImportChunkChannelCapacity);
  auto [end_sender, end_receiver] = platform::make_oneshot<ReadEnd>(executor);
  auto [done_sender, done_receiver] = platform::make_oneshot<bool>(executor);
  auto progress = std::make_shared<ImportProgressState>();
  // The stream gets the true row limit, not the statement's cap, so the one extra row the
  // statement may return is what shows the limit was passed.
  ImportRowStream stream{project_rows_to_columns(prepared, import_run_zoned(schema)),
                         request.limits.max_rows,
                         request.limits.max_bytes,
                         progress,
                         std::move(row_receiver),
                         std::move(chunk_sender),
                         std::move(end_receiver),
                         services.clock,
                         started,
                         std::move(sink)};
  // Spawned apart from the join so that it can move rows while read and upload run. The completion
  // handler ignores exceptions; the end of the task is learned from the done channel.
  asio::co_spawn(executor, import_run_stream_task(std::move(stream), std::move(done_sender)),
                 [](std::exception_ptr) {});

  const std::string import_id = "db-" + platform::secure_uuid(*services.tokens);
  const std::string options = import_query_options(rule, manifest.has_value(), settings->window, read_started);
  // Shared because the body callback is called once for each chunk and each call hands the same
  // stream to a new coroutine.
  auto body = std::make_shared<ImportChunkStream>(import_chunk_stream(std::move(chunk_receiver)));
  platform::HttpRequest upload = local_api_request(
      client, "POST", api_paths::dataset_import(summary.dataset_id, import_id, owner, options));
  upload.header("content-type", "application/x-ndjson");
  upload.chunked_body([body] { return import_run_next_chunk(body); });
  // Gives up this frame's share, so the chunk receiver lives only as long as the upload. Kept
  // here, it would stay open while the code below waits for the stream task.
  body.reset();

  // A time limit of 0 counts as one second.
  const auto seconds = std::max<std::uint64_t>(request.limits.timeout_secs, 1);
  const auto deadline = clock.now() + std::chrono::seconds(static_cast<std::int64_t>(
                                          std::min<std::uint64_t>(seconds, std::uint64_t{1} << 40)));
  // Both senders move into the read branch and disappear with it, which is how the stream learns
  // that no more rows will come. The session and the prepared read are passed by reference and
  // stay owned by this frame. Neither branch starts before the join awaits it.
  auto read_branch = import_run_read_branch(session, prepared, std::move(row_sender), std::move(end_sender));
  auto upload_branch = import_run_upload_branch(client, std::move(upload));
  auto joined = co_await platform::join_under_deadline(*services.clock, deadline, std::move(read_branch),
                                                       std::move(upload_branch));
  // Needed even after a timeout: until the stream task has ended, its counts could still change.
  const std::optional<bool> stream_ended = co_await done_receiver.receive();
  (void)stream_ended;

  const ImportCounts counts = progress->counts();
  // The order decides which error is told. Passing a limit comes first, because stopping the
  // stream can make read and upload fail as a result. The deadline is next, then the read, and the
  // upload last, since a failed read aborts its body. A branch without a result counts as timed
  // out.
  if (counts.error) co_return std::unexpected(import_limit_error(request.limits.max_rows, request.limits.max_bytes));
  if (joined.deadline_passed) co_return std::unexpected(connect_error_from_kind(ConnectorErrorKind::timeout));
  if (!joined.first) co_return std::unexpected(connect_error_from_kind(ConnectorErrorKind::timeout));
  if (!*joined.first) co_return std::unexpected(std::move(joined.first->error()));
  if (!joined.second) co_return std::unexpected(connect_error_from_kind(ConnectorErrorKind::timeout));
  if (!*joined.second) co_return std::unexpected(std::move(joined.second->error()));

  // Every upload answers with the import it published; a reload's counts beside it are 0 in the
  // answers of the other rules, and all of them in an answer that does not read as one.
  auto read_reply = json::read_json_value<core::ReloadResult>(**joined.second);
  const core::ReloadResult reply = read_reply ? std::move(*read_reply) : core::ReloadResult{};
  // Rows, bytes and dropped values are what the stream counted itself, not what the answer says.
  summary.rows = counts.rows;
  summary.bytes = counts.bytes;
  summary.dropped_values = counts.dropped;
  summary.duration_ms = import_run_elapsed_ms(clock, started);
  summary.removed = reply.removed;
  // Only an incremental reload takes its added count from the answer, since rows sent may replace
  // or repeat stored ones. In the other modes each row sent is an added row, so 500 rows give 500
  // added.
  if (incremental) {
    summary.added = reply.added;
    summary.dropped = reply.dropped;
    summary.deleted = reply.deleted;
    summary.duplicate_keys = reply.duplicate_keys;
  } else {
    summary.added = counts.rows;
  }
  co_return summary;
}

}  // namespace

// An empty sink is passed on; the run is otherwise the same.
asio::awaitable<ImportResult> run_import(const ImportRunServices& services, ImportRunRequest request) {
  co_return co_await import_run_body(services, std::move(request), ImportProgressSink{});
}

// Itself a coroutine that holds the services by reference, so they must live until the awaited
// result is there.
asio::awaitable<ImportResult> run_import(const ImportRunServices& services, ImportRunRequest request,
                                         ImportProgressSink sink) {
  co_return co_await import_run_body(services, std::move(request), std::move(sink));
}

}  // namespace qvr::connect
