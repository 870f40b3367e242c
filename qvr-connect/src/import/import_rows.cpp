#include "qvr-connect/import/import_rows.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <utility>

#include "platform/started.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
namespace asio = boost::asio;

void ImportProgressState::publish(const ImportCounts& counts) {
  std::lock_guard lock(mutex_);
  counts_ = counts;
}

ImportCounts ImportProgressState::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

namespace {

std::uint64_t import_rows_elapsed_ms(platform::Clock::time_point started, platform::Clock::time_point now) {
  if (now <= started) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

void import_rows_publish(const ImportRowStream& stream, const ImportCounts& counts) {
  if (stream.sink) {
    const connect::ImportProgress message{counts.rows, counts.bytes,
                                       import_rows_elapsed_ms(stream.run_started, stream.clock->now())};
    stream.sink(message);
  }
  stream.progress->publish(counts);
}

std::string import_rows_fresh_buffer() {
  std::string buffer;
  buffer.reserve(kImportChunkReserve);
  return buffer;
}

// The lines of one batch of rows, shaped away from the row stream's task: the accepted rows' lines
// back to back, each with its line feed, and per line where it ends and how many of its values
// were blanked.
struct ShapedLine {
  std::size_t end = 0;
  std::uint64_t blanked = 0;
};
struct ShapedRows {
  std::string text;
  std::vector<ShapedLine> lines;
};

// The rows are dropped here too: on a task of its own, freeing them costs the row stream nothing
// either.
ShapedRows import_rows_shape_now(const RowProjection& plan, std::vector<TextRow> rows) {
  ShapedRows out;
  out.lines.reserve(rows.size());
  for (const TextRow& row : rows) {
    std::uint64_t blanked = 0;
    if (!append_projected_row(out.text, plan, row, blanked)) continue;
    out.text.push_back('\n');
    out.lines.push_back(ShapedLine{out.text.size(), blanked});
  }
  rows.clear();
  return out;
}

asio::awaitable<ShapedRows> import_rows_shape(std::shared_ptr<const RowProjection> plan, std::vector<TextRow> rows) {
  // A task spawned from the executor's own thread starts on it at once; the post lets the stream go
  // on while another thread shapes.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return import_rows_shape_now(*plan, std::move(rows));
}

using ShapingRows = std::deque<platform::Started<ShapedRows>>;

// Batches still being shaped when the stream ends early are awaited, so that none outlives it.
asio::awaitable<void> import_rows_settle(ShapingRows& shaping) {
  while (!shaping.empty()) {
    ShapedRows dropped = co_await shaping.front().wait();
    (void)dropped;
    shaping.pop_front();
  }
}

}  // namespace

boost::asio::awaitable<void> stream_import_rows(ImportRowStream stream) {
  const auto executor = co_await asio::this_coro::executor;
  const auto plan = std::make_shared<const RowProjection>(std::move(stream.plan));
  ImportCounts counts;
  std::string buffer = import_rows_fresh_buffer();
  auto last_published = stream.clock->now();
  // The clock is read once per burst of rows, not per row: before waiting for more, and every
  // `kRowsPerClockRead` rows of a burst that does not end.
  constexpr std::size_t kRowsPerClockRead = 256;
  std::size_t rows_since_clock = 0;
  const auto publish_if_due = [&] {
    rows_since_clock = 0;
    const auto now = stream.clock->now();
    if (now - last_published < kImportPublishInterval) return;
    last_published = now;
    import_rows_publish(stream, counts);
  };
  // Batches in row order; the lines of the oldest go out while the later ones are shaped.
  ShapingRows shaping;
  bool rows_ended = false;
  for (;;) {
    // What is queued is taken at once; the stream waits for rows only once every row it took has
    // gone out, so that nothing it received is held back while the read is slow.
    std::optional<ShapedRows> next;
    while (!next && !rows_ended && shaping.size() < kImportShapesInFlight) {
      std::vector<TextRow> batch;
      if (stream.rows.try_recv_some(batch, kImportShapeRows) == 0) {
        if (!shaping.empty()) break;
        if (rows_since_clock != 0) publish_if_due();
        std::optional<TextRow> row = co_await stream.rows.recv();
        if (!row) {
          rows_ended = true;
          break;
        }
        batch.push_back(std::move(*row));
        stream.rows.try_recv_some(batch, kImportShapeRows - 1);
      }
      // A read that keeps no full batch queued is slower than the stream: its rows are shaped
      // here, where they cost no hand-off and go out as soon as they came.
      if (batch.size() < kImportShapeRows && shaping.empty()) {
        next = import_rows_shape_now(*plan, std::move(batch));
      } else {
        shaping.push_back(platform::start_now(executor, import_rows_shape(plan, std::move(batch))));
      }
    }
    if (!next) {
      if (shaping.empty()) break;
      next = co_await shaping.front().wait();
      shaping.pop_front();
    }
    const ShapedRows& shaped = *next;
    std::size_t start = 0;
    for (const ShapedLine& line : shaped.lines) {
      const std::size_t length = line.end - start;
      counts.dropped += line.blanked;
      counts.rows += 1;
      counts.bytes += length;
      if (counts.rows > stream.max_rows || counts.bytes > stream.max_bytes) {
        // The buffered lines go with the failure: the import must store nothing.
        counts.error = connect_error_from_kind(ConnectorErrorKind::limitExceeded);
        stream.progress->publish(counts);
        stream.rows.close();
        ImportChunkItem failure = ImportBodyFailure{std::string(kImportLimitExceeded)};
        auto sent = co_await stream.chunks.send(std::move(failure));
        (void)sent;
        co_await import_rows_settle(shaping);
        co_return;
      }
      buffer.append(shaped.text, start, length);
      start = line.end;
      if (buffer.size() >= kImportChunkBytes) {
        ImportChunkItem chunk = std::exchange(buffer, import_rows_fresh_buffer());
        auto sent = co_await stream.chunks.send(std::move(chunk));
        if (!sent) {
          stream.rows.close();
          co_await import_rows_settle(shaping);
          co_return;
        }
      }
      if (++rows_since_clock == kRowsPerClockRead) publish_if_due();
    }
  }
  // The row channel closes as the read ends, before the read's side can say how; wait for its word.
  const std::optional<ReadEnd> end = co_await stream.read_end.receive();
  if (!end || *end == ReadEnd::Failed) {
    import_rows_publish(stream, counts);
    ImportChunkItem failure = ImportBodyFailure{std::string(kImportReadFailed)};
    auto sent = co_await stream.chunks.send(std::move(failure));
    (void)sent;
    co_return;
  }
  if (!buffer.empty()) {
    ImportChunkItem chunk = std::move(buffer);
    auto sent = co_await stream.chunks.send(std::move(chunk));
    (void)sent;
  }
  import_rows_publish(stream, counts);
}

ImportChunkStream::ImportChunkStream(ImportChunkReceiver chunks)
    : chunks_(std::make_shared<ImportChunkReceiver>(std::move(chunks))) {}

boost::asio::awaitable<ImportBodyItem> ImportChunkStream::next() {
  if (ended_) co_return ImportBodyItem{std::monostate{}};
  std::optional<ImportChunkItem> item = co_await chunks_->recv();
  if (!item) {
    ended_ = true;
    co_return ImportBodyItem{std::monostate{}};
  }
  if (auto* failure = std::get_if<ImportBodyFailure>(&*item)) {
    ended_ = true;
    co_return ImportBodyItem{std::move(*failure)};
  }
  co_return ImportBodyItem{std::move(std::get<std::string>(*item))};
}

ImportChunkStream import_chunk_stream(ImportChunkReceiver chunks) { return ImportChunkStream(std::move(chunks)); }

boost::asio::awaitable<std::vector<core::json::Object>> collect_preview_records(RowProjection plan, RowReceiver rows) {
  std::vector<core::json::Object> records;
  for (;;) {
    std::optional<TextRow> row = co_await rows.recv();
    if (!row) break;
    std::uint64_t blanked = 0;
    std::optional<core::json::Object> record = project_row(plan, *row, blanked);
    if (record) records.push_back(std::move(*record));
  }
  co_return records;
}

}  // namespace qvr::connect
