#pragma once
// The read into the web view on a session already open, apart from the command's approval,
// secret and sign-in, so that a session of any kind can be put under it.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>

#include "platform/clock.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "qvr-connect/desktop/source_read.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "ipc/channel.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace qvr::shell::detail {

/// Rows the session may read ahead of the batcher.
inline constexpr std::size_t kReadRowChannelRows = 1'024;

/// The read `read` (its text already resolved) on `connection`, prepared on `session` one row past
/// `limits.max_rows` and streamed to `channel` in batches, the session's read and the batcher joined
/// under a deadline of `limits.timeout_secs` (0 counting as 1) from the moment this is called,
/// which also starts "elapsedMs" and "durationMs". The channel takes every batch, so nothing the
/// page does ends the read. A failure, first match wins: the deadline (`timeout`), a passed limit
/// (`limitExceeded`), the session's read; then no last message is sent. Else the last message,
/// "done" set, and the summary. Everything is borrowed until completion.
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::ReadSummary, qvr::connect::ConnectorError>>
read_into_view(qvr::connect::SourceSession& session, const tabrix::core::ConnectionSpec& connection,
               const tabrix::core::Query& read, const qvr::connect::Limits& limits, platform::Clock& clock,
               const IpcChannel& channel);

}  // namespace qvr::shell::detail
