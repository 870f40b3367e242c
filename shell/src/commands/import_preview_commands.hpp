#pragma once
// The preview's read on a session already open, apart from the command's approval, secret and
// sign-in, so that a session of any kind can be put under it.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "platform/clock.hpp"
#include "qvr-connect/desktop/import_preview.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace qvr::shell::detail {

inline constexpr std::uint64_t kPreviewDefaultRows = 200;
inline constexpr std::uint64_t kPreviewMostRows = 1000;
/// Rows the reader may run ahead of the collector.
inline constexpr std::size_t kPreviewRowChannelCapacity = 256;

/// The rows a preview reads when `asked` for that many (none: the default).
[[nodiscard]] std::uint64_t preview_row_count(std::optional<std::uint64_t> asked) noexcept;

/// The read `read` on `connection` prepared on `session` and capped at `rows`, its rows collected
/// by a task of their own while this coroutine runs the session's read. A failing read answers its
/// error and never the rows that came before it. Everything is borrowed until completion.
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::ImportPreview, qvr::connect::ConnectorError>>
read_import_preview(qvr::connect::SourceSession& session, const tabrix::core::ConnectionSpec& connection,
                    const tabrix::core::Query& read, std::uint64_t rows, const platform::Clock& clock);

}  // namespace qvr::shell::detail
