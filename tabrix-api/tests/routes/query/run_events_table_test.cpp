// The batchStart and resultEnd lines of POST /v1/query as a client reads them over real HTTP: the
// line a batch starts on (one more for every line feed before it, counted in the editor's UTF-16
// units, a lone carriage return starting no line, the request's line offset added), and the
// result-set counter each resultEnd carries (one more for each result set begun, none for a
// statement without rows, the same again when no result set was begun between two ends, which
// no script gives and the sink is driven to directly).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "routes/route_world.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "query/event_sink.hpp"

namespace tabrix::api::run_events_table_test {
namespace {

using test::route_answers::shown;
using test::RouteWorld;

// The lines of the stream whose event is one of `events`, in order.
std::vector<std::string> run_event_lines(const std::string& stream, const std::vector<std::string>& events) {
  std::vector<std::string> kept;
  std::size_t from = 0;
  for (std::size_t at; (at = stream.find('\n', from)) != std::string::npos; from = at + 1) {
    const std::string line = stream.substr(from, at - from);
    for (const std::string& event : events)
      if (line.starts_with(R"({"event":")" + event + "\"")) kept.push_back(line);
  }
  return kept;
}

class RunEventsTable : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto opened = world.http("POST", "/v1/query/sessions?owner=7", RouteWorld::launch_key());
    std::smatch id;
    ASSERT_TRUE(std::regex_search(opened.body, id, std::regex(R"re("sessionId":"([^"]+)")re"))) << shown(opened);
    session = id[1].str();
  }

  // The stream of a run of `script` (a JSON text) at `line_offset`, read to its end.
  std::string run_stream(const std::string& script, std::uint64_t line_offset) {
    const std::string body =
        fmt::format(R"({{"sessionId":"{}","text":{},"lineOffset":{}}})", session, script, line_offset);
    const auto answer = world.http("POST", "/v1/query?owner=7", test::with_json(RouteWorld::launch_key()), body);
    EXPECT_EQ(answer.status, 200) << shown(answer);
    return answer.body;
  }

  RouteWorld world;
  std::string session;
};

TEST_F(RunEventsTable, BatchStartsAreOnTheLineTheirFirstCharacterIsOn) {
  struct Case {
    const char* what;
    const char* script;  // a JSON text
    std::uint64_t offset;
    std::vector<std::uint64_t> lines;
  };
  const std::vector<Case> cases = {
      {"a batch at the start of the script", R"("SELECT 1 AS [a]")", 0, {1}},
      {"the offset is added to the first line", R"("SELECT 1 AS [a]")", 20, {21}},
      {"after the script's third line feed", R"("SELECT 1 AS [a]\nSELECT 2 AS [b]\nGO\nSELECT 3 AS [c]")", 5, {6, 9}},
      {"a character above U+FFFF before the batch counts two units",
       R"("SELECT '\ud83d\ude00\ud83d\ude00' AS [a]\nGO\nSELECT 2 AS [b]")", 0, {1, 3}},
      {"a carriage return and line feed start one line", R"("SELECT 1 AS [a]\r\nGO\r\nSELECT 2 AS [b]")", 0, {1, 3}},
      {"a carriage return alone starts none", R"("SELECT 'x\ry' AS [a]\nGO\nSELECT 2 AS [b]")", 0, {1, 3}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      expected.push_back(fmt::format(R"({{"event":"batchStart","batch":{},"line":{}}})", i + 1, c.lines[i]));
    EXPECT_EQ(run_event_lines(run_stream(c.script, c.offset), {"batchStart"}), expected) << c.what;
  }
}

TEST_F(RunEventsTable, EachResultEndCarriesTheSetsBegunSoFar) {
  struct Case {
    const char* what;
    const char* script;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"two result sets of one batch differ by one",
       R"("SELECT 1 AS [a]\nSELECT 2 AS [b]")",
       {R"({"event":"resultStart","set":1,"columns":[{"name":"a","type":"number","source":null}]})",
        R"({"event":"resultEnd","set":1,"rows":1,"truncated":false})",
        R"({"event":"resultStart","set":2,"columns":[{"name":"b","type":"number","source":null}]})",
        R"({"event":"resultEnd","set":2,"rows":1,"truncated":false})"}},
      {"the counter runs on across batches and past a statement without rows",
       R"("SELECT 1 AS [a]\nGO\nPRINT 'between'\nSELECT 2 AS [b]")",
       {R"({"event":"resultStart","set":1,"columns":[{"name":"a","type":"number","source":null}]})",
        R"({"event":"resultEnd","set":1,"rows":1,"truncated":false})",
        R"({"event":"resultStart","set":2,"columns":[{"name":"b","type":"number","source":null}]})",
        R"({"event":"resultEnd","set":2,"rows":1,"truncated":false})"}},
  };
  for (const Case& c : cases) {
    const std::string stream = run_stream(c.script, 0);
    EXPECT_EQ(run_event_lines(stream, {"resultStart", "resultEnd"}), c.lines) << c.what << ":\n" << stream;
  }
}

TEST(RunEventsSink, AResultEndWithNoSetBegunSinceCarriesTheSameCounter) {
  boost::asio::io_context io;
  auto [sender, receiver] = http::make_download_channel(io.get_executor());
  EventSink sink(std::move(sender), std::make_shared<const std::string>("SELECT 1"),
                 std::make_shared<std::atomic<bool>>(false), 0);
  sink.result_end(0, false);  // before any set: the counter is 0
  sink.result_start({});
  sink.result_end(1, false);
  sink.result_end(2, true);
  sink.result_start({});
  sink.result_end(3, false);
  sink.flush_events();
  std::string stream;
  while (auto item = receiver.try_recv()) stream += item->chunk;
  EXPECT_EQ(run_event_lines(stream, {"resultEnd"}),
            (std::vector<std::string>{R"({"event":"resultEnd","set":0,"rows":0,"truncated":false})",
                                      R"({"event":"resultEnd","set":1,"rows":1,"truncated":false})",
                                      R"({"event":"resultEnd","set":1,"rows":2,"truncated":true})",
                                      R"({"event":"resultEnd","set":2,"rows":3,"truncated":false})"}));
}

}  // namespace
}  // namespace tabrix::api::run_events_table_test
