// The run's event stream as its client reads it: the exact lines, the chunks they travel in, line
// numbers in the editor's units, and a client that has gone. Every line also goes through Python's
// own JSON reader (NaN and the infinities refused), which must read it back to the same compact text.
#include "query/event_sink.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::api::event_sink_test {
namespace {

using query::FormulaValue;
using query::ResultColumn;
using query::ValueKind;

// Reads each line strictly and prints it again in compact form, one a line.
constexpr const char* kPythonLines = R"(
import json, sys
def refuse(name):
    raise ValueError("not JSON: " + name)
for line in open(sys.argv[1], encoding="utf-8").read().split("\n"):
    if line:
        value = json.loads(line, parse_constant=refuse)
        print(json.dumps(value, separators=(",", ":"), ensure_ascii=False))
)";

// Both ends of one download channel in a single struct, so a test plays the runner through `sink`
// and the client through `receiver` on one thread. The io_context is never run: the tests use only
// calls that return at once. Members are destroyed in reverse order, so the sink and the receiver
// go before the context their channel was made on.
struct Stream {
  explicit Stream(std::string script = {}, std::uint64_t line_offset = 0) {
    // The binding named `receiver` hides the member, hence `this->` on the next line.
    auto [sender, receiver] = http::make_download_channel(io.get_executor());
    this->receiver.emplace(std::move(receiver));
    sink = std::make_unique<EventSink>(std::move(sender), std::make_shared<const std::string>(std::move(script)),
                                       cancel, line_offset);
  }
  // The chunks handed on so far.
  std::vector<std::string> chunks() {
    // Takes out whatever is queued and stops at the first empty answer, without waiting. Each call
    // therefore returns only what arrived since the one before.
    std::vector<std::string> out;
    while (auto item = receiver->try_recv()) out.push_back(std::move(item->chunk));
    return out;
  }
  std::string text() {
    std::string out;
    for (const std::string& chunk : chunks()) out += chunk;
    return out;
  }

  boost::asio::io_context io;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  // Optional so that a test can destroy the receiving end with reset() while the sink lives on.
  std::optional<http::ChunkReceiver> receiver;
  std::unique_ptr<EventSink> sink;
};

// Returns the lines without their line feeds. Text after the last line feed is left out of the
// result and fails the check instead: "a\nb" gives {"a"} with `from` at 2 and a size of 3. Empty
// text passes and gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text.substr(from, at - from));
  EXPECT_EQ(from, text.size()) << "the stream ends with a line feed";
  return lines;
}

// Python reads every line back to the same text.
void expect_python_reads(const std::vector<std::string>& lines) {
  // GTEST_SKIP and ASSERT_TRUE return from this helper only, so the calling test goes on with its
  // next statement. Callers compare the lines with their own expectations first, which holds even
  // where Python is missing.
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  auto printed = core::test::python_output(kPythonLines, lines);
  ASSERT_TRUE(printed.has_value()) << "python refused a line";
  EXPECT_EQ(split_lines(*printed), lines);
}

TEST(EventSink, EveryEventLineInOrder) {
  // With offset 10 the script's first line is reported as 11. Position 14 is the second SELECT,
  // after two line feeds, so its line is 10 + 3 = 13. Positions 21 to 24 enclose "[x]", the end
  // being one past the bracket.
  Stream s("SELECT 1\nGO\n  SELECT [x]", 10);
  const ResultColumn columns[] = {{"Region", query::ColumnOrigin{"Region", 12}, ValueKind::Text},
                                  {"n", std::nullopt, ValueKind::Number},
                                  {"mixed", std::nullopt, ValueKind::Mixed}};
  s.sink->batch_start(1, 0);
  s.sink->result_start(columns);
  const FormulaValue row[] = {FormulaValue::text("North \"quoted\"\t"), FormulaValue::number(2.5),
                              FormulaValue::boolean(true)};
  s.sink->result_row(row);
  s.sink->result_end(1, false);
  // Sent after set 1 has ended and before set 2 starts, the plan still carries "set":1.
  s.sink->plan(query::new_plan_node("Scan", "sales"));
  s.sink->message("(1 row affected)");
  s.sink->batch_start(2, 14);
  s.sink->result_start({});
  s.sink->result_end(0, true);
  s.sink->error(query::ScriptError::at("Invalid column name 'x'.", 207, 21, 24));
  core::json::Value temps = *core::json::parse_value(R"([{"name":"t","rows":3,"columns":[{"name":"a","type":"text"}]}])");
  s.sink->temp_tables(temps);
  query::StatementBinding binding;
  binding.statement = 1;
  binding.canonical_text = "SELECT 1";
  binding.columns = {ResultColumn{"a", std::nullopt, ValueKind::Number},
                     ResultColumn{"b", query::ColumnOrigin{"B", 4}, ValueKind::Text}};
  s.sink->statement_bound(binding);
  // The versions are passed with 12 first and must come out by number, 2 before 12; sorted as
  // text, "12" would lead.
  s.sink->write_done(17, {{12, 3}, {2, 9}});
  // chunks() also empties the channel, but as nothing has been sent yet, the text read after the
  // flush is still the whole stream.
  EXPECT_TRUE(s.chunks().empty()) << "a small stream waits for the final flush";
  s.sink->flush_events();

  const std::vector<std::string> lines = split_lines(s.text());
  const std::vector<std::string> expected = {
      R"({"event":"batchStart","batch":1,"line":11})",
      R"({"event":"resultStart","set":1,"columns":[{"name":"Region","type":"text","source":{"datasetId":12,"field":"Region"}},)"
      R"({"name":"n","type":"number","source":null},{"name":"mixed","type":"any","source":null}]})",
      R"(["North \"quoted\"\t",2.5,true])",
      R"({"event":"resultEnd","set":1,"rows":1,"truncated":false})",
      R"({"event":"plan","set":1,"plan":{"op":"Scan","detail":"sales","rowsIn":null,"rowsOut":0}})",
      R"x({"event":"message","text":"(1 row affected)"})x",
      R"({"event":"batchStart","batch":2,"line":13})",
      R"({"event":"resultStart","set":2,"columns":[]})",
      R"({"event":"resultEnd","set":2,"rows":0,"truncated":true})",
      R"({"event":"error","code":207,"line":13,"start":21,"end":24,"text":"Invalid column name 'x'."})",
      R"({"event":"temps","tables":[{"name":"t","rows":3,"columns":[{"name":"a","type":"text"}]}]})",
      R"({"statement":1,"canonicalText":"SELECT 1","reads":[],"columns":[{"name":"a","type":"number","source":null},)"
      R"({"name":"b","type":"text","source":{"datasetId":4,"field":"B"}}],"rowLevel":false,"estimatedRows":null,)"
      R"("indexes":[],"event":"bound"})",
      R"({"event":"done","elapsedMs":17,"versions":{"2":9,"12":3}})",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(s.sink->result_sets(), 2u);
  expect_python_reads(lines);
}

TEST(EventSink, CellsOfEveryKind) {
  Stream s;
  // Blank, empty text and NaN must each become null, as must both infinities in the next row,
  // since JSON has no way to write those numbers. A single space stays text, and false stays
  // false.
  const FormulaValue row[] = {FormulaValue::blank(), FormulaValue::text(""),
                              FormulaValue::number(std::numeric_limits<double>::quiet_NaN()),
                              FormulaValue::boolean(false)};
  s.sink->result_row(row);
  const FormulaValue others[] = {FormulaValue::number(std::numeric_limits<double>::infinity()),
                                 FormulaValue::number(-std::numeric_limits<double>::infinity()),
                                 FormulaValue::number(-0.25), FormulaValue::text(" "),
                                 FormulaValue::text("Zürich \xF0\x9F\x98\x80 \x01")};
  s.sink->result_row(others);
  s.sink->flush_events();
  const std::vector<std::string> lines = split_lines(s.text());
  EXPECT_EQ(lines, (std::vector<std::string>{"[null,null,null,false]",
                                             "[null,null,-0.25,\" \",\"Zürich \xF0\x9F\x98\x80 \\u0001\"]"}));
  expect_python_reads(lines);
}

TEST(EventSink, ChunksHoldAtLeast64KiBOfWholeLinesExceptTheLast) {
  Stream s;
  const ResultColumn columns[] = {{"id", std::nullopt, ValueKind::Number}, {"name", std::nullopt, ValueKind::Text}};
  s.sink->result_start(columns);
  std::vector<std::string> sent;
  // At about 30 bytes a row this makes some 600,000 bytes, meant to overfill the channel while
  // nobody receives; the ASSERT_GT below stops the test if it did not.
  constexpr int kRows = 20'000;
  for (int i = 0; i < kRows; ++i) {
    // Rows of different lengths, so that no chunk boundary falls on a round number by chance.
    const FormulaValue row[] = {FormulaValue::number(i), FormulaValue::text(std::string(static_cast<std::size_t>(i % 37), 'x'))};
    s.sink->result_row(row);
  }
  s.sink->result_end(kRows, false);
  s.sink->write_done(1, {});
  // Asked before chunks() on the next line, which empties the channel and so makes room again.
  const bool held = s.sink->backlogged();
  const std::vector<std::string> before_flush = s.chunks();
  // The channel has just been drained, so what the sink still held can now go out.
  s.sink->flush_events();
  std::vector<std::string> chunks = before_flush;
  for (std::string& last : s.chunks()) chunks.push_back(std::move(last));

  ASSERT_GT(chunks.size(), http::kDownloadChannelCapacity + 1);
  EXPECT_EQ(before_flush.size(), http::kDownloadChannelCapacity)
      << "past the channel's capacity the sink holds its chunk until the runner waits for room";
  EXPECT_TRUE(held);
  std::string all;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The last chunk is whatever the final flush found left, so it may be of any size.
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].size(), kEventChunkBytes) << "chunk " << i;
    }
    EXPECT_EQ(chunks[i].back(), '\n') << "chunk " << i << " ends inside a line";
    all += chunks[i];
  }
  const std::vector<std::string> lines = split_lines(all);
  // The three extra lines are resultStart, resultEnd and done. Row 0 follows resultStart at index
  // 1, and its text of length 0 arrives as null.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRows) + 3);
  EXPECT_EQ(lines[1], R"([0.0,null])");
  EXPECT_EQ(lines.back(), R"({"event":"done","elapsedMs":1,"versions":{}})");
  expect_python_reads(lines);

  s.sink->flush_events();
  EXPECT_TRUE(s.chunks().empty()) << "an empty buffer sends nothing";
}

TEST(EventSink, LineNumbersCountUtf16UnitsAndTheOffset) {
  struct Case {
    const char* script;
    std::uint64_t position;
    std::uint64_t offset;
    // The offset plus one plus the line feeds before the position. A position past the end counts
    // the whole script: "a\nb" at 99 gives 0 + 1 + 1 = 2.
    std::uint64_t line;
  };
  const Case cases[] = {
      {"", 0, 0, 1},
      {"", 7, 4, 5},
      {"SELECT 1", 0, 10, 11},
      {"a\nb\nc", 4, 10, 13},  // the third line, posted at offset 10
      {"a\nb\nc", 3, 0, 2},    // the line feed itself is still on line 2
      {"a\r\nb", 3, 0, 2},
      {"a\rb", 2, 0, 1},  // a carriage return alone starts no line
      // Two emoji take four units: position 4 is the line feed, position 5 the "x" after it.
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\nx", 4, 0, 1},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\nx", 5, 0, 2},
      {"\xC3\xA9\n\xE2\x82\xAC\nx", 4, 0, 3},  // two-byte and three-byte characters count one
      {"a\nb", 99, 0, 2},
  };
  for (const Case& c : cases) {
    Stream s(c.script, c.offset);
    EXPECT_EQ(s.sink->line_of(c.position), c.line) << c.script << " @" << c.position;
    // The same position sent through an error event must give the line that line_of gave.
    s.sink->error(query::ScriptError::at("e", 102, c.position, c.position));
    s.sink->flush_events();
    EXPECT_NE(s.text().find("\"line\":" + std::to_string(c.line) + ","), std::string::npos) << c.script;
  }
}

TEST(EventSink, AClosedChannelSetsTheCancelFlagAndDropsTheRest) {
  Stream s;
  // Far too short to fill a chunk, the message stays in the sink's buffer, so the lost client goes
  // unnoticed until the flush.
  s.sink->message("before");
  s.receiver.reset();  // the client has gone
  EXPECT_FALSE(s.cancel->load()) << "nothing was sent yet";
  s.sink->flush_events();
  EXPECT_TRUE(s.cancel->load());

  // A full chunk after the client went sets the flag as well.
  Stream full;
  full.receiver.reset();
  const FormulaValue row[] = {FormulaValue::text(std::string(1000, 'r'))};
  // Each row takes 1,005 bytes with brackets, quotes and line feed: 65 rows make 65,325 bytes and
  // 66 make 66,330, just past 64 KiB. The limit of 100 ends the loop if the flag is never set.
  for (int i = 0; i < 100 && !full.cancel->load(); ++i) full.sink->result_row(row);
  EXPECT_TRUE(full.cancel->load()) << "the first failed send sets the flag, before any flush";
  // With the client gone there is no output to compare; these calls only have to return.
  full.sink->write_done(0, {});
  full.sink->flush_events();
}

}  // namespace
}  // namespace tabrix::api::event_sink_test
