#pragma once
// Every read of source rows (an import, an import's preview, a read shown in the web view) starts
// here: `prepare_read` turns the read as stored or sent into the one statement the session runs,
// after asking the database what the object or the query text's result looks like now. A read
// shown in the web view then goes through `forward_rows`, which turns the session's rows into
// NDJSON messages within the read's row and byte limits.
//
// The two sides of a read (the session's `run_read` feeding a bounded row channel, and its
// consumer) run as two branches joined in one task; the bounded channel makes a slow consumer slow
// the read instead of growing memory.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/bounded_channel.hpp"
#include "platform/clock.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "qvr-connect/query/prepared_read.hpp"
#include "qvr-connect/query/row_projection.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace qvr::connect {

/// The read `read` on `connection` (whose `source_type` is the dialect and whose `time_zone`
/// counts when the read names no zone of its own), checked against `session`'s description of it
/// and capped at `max_rows` rows. The zone is resolved by `resolve_time_zone` (a read's blank zone
/// is UTC, whatever the connection says) and `now` read once from `clock`'s wall clock, both
/// before the database is asked anything.
///
/// A read with a query text (its object, if any, unused):
/// 1. its `text_hash` must be the SHA-256 of the statement's UTF-8 bytes, compared ignoring ASCII
///    case; an empty hash is refused too, so that no text runs unapproved (a caller running a
///    text the user just typed passes that text's digest): `objectNotAllowed` "The query text has
///    not been approved." for an empty one, "The query text changed since it was approved." for
///    another;
/// 2. `check_text_for_mode` with the mode "read";
/// 3. `resolve_text_parameters` with the read's parameter values;
/// 4. the session's `describe_query` of the bound statement: a driver that cannot describe gives
///    `operationNotAllowed` "Query text reads on {display_label} aren't available in the desktop
///    app yet; read a table or view instead."; no columns, `shapeChanged` "The query text returns
///    no columns to read.";
/// 5. `prepare_text_read` against the described columns.
/// A read of an object: "The read names no table, view or procedure." (`invalidInput`) without
/// one; "The object name is malformed." (`objectNotAllowed`); the session's `describe_object`,
/// none being `objectNotAllowed` "This account cannot read {name as written} as a {Table, View or
/// Procedure}."; then `build_object_read`.
/// Errors of the session come back unchanged. Nothing is kept; `session`, `connection`, `read` and
/// `clock` are borrowed until completion, so a caller never passes a temporary.
[[nodiscard]] boost::asio::awaitable<std::expected<PreparedRead, ConnectorError>> prepare_read(
    SourceSession& session, const tabrix::core::ConnectionSpec& connection, const tabrix::core::Query& read,
    std::uint64_t max_rows, const platform::Clock& clock);

/// A chunk leaves once its text, the last record's line feed left aside, is longer than this.
inline constexpr std::size_t kRowsChunkThreshold = 61'438;
/// The room a chunk is given at the start, so that filling one never reallocates.
inline constexpr std::size_t kRowsChunkReserve = 62'464;

/// Where the web view's messages of one read go.
using RowsChunkSender = platform::BoundedSender<qvr::connect::RowsChunk>;

/// How `forward_rows` ended.
struct ForwardedRows {
  std::uint64_t rows = 0;            ///< records sent or left in `chunk`
  std::uint64_t bytes = 0;           ///< their NDJSON bytes, line feeds included
  std::uint64_t dropped_values = 0;  ///< values that did not fit their column's dataset type
  bool limit_reached = false;        ///< a record would have passed `max_rows` or `max_bytes`
  std::string chunk;                 ///< the NDJSON not sent yet, for the read's last message
  friend bool operator==(const ForwardedRows&, const ForwardedRows&) = default;
};

/// Receives rows from `rows` until the read ends or a limit is reached, turning each into its
/// record (`project_row`; a row the read's filters leave out is skipped and not counted) written as
/// one compact JSON line. A record that would make the count pass `max_rows` or the bytes pass
/// `max_bytes` is dropped uncounted, sets `limit_reached` and closes `rows`, so that the read
/// stops; exactly `max_bytes` still passes. A chunk that grows past `kRowsChunkThreshold` is sent on
/// `channel` as a `RowsChunk` with the counts so far, the milliseconds since `started` on `clock`
/// and `done` false. A failed send (the web view is gone) closes `rows` too and ends the forwarding with
/// `cancelled`.
/// The caller sends the last message, `done` set, from the result. Everything is borrowed until
/// completion.
[[nodiscard]] boost::asio::awaitable<std::expected<ForwardedRows, ConnectorError>> forward_rows(
    RowReceiver& rows, const RowProjection& projection, std::uint64_t max_rows, std::uint64_t max_bytes,
    const platform::Clock& clock, platform::Clock::time_point started, const RowsChunkSender& channel);

}  // namespace qvr::connect
