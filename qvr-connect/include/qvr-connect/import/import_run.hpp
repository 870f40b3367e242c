#pragma once
// An import run: the rows of one source read stored in a dataset of the reporting service that runs
// in the same process. The run reaches that service only through its HTTP API on the loopback
// interface, as an outside client would, so the service's own checks and its import route apply.
//
// In order: connect to the source; for an existing dataset read its manifest (stored schema,
// generation, row count); settle the reload rule and, for an incremental rule that reads "since the
// last run", the last run's moment; prepare the read (twice when a window needs to learn whether
// its column carries a time of day), capped at one row past `max_rows` so that a passed limit shows;
// bring the dataset's fields up to date or create the dataset (a taken name, as api_client.hpp's
// `dataset_name_taken` tells it, is retried as "Name (2)" … "Name (50)"); then read, stream and
// upload at once: the driver's read and the upload run joined under the time limit, the row stream
// between them as a task of its own, coupled by the two bounded channels of import_rows.hpp.
//
// The result, first match wins: a passed limit ("The read passed its limit ({rows} rows or {MB}
// MB), so nothing was imported.", `limitExceeded`); the time limit ("The database took too long to
// answer.", `timeout`); the read's error; the upload's error; else the summary. A passed limit, a
// time limit and a failed read all break the upload body off, so the import route stores nothing
// and an existing dataset keeps its rows and version. A run that fails after the dataset was
// created or its fields were written leaves those as they are. Nothing is retried but the creation.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "qvr-connect/api/api_client.hpp"
#include "qvr-connect/drivers/connect_source.hpp"
#include "qvr-connect/import/import_rows.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "qvr-connect/desktop/library_records.hpp"
#include "qvr-connect/desktop/source_read.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace qvr::connect {

/// The most names a new dataset's creation tries: the name, then "(2)" to "(50)".
inline constexpr std::uint64_t kImportNameAttempts = 50;

/// What a run draws on besides its inputs; shared by any number of runs.
struct ImportRunServices {
  /// Time limit, durations, progress intervals, today's date and the read's start.
  std::shared_ptr<platform::Clock> clock;
  /// Where the import's id comes from.
  std::shared_ptr<platform::TokenSource> tokens;
  /// How the source is opened.
  ConnectOptions connect;
};

/// One import, as the desktop's command or the local API asks for it.
struct ImportRunRequest {
  ApiClient client;
  /// The workspace every request names in its `owner` parameter.
  std::uint64_t owner = 0;
  tabrix::core::Connection connection;
  /// The connection's kept secret; borrowed until the run completes.
  std::optional<std::span<const std::uint8_t>> secret;
  tabrix::core::Query read;
  /// `max_rows` records and `max_bytes` NDJSON bytes at most; `timeout_secs` for the read and the
  /// upload together, 0 counting as 1.
  qvr::connect::Limits limits;
  qvr::connect::ImportTarget target;
};

/// The run that only counts (the local API's).
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::ImportSummary, ConnectorError>> run_import(
    const ImportRunServices& services, ImportRunRequest request);

/// The run that also sends its progress to `sink` (the desktop's import command), as the row
/// stream publishes it.
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::ImportSummary, ConnectorError>> run_import(
    const ImportRunServices& services, ImportRunRequest request, ImportProgressSink sink);

/// "The read passed its limit ({max_rows} rows or {max_bytes in whole MiB} MB), so nothing was
/// imported." (`limitExceeded`).
[[nodiscard]] ConnectorError import_limit_error(std::uint64_t max_rows, std::uint64_t max_bytes);

/// The row cap a run's statement gets: one past `max_rows`, so that a read past the limit shows
/// itself; the largest value stays.
[[nodiscard]] std::uint64_t import_statement_cap(std::uint64_t max_rows) noexcept;

}  // namespace qvr::connect
