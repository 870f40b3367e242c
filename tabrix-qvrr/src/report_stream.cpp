/*
 * Writes a report file to a sink member by member, without holding a dataset's rows in memory as a
 * whole. `plan_report_stream` fixes the list of members and passes on a refusal to save;
 * `stream_report_file` then walks that list, sending ready members whole and rows in pieces as
 * pages are read. The manifest goes last, because its row counts are known only once the rows are
 * written. An error from a reader or the sink stops the stream, and what the sink has already
 * received is not taken back.
 */
#include "tabrix-qvrr/report_stream.hpp"

#include <utility>
#include <vector>

#include "tabrix-core/json/write.hpp"
#include "tabrix-qvrr/manifest.hpp"

namespace tabrix::qvrr {
namespace {
namespace report_stream_steps {

namespace asio = boost::asio;
using Done = std::expected<void, std::string>;

// The rows member of `rows` (none: an empty member), its lines written as pages arrive. Returns
// the number of rows written.
asio::awaitable<std::expected<std::uint64_t, std::string>> stream_rows(std::optional<ExportRows>& rows,
                                                                       ReportMemberSink& sink) {
  std::uint64_t count = 0;
  if (!rows) co_return count;
  std::vector<core::json::Value> page;
  std::string piece;
  for (bool more = true; more;) {
    page.clear();
    auto read = co_await rows->next_page(page);
    if (!read) co_return std::unexpected(read.error().to_string());
    more = *read;
    count += page.size();
    for (const core::json::Value& row : page) {
      core::json::append_json_line(piece, row);
      // `piece` carries over from page to page, so small pages do not cause small writes. It is
      // sent once it reaches the limit, and may exceed it by part of the last line.
      if (piece.size() < kRowsPieceBytes) continue;
      auto written = co_await sink.write(piece);
      if (!written) co_return std::unexpected(std::move(written.error()));
      piece.clear();
    }
  }
  if (!piece.empty()) {
    auto written = co_await sink.write(piece);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return count;
}

}  // namespace report_stream_steps
}  // namespace

std::expected<ReportFileStream, ReportFileError> plan_report_stream(ReportExport report) {
  auto plan = plan_report_file(report.file);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return ReportFileStream{std::move(*plan), std::move(report.rows)};
}

boost::asio::awaitable<std::expected<void, std::string>> stream_report_file(ReportFileStream stream,
                                                                            ReportMemberSink& sink) {
  using namespace report_stream_steps;
  ReportFilePlan& plan = stream.plan;
  for (const PlannedMember& member : plan.members) {
    if (!member.rows_of) {
      auto added = co_await sink.add_file(member.name, member.bytes);
      if (!added) co_return std::unexpected(std::move(added.error()));
      continue;
    }
    auto started = co_await sink.start_entry(member.name);
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto count = co_await stream_rows(stream.rows[*member.rows_of], sink);
    if (!count) co_return std::unexpected(std::move(count.error()));
    // One index serves `stream.rows` and the manifest's datasets, so both must keep the order of
    // the file's datasets.
    plan.manifest.datasets[*member.rows_of].row_count = *count;
  }
  const std::string manifest = write_manifest(plan.manifest);
  auto added = co_await sink.add_file("manifest.json", manifest);
  if (!added) co_return std::unexpected(std::move(added.error()));
  co_return Done{};
}

}  // namespace tabrix::qvrr
