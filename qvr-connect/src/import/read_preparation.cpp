/*
 * Turns a query into a prepared read over an open session, and later packs the rows that come back
 * into text chunks for a channel. `prepare_read` settles the time zone and one current moment,
 * then takes one of two paths: a query text is checked, bound and described, while a named object
 * is parsed, described and passed to `build_object_read`. Each refusal ends the preparation before
 * its next step. `forward_rows` works on the receiver of a running read: it keeps running totals
 * against the row and byte limits, sends chunks as they fill and returns the unsent remainder to
 * its caller.
 */
#include "qvr-connect/import/read_preparation.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "import/object_read.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "query/text_read.hpp"
#include "platform/sha256.hpp"
#include "qvr-connect/write/text_checks.hpp"
#include "values/time_zone_setting.hpp"
#include "tabrix-core/text/text.hpp"

namespace qvr::connect {

namespace asio = boost::asio;
namespace core = tabrix::core;

namespace {

using Prepared = std::expected<PreparedRead, ConnectorError>;

std::unexpected<ConnectorError> refuse_read(ConnectorErrorKind kind, std::string message) {
  return std::unexpected(connect_error(kind, std::move(message)));
}

std::string_view object_kind_label(core::ObjectKind kind) {
  switch (kind) {
    case core::ObjectKind::View:
      return "View";
    case core::ObjectKind::Procedure:
      return "Procedure";
    case core::ObjectKind::Table:
      break;
  }
  return "Table";
}

// An empty hash is no approval: a stored or carried text without one would otherwise run unchecked.
std::expected<void, ConnectorError> check_text_approval(const core::QueryText& text) {
  if (text.text_hash.empty()) {
    return refuse_read(ConnectorErrorKind::objectNotAllowed, "The query text has not been approved.");
  }
  // The digest is computed afresh from the statement on each call, so any edited byte, even a
  // space, fails here. Letter case is ignored because hex digits may be stored either way: "AB12"
  // equals "ab12".
  if (!core::equal_ignoring_ascii_case(platform::sha256_hex(text.statement), text.text_hash)) {
    return refuse_read(ConnectorErrorKind::objectNotAllowed, "The query text changed since it was approved.");
  }
  return {};
}

// The approval and mode checks come before `describe_query` because that call hands the statement
// to the session. `session` and `read` are references that must stay alive until the coroutine
// ends; zone and moment are copies held in its frame.
asio::awaitable<Prepared> prepare_text(SourceSession& session, core::SourceType dialect, const core::Query& read,
                                       std::optional<core::TimeZone> zone, core::UtcDateTime now,
                                       std::uint64_t max_rows) {
  const core::QueryText& text = *read.text;
  if (auto approved = check_text_approval(text); !approved) co_return std::unexpected(std::move(approved).error());
  if (auto allowed = check_text_for_mode(dialect, text.statement, text.parameters, "read"); !allowed) {
    co_return std::unexpected(std::move(allowed).error());
  }
  // The bound form serves only the describe call. The final read is prepared from the original
  // text with the same `zone` and `now`, so relative values come out alike both times.
  auto bound = resolve_text_parameters(dialect, read.parameters, text.statement, text.parameters, zone, now);
  if (!bound) co_return std::unexpected(std::move(bound).error());
  auto described = co_await session.describe_query(bound->statement, bound->params);
  if (!described) co_return std::unexpected(std::move(described).error());
  // Three outcomes are kept apart: an error is the session's own failure, an empty optional means
  // that it gives no description for texts, and an empty list means a statement without result
  // columns.
  if (!*described) {
    co_return refuse_read(ConnectorErrorKind::operationNotAllowed,
                     fmt::format("Query text reads on {} aren't available in the desktop app yet; read a table or "
                                 "view instead.",
                                 display_label(dialect)));
  }
  if ((*described)->empty()) {
    co_return refuse_read(ConnectorErrorKind::shapeChanged, "The query text returns no columns to read.");
  }
  co_return prepare_text_read(dialect, read, text.statement, text.parameters, **described, zone, now, max_rows);
}

asio::awaitable<Prepared> prepare_object(SourceSession& session, core::SourceType dialect, const core::Query& read,
                                         std::optional<core::TimeZone> zone, core::UtcDateTime now,
                                         std::uint64_t max_rows) {
  if (!read.object) {
    co_return refuse_read(ConnectorErrorKind::invalidInput, "The read names no table, view or procedure.");
  }
  const core::ObjectRef& object = *read.object;
  // Parsed here only to refuse a malformed name before the session sees it; the parsed result
  // itself is not kept.
  if (!parse_object_name(object.name)) {
    co_return refuse_read(ConnectorErrorKind::objectNotAllowed, "The object name is malformed.");
  }
  auto description = co_await session.describe_object(object, object.type);
  if (!description) co_return std::unexpected(std::move(description).error());
  // A missing description is not an error of the session, so it gets its own refusal, which names
  // the object and the kind the read expects.
  if (!*description) {
    co_return refuse_read(ConnectorErrorKind::objectNotAllowed,
                     fmt::format("This account cannot read {} as a {}.", object.name, object_kind_label(object.type)));
  }
  co_return build_object_read(dialect, read, **description, zone, max_rows, now, session.odbc_quote());
}

// Whole milliseconds since `started`, rounded down: 1.9 ms gives 1. A zero or negative difference
// gives 0, since a negative count cast to unsigned would become a huge number.
std::uint64_t forwarding_elapsed_ms(const platform::Clock& clock, platform::Clock::time_point started) {
  const auto elapsed = clock.now() - started;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

asio::awaitable<Prepared> prepare_read(SourceSession& session, const core::ConnectionSpec& connection,
                                       const core::Query& read, std::uint64_t max_rows, const platform::Clock& clock) {
  const core::SourceType dialect = connection.source_type;
  // The read's zone wins as soon as it is present, even when it is an empty string; the
  // connection's zone is used only when the read has none.
  const std::string_view zone_name = read.time_zone ? std::string_view(*read.time_zone) : connection.time_zone;
  auto zone = resolve_time_zone(zone_name);
  if (!zone) co_return std::unexpected(std::move(zone).error());
  // The clock is read once, so every relative filter and parameter of this read is resolved
  // against the same moment.
  const core::UtcDateTime now = core::UtcDateTime::from_sys_time(clock.wall_now());
  // Made before the co_await, so that no temporary of the call lives in the awaiting expression.
  auto preparing = read.text ? prepare_text(session, dialect, read, std::move(*zone), now, max_rows)
                             : prepare_object(session, dialect, read, std::move(*zone), now, max_rows);
  co_return co_await std::move(preparing);
}

// Ends in one of three ways: the receiver runs dry, a limit is reached, or a send fails. The first
// two return the totals with whatever is still in the chunk; the last returns `cancelled`.
asio::awaitable<std::expected<ForwardedRows, ConnectorError>> forward_rows(
    RowReceiver& rows, const RowProjection& projection, std::uint64_t max_rows, std::uint64_t max_bytes,
    const platform::Clock& clock, platform::Clock::time_point started, const RowsChunkSender& channel) {
  ForwardedRows out;
  out.chunk.reserve(kRowsChunkReserve);
  for (;;) {
    std::optional<TextRow> row = co_await rows.recv();
    if (!row) break;
    std::uint64_t blanked = 0;
    // Written in place: a record that passes a limit is cut off again, one that fits is not copied.
    const std::size_t start = out.chunk.size();
    // A row that yields false here is passed over: it counts toward neither the limits nor the
    // totals, and its blanked values are not added.
    if (!append_projected_row(out.chunk, projection, *row, blanked)) continue;
    const std::size_t length = out.chunk.size() - start;
    // The extra byte is the record's newline. With `max_bytes` 10 and 6 bytes used, a 3-byte
    // record fits (6 + 3 + 1 = 10) and a 4-byte one does not. The flag is set only when a further
    // row arrives, so a result of exactly `max_rows` rows does not count as cut short.
    if (out.rows + 1 > max_rows || out.bytes + length + 1 > max_bytes) {
      out.chunk.resize(start);
      out.limit_reached = true;
      rows.close();
      break;
    }
    out.rows += 1;
    out.bytes += length + 1;
    out.dropped_values += blanked;
    // Measured before the newline is added, and the chunk is sent only after a complete record, so
    // no record is split between two messages.
    const bool full = out.chunk.size() > kRowsChunkThreshold;
    out.chunk += '\n';
    if (!full) continue;
    // The row and byte figures are running totals for the whole read, not for this chunk alone.
    connect::RowsChunk message{std::move(out.chunk), out.rows, out.bytes, forwarding_elapsed_ms(clock, started), false};
    // A moved-from string has unspecified content, so a new one is assigned before the next record
    // is written.
    out.chunk = std::string();
    out.chunk.reserve(kRowsChunkReserve);
    auto sent = co_await channel.send(std::move(message));
    if (!sent) {
      // Nobody shows the rows any more: the read stops too, whatever the caller does with `rows`.
      rows.close();
      co_return std::unexpected(connect_error_from_kind(ConnectorErrorKind::cancelled));
    }
  }
  // The last chunk, possibly empty, has not been sent; the caller has to deliver it.
  co_return out;
}

}  // namespace qvr::connect
