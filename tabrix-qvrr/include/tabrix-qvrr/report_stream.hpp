#pragma once
// A report file written while it goes out: the members of the package's one layout
// (`plan_report_file`) handed to an archive writer in file order, each dataset's rows read page by
// page into its "rows.ndjson" entry as it is written, and "manifest.json" last, once the rows it
// counts have all been written. Memory stays bounded by a page of rows and one piece of the rows
// member, whatever the datasets' sizes.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-qvrr/report_export.hpp"
#include "tabrix-qvrr/report_file_error.hpp"
#include "tabrix-qvrr/writer.hpp"

namespace tabrix::qvrr {

/// What a streamed package is written into: the archive writer of the caller. Each call fails with
/// the text of what went wrong (the receiving side left, a refused name or size).
class ReportMemberSink {
 public:
  using Done = std::expected<void, std::string>;
  virtual ~ReportMemberSink() = default;
  /// A whole member whose bytes are known.
  [[nodiscard]] virtual boost::asio::awaitable<Done> add_file(std::string_view name, std::string_view bytes) = 0;
  /// Begins a member written piecewise through `write`, its size and checksum following its data.
  [[nodiscard]] virtual boost::asio::awaitable<Done> start_entry(std::string_view name) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Done> write(std::string_view bytes) = 0;
};

/// The most bytes of a rows member gathered before they are written on.
inline constexpr std::size_t kRowsPieceBytes = 262'144;

/// A report file laid out for streaming: the layout (`plan_report_file` of the export's file,
/// whose manifest counts no rows yet) and, per dataset, what its rows are read from.
struct ReportFileStream {
  ReportFilePlan plan;
  std::vector<std::optional<ExportRows>> rows;
};

/// The layout of `report`, or `DatasetNotSavable` as `write_report_file` refuses, before anything
/// is written.
[[nodiscard]] std::expected<ReportFileStream, ReportFileError> plan_report_stream(ReportExport report);

/// Writes `stream` into `sink`: every member of the layout, in its order, a rows member as a
/// streamed entry filled from its `ExportRows` (empty without one) in pieces of about
/// `kRowsPieceBytes`, every other member whole, then "manifest.json" with each dataset's
/// `rowCount` the number of rows written. The bytes of each member equal those `write_report_file`
/// gives for the same rows.
///
/// Fails with the first failure's text: a page read's engine error or the sink's. Nothing is
/// written after a failure; finishing the archive is the caller's.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> stream_report_file(ReportFileStream stream,
                                                                                          ReportMemberSink& sink);

}  // namespace tabrix::qvrr
