#include "qvr-connect/import/import_rows.hpp"

#include <utility>


namespace qvr::connect {

namespace core = tabrix::core;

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

}  // namespace

boost::asio::awaitable<void> stream_import_rows(ImportRowStream stream) {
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
  for (;;) {
    // What is queued is taken at once; a task waits only once the queue is empty.
    std::optional<TextRow> row = stream.rows.try_recv();
    if (!row) {
      if (rows_since_clock != 0) publish_if_due();
      row = co_await stream.rows.recv();
    }
    if (!row) break;
    std::uint64_t blanked = 0;
    // Written straight into the chunk: a record that passes a limit is dropped with the rest of
    // the buffer, so nothing needs to be taken back.
    const std::size_t start = buffer.size();
    if (!append_projected_row(buffer, stream.plan, *row, blanked)) continue;
    counts.dropped += blanked;
    const std::uint64_t length = buffer.size() - start;
    counts.rows += 1;
    counts.bytes += length + 1;
    if (counts.rows > stream.max_rows || counts.bytes > stream.max_bytes) {
      counts.error = connect_error_from_kind(ConnectorErrorKind::limitExceeded);
      stream.progress->publish(counts);
      ImportChunkItem failure = ImportBodyFailure{std::string(kImportLimitExceeded)};
      auto sent = co_await stream.chunks.send(std::move(failure));
      (void)sent;
      co_return;
    }
    buffer.push_back('\n');
    if (buffer.size() >= kImportChunkBytes) {
      ImportChunkItem chunk = std::exchange(buffer, import_rows_fresh_buffer());
      auto sent = co_await stream.chunks.send(std::move(chunk));
      if (!sent) co_return;
    }
    if (++rows_since_clock == kRowsPerClockRead) publish_if_due();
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
