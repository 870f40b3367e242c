// Reading a source's rows into the web view in batches, as the page asks for them.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "commands/query_read_commands.hpp"

#include "commands/carried_lift.hpp"
#include "commands/command_bodies.hpp"
#include "commands/source_session.hpp"
#include "ipc/arg_read.hpp"
#include "platform/bounded_channel.hpp"
#include "platform/clock.hpp"
#include "platform/join.hpp"
#include "platform/secret_bytes.hpp"
#include "ipc/command_args.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "qvr-connect/desktop/source_read.hpp"
#include "qvr-connect/import/read_preparation.hpp"
#include "qvr-connect/query/row_projection.hpp"
#include "qvr-desktop-core/typed/text_resolution.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "qvr-desktop-core/refresh/refresh_read.hpp"
#include "ipc/channel.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace qvr::shell::detail {

namespace {

namespace asio = boost::asio;
namespace connect = qvr::connect;
namespace core = tabrix::core;
namespace json = tabrix::core::json;

/// Batches between the batcher and the page: one, so that memory holds the row channel, the
/// batch being filled and the one on its way.
constexpr std::size_t kReadBatchChannelBatches = 1;
/// Past this a deadline would overflow the clock; no read waits that long anyway.
constexpr std::uint64_t kLongestReadSeconds = std::uint64_t{1} << 40;

using ForwardResult = std::expected<connect::ForwardedRows, connect::ConnectorError>;
using ReadResult = std::expected<connect::ReadSummary, connect::ConnectorError>;
using ReaderResult = std::expected<connect::ReadOutcome, connect::ConnectorError>;
using BatchReceiver = platform::BoundedReceiver<connect::RowsChunk>;

BodyResult read_failure(connect::ConnectorError error) {
  return std::unexpected(desktop::with_kind_text(std::move(error)));
}

// Whole milliseconds since `started`, rounded down: 1,999 microseconds give 1. A clock that stood
// still or went back gives 0, since a negative count cast to unsigned would become a huge number.
std::uint64_t read_elapsed_ms(const platform::Clock& clock, platform::Clock::time_point started) {
  const auto elapsed = clock.now() - started;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The name and kind of each column whose kind is known. Columns without one are left out, so the
// list can be shorter than the prepared columns and must not be matched to them by position.
connect::FieldKinds read_fields(const connect::PreparedRead& prepared) {
  connect::FieldKinds fields;
  for (const connect::ColumnDescription& column : prepared.columns) {
    if (column.tabrix_type) fields.emplace_back(column.name, *column.tabrix_type);
  }
  return fields;
}

// The text names both limits, because the flag that leads here does not tell which one was passed.
// The megabytes are a whole division by 1,048,576, so a limit of 5,000,000 bytes reads as 4 MB.
connect::ConnectorError read_limit_error(const connect::Limits& limits) {
  return connect::connect_error(connect::ConnectorErrorKind::limitExceeded,
                                fmt::format("The read passed its limit ({} rows or {} MB), so nothing was read.",
                                            limits.max_rows, limits.max_bytes / 1'048'576));
}

/// The batcher, owning both of its channel ends so that its end is seen on both sides: the
/// session's next send fails, and the pump learns that no batch follows.
asio::awaitable<ForwardResult> batch_rows(connect::RowReceiver rows, const connect::RowProjection& projection,
                                          connect::Limits limits, const platform::Clock& clock,
                                          platform::Clock::time_point started, connect::RowsChunkSender batches) {
  auto forwarding = connect::forward_rows(rows, projection, limits.max_rows, limits.max_bytes, clock, started, batches);
  co_return co_await std::move(forwarding);
}

/// Takes every batch and hands it to the page's channel, which drops what a view that is gone
/// cannot take: the batcher's channel never refuses, so a closed window never ends the read.
asio::awaitable<void> pump_batches(BatchReceiver batches, const IpcChannel& channel) {
  // The loop ends when recv gives no batch, which happens once the batcher has let go of its
  // sending end and the channel is empty.
  while (std::optional<connect::RowsChunk> batch = co_await batches.recv()) {
    channel.send(json::write_json_text(*batch));
  }
}

// Runs the batcher and the pump side by side as one awaitable, so that the caller can join them
// with the reader as a single partner.
asio::awaitable<ForwardResult> batch_and_pump(connect::RowReceiver rows, const connect::RowProjection& projection,
                                              connect::Limits limits, const platform::Clock& clock,
                                              platform::Clock::time_point started, const IpcChannel& channel) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = platform::make_bounded<connect::RowsChunk>(executor, kReadBatchChannelBatches);
  auto batching = batch_rows(std::move(rows), projection, limits, clock, started, std::move(sender));
  auto pumping = pump_batches(std::move(receiver), channel);
  // Both must run at once: the channel holds a single batch, so a batcher awaited alone would wait
  // for room that nobody makes. The pump returns nothing, so the joined result is the batcher's.
  co_return co_await (std::move(batching) && std::move(pumping));
}

// Holds the sending end of the row channel for the length of the session's read. Once it is gone,
// the batcher sees that no more rows follow.
asio::awaitable<ReaderResult> read_rows(connect::SourceSession& session, const connect::PreparedRead& prepared,
                                        connect::RowSender rows) {
  auto reading = session.run_read(prepared, std::move(rows));
  co_return co_await std::move(reading);
}

}  // namespace

// Prepares the read, then runs two halves at once over a bounded row channel: the session pushes
// rows in, the batcher and pump take them out to the page. Only when both have ended is the
// outcome judged, the closing batch sent and the summary answered. The references are borrowed
// until the coroutine completes.
asio::awaitable<ReadResult> read_into_view(connect::SourceSession& session, const core::ConnectionSpec& connection,
                                           const core::Query& read, const connect::Limits& limits,
                                           platform::Clock& clock, const IpcChannel& channel) {
  // Taken before the preparation, so the time that takes counts in the reported duration and uses
  // up part of the deadline.
  const platform::Clock::time_point started = clock.now();
  // One row more than the limit is asked for, so that a source that just fills the limit differs
  // from one that passes it: with a limit of 1,000, the read is capped at 1,001, and only a
  // 1,001st row shows the excess. At the largest number the addition would wrap to 0, so the limit
  // stays as it is.
  const std::uint64_t cap =
      limits.max_rows == std::numeric_limits<std::uint64_t>::max() ? limits.max_rows : limits.max_rows + 1;
  auto preparing = connect::prepare_read(session, connection, read, cap, clock);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  connect::FieldKinds fields = read_fields(*prepared);
  const connect::RowProjection projection = connect::project_rows_to_columns(*prepared, false);

  const auto executor = co_await asio::this_coro::executor;
  auto [row_sender, row_receiver] = platform::make_bounded<connect::TextRow>(executor, kReadRowChannelRows);
  // A timeout of 0 becomes one second, and the upper bound keeps the value within the signed count
  // it is cast to below.
  const std::uint64_t seconds = std::clamp<std::uint64_t>(limits.timeout_secs, 1, kLongestReadSeconds);
  // Counted from `started`, not from now: with a timeout of 60 seconds and 10 spent on preparing,
  // 50 remain for the rows.
  const auto deadline = started + std::chrono::seconds(static_cast<std::int64_t>(seconds));
  auto reader = read_rows(session, *prepared, std::move(row_sender));
  auto batcher = batch_and_pump(std::move(row_receiver), projection, limits, clock, started, channel);
  // The halves depend on each other, as the reader waits when the row channel is full and the
  // batcher when it is empty. They borrow `prepared`, `projection` and `limits`, which therefore
  // have to stay in this frame until the join is over.
  auto joined = co_await platform::join_under_deadline(clock, deadline, std::move(reader), std::move(batcher));

  // A half without a result did not finish, and this is answered as a timeout too. The check must
  // come first, since the lines below read both results. Batches already sent are not taken back;
  // the page learns of the failure from the command's answer.
  if (joined.deadline_passed || !joined.first || !joined.second) {
    co_return std::unexpected(connect::connect_error_from_kind(connect::ConnectorErrorKind::timeout));
  }
  ForwardResult& forwarded = *joined.second;
  // Checked before the reader's result: a batcher that stops at the limit closes its end, the
  // session's next send fails, and that follow-on error would otherwise hide the real cause.
  if (forwarded && forwarded->limit_reached) co_return std::unexpected(read_limit_error(limits));
  // When both halves failed, the session's error is the one the page sees; the batcher's own comes
  // after it.
  if (!*joined.first) co_return std::unexpected(std::move(joined.first->error()));
  if (!forwarded) co_return std::unexpected(std::move(forwarded.error()));

  // The rows left over after the last full batch, with the totals of the whole read and the mark
  // that ends it. It is sent even when no rows are left, so an empty read also gets its closing
  // batch.
  connect::RowsChunk last{std::move(forwarded->chunk), forwarded->rows, forwarded->bytes,
                          read_elapsed_ms(clock, started), true};
  // Sent here and not through the pump, which has ended by now: this batch comes after the others,
  // and a failed read never gets one.
  channel.send(json::write_json_text(last));
  co_return connect::ReadSummary{forwarded->rows, forwarded->bytes, std::move(fields), read_elapsed_ms(clock, started),
                                 forwarded->dropped_values};
}

// The order matters: the call's arguments, the approval of the text, the password, the session,
// and only then the rows. A refusal at one step keeps the later ones from starting.
asio::awaitable<BodyResult> query_read(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(connect::QueryRead, read, "read");
  auto connection_read = read_whole_connection(call, "read");
  if (!connection_read) co_return text_failure(connection_read.error());
  const core::Connection connection = std::move(*connection_read);
  // The rows travel only through this channel, so a call without one is refused before anything is
  // resolved or opened.
  std::optional<IpcChannel> channel = bind_channel(app->handle, call, "onRows");
  if (!channel) co_return text_failure(command_arg_missing(call.name, "onRows"));

  // Resolving puts the approved text into this query, and the read below runs that same object,
  // not the text as the page sent it.
  core::Query query = std::move(read.query);
  auto resolving = desktop::resolve_approved_query_text(*app->desktop, connection, query);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  auto reading_secret = connection_password(*app, connection);
  std::optional<platform::SecretBytes> secret = co_await std::move(reading_secret);
  // A call that names no limits gets those of a refresh.
  const connect::Limits limits = read.limits.value_or(desktop::kRefreshReadLimits);

  auto opening = open_source_session(*app, connection, secret);
  OpenedSession session = co_await std::move(opening);
  if (!session) {
    // Let go at once on this path, as no session will need the password any more.
    secret.reset();
    // Unlike the connection test, a read shows no certificate, not even one a driver attached.
    session.error().certificate.reset();
    co_return read_failure(std::move(session.error()));
  }

  // Held in this frame because the read borrows the clock by reference until it completes.
  const std::shared_ptr<platform::Clock> clock = platform::real_clock();
  auto reading = read_into_view(**session, connection.settings, query, limits, *clock, *channel);
  ReadResult summary = co_await std::move(reading);
  if (!summary) co_return read_failure(std::move(summary.error()));
  // Reached only after a read that succeeded, so a connection that did not work is never lifted.
  // The answer does not depend on how the lift ends.
  auto lifting = lift_carried_connection(*app, connection);
  co_await std::move(lifting);
  co_return json_answer(*summary);
}

}  // namespace qvr::shell::detail
