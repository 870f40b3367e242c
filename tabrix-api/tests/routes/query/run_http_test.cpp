// POST /v1/query through the whole application with the in-process query store: a dataset made
// and filled through the dataset routes, a session opened through the session routes, then
// scripts posted and their streams read to the end, as a client reads them. Also the refusals in
// their order, a cancel through the cancel route, a client that goes away mid-stream, and the
// limits of a run for an Ask question.
#include "routes/query/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "credentials/credential_fixture.hpp"
#include "query/workbench_state.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-query/run/ask_limits.hpp"

namespace tabrix::api::query_run_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Calls that pass no headers of their own use these, so they go out as JSON. The import in `SetUp`
// passes another content type because its body is one JSON object per line.
Headers launch_key(std::string content_type = "application/json") {
  return {{"authorization", "Bearer " + std::string(test::kLaunchKey)}, {"content-type", std::move(content_type)}};
}

// Status and body in one string, so a single comparison checks both and a failure prints both. An
// empty body still leaves the space, which is why a bare 204 is compared with "204 ".
std::string answer(const http::Response& r) { return std::to_string(r.status) + " " + r.body; }

// Fixture that gives each test its own Sales dataset and an open query session. Requests go
// straight into `app->serve` on the world's io_context, and a started run comes back as a response
// whose stream is still unread. A test can therefore send further requests while it holds that
// response, and decides itself when to read or drop it.
class QueryRunRoute : public test::CredentialTest {
 protected:
  void SetUp() override {
    CredentialTest::SetUp();
    // A skip in the base `SetUp` only returns from that function, so it has to be checked here
    // before `world` is used.
    if (IsSkipped()) return;
    // The state comes before the app, because the route handlers are built from `*state`.
    state.emplace(test::workbench_state(world->pool, world->io.get_executor(), world->wall_clock));
    app = world->app(default_server_settings(), api_route_handlers(*state));
    // The PUT to id 0 makes a new dataset; its real id is read from the answer and used in every
    // later path and expectation.
    const auto made = call("PUT", "/v1/datasets/0?owner=7",
                           R"({"name":"Sales","fields":[{"name":"Region","type":"text"},{"name":"Amount","type":"number"}]})");
    std::smatch id;
    ASSERT_TRUE(std::regex_search(made.body, id, std::regex(R"("datasetId":(\d+))"))) << answer(made);
    sales = std::stoull(id[1].str());
    // The expected numbers of the tests rest on these three rows: North 3 + 4 = 7, South 5, a
    // count of 3 and a sum of 12.
    const auto imported = call("POST", fmt::format("/v1/datasets/{}/import?owner=7&importId=first", sales),
                               "{\"Region\":\"North\",\"Amount\":3}\n{\"Region\":\"South\",\"Amount\":5}\n"
                               "{\"Region\":\"North\",\"Amount\":4}\n",
                               launch_key("application/x-ndjson"));
    ASSERT_EQ(imported.status, 200) << answer(imported);
    const auto opened = call("POST", "/v1/query/sessions?owner=7", "");
    std::smatch sid;
    ASSERT_TRUE(std::regex_search(opened.body, sid, std::regex(R"re("sessionId":"([^"]+)")re"))) << answer(opened);
    session = sid[1].str();
  }

  http::Response call(const std::string& method, const std::string& target, std::string body,
                      const Headers& headers = launch_key()) {
    // `request` and `memory` may be locals because `run_on` returns only once `serve` has given
    // its response.
    http::Request request{method, target, 11, {}};
    for (const auto& [name, value] : headers) request.fields.add(name, value);
    http::MemoryBody memory{std::move(body)};
    return store::test::run_on(world->io, app->serve(request, memory));
  }
  http::Response post(const std::string& members) {
    // `members` is pasted right behind the session id, so it must be empty or begin with a comma,
    // and it must already be valid JSON.
    return call("POST", "/v1/query?owner=7", fmt::format(R"({{"sessionId":"{}"{}}})", session, members));
  }

  // The whole stream of a started run, read to its end.
  std::string read_all(http::Response& r) {
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the next line returns before the missing stream is touched.
    EXPECT_TRUE(r.stream.has_value());
    if (!r.stream) return {};
    http::ChunkReceiver& receiver = r.stream.receiver();
    // The coroutine refers to the lambda's capture, and the lambda is a temporary. It lives to the
    // end of this statement, and `run_on` has finished the coroutine by then.
    return store::test::run_on(world->io, [&receiver]() -> asio::awaitable<std::string> {
      std::string all;
      while (auto item = co_await receiver.recv()) all += item->chunk;
      co_return all;
    }());
  }
  static std::vector<std::string> lines_of(const std::string& all) {
    std::vector<std::string> out;
    std::size_t from = 0;
    // Only text closed by a line feed becomes a line: "a\nb" gives just "a", so a stream cut off
    // inside a line loses that tail.
    for (std::size_t at; (at = all.find('\n', from)) != std::string::npos; from = at + 1)
      out.push_back(all.substr(from, at - from));
    return out;
  }
  std::vector<std::string> run_lines(const std::string& members) {
    http::Response r = post(members);
    EXPECT_EQ(r.status, 200) << answer(r);
    return lines_of(read_all(r));
  }

  // Optional because it can be built only once the base has made `world`. Declared before `app`,
  // it is destroyed after this fixture's hold on the app is released.
  std::optional<ApiState> state;
  std::shared_ptr<const App> app;
  std::uint64_t sales = 0;
  std::string session;
};

TEST_F(QueryRunRoute, AGroupByStreamsItsRowsAndEndsWithDoneAndTheVersionRead) {
  http::Response r = post(R"(,"text":"SELECT [Region], SUM([Amount]) AS [Total] FROM [Sales] GROUP BY [Region] ORDER BY [Region]")");
  ASSERT_EQ(r.status, 200) << answer(r);
  EXPECT_EQ(r.fields.first("content-type"), "application/x-ndjson");
  EXPECT_EQ(r.fields.first("cache-control"), "no-store");
  const std::vector<std::string> got = lines_of(read_all(r));
  ASSERT_EQ(got.size(), 7u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[2], R"(["North",7.0])");
  EXPECT_EQ(got[3], R"(["South",5.0])");
  // The pattern must match the whole line, so `versions` may hold the Sales id and nothing else.
  EXPECT_TRUE(std::regex_match(got.back(), std::regex(fmt::format(R"(\{{"event":"done","elapsedMs":\d+,"versions":\{{"{}":\d+\}}\}})", sales))))
      << got.back();
}

TEST_F(QueryRunRoute, ABadTableFilterIsOneErrorAtTheOffsetLineThenDone) {
  const std::vector<std::string> got =
      run_lines(fmt::format(R"(,"text":"SELECT 1 AS [x]","lineOffset":9,"tableFilters":{{"{}":"[Nowhere] = 1","{}":"(("}})",
                            sales + 1000, sales));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with(fmt::format(R"({{"event":"error","code":50006,"line":10,"start":0,"end":0,"text":"tableFilters[{}]: )", sales)))
      << got[0];
  EXPECT_TRUE(got[1].starts_with(R"({"event":"done",)")) << got[1];
}

TEST_F(QueryRunRoute, NoScriptIsRefusedOnlyAfterTheSessionStep) {
  // This body is wrong twice, with an unknown session and no script. The 404 shows that the
  // session is looked up first; the same lack of a script in a real session gives the 400 below.
  EXPECT_EQ(answer(call("POST", "/v1/query?owner=7", R"({"sessionId":"6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b"})")),
            R"(404 {"error":"notFound","message":"no such query session; it may have expired"})");
  EXPECT_EQ(answer(post("")), R"(400 {"error":"invalid","message":"send text or structured"})");
  EXPECT_EQ(post(R"(,"text":"")").status, 200) << "an empty text is a script";
}

TEST_F(QueryRunRoute, MaxRowsZeroShowsOneRow) {
  const std::vector<std::string> got = run_lines(R"(,"maxRows":0,"text":"SELECT [Region] FROM [Sales]")");
  ASSERT_GE(got.size(), 4u);
  // Sales has three rows, but the limit of 0 is raised to 1. One row is sent, at index 2, and the
  // end line after it says the result was cut.
  EXPECT_EQ(got[3], R"({"event":"resultEnd","set":1,"rows":1,"truncated":true})");
}

TEST_F(QueryRunRoute, EachChangeCommitsOneVersionThatTheRunsLaterReadsSee) {
  const std::vector<std::string> before = run_lines(R"(,"text":"SELECT COUNT(*) AS [n] FROM [Sales]")");
  std::smatch version;
  ASSERT_TRUE(std::regex_search(before.back(), version, std::regex(R"re("versions":\{"\d+":(\d+)\})re"))) << before.back();
  const std::uint64_t first = std::stoull(version[1].str());

  // The `\n` in these raw literals stays a backslash and an n, which is the line feed escape of
  // the JSON body.
  const std::vector<std::string> got = run_lines(
      R"(,"text":"INSERT INTO [Sales] ([Region], [Amount]) VALUES ('East', 2)\n)"
      R"(SELECT COUNT(*) AS [n] FROM [Sales]\n)"
      R"(UPDATE [Sales] SET [Amount] = 10 WHERE [Region] = 'East'\n)"
      R"(SELECT SUM([Amount]) AS [s] FROM [Sales]\n)"
      R"(DELETE FROM [Sales] WHERE [Region] = 'East'\n)"
      R"(SELECT COUNT(*) AS [n] FROM [Sales]")");
  std::vector<std::string> rows;
  for (const std::string& line : got) {
    EXPECT_FALSE(line.starts_with(R"({"event":"error")")) << line;
    if (line.starts_with("[")) rows.push_back(line);
  }
  // The insert makes 4 rows. The update turns East's 2 into 10, so the sum is 3 + 5 + 4 + 10 = 22,
  // and the delete leaves 3 rows again.
  EXPECT_EQ(rows, (std::vector<std::string>{"[4.0]", "[22.0]", "[3.0]"}));
  EXPECT_EQ(got.back().substr(got.back().find(R"("versions")")),
            fmt::format(R"("versions":{{"{}":{}}}}})", sales, first + 3))
      << "three changes, three versions, the last one read";
}

// Statements enough that the run cannot end while the cancel and the later requests are served:
// a temp table doubled to 3,072 rows, then read back 40 times (under the 50 result sets of a run),
// so the stream passes a full chunk long before the last statement, which leaves #finished behind.
std::string long_script() {
  std::string text = R"(,"maxRows":100000,"text":"SELECT [Region] INTO #t FROM [Sales]\n)";
  // Each pass doubles the table: 3 rows times 2 to the 10th is 3,072. The doubled backslash here
  // gives the same JSON escape as the raw literal above.
  for (int i = 0; i < 10; ++i) text += "INSERT INTO #t SELECT [Region] FROM #t\\n";
  for (int i = 0; i < 40; ++i) text += "SELECT [Region] FROM #t\\n";
  // The closing quote ends the JSON string opened in the first line, so nothing can be appended to
  // the script after this.
  return text + "SELECT 1 AS [x] INTO #finished\"";
}

bool finished_left_behind(const http::Response& temps) { return temps.body.find("finished") != std::string::npos; }

// The control for the cancel and the dropped client: unless `#finished` shows up after an
// undisturbed run, its absence in those tests would prove nothing.
TEST_F(QueryRunRoute, TheLongScriptLeftAloneRunsToItsLastStatement) {
  const std::vector<std::string> got = run_lines(long_script());
  for (const std::string& line : got) ASSERT_FALSE(line.starts_with(R"({"event":"error")")) << line;
  EXPECT_TRUE(finished_left_behind(call("GET", "/v1/query/sessions/" + session + "/temps?owner=7", "")));
}

TEST_F(QueryRunRoute, ASecondScriptInTheTabIsBusyUntilTheFirstHasEnded) {
  http::Response first = post(long_script());
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(answer(post(R"(,"text":"SELECT 1 AS [x]")")),
            R"(409 {"error":"busy","message":"a script is already running in this query tab"})");
  EXPECT_EQ(answer(call("POST", "/v1/query/sessions/" + session + "/cancel?owner=7", "")), "204 ");
  // The cancel is only a request to stop. The stream is read to its end first, so that the next
  // post meets a run that has ended.
  read_all(first);
  EXPECT_EQ(post(R"(,"text":"SELECT 1 AS [x]")").status, 200) << "the ended run gave its slots back";
}

TEST_F(QueryRunRoute, ACancelThroughTheCancelRouteEndsTheRunWithTheCancelThenDone) {
  http::Response r = post(long_script());
  ASSERT_EQ(r.status, 200) << answer(r);
  EXPECT_EQ(answer(call("POST", "/v1/query/sessions/" + session + "/cancel?owner=7", "")), "204 ");
  const std::vector<std::string> got = lines_of(read_all(r));
  // The size is unsigned, so the index of the last line but one is valid only with at least two
  // lines. Counting from the end leaves room for whatever was streamed before the cancel.
  ASSERT_GE(got.size(), 2u);
  EXPECT_TRUE(got[got.size() - 2].starts_with(R"({"event":"error","code":50008,)")) << got[got.size() - 2];
  EXPECT_NE(got[got.size() - 2].find(R"("text":"Query was cancelled")"), std::string::npos);
  EXPECT_TRUE(got.back().starts_with(R"({"event":"done",)"));
  EXPECT_FALSE(finished_left_behind(call("GET", "/v1/query/sessions/" + session + "/temps?owner=7", "")))
      << "the script stopped before its last statement";
}

TEST_F(QueryRunRoute, AClientThatGoesAwayStopsTheRunAndTheTabIsFreeOnceItEnded) {
  {
    http::Response r = post(long_script());
    ASSERT_EQ(r.status, 200) << answer(r);
  }  // the client drops the body unread
  // The run notices at its first full chunk; until it has ended, the tab stays busy.
  http::Response next = post(R"(,"text":"SELECT 1 AS [x]")");
  // Each 409 lets the io_context run one handler, then asks again. `restart` is needed because a
  // context that has stopped would return from `run_one` without doing anything. The bound turns a
  // run that never ends into a failed assertion instead of an endless loop.
  for (int tries = 0; next.status == 409 && tries < 100000; ++tries) {
    world->io.restart();
    world->io.run_one();
    next = post(R"(,"text":"SELECT 1 AS [x]")");
  }
  ASSERT_EQ(next.status, 200) << answer(next);
  read_all(next);
  EXPECT_FALSE(finished_left_behind(call("GET", "/v1/query/sessions/" + session + "/temps?owner=7", "")))
      << "the abandoned script stopped before its last statement";
}

TEST(PostedRunLimits, AnAskQuestionRunsAtMostTenSecondsAndShowsAtMost51Rows) {
  QuerySettings settings;
  // A fixed time point instead of the real clock, so the deadlines can be compared exactly.
  const auto now = std::chrono::steady_clock::time_point{} + 1000s;
  core::Principal person;
  person.user_id = 1;
  // Without an Ask scope the default time limit is 30 seconds. The row limit is kept between 1 and
  // the configured maximum: 500 stays, 0 becomes 1 and 10,000,000 is cut.
  EXPECT_EQ(posted_run_limits(settings, person, "s", 500, now).deadline, now + 30s);
  EXPECT_EQ(posted_run_limits(settings, person, "s", 500, now).max_result_rows, 500u);
  EXPECT_EQ(posted_run_limits(settings, person, "s", 0, now).max_result_rows, 1u);
  EXPECT_EQ(posted_run_limits(settings, person, "s", 10'000'000, now).max_result_rows, settings.max_row_limit);

  core::AskScope ask;
  ask.session_id = "s";
  person.ask = ask;
  const query::QueryLimits asked = posted_run_limits(settings, person, "s", 500, now);
  EXPECT_EQ(asked.deadline, now + 10s);
  EXPECT_EQ(asked.max_result_rows, query::kAskMaxResultRows);
  ASSERT_TRUE(asked.ask);
  EXPECT_TRUE(asked.ask->own_session);
  // `own_session` holds only when the session of the run is the one named in the scope.
  EXPECT_FALSE(posted_run_limits(settings, person, "other", 500, now).ask->own_session);
  // The shorter limit wins: a setting of 5 seconds is below the 10 for Ask, so the scope never
  // lengthens a run.
  settings.workbench_time_limit = 5s;
  EXPECT_EQ(posted_run_limits(settings, person, "s", 500, now).deadline, now + 5s);
}

}  // namespace
}  // namespace tabrix::api::query_run_test
