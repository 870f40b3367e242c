#pragma once
// GET "/datasets/{id}/export": every record of one dataset version the caller may see, as one
// streamed NDJSON body read page by page while it is sent. The status and head go out before the
// first page, so what goes wrong later is the body's last line instead of its closing line.
//
// The handler runs the route steps (extraction with `ExportQuery`, the read target and
// the replay arguments; the dataset id; view access; the read version; the replay arguments), reads
// the `filter`, opens the read once (`open_dataset_for_route`, inside the replay arguments' scope,
// which covers the opening only), looks the caller's row restriction up and answers 200 with the
// stream. It takes no request permit: an export may run for minutes.
//
// Each page of the stream re-decides whether the caller may still read: the body is
// - one chunk per page of `kExportPageRecords` records, each record's row
//   (`record_to_export_row`) on a line, the last page followed by
//   {"__next":{"cursor":null,"manifestVersion":M}};
// - or, ending it before the next page, {"__error":"stale"} when the trust store revoked the
//   caller's user after its token was issued, {"__error":"expired"} once the engine's clock in
//   whole seconds reached the token's `exp`, {"__error":"accessRevoked"} when view access is
//   refused or the caller's row restriction differs from the one the export began with, or
//   {"__error":E} with the engine error's text when a page cannot be read.
//
// A chunk is made only when the body's receiver asks for it, and a receiver that went away (the
// client left) ends the reading. So that reading and sending overlap, the page after the one just
// made is read while that one is sent: it is held unread until its checks pass, and dropped when
// they do not, so no more than two pages are held and nothing read after a failed check is sent.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/oneshot.hpp"
#include "routes/datasets/export_row.hpp"
#include "access/authorize.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/queries/dataset_query.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::api {

/// The records of one page of an export.
inline constexpr std::uint64_t kExportPageRecords = 5'000;

/// What an export reads, fixed when it begins; the stream owns its copies.
struct DatasetExport {
  ApiState state;
  core::Principal person;
  std::uint64_t workspace = 0;
  std::uint64_t dataset = 0;
  /// The opened read; every page comes from it.
  std::shared_ptr<engine::GenerationView> view;
  /// The caller's row restriction when the export began; each page is read through it and
  /// compared against the one looked up again.
  ItemAccess rows;
  std::optional<engine::FieldValues> filter;
};

/// The pages of one export, one chunk per call.
class DatasetExportStream {
 public:
  explicit DatasetExportStream(DatasetExport read);

  /// The next chunk of the body: a page's lines (the last one followed by the closing line) or an
  /// error line; nothing once the body has ended.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> next_chunk();

  /// Waits for the page read ahead, if one is in flight, and drops it: a read handed to the
  /// blocking pool runs to its end, and the stream's task ends only after it so that nothing it
  /// started outlives the body.
  boost::asio::awaitable<void> settle();

 private:
  using PageRead = std::expected<engine::DatasetRowPage, engine::EngineError>;

  /// The error line of `code`, which ends the body.
  [[nodiscard]] std::string end_with_error(std::string_view code);
  /// Starts reading the page after `cursor_` on a task of its own, which owns what it reads.
  void start_page_read(const boost::asio::any_io_executor& executor);

  DatasetExport read_;
  ExportRowForm form_;
  std::shared_ptr<const core::RowFilter> rows_;
  std::shared_ptr<const std::optional<engine::FieldValues>> filter_;
  std::optional<qvr::platform::OneShotReceiver<PageRead>> next_page_;
  std::uint64_t cursor_ = 0;
  bool more_ = true;
};

/// The export's body: a task on `executor` making one chunk of `stream` each time the receiver asks
/// for one, until the body ends or the receiver is gone.
[[nodiscard]] http::ChunkReceiver dataset_export_stream(const boost::asio::any_io_executor& executor,
                                                        DatasetExportStream stream);

// The export route's handler is `handler::get_dataset_export` (routes/route_handlers.hpp).

}  // namespace tabrix::api
