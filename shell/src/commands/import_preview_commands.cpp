// A first look at the rows an import would read, before anything is stored.

#include "commands/import_preview_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "commands/command_bodies.hpp"
#include "commands/source_session.hpp"
#include "ipc/arg_read.hpp"
#include "platform/bounded_channel.hpp"
#include "platform/oneshot.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-connect/import/import_rows.hpp"
#include "qvr-connect/import/read_preparation.hpp"
#include "qvr-connect/query/row_projection.hpp"
#include "qvr-desktop-core/typed/text_resolution.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/source/connection.hpp"

namespace qvr::shell::detail {

namespace {

namespace asio = boost::asio;
namespace connect = qvr::connect;
namespace core = tabrix::core;

using PreviewRecords = std::vector<core::json::Object>;

BodyResult preview_failure(connect::ConnectorError error) {
  return std::unexpected(desktop::with_kind_text(std::move(error)));
}

}  // namespace

asio::awaitable<BodyResult> import_preview(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(core::Connection, connection, "connection");
  QVR_SHELL_ASYNC_ARG(core::Query, read, "query");
  QVR_SHELL_ASYNC_OPTIONAL_ARG(std::uint64_t, asked, "rows");
  // Nothing is read or opened for a text that may not run here.
  auto resolving = desktop::resolve_approved_query_text(*app->desktop, connection, read);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  auto reading = connection_password(*app, connection);
  std::optional<platform::SecretBytes> secret = co_await std::move(reading);
  const std::uint64_t rows = preview_row_count(asked);
  auto opening = open_source_session(*app, connection, secret);
  auto session = co_await std::move(opening);
  if (!session) {
    secret.reset();
    // As with a read shown in the web view, a refused certificate is not offered for pinning here.
    session.error().certificate.reset();
    co_return preview_failure(std::move(session.error()));
  }
  const std::shared_ptr<platform::Clock> clock = platform::real_clock();
  auto previewing = read_import_preview(**session, connection.settings, read, rows, *clock);
  auto preview = co_await std::move(previewing);
  session->reset();
  secret.reset();
  if (!preview) co_return preview_failure(std::move(preview.error()));
  co_return IpcAnswer{IpcAnswerKind::Success, connect::write_import_preview(*preview)};
}

std::uint64_t preview_row_count(std::optional<std::uint64_t> asked) noexcept {
  return asked ? std::min(*asked, kPreviewMostRows) : kPreviewDefaultRows;
}

asio::awaitable<std::expected<connect::ImportPreview, connect::ConnectorError>> read_import_preview(
    connect::SourceSession& session, const core::ConnectionSpec& connection, const core::Query& read,
    std::uint64_t rows, const platform::Clock& clock) {
  // The cap is the preview's length, not a limit: a source with more rows simply stops there.
  auto preparing = connect::prepare_read(session, connection, read, rows, clock);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  const auto executor = co_await asio::this_coro::executor;
  auto [row_sender, row_receiver] = platform::make_bounded<connect::TextRow>(executor, kPreviewRowChannelCapacity);
  auto [done_sender, done_receiver] = platform::make_oneshot<PreviewRecords>(executor);
  // The collector owns its plan and its end of the channel, so that once let go it outlives
  // nothing it needs: it ends when the reader drops the sending end.
  asio::co_spawn(executor,
                 connect::collect_preview_records(connect::project_rows_to_columns(*prepared, false),
                                                  std::move(row_receiver)),
                 [done = std::move(done_sender)](std::exception_ptr failed, PreviewRecords records) mutable {
                   if (!failed) done.send(std::move(records));
                 });

  auto running = session.run_read(*prepared, std::move(row_sender));
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  std::optional<PreviewRecords> records = co_await done_receiver.receive();
  if (!records) co_return std::unexpected(connect::connect_error_from_kind(connect::ConnectorErrorKind::unknown));
  co_return connect::ImportPreview{std::move(prepared->columns), std::move(*records)};
}

}  // namespace qvr::shell::detail
