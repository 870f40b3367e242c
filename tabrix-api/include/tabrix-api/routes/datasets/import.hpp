#pragma once
// POST "/datasets/{id}/import": rows a client read elsewhere enter an existing dataset. The rows
// come as NDJSON in the body, read chunk by chunk as they arrive (the body is never held whole);
// everything else comes in the query string. A plain function over the engine, the dataset route
// services (route_services.hpp), a byte source for the body and the handlers of the modes built
// elsewhere, so that the server only registers it and tests hand in fakes.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tabrix-api/routes/datasets/route_services.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-api/http/params/form.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {
struct PendingImport;
}

namespace tabrix::core {
struct DatasetSchema;
class RowLineReader;
}  // namespace tabrix::core

namespace tabrix::api {

/// The route's query parameters, as sent (URL-decoded). Only `owner`, `importId`, `mode` and
/// `readStartedAt` are read here; the others are handed unread to the mode that reads them.
struct ImportQuery {
  std::optional<std::uint64_t> owner;         ///< the workspace to act in; none: the credential's
  std::optional<std::string> import_id;       ///< names the import; a repeat answers what it recorded
  std::optional<std::string> mode;            ///< "replace" (also when absent or empty), "append", "incremental"
  std::optional<std::string> read_started_at; ///< when the client began reading its source (RFC 3339)
  // Read by the incremental mode.
  std::optional<std::string> window;   ///< a resolved window, as JSON
  std::optional<std::string> keys;     ///< a JSON array of field names, or a comma-separated list
  std::optional<std::string> deleted;  ///< a deleted flag, as JSON
  // Read by the append mode.
  std::optional<std::string> fill;
  std::optional<std::string> blanks;
  std::optional<std::string> snapshot_field;
  std::optional<std::string> existing_fill;
  std::optional<std::string> on_collision;
  std::optional<std::string> collisions;
  friend bool operator==(const ImportQuery&, const ImportQuery&) = default;
};

/// Read with `read_query_params<ImportQuery>`: "owner", "importId", "mode", "readStartedAt",
/// "window", "keys", "deleted", "fill", "blanks", "snapshotField", "existingFill", "onCollision",
/// "collisions"; texts as sent.
const QueryForm& query_form(std::type_identity<ImportQuery>);

/// The `readStartedAt` parameter: trimmed of white space, empty counting as absent; otherwise an
/// RFC 3339 date-time with an offset, kept as given, else 400 "invalid" "readStartedAt: " and the
/// parser's message.
[[nodiscard]] std::expected<std::optional<core::OffsetDateTime>, ApiError> parse_read_started_at(
    const std::optional<std::string>& text);

/// The body of a request as it arrives: chunks of bytes cut anywhere (inside a line, inside a
/// UTF-8 sequence). Used by one task at a time.
class ByteChunkSource {
 public:
  virtual ~ByteChunkSource() = default;
  /// The next chunk (possibly empty), nothing once the body has ended, or why the body broke off
  /// (the connection closed early, a read failed). Not called again after an end or a failure.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() = 0;
};

/// The longest NDJSON line accepted; the partial line is the only thing the reader buffers.
inline constexpr std::size_t kMaxNdjsonLineBytes = std::size_t{64} << 20;

/// The lines one chunk of an NDJSON body completed, in body order: line numbers count from 1 over
/// the whole body, blank lines included. The bytes stay in the chunk they came in; a line begun in
/// earlier chunks is held whole. A failure that ends the body (a line too long, the source broken
/// off) comes after the lines before it.
struct NdjsonLines {
  std::string joined;  ///< the first line, when it began in an earlier chunk
  std::string chunk;   ///< the chunk's bytes
  bool joined_first = false;  ///< whether the first line is `joined`
  /// The lines after `joined` as (offset, length) in `chunk`.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::uint64_t first_line = 1;  ///< the number of the first line
  bool last = false;              ///< the body ended with these lines
  std::optional<ApiError> failure;  ///< what ended the body after these lines

  [[nodiscard]] std::size_t size() const noexcept { return spans.size() + (joined_first ? 1 : 0); }
  [[nodiscard]] std::string_view line(std::size_t i) const noexcept;
};

/// Cuts a body into lines chunk by chunk: lines end at a line feed (the last one may lack it); the
/// partial line is the only thing buffered. The source is borrowed for the cutter's lifetime.
/// Failures, each ending the body: "line {n}: longer than {max} bytes" once a line passes
/// `max_line_bytes` before its end, "upload interrupted: {why}" when the source breaks off.
class NdjsonLineCutter {
 public:
  explicit NdjsonLineCutter(ByteChunkSource& source, std::size_t max_line_bytes = kMaxNdjsonLineBytes)
      : source_(source), max_line_bytes_(max_line_bytes) {}

  /// The lines the next chunk completed (possibly none), or nothing once the body ended.
  boost::asio::awaitable<std::optional<NdjsonLines>> next();

 private:
  /// The line so far with `end` after it, in one buffer; no line is left partial.
  std::string joined_line(std::string_view end);

  ByteChunkSource& source_;
  std::size_t max_line_bytes_;
  /// The line not yet ended, as the pieces the chunks brought, joined once the line ends: a buffer
  /// grown as the pieces come would copy a long line over and over and leave each outgrown buffer
  /// behind in the heap, some twice the line in all.
  std::vector<std::string> partial_;
  std::size_t partial_bytes_ = 0;
  std::uint64_t line_ = 0;
  bool ended_ = false;
};

/// One line of an upload, numbered `number` (lines count from 1, blank ones too): nothing for a
/// blank line (only spaces, tabs, line feeds, form feeds and carriage returns; an empty one too)
/// and for an object of members whose names all begin with "__" (the records export's cursor line
/// is one: it is no row), else its row object, members in the line's order. A line that is not one JSON object is 400
/// "invalid": "line {n}: {message} at column {c}" for a line that is not JSON, or JSON followed by
/// more than white space (the parser's message, placed within the line), "line {n}: not a JSON
/// object" for JSON of another kind. Runs on any thread.
[[nodiscard]] std::expected<std::optional<core::json::Object>, ApiError> parse_upload_line(std::string_view line,
                                                                                          std::uint64_t number);

/// Hands the rows of `lines` to `take` in order (`parse_upload_line`, blank lines skipped) until
/// `take` answers false. Runs on any thread. The answer is the first line's failure, else
/// `lines.failure` once every line was taken.
[[nodiscard]] std::optional<ApiError> parse_ndjson_lines(const NdjsonLines& lines,
                                                         const std::function<bool(core::json::Object&&)>& take);

/// An import's records of a run of NDJSON lines: those of its rows in order, up to the first row the
/// dataset refuses or the first line that does not read.
struct NdjsonRecords {
  std::vector<core::Record> records;
  std::optional<std::string> refusal;  ///< why the dataset refuses the row after the records
  std::optional<ApiError> failure;     ///< the line after them that does not read, or the body's end
};

/// The records `engine::import_row_record` makes of the rows of `lines` (`parse_ndjson_lines`, its
/// failures as there) for `schema`, each with record id 0, until a row is refused. Each line goes
/// to `direct` first, when given (a reader of `schema`, which must not be an input dataset's), and
/// the lines it declines are read the general way: the answer is the same with it as without it,
/// only quicker. The lines `direct` takes are read into the records of `spare` while they last
/// (`core::RowLineReader::read_into`: whatever they held is replaced), so that their allocations
/// serve again. Runs on any thread.
[[nodiscard]] NdjsonRecords ndjson_import_records(const NdjsonLines& lines, const core::DatasetSchema& schema,
                                                  const core::RowLineReader* direct,
                                                  std::vector<core::Record> spare = {});

/// Reads NDJSON rows from a byte source batch by batch: each batch holds the rows of the lines that
/// one chunk completed (`NdjsonLineCutter`, `parse_ndjson_lines`), in body order. Errors, each
/// ending the reading, come after the batch of the rows before them, so rows are never lost ahead
/// of a failure. The source is borrowed for the reader's lifetime.
class NdjsonRowReader {
 public:
  explicit NdjsonRowReader(ByteChunkSource& source, std::size_t max_line_bytes = kMaxNdjsonLineBytes)
      : cutter_(source, max_line_bytes) {}

  /// The rows of the next chunk's completed lines (possibly none); at the body's end one batch
  /// more, the row of a last line without its line feed or none (an empty body gives just that
  /// empty batch); then nothing.
  boost::asio::awaitable<std::expected<std::optional<std::vector<core::json::Object>>, ApiError>> next_batch();

 private:
  NdjsonLineCutter cutter_;
  std::optional<ApiError> failure_;  ///< a failure held back behind the rows that came before it
  bool ended_ = false;
};

/// Every row of `body` into `import`, in body order, as `engine::write_import_rows` takes rows: the
/// body's chunks are parsed and made into records on the blocking pool, a few chunks ahead, and the
/// import's chunk files are written while the body is read on (`engine::ImportChunkFlights`), each
/// holding the engine's count of records or the records of about 4 MiB of the body, whichever
/// comes first, so that wide rows hold no more memory than narrow ones. The
/// first error in body order is the answer (the import's through `api_error_from_engine`, a line's
/// as `parse_ndjson_lines` gives it); nothing started here runs on once the call has answered.
///
/// `engine`, `import` and `body` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> write_ndjson_import_rows(
    engine::Engine& engine, engine::PendingImport& import, ByteChunkSource& body);

/// Takes one row of a body; an error ends the reading and is the answer.
using NdjsonRowSink = std::function<boost::asio::awaitable<std::expected<void, ApiError>>(core::json::Object row)>;

/// Hands every row of `body` (`NdjsonRowReader`) to `take`, one at a time in body order, each
/// awaited before the next. The first error of the reader or of `take` is the answer. `body` and
/// `take` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> read_ndjson_rows(ByteChunkSource& body,
                                                                                    const NdjsonRowSink& take);

/// What the modes other than replace are given: the request as admitted (access, kinds and permit
/// checked; the permit stays held until the mode answers).
struct ImportModeRequest {
  std::shared_ptr<engine::Engine> engine;
  const RequestCaller* caller = nullptr;
  std::uint64_t workspace = 0;
  std::uint64_t dataset = 0;
  std::uint64_t by = 0;  ///< the acting user, 0 for none
  const ImportQuery* query = nullptr;
  ByteChunkSource* body = nullptr;
  /// The storage limit the mode's publication is checked against
  /// (`DatasetRouteServices::storage_limit_scope`); none: never refused for storage.
  std::optional<engine::StorageLimitScope> storage;
  /// Keeps the workspace's scheduled jobs in step with the dataset once the mode has published
  /// (`DatasetRouteServices::dataset_jobs_sync`); empty: nobody keeps jobs.
  engine::DatasetJobsSync sync_jobs;
};

/// The append and incremental modes, which live with the work they do. Each answer is the route's
/// answer unchanged. Arguments are borrowed until the returned coroutine ends.
class ImportModes {
 public:
  virtual ~ImportModes() = default;
  virtual boost::asio::awaitable<std::expected<core::json::Value, ApiError>> append_rows(ImportModeRequest request) = 0;
  virtual boost::asio::awaitable<std::expected<core::json::Value, ApiError>> incremental_import(
      ImportModeRequest request) = 0;
};

/// The answer to a mode this server has no handler for: 501 "notImplemented" "mode '{mode}' is not
/// available on this server".
[[nodiscard]] ApiError mode_not_available_error(std::string_view mode);

/// The access question of an import for operation `kind` on `dataset` (the dataset named).
[[nodiscard]] DatasetAccessRequest import_access_request(DatasetAccessKind kind, std::uint64_t dataset);

/// The answer of POST "/datasets/{id}/import", in this order; each refusal is the answer and no
/// later step runs:
/// 1. the workspace: the query's `owner`, else the caller's;
/// 2. dataset 0: 404 "notFound" "dataset 0", nobody asked;
/// 3. the access check with `import_access_request(ManageDatasets)`;
/// 4. the schema read fresh; its error through `api_error_from_engine`;
/// 5. the kind of dataset: a query dataset 400 "invalid" "a query dataset's rows come from its
///    query; refresh it instead of importing"; a read-through binding `live_dataset_error`; a query
///    source through a gateway `linked_dataset_error`; every other dataset goes on;
/// 6. the workspace's request permit, held until the answer is built, whatever it is;
/// 7. the mode, byte for byte: absent, "" or "replace" go on; "append" and "incremental" ask the
///    access check again (`AppendRows`, `ReloadRows`) and then answer with `modes`' handler (none:
///    `mode_not_available_error`), whose request carries the storage limit that
///    `services.storage_limit_scope` gives and the jobs sync of `services.dataset_jobs_sync`; any
///    other text is 400 "invalid" "mode must be 'replace', 'append' or 'incremental', not '{mode}'";
/// 8. `readStartedAt` trimmed of white space; empty counts as absent; otherwise an RFC 3339
///    date-time with an offset, else 400 "invalid" "readStartedAt: " and the parser's message;
/// 9. `engine::import_into_dataset_async` with the import id (absent reads as "") and the
///    credential's user; its refusals through `api_error_from_engine`; an import already recorded
///    answers its `ImportResult` at once, without reading the body;
/// 10. each row of the body through `write_ndjson_import_rows`, in body order; the first error
///     gives the import up (`engine::abort_import`) and is the answer;
/// 11. `engine::publish_import` under `services.storage_limit_scope` (a version that would take the
///     workspace past its limit plus a tenth is 403 "storage", the rows unpublished and the import
///     id free for another attempt); its error through `api_error_from_engine`;
/// 12. with `readStartedAt`: the schema read again, and when its binding's reload rule is an
///     incremental one, `reloadSinceAt` set to it (`engine::update_refresh_state`); errors of
///     either through `api_error_from_engine`, although the rows stay published;
/// 13. the workspace's jobs brought in step with the dataset (`services.dataset_jobs_sync`, which
///     reports its own failures);
/// 14. the `ImportResult` as JSON.
///
/// `engine`, `services`, `caller`, `body` and `modes` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::json::Value, ApiError>> handle_import_request(
    std::shared_ptr<engine::Engine> engine, DatasetRouteServices& services, const RequestCaller& caller,
    ImportQuery query, std::uint64_t dataset, ByteChunkSource& body, ImportModes* modes = nullptr);

}  // namespace tabrix::api
