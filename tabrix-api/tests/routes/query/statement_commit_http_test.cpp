// A Workbench statement that changes more rows than the commit path takes in one batch, over real
// HTTP, with a replacing import let in the moment the commit first gives the dataset's lease back:
// the statement's changes were all published as one version by then, so the import lands after
// them and the run answers every row as changed in that version, never the newer generation's
// refusal over rows already applied.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::api::statement_commit_test {
namespace {

using namespace std::chrono_literals;
using test::RouteWorld;
using test::Seed;

constexpr int kRows = 1'200;  // past the 1,000 operations of one commit batch

std::vector<std::string> lines_of(const std::string& all) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at; (at = all.find('\n', from)) != std::string::npos; from = at + 1)
    out.push_back(all.substr(from, at - from));
  return out;
}

TEST(WorkbenchStatementCommit, AStatementPastOneBatchIsOneVersionThatAGenerationMoveRightAfterLeavesWhole) {
  RouteWorld world;
  std::vector<std::string> rows;
  for (int i = 0; i < kRows; ++i) rows.push_back(fmt::format(R"({{"Region":"r{}","Amount":{}}})", i, i));
  const std::uint64_t sales = Seed(world).dataset("Sales", {"Region:text", "Amount:number"}, rows);
  const auto pins = [&] {
    auto read = world.run(engine::dataset_pins(*world.state.engine, 7, sales));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? (*read)->current : 0;
  };
  const std::uint64_t before = pins();

  const auto opened = world.http("POST", "/v1/query/sessions?owner=7", RouteWorld::launch_key());
  std::smatch session;
  ASSERT_TRUE(std::regex_search(opened.body, session, std::regex(R"re("sessionId":"([^"]+)")re"))) << opened.body;
  const std::string body = fmt::format(R"({{"sessionId":"{}","text":"UPDATE [Sales] SET [Amount] = [Amount] + 1 WHERE TRUE"}})",
                                       session[1].str());

  // The first lease write of the commit takes the lease, the second gives it back.
  world.faults->add_hook({"lease given back", fmt::format("*datasets/{}/lease", sales), store::HookPoint::When::After,
                          store::HookPoint::Action::Block, 1});
  world.port();
  // The run may wait on the world's runtime, which this thread runs while it waits for the hook and
  // for the answer; both are told to it by a handler posted there.
  bool held = false;
  bool reached = false;
  bool answered = false;
  const auto run_until = [&](const bool& done) {
    auto busy = boost::asio::make_work_guard(world.io);
    world.io.restart();
    while (!done) world.io.run_one();
  };
  core::test::HttpAnswer ran;
  std::thread client([&] {
    ran = world.http("POST", "/v1/query?owner=7", test::with_json(RouteWorld::launch_key()), body);
    boost::asio::post(world.io, [&] { answered = true; });
  });
  std::thread waiter([&] {
    const bool got = world.faults->wait_for_hook("lease given back", 20s);
    boost::asio::post(world.io, [&, got] { held = got, reached = true; });
  });
  run_until(reached);
  waiter.join();
  std::expected<void, engine::EngineError> replaced;
  if (held) {
    std::vector<core::json::Object> fresh{core::json::Object{{"Region", core::json::Value("new")},
                                                             {"Amount", core::json::Value(0)}}};
    replaced = world.run(test::route_world_detail::import_rows(*world.state.engine, 7, sales, 1, std::move(fresh),
                                                               "replace"));
  }
  world.faults->release_hook("lease given back");
  run_until(answered);
  client.join();
  ASSERT_TRUE(held) << "the commit never gave the lease back: " << ran.status << " " << ran.body;
  ASSERT_TRUE(replaced) << replaced.error().to_string();

  EXPECT_EQ(ran.status, 200) << ran.body;
  const std::vector<std::string> lines = lines_of(ran.body);
  for (const std::string& line : lines) EXPECT_FALSE(line.starts_with(R"({"event":"error")")) << line;
  EXPECT_EQ(pins(), before + 2) << "the statement's one version, then the import's";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(lines.back().find(R"("versions")")),
            fmt::format(R"("versions":{{"{}":{}}}}})", sales, before + 1));
}

}  // namespace
}  // namespace tabrix::api::statement_commit_test
