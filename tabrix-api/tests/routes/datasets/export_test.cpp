// The dataset export as a client meets it: curl -N over real HTTP gets every row the caller may
// see and then the closing line (an empty dataset only the closing line); in process, through
// every layer of the application, the body's chunks are taken one at a time, so that a revocation
// in the trust blob, a moved engine clock or a changed row rule between two pages ends the body
// with its error line after the pages already taken, and a receiver that went away reads no more.
#include "routes/datasets/export.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "access/caches.hpp"
#include "tabrix-api/http/request_body.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::api::dataset_export_test {
namespace {

using test::Headers;
using test::RouteWorld;
using test::Seed;

constexpr std::uint64_t kRows = 12'001;  // three pages: 5000, 5000, 2001

std::string region_of(std::uint64_t i) { return "R" + std::to_string(i % 3); }

std::vector<std::string> seeded_rows(std::uint64_t count) {
  std::vector<std::string> rows;
  rows.reserve(count);
  for (std::uint64_t i = 1; i <= count; ++i)
    rows.push_back(R"({"Region":")" + region_of(i) + R"(","Amount":)" + std::to_string(i) + "}");
  return rows;
}

/// The lines of the seeded rows `first` to `last`, only those of `only_region` when it is given.
std::string row_lines(std::uint64_t first, std::uint64_t last, const std::string& only_region = "") {
  std::string out;
  for (std::uint64_t i = first; i <= last; ++i) {
    if (!only_region.empty() && region_of(i) != only_region) continue;
    out += R"({"__rowId":)" + std::to_string(i) + R"(,"__version":1,"Region":")" + region_of(i) + R"(","Amount":)" +
           std::to_string(i) + "}\n";
  }
  return out;
}

std::string closing_line(std::uint64_t manifest_version) {
  return R"({"__next":{"cursor":null,"manifestVersion":)" + std::to_string(manifest_version) + "}}\n";
}

/// The seeded dataset "Sales" with a report on it that user 5 may view, who sees the rows of
/// `regions` only; its id and the row rules as saved.
std::pair<std::uint64_t, engine::RowAccessInput> sales_for_viewer(Seed& seed, std::vector<std::string> regions) {
  const std::uint64_t sales = seed.dataset("Sales", {"Region", "Amount:number"}, seeded_rows(kRows));
  seed.grant_report(seed.report("Board", {sales}), 5, core::AccessLevel::View);
  engine::RowAccessInput rules;
  rules.enabled = true;
  rules.field_names = {"Region"};
  rules.users[5] = {{"Region", std::move(regions)}};
  seed.row_access(sales, rules);
  return {sales, std::move(rules)};
}

std::uint64_t manifest_version(RouteWorld& world, std::uint64_t dataset) {
  const auto manifest = world.run(engine::current_manifest(*world.state.engine, 7, dataset, std::nullopt));
  EXPECT_TRUE(manifest) << manifest.error().to_string();
  return manifest ? manifest->version : 0;
}

/// The export of `dataset` answered in process, its body still to be taken.
http::Response start_export(RouteWorld& world, std::uint64_t dataset, const Headers& headers) {
  http::Request request{"GET", "/v1/datasets/" + std::to_string(dataset) + "/export?owner=7", 11, {}};
  for (const auto& [name, value] : headers) request.fields.add(name, value);
  http::MemoryBody none;
  return world.run(world.app->serve(request, none));
}

/// The body's next chunk; nothing once it has ended.
std::optional<std::string> next(RouteWorld& world, http::Response& answer) {
  auto item = world.run(answer.stream.receiver().recv());
  if (!item) return std::nullopt;
  EXPECT_FALSE(item->error) << *item->error;
  return std::move(item->chunk);
}

class DatasetExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RouteWorld::can_mint()) GTEST_SKIP() << "no Node to sign tokens";
  }

  std::uint64_t manifest_version(std::uint64_t dataset) { return dataset_export_test::manifest_version(world, dataset); }

  /// What curl -N prints for the export: the head, then the body.
  std::pair<std::string, std::string> curl(const std::string& target, const Headers& headers) {
    std::string command = "curl -sN -i 'http://127.0.0.1:" + std::to_string(world.port()) + target + "'";
    for (const auto& [name, value] : headers) command += " -H '" + name + ": " + value + "'";
    const auto out = core::test::run_program(command);
    EXPECT_TRUE(out) << command;
    if (!out) return {};
    const auto end = out->find("\r\n\r\n");
    if (end == std::string::npos) return {*out, ""};
    return {out->substr(0, end + 2), out->substr(end + 4)};
  }

  RouteWorld world;
  Seed seed{world};
};

TEST_F(DatasetExportTest, CurlGetsEveryRowThenTheClosingLine) {
  if (!core::test::has_program("curl")) GTEST_SKIP() << "no curl";
  const std::uint64_t sales = seed.dataset("Sales", {"Region", "Amount:number"}, seeded_rows(kRows));
  const std::uint64_t empty = seed.dataset("Empty", {"Region"});
  const Headers owner = world.person(5, {test::member_of(7, core::AccountRole::Owner)});

  const auto [head, body] = curl("/v1/datasets/" + std::to_string(sales) + "/export?owner=7", owner);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("content-type: application/x-ndjson\r\n"), std::string::npos) << head;
  EXPECT_EQ(body, row_lines(1, kRows) + closing_line(manifest_version(sales)));

  const auto [empty_head, empty_body] = curl("/v1/datasets/" + std::to_string(empty) + "/export", owner);
  EXPECT_EQ(empty_body, closing_line(manifest_version(empty))) << empty_head;

  const auto [filtered_head, filtered] =
      curl("/v1/datasets/" + std::to_string(sales) + "/export?filter=%7B%22Region%22:%5B%22R2%22%5D%7D", owner);
  EXPECT_EQ(filtered, row_lines(1, kRows, "R2") + closing_line(manifest_version(sales))) << filtered_head;

  const auto [refused_head, refused] = curl("/v1/datasets/" + std::to_string(sales) + "/export?filter=%5B%5D", owner);
  EXPECT_EQ(refused_head.substr(0, refused_head.find("\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(refused.rfind(R"({"error":"invalid","message":"filter: )", 0), 0u) << refused;

  const auto [malformed_head, malformed] =
      curl("/v1/datasets/" + std::to_string(sales) + "/export?filter=%7B%22Region%22:%5B%22R%FF%22%5D%7D", owner);
  EXPECT_EQ(malformed_head.substr(0, malformed_head.find("\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(malformed, R"({"error":"invalid","message":"filter: invalid unicode code point at line 1 column 14"})");
}

TEST_F(DatasetExportTest, ARowLimitedReaderGetsOnlyItsRows) {
  if (!core::test::has_program("curl")) GTEST_SKIP() << "no curl";
  const std::uint64_t sales = sales_for_viewer(seed, {"R1"}).first;

  const auto [head, body] = curl("/v1/datasets/" + std::to_string(sales) + "/export?owner=7",
                                 world.person(5, {test::member_of(7, core::AccountRole::Viewer)}));
  EXPECT_EQ(body, row_lines(1, kRows, "R1") + closing_line(manifest_version(sales))) << head;
}

// Each change lands between the first page and the second: the first page arrives whole, then the
// body ends with the change's line and nothing after it.
TEST_F(DatasetExportTest, AChangeBetweenPagesEndsTheBodyWithItsLine) {
  enum class Change { Revoke, Expire, Narrow };
  const std::pair<Change, const char*> cases[] = {{Change::Revoke, R"({"__error":"stale"})"},
                                                  {Change::Expire, R"({"__error":"expired"})"},
                                                  {Change::Narrow, R"({"__error":"accessRevoked"})"}};
  for (const auto& [change, line] : cases) {
    RouteWorld here;
    Seed seeds(here);
    auto [sales, rules] = sales_for_viewer(seeds, {"R0", "R1", "R2"});
    http::Response answer =
        start_export(here, sales, here.person(5, {test::member_of(7, core::AccountRole::Viewer)}));
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_TRUE(answer.stream);
    EXPECT_EQ(next(here, answer), row_lines(1, 5'000)) << line;
    switch (change) {
      case Change::Revoke: {
        const std::string blob = R"({"keys":[)" +
                                 core::test::trust_key_json("k1", test::route_world_detail::Minter::get()->public_pem()) +
                                 R"(],"revocations":[{"userId":5,"issuedBefore":"2099-01-01T00:00:00Z"}]})";
        ASSERT_TRUE(here.run(here.trust_documents.put_object(here.state.settings->trust_file, blob)));
        ASSERT_TRUE(here.run(auth::reload_trust_blob(*here.state.trust)));
        break;
      }
      case Change::Expire:
        here.engine_clock->set_wall(
            std::chrono::system_clock::time_point(std::chrono::seconds(test::route_world_detail::kExpires)));
        break;
      case Change::Narrow:
        rules.users[5] = {{"Region", {"R1"}}};
        seeds.row_access(sales, rules);
        here.state.access->forget_row_rules(7, sales);
        break;
    }
    EXPECT_EQ(next(here, answer), std::string(line) + "\n");
    EXPECT_EQ(next(here, answer), std::nullopt) << line;
  }
}

TEST_F(DatasetExportTest, PagesAreReadOnlyWhenAskedForAndNoneOnceTheReceiverIsGone) {
  const std::uint64_t sales = seed.dataset("Sales", {"Region", "Amount:number"}, seeded_rows(kRows));
  const Headers owner = world.person(5, {test::member_of(7, core::AccountRole::Owner)});
  const long engine_holders = world.state.engine.use_count();

  // While the first page is sent the second is read, and no page after it while nobody asks.
  http::Response whole = start_export(world, sales, owner);
  ASSERT_TRUE(whole.stream);
  const int before_export = world.reads();
  EXPECT_EQ(next(world, whole), row_lines(1, 5'000));
  store::test::settle(world.io);
  const int read_ahead = world.reads();
  store::test::settle(world.io);
  EXPECT_EQ(world.reads(), read_ahead) << "nobody asked for the second page";
  std::string rest;
  while (auto chunk = next(world, whole)) rest += *chunk;
  EXPECT_EQ(rest, row_lines(5'001, kRows) + closing_line(manifest_version(sales)));
  EXPECT_GT(world.reads(), before_export);

  http::Response left = start_export(world, sales, owner);
  ASSERT_TRUE(left.stream);
  EXPECT_EQ(next(world, left), row_lines(1, 5'000));
  store::test::settle(world.io);
  const int when_left = world.reads();
  left.stream.reset();
  store::test::settle(world.io);
  EXPECT_EQ(world.reads(), when_left) << "the client went: no page read after it";
  EXPECT_EQ(world.state.engine.use_count(), engine_holders) << "the stream's task ended and let its state go";
}

}  // namespace
}  // namespace tabrix::api::dataset_export_test
