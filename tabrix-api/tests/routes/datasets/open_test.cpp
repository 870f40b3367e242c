// Opening a dataset for the records and export routes over a real engine: which version the view
// shows and which live result `live` names, for kept, stored-result and live datasets, under the
// access's share and an asked version; and the API answers of a missing dataset or version.
#include "routes/datasets/open.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/live_test_support.hpp"

namespace tabrix::api {
namespace dataset_open_test {
namespace {

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;

// The tests call put_bound_schema first, then put_versions, then open. The stored versions stay
// the same from test to test, while the binding mode and source decide how they are shown.
class DatasetOpenTest : public ::testing::Test, protected engine::test::EngineFixture {
 protected:
  void put_bound_schema(core::BindingMode mode, core::BindingSource source, bool with_query = false) {
    // With with_query the schema gets a list of sources that is present but empty. Without it
    // there is no list at all, which is a different value to bound_schema.
    auto query_sources = with_query ? std::optional<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{})
                                    : std::nullopt;
    put_schema(kTenant, engine::test::bound_schema(kDataset, mode, std::move(source), query_sources));
  }
  /// Version 1 holds stored rows, 2 and 3 live results; 3 is the latest and share 55 holds 2.
  void put_versions() {
    engine::test::put_live_result_versions(*this, kTenant, kDataset);
    // The three ways of choosing lead to different versions: the plain pin to 1, the latest to 3
    // and share 55 to 2. A read that follows the wrong pin therefore shows a wrong number.
    auto p = pins(1, 4);
    p.latest = 3;
    p.shares[55] = 2;
    put_pins(kTenant, kDataset, p);
  }
  // The share of the access is passed beside the scope, which can carry another one in share_key.
  // The default scope is built anew at each call, so calls that leave it out do not share one.
  std::expected<RouteRead, ApiError> open(std::optional<std::uint64_t> version, std::optional<std::uint64_t> share,
                                          engine::ReadScope scope = engine::ReadScope::for_request(),
                                          std::uint64_t dataset = kDataset) {
    return run(open_dataset_for_route(scope, version, engine, share, kTenant, dataset));
  }
};

TEST_F(DatasetOpenTest, AKeptDatasetHasNoLiveResultEvenWhenAVersionIsNamed) {
  put_bound_schema(core::BindingMode::Kept, core::QuerySource{});
  put_versions();
  // Share 55 is passed both times, yet without a version the view shows the pinned 1 and not the
  // share's 2. Naming 2 shows version 2, still without a live result.
  for (std::optional<std::uint64_t> version : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{2}}) {
    auto read = open(version, 55);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->view->manifest->version, version.value_or(1));
    EXPECT_FALSE(read->live.has_value());
  }
}

TEST_F(DatasetOpenTest, TheLiveResultNamesTheVersionTheViewShows) {
  put_bound_schema(core::BindingMode::ReadThrough, core::QuerySource{});
  put_versions();
  // This scope carries share 55 while its case passes no share to open. The expected version is 3
  // and not 2, so the argument decides even when it is empty.
  engine::ReadScope shared_request = engine::ReadScope::for_request();
  shared_request.share_key = 55;
  struct Case {
    const char* what;
    std::optional<std::uint64_t> version;
    std::optional<std::uint64_t> share;
    engine::ReadScope scope;
    std::uint64_t shown;
    // False means the live result must carry a null manifest, as for version 1, whose rows are
    // stored.
    bool manifest;
    bool latest;
  } cases[] = {
      {"the latest result", std::nullopt, std::nullopt, engine::ReadScope::for_request(), 3, true, true},
      {"the access's share", std::nullopt, 55, engine::ReadScope::for_request(), 2, true, false},
      {"a share the pins lack", std::nullopt, 56, engine::ReadScope::for_request(), 3, true, true},
      {"an access without a share hides the request's", std::nullopt, std::nullopt, shared_request, 3, true, true},
      {"a named version of stored rows", 1, 55, engine::ReadScope::for_request(), 1, false, false},
      {"a named version that is also the latest", 3, 55, engine::ReadScope::for_request(), 3, true, true},
  };
  for (const auto& c : cases) {
    auto read = open(c.version, c.share, c.scope);
    ASSERT_TRUE(read) << c.what << ": " << read.error().message;
    EXPECT_EQ(read->view->manifest->version, c.shown) << c.what;
    // This stops the test here because the lines below dereference the live result.
    ASSERT_TRUE(read->live.has_value()) << c.what;
    EXPECT_EQ(read->live->version, c.shown) << c.what;
    EXPECT_EQ(read->live->is_latest, c.latest) << c.what;
    // The comparison works both ways: a manifest must be there when expected and absent when not.
    // Stopping on a mismatch keeps the version check below from reading a null manifest.
    ASSERT_EQ(read->live->manifest != nullptr, c.manifest) << c.what;
    if (c.manifest) {
      EXPECT_EQ(read->live->manifest->version, c.shown) << c.what;
    }
  }
}

TEST_F(DatasetOpenTest, ALiveDatasetShowsAFreshRunWhileItsLiveResultIsWhatThePinsResolve) {
  put_bound_schema(core::BindingMode::ReadThrough, core::QvqlSource{false}, true);
  put_versions();
  engine->set_live_runner(std::make_shared<engine::test::SourceReadingRunner>(engine));
  engine::ReadScope scope = engine::ReadScope::for_request();
  core::Principal reader;
  reader.user_id = 5;
  // The reader is set before open takes the scope by value, so the run starts with a known
  // principal.
  scope.reader->set_once(std::make_shared<const core::Principal>(reader));
  auto read = open(std::nullopt, 55, scope);
  ASSERT_TRUE(read) << read.error().message;
  // The view comes from the runner and not from a pinned version, hence the commit id of a run and
  // one overlay entry.
  EXPECT_EQ(read->view->manifest->commit_id, "live-1");
  EXPECT_EQ(read->view->overlay->size(), 1u);
  ASSERT_TRUE(read->live.has_value());
  // Share 55 is pinned to 2, so the live result names 2 although the view shows fresh rows and the
  // latest is 3.
  EXPECT_EQ(read->live->version, 2u);
}

TEST_F(DatasetOpenTest, AMissingDatasetOrVersionIsAnsweredAsTheApiAnswersTheEngine) {
  put_bound_schema(core::BindingMode::ReadThrough, core::QuerySource{});
  put_versions();
  // Dataset 99 has no stored schema and answers 404, while dataset 7 exists but has no version 9
  // and answers 410.
  struct Case {
    std::uint64_t dataset;
    std::optional<std::uint64_t> version;
    std::uint16_t status;
    std::string_view code;
    std::string message;
  } cases[] = {
      {99, std::nullopt, 404, "notFound", "not found: dataset 99"},
      {kDataset, 9, 410, "unavailable", "gone: dataset 7 version 9 is no longer available"},
  };
  for (const auto& c : cases) {
    auto read = open(c.version, std::nullopt, engine::ReadScope::for_request(), c.dataset);
    ASSERT_FALSE(read) << c.message;
    EXPECT_EQ(read.error().status, c.status);
    EXPECT_EQ(read.error().code, c.code);
    EXPECT_EQ(read.error().message, c.message);
  }
}

}  // namespace
}  // namespace dataset_open_test
}  // namespace tabrix::api
