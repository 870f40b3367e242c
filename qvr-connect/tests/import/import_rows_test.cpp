// The row stream of an import over a fake upload that drains the body as the HTTP client would:
// limits end the body with a failure and carry no line, chunks leave at 61,440 bytes of whole
// lines, counts are published every 250 ms of the manual clock and once at the end, rejected rows
// count for nothing, and a read that fails breaks the body off instead of completing it.
#include "qvr-connect/import/import_rows.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace qvr::connect {
namespace {

namespace core = tabrix::core;
namespace asio = boost::asio;
using connect::ColumnKind;
using core::FieldType;
using tabrix::store::test::run_on;
using tabrix::store::test::settle;

connect::ColumnDescription import_rows_column(std::string name, ColumnKind kind, FieldType type) {
  connect::ColumnDescription column;
  column.name = std::move(name);
  column.kind = kind;
  column.tabrix_type = type;
  return column;
}

// One text column "t": the line of a cell of n bytes is 9 + n bytes, its line feed included.
RowProjection import_rows_text_plan() {
  PreparedRead read;
  read.columns = {import_rows_column("t", ColumnKind::Text, FieldType::Text)};
  return project_rows_to_columns(read, false);
}

TextRow import_rows_text(std::string cell) { return TextRow{std::move(cell)}; }

std::string import_rows_line(const std::string& cell) { return "{\"t\":\"" + cell + "\"}\n"; }

// What the fake upload received: the chunks in order, then how the body ended.
struct ImportRowsBody {
  std::vector<std::string> chunks;
  std::optional<ImportBodyFailure> failure;
  bool ended = false;  // the body's normal end
};

// A row stream started on `io` with a fake upload draining its body, the read's side still open.
struct ImportRowsRig {
  explicit ImportRowsRig(std::uint64_t max_rows = 1000, std::uint64_t max_bytes = 1 << 30,
                         RowProjection plan = import_rows_text_plan(), bool drain_body = true) {
    auto [row_sender, row_receiver] = platform::make_bounded<TextRow>(io.get_executor(), kImportRowChannelCapacity);
    auto [chunk_sender, chunk_receiver] =
        platform::make_bounded<ImportChunkItem>(io.get_executor(), kImportChunkChannelCapacity);
    auto [end_sender, end_receiver] = platform::make_oneshot<ReadEnd>(io.get_executor());
    rows.emplace(std::move(row_sender));
    read_end = std::move(end_sender);
    ImportRowStream stream{std::move(plan), max_rows, max_bytes, progress, std::move(row_receiver),
                           std::move(chunk_sender), std::move(end_receiver), clock, clock->now(), {}};
    stream.sink = [this](const connect::ImportProgress& message) { messages.push_back(message); };
    asio::co_spawn(io, stream_import_rows(std::move(stream)), [this](std::exception_ptr) { stream_done = true; });
    if (drain_body) {
      asio::co_spawn(io, drain(import_chunk_stream(std::move(chunk_receiver))), asio::detached);
    } else {
      held_body.emplace(std::move(chunk_receiver));
    }
  }

  asio::awaitable<void> drain(ImportChunkStream body) {
    for (;;) {
      ImportBodyItem item = co_await body.next();
      if (auto* chunk = std::get_if<std::string>(&item)) {
        received.chunks.push_back(std::move(*chunk));
        continue;
      }
      if (auto* failure = std::get_if<ImportBodyFailure>(&item)) received.failure = *failure;
      else received.ended = true;
      // The HTTP client does not ask again after the end; a second ask must still be the end.
      ImportBodyItem again = co_await body.next();
      after_end_is_end = std::holds_alternative<std::monostate>(again);
      co_return;
    }
  }

  void send(TextRow row) {
    auto sent = run_on(io, rows->send(std::move(row)));
    ASSERT_TRUE(sent.has_value());
  }
  void finish(ReadEnd end) {
    rows.reset();
    read_end.send(end);
    settle(io);
  }

  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<ImportProgressState> progress = std::make_shared<ImportProgressState>();
  std::optional<RowSender> rows;
  std::optional<ImportChunkReceiver> held_body;  // the body nobody drains
  platform::OneShotSender<ReadEnd> read_end;
  std::vector<connect::ImportProgress> messages;
  ImportRowsBody received;
  bool after_end_is_end = false;
  bool stream_done = false;
};

}  // namespace

void PrintTo(const ImportCounts& counts, std::ostream* out) {
  *out << "{rows " << counts.rows << ", bytes " << counts.bytes << ", dropped " << counts.dropped << ", error "
       << (counts.error ? counts.error->message : std::string("none")) << "}";
}

namespace {

ConnectorError import_rows_limit_error() { return connect_error_from_kind(ConnectorErrorKind::limitExceeded); }

TEST(StreamImportRows, LimitsCountEveryAcceptedRecordAndEndTheBodyWithoutItsLines) {
  struct Case {
    const char* what;
    std::uint64_t max_rows;
    std::uint64_t max_bytes;
    int rows;  // rows "r0", "r1", … of 11 bytes per line
    ImportCounts counts;
    bool passed;
  };
  const Case cases[] = {
      {"the eleventh of ten rows", 10, 1 << 20, 11, {11, 121, 0, import_rows_limit_error()}, true},
      {"exactly the row limit", 10, 1 << 20, 10, {10, 110, 0, std::nullopt}, false},
      {"bytes equal to three lines pass", 1000, 33, 3, {3, 33, 0, std::nullopt}, false},
      {"the fourth line past three lines' bytes", 1000, 33, 4, {4, 44, 0, import_rows_limit_error()}, true},
      {"one byte short of three lines", 1000, 32, 3, {3, 33, 0, import_rows_limit_error()}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImportRowsRig rig(c.max_rows, c.max_bytes);
    for (int i = 0; i < c.rows; ++i) rig.send(import_rows_text("r" + std::to_string(i % 10)));
    settle(rig.io);
    if (c.passed) {
      // The stream ends at the record that passes, before the read has said anything.
      EXPECT_TRUE(rig.stream_done);
      EXPECT_EQ(rig.progress->counts(), c.counts);
      EXPECT_TRUE(rig.received.chunks.empty());
      EXPECT_EQ(rig.received.failure, ImportBodyFailure{"limit exceeded"});
      EXPECT_TRUE(rig.after_end_is_end);
      // The driver's next send finds the row channel gone.
      auto refused = run_on(rig.io, rig.rows->send(import_rows_text("late")));
      EXPECT_FALSE(refused.has_value());
      continue;
    }
    rig.finish(ReadEnd::Finished);
    EXPECT_TRUE(rig.stream_done);
    EXPECT_EQ(rig.progress->counts(), c.counts);
    ASSERT_EQ(rig.received.chunks.size(), 1u);
    EXPECT_EQ(rig.received.chunks[0].size(), c.counts.bytes);
    EXPECT_TRUE(rig.received.ended);
    EXPECT_FALSE(rig.received.failure);
  }
}

TEST(StreamImportRows, AChunkLeavesOnceItHolds61440BytesOfWholeLines) {
  // 60 lines of 1,024 bytes make 61,440; one byte less keeps the chunk until the end.
  const std::string cell(1015, 'x');
  const std::string shorter(1014, 'x');
  {
    ImportRowsRig rig;
    for (int i = 0; i < 59; ++i) rig.send(import_rows_text(cell));
    rig.send(import_rows_text(shorter));
    settle(rig.io);
    EXPECT_TRUE(rig.received.chunks.empty());
    rig.finish(ReadEnd::Finished);
    ASSERT_EQ(rig.received.chunks.size(), 1u);
    EXPECT_EQ(rig.received.chunks[0].size(), 61439u);
    EXPECT_TRUE(rig.received.ended);
  }
  {
    ImportRowsRig rig;
    for (int i = 0; i < 60; ++i) rig.send(import_rows_text(cell));
    settle(rig.io);
    // Left while the read still goes on.
    ASSERT_EQ(rig.received.chunks.size(), 1u);
    EXPECT_EQ(rig.received.chunks[0].size(), 61440u);
    rig.send(import_rows_text("tail"));
    rig.finish(ReadEnd::Finished);
    ASSERT_EQ(rig.received.chunks.size(), 2u);
    EXPECT_EQ(rig.received.chunks[1], import_rows_line("tail"));
    std::string expected;
    for (int i = 0; i < 60; ++i) expected += import_rows_line(cell);
    EXPECT_EQ(rig.received.chunks[0], expected);
    EXPECT_EQ(rig.progress->counts(), (ImportCounts{61, 61440 + 13, 0, std::nullopt}));
  }
}

TEST(StreamImportRows, CountsArePublishedEvery250MillisecondsAndOnceAtTheEnd) {
  {
    // Within 250 ms: exactly one publication, at the end.
    ImportRowsRig rig;
    for (int i = 0; i < 3; ++i) rig.send(import_rows_text("a"));
    rig.clock->advance(std::chrono::milliseconds(249));
    rig.send(import_rows_text("b"));
    settle(rig.io);
    EXPECT_TRUE(rig.messages.empty());
    EXPECT_EQ(rig.progress->counts(), ImportCounts{});
    rig.finish(ReadEnd::Finished);
    EXPECT_EQ(rig.messages, (std::vector<connect::ImportProgress>{{4, 40, 249}}));
    EXPECT_EQ(rig.progress->counts(), (ImportCounts{4, 40, 0, std::nullopt}));
  }
  {
    // The row that finds 250 ms gone publishes with itself counted; the next waits another 250.
    ImportRowsRig rig;
    rig.send(import_rows_text("a"));
    settle(rig.io);
    rig.clock->advance(std::chrono::milliseconds(250));
    rig.send(import_rows_text("b"));
    settle(rig.io);
    EXPECT_EQ(rig.messages, (std::vector<connect::ImportProgress>{{2, 20, 250}}));
    EXPECT_EQ(rig.progress->counts(), (ImportCounts{2, 20, 0, std::nullopt}));
    rig.clock->advance(std::chrono::milliseconds(100));
    rig.send(import_rows_text("c"));
    settle(rig.io);
    EXPECT_EQ(rig.messages.size(), 1u);
    rig.clock->advance(std::chrono::milliseconds(150));
    rig.send(import_rows_text("d"));
    rig.finish(ReadEnd::Finished);
    EXPECT_EQ(rig.messages, (std::vector<connect::ImportProgress>{{2, 20, 250}, {4, 40, 500}, {4, 40, 500}}));
  }
}

TEST(StreamImportRows, AnEmptyReadSendsNoChunkAndPublishesZeroes) {
  ImportRowsRig rig;
  rig.progress->publish(ImportCounts{9, 9, 9, std::nullopt});
  rig.finish(ReadEnd::Finished);
  EXPECT_TRUE(rig.stream_done);
  EXPECT_TRUE(rig.received.chunks.empty());
  EXPECT_TRUE(rig.received.ended);
  EXPECT_TRUE(rig.after_end_is_end);
  EXPECT_EQ(rig.progress->counts(), ImportCounts{});
  EXPECT_EQ(rig.messages, (std::vector<connect::ImportProgress>{{0, 0, 0}}));
}

TEST(StreamImportRows, RejectedRowsCountForNothingAndBlankedValuesAreCounted) {
  PreparedRead read;
  const connect::ColumnDescription id = import_rows_column("id", ColumnKind::Integer, FieldType::Number);
  const connect::ColumnDescription amount = import_rows_column("amount", ColumnKind::Integer, FieldType::Number);
  read.columns = {id, amount};
  read.filters = {BoundFilter{id, {SourceValue{std::int64_t{2}}}, core::FilterOperator::Gt}};
  ImportRowsRig rig(2, 1 << 20, project_rows_to_columns(read, false));
  // Four rows the filter rejects, then three it accepts: the third passes the limit of 2.
  for (const char* rejected : {"0", "1", "2", "-5"}) rig.send(TextRow{std::string(rejected), std::string("1")});
  rig.send(TextRow{std::string("3"), std::string("x")});
  rig.send(TextRow{std::string("4"), std::string("5")});
  settle(rig.io);
  EXPECT_FALSE(rig.stream_done);
  EXPECT_EQ(rig.progress->counts(), ImportCounts{});
  rig.finish(ReadEnd::Finished);
  ASSERT_EQ(rig.received.chunks.size(), 1u);
  EXPECT_EQ(rig.received.chunks[0], "{\"id\":3,\"amount\":null}\n{\"id\":4,\"amount\":5}\n");
  EXPECT_EQ(rig.progress->counts(), (ImportCounts{2, 43, 1, std::nullopt}));
}

TEST(StreamImportRows, AReadThatFailsBreaksTheBodyOffInsteadOfEndingIt) {
  const std::string cell(1015, 'x');
  struct Case {
    const char* what;
    bool word;  // the read's side says it failed; otherwise it goes without a word
  };
  for (const Case& c : {Case{"the read failed", true}, Case{"the read was dropped", false}}) {
    SCOPED_TRACE(c.what);
    ImportRowsRig rig;
    for (int i = 0; i < 61; ++i) rig.send(import_rows_text(cell));
    settle(rig.io);
    rig.rows.reset();
    settle(rig.io);
    // The channel's close alone says nothing: the stream waits for the read's word.
    EXPECT_FALSE(rig.stream_done);
    EXPECT_FALSE(rig.received.ended);
    if (c.word) {
      rig.read_end.send(ReadEnd::Failed);
    } else {
      auto gone = std::move(rig.read_end);
    }
    settle(rig.io);
    EXPECT_TRUE(rig.stream_done);
    // The full chunk had left; the last line never goes, and the body does not end normally.
    ASSERT_EQ(rig.received.chunks.size(), 1u);
    EXPECT_EQ(rig.received.failure, ImportBodyFailure{"read failed"});
    EXPECT_FALSE(rig.received.ended);
    EXPECT_EQ(rig.progress->counts(), (ImportCounts{61, 61 * 1024, 0, std::nullopt}));
  }
}

TEST(StreamImportRows, AGoneUploadEndsTheStreamAtItsNextChunkWithoutPublishing) {
  const std::string cell(1015, 'x');
  ImportRowsRig rig(1000, 1 << 30, import_rows_text_plan(), false);
  rig.held_body.reset();
  for (int i = 0; i < 59; ++i) rig.send(import_rows_text(cell));
  rig.clock->advance(std::chrono::milliseconds(300));
  // The 60th line fills the chunk, whose send fails before the due publication.
  rig.send(import_rows_text(cell));
  settle(rig.io);
  EXPECT_TRUE(rig.stream_done);
  EXPECT_TRUE(rig.messages.empty());
  EXPECT_EQ(rig.progress->counts(), ImportCounts{});
}

// A read far ahead of the stream leaves thousands of rows queued, which the stream shapes batch by
// batch on tasks of their own: the lines, the chunks' cuts, the counts and a limit passed inside a
// later batch are still exactly those of rows taken one by one.
TEST(StreamImportRows, AQueuedBacklogGoesOutAsRowsTakenOneByOne) {
  PreparedRead read;
  const connect::ColumnDescription id = import_rows_column("id", ColumnKind::Integer, FieldType::Number);
  read.columns = {id, import_rows_column("amount", ColumnKind::Integer, FieldType::Number),
                  import_rows_column("t", ColumnKind::Text, FieldType::Text)};
  read.filters = {BoundFilter{id, {SourceValue{std::int64_t{2}}}, core::FilterOperator::Gt}};
  constexpr int kRows = 5000;
  // Every row's id is its number's last digit, so the filter leaves out three rows in ten all
  // through the read; every seventh amount is no number and is blanked.
  std::vector<std::string> lines;
  std::vector<std::uint64_t> blanked;
  for (int i = 0; i < kRows; ++i) {
    if (i % 10 <= 2) continue;
    const bool blank = i % 7 == 0;
    lines.push_back("{\"id\":" + std::to_string(i % 10) + ",\"amount\":" + (blank ? "null" : std::to_string(i)) +
                    ",\"t\":\"" + std::string(static_cast<std::size_t>(i % 50), 'y') + "\"}\n");
    blanked.push_back(blank ? 1 : 0);
  }
  const auto queue_rows = [](ImportRowsRig& rig) {
    for (int i = 0; i < kRows; ++i) {
      ASSERT_TRUE(rig.rows->send_now(TextRow{std::to_string(i % 10), i % 7 == 0 ? "x" : std::to_string(i),
                                             std::string(static_cast<std::size_t>(i % 50), 'y')}));
    }
  };
  // The chunks and counts of the first `accepted` lines, cut as each line that reaches 61,440
  // bytes cuts them; `whole` keeps the last, partly filled chunk too.
  struct Expected {
    std::vector<std::string> chunks;
    ImportCounts counts;
  };
  const auto expected = [&](std::size_t accepted, bool whole) {
    Expected out;
    std::string chunk;
    for (std::size_t i = 0; i < accepted; ++i) {
      chunk += lines[i];
      out.counts.rows += 1;
      out.counts.bytes += lines[i].size();
      out.counts.dropped += blanked[i];
      if (chunk.size() >= kImportChunkBytes) out.chunks.push_back(std::exchange(chunk, {}));
    }
    if (whole && !chunk.empty()) out.chunks.push_back(chunk);
    return out;
  };
  ASSERT_GT(lines.size(), 3000u);
  {
    SCOPED_TRACE("every row");
    ImportRowsRig rig(kRows, 1 << 30, project_rows_to_columns(read, false));
    queue_rows(rig);
    rig.finish(ReadEnd::Finished);
    const Expected all = expected(lines.size(), true);
    ASSERT_GT(all.chunks.size(), 3u);
    EXPECT_EQ(rig.received.chunks, all.chunks);
    EXPECT_TRUE(rig.received.ended);
    EXPECT_EQ(rig.progress->counts(), all.counts);
  }
  {
    SCOPED_TRACE("the row limit passed in a later batch");
    ImportRowsRig rig(3000, 1 << 30, project_rows_to_columns(read, false));
    queue_rows(rig);
    settle(rig.io);
    EXPECT_TRUE(rig.stream_done);
    // The chunks filled before the limit had left; the failure ends the body after them.
    Expected passed = expected(3000, false);
    EXPECT_EQ(rig.received.chunks, passed.chunks);
    EXPECT_EQ(rig.received.failure, ImportBodyFailure{"limit exceeded"});
    passed = expected(3001, false);
    passed.counts.error = import_rows_limit_error();
    EXPECT_EQ(rig.progress->counts(), passed.counts);
    auto refused = run_on(rig.io, rig.rows->send(import_rows_text("late")));
    EXPECT_FALSE(refused.has_value());
  }
  {
    SCOPED_TRACE("the upload gone");
    ImportRowsRig rig(kRows, 1 << 30, project_rows_to_columns(read, false), false);
    rig.held_body.reset();
    queue_rows(rig);
    settle(rig.io);
    EXPECT_TRUE(rig.stream_done);
    EXPECT_EQ(rig.progress->counts(), ImportCounts{});
    EXPECT_FALSE(rig.rows->send_now(import_rows_text("late")).has_value());
  }
}

TEST(CollectPreviewRecords, KeepsTheOrderLeavesRejectedRowsOutAndGivesNothingForAnEmptyRead) {
  PreparedRead read;
  const connect::ColumnDescription id = import_rows_column("id", ColumnKind::Integer, FieldType::Number);
  read.columns = {id};
  read.filters = {BoundFilter{id, {SourceValue{std::int64_t{0}}}, core::FilterOperator::Gt}};
  const RowProjection plan = project_rows_to_columns(read, false);
  struct Case {
    std::vector<const char*> rows;
    std::string records;  // the records' compact texts, one per line
  };
  const Case cases[] = {{{}, ""}, {{"3", "0", "1", "2", "-1"}, "{\"id\":3}\n{\"id\":1}\n{\"id\":2}\n"}};
  for (const Case& c : cases) {
    asio::io_context io;
    auto [sender, receiver] = platform::make_bounded<TextRow>(io.get_executor(), kImportRowChannelCapacity);
    for (const char* row : c.rows) ASSERT_TRUE(sender.send_now(TextRow{std::string(row)}));
    { auto gone = std::move(sender); }
    const std::vector<core::json::Object> records = run_on(io, collect_preview_records(plan, std::move(receiver)));
    std::string text;
    for (const core::json::Object& record : records) core::json::append_json_line(text, core::json::Value(record));
    EXPECT_EQ(text, c.records);
  }
}

}  // namespace
}  // namespace qvr::connect
