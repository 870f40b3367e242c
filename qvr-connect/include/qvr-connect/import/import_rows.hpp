#pragma once
// The rows of an import on their way from the driver to the upload body. The driver's read puts
// source rows on the row channel; the row stream (`stream_import_rows`, a task of its own) takes
// them off in batches, has each batch's records written as NDJSON lines by a task of its own (a few
// batches at once, on the executor's threads, since shaping the rows is the costliest step of the
// way), cuts the lines in row order into chunks of about 60 KiB and puts them on the chunk channel;
// the upload body (`import_chunk_stream`) hands each chunk to the HTTP request. Both channels and
// the batches in work are bounded, so a slow upload holds the driver back and at most 1,024 rows
// queued, `kImportShapesInFlight` batches, 64 chunks and one partly filled chunk are in memory
// whatever the read's size.
//
// The body fails instead of ending when the row stream puts a failure item on the chunk channel:
// when a limit is passed (the import must store nothing) and when the read ended in an error
// (otherwise the rows read before the failure would be stored as if they were the whole read, and
// a replace would swap a partial dataset in). The import route treats a body that breaks off as an
// interrupted upload and stores nothing. A row channel closes the same way whether the read
// finished or failed, so the row stream learns how it ended from a one-shot word of the read's
// side (`ReadEnd`); no word (the read was dropped) counts as a failure.
//
// The counts are published to the run through `ImportProgressState`, at most every 250 ms of the
// given clock and once at the end; the desktop form also hands each publication to a progress sink
// as a `connect::ImportProgress`.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/bounded_channel.hpp"
#include "platform/clock.hpp"
#include "platform/oneshot.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "qvr-connect/query/row_projection.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "tabrix-core/json/value.hpp"

namespace qvr::connect {

/// Rows the row channel holds before the driver waits.
inline constexpr std::size_t kImportRowChannelCapacity = 1024;
/// The most rows one batch of the row stream takes off the row channel and shapes as one task.
inline constexpr std::size_t kImportShapeRows = 256;
/// The most batches being shaped at once, the one whose lines go out next included.
inline constexpr std::size_t kImportShapesInFlight = 4;
/// Chunks the chunk channel holds before the row stream waits.
inline constexpr std::size_t kImportChunkChannelCapacity = 64;
/// A chunk leaves once it holds this many bytes (0xF000), always whole lines.
inline constexpr std::size_t kImportChunkBytes = 61440;
/// The first chunk buffer's reserve: a chunk leaves on the line that takes it past the limit, so
/// the buffer seldom grows.
inline constexpr std::size_t kImportChunkReserve = 65536;
/// The most often the counts are published.
inline constexpr std::chrono::milliseconds kImportPublishInterval{250};
/// The failure item's text of a passed limit.
inline constexpr std::string_view kImportLimitExceeded = "limit exceeded";
/// The failure item's text of a read that ended in an error.
inline constexpr std::string_view kImportReadFailed = "read failed";

/// The upload body must break off; `reason` says why, for the logs.
struct ImportBodyFailure {
  std::string reason;
  friend bool operator==(const ImportBodyFailure&, const ImportBodyFailure&) = default;
};

/// One item of the chunk channel: a chunk of whole NDJSON lines, or the failure that ends the body
/// without its end. A closed and empty channel ends the body normally.
using ImportChunkItem = std::variant<std::string, ImportBodyFailure>;
using ImportChunkSender = platform::BoundedSender<ImportChunkItem>;
using ImportChunkReceiver = platform::BoundedReceiver<ImportChunkItem>;

/// How the driver's read ended, as the read's side tells the row stream.
enum class ReadEnd : std::uint8_t { Finished, Failed };

/// The counts of an import's rows: records taken, NDJSON bytes (line feeds included), source values
/// stored as null because they did not suit their field, and the limit error once a limit was
/// passed (the counts then include the record that passed it).
struct ImportCounts {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t dropped = 0;
  std::optional<ConnectorError> error;
  friend bool operator==(const ImportCounts&, const ImportCounts&) = default;
};

/// The counts the row stream publishes and the run reads once the row stream ended. Safe across
/// threads; the lock is held only to copy the counts.
class ImportProgressState {
 public:
  void publish(const ImportCounts& counts);
  [[nodiscard]] ImportCounts counts() const;

 private:
  mutable std::mutex mutex_;
  ImportCounts counts_;
};

/// Where the desktop form sends each publication; a sink that cannot deliver drops the message.
/// Called on the row stream's task, so it must not block.
using ImportProgressSink = std::function<void(const qvr::connect::ImportProgress&)>;

/// What the row stream works with. The stream owns its channel ends; `progress` and `clock` are
/// shared with the run.
struct ImportRowStream {
  RowProjection plan;
  std::uint64_t max_rows = 0;
  std::uint64_t max_bytes = 0;
  std::shared_ptr<ImportProgressState> progress;
  RowReceiver rows;
  ImportChunkSender chunks;
  /// The read's side sends how the read ended once `run_read` returned.
  platform::OneShotReceiver<ReadEnd> read_end;
  std::shared_ptr<const platform::Clock> clock;
  /// When the run started: `elapsedMs` counts from here.
  platform::Clock::time_point run_started;
  /// The desktop form's sink; none for the form that only counts.
  ImportProgressSink sink;
};

/// Runs the row stream to its end: rows become NDJSON lines in chunks of at least
/// `kImportChunkBytes` (the last one shorter); a record that takes the rows past `max_rows` or the
/// bytes past `max_bytes` (equal counts pass) ends the stream with the limit error published, the
/// buffered lines dropped and a failure item sent; a read that failed sends a failure item in place
/// of the last chunk. Rows the plan's filters reject are skipped uncounted. A chunk send that finds
/// the upload gone ends the stream at once, without publishing again. Closing the row receiver at
/// such an end, and dropping it at every end, makes the driver's further sends fail. Every row
/// taken off the channel has gone out (or the stream has ended) before the stream waits for more,
/// so the lines and publications are those of a stream that took the rows one by one. The batches'
/// tasks run on the stream's executor and are all over when the stream ends.
[[nodiscard]] boost::asio::awaitable<void> stream_import_rows(ImportRowStream stream);

/// What the upload body yields each time the HTTP client asks for more: a chunk, the failure that
/// breaks the body off, or nothing for the body's end.
using ImportBodyItem = std::variant<std::string, ImportBodyFailure, std::monostate>;

/// The upload body over the chunk channel's receiving end: each call awaits the next item; once it
/// gave the end or a failure it gives the end again.
class ImportChunkStream {
 public:
  explicit ImportChunkStream(ImportChunkReceiver chunks);
  [[nodiscard]] boost::asio::awaitable<ImportBodyItem> next();

 private:
  std::shared_ptr<ImportChunkReceiver> chunks_;
  bool ended_ = false;
};

/// The upload body for `chunks`.
[[nodiscard]] ImportChunkStream import_chunk_stream(ImportChunkReceiver chunks);

/// The records of a preview: every source row the plan accepts, in arrival order, until the row
/// channel ends. No limits of its own: the preview's statement caps its rows.
[[nodiscard]] boost::asio::awaitable<std::vector<tabrix::core::json::Object>> collect_preview_records(
    RowProjection plan, RowReceiver rows);

}  // namespace qvr::connect
