// Reads of read-through datasets: live datasets run through a runner that reads other datasets
// (chains cut off past the depth limit, reads that cannot run reading as empty), the live result a
// read resolves through its scope's pin and share, runs' live results, concurrent requests
// whose scopes must stay their own while their runs interleave, live temp tables, and the query
// tasks whose scopes are made apart from the request that spawned them.
#include "tabrix-engine/live/live.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "generation_fixture.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "live/live_query_task.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-testing/live_test_support.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;
using test::SourceReadingRunner;

std::shared_ptr<const core::Principal> person(std::uint64_t user_id) {
  core::Principal p;
  p.user_id = user_id;
  return std::make_shared<const core::Principal>(p);
}

ReadScope request_of(std::uint64_t user_id) {
  ReadScope scope = ReadScope::for_request();
  scope.reader->set_once(person(user_id));
  return scope;
}

class LiveTest : public ::testing::Test, protected test::GenerationFixture {
 protected:
  void put_bound_schema(std::uint64_t dataset, core::BindingMode mode, core::BindingSource source,
                        std::optional<std::vector<std::uint64_t>> query_sources) {
    put_schema(kTenant, test::bound_schema(dataset, mode, std::move(source), std::move(query_sources)));
  }
  /// A live dataset whose query reads `sources`.
  void put_live(std::uint64_t dataset, std::vector<std::uint64_t> sources) {
    put_bound_schema(dataset, core::BindingMode::ReadThrough, core::QvqlSource{false}, std::move(sources));
  }
  /// A read-through dataset kept as stored results: versions 1 to 3, each with one row "v{n}".
  void put_stored_results(std::uint64_t dataset, const core::Pins& p) {
    put_bound_schema(dataset, core::BindingMode::ReadThrough, core::QuerySource{}, std::nullopt);
    for (std::uint64_t version : {1u, 2u, 3u}) {
      auto m = manifest(version, 1);
      m.deltas = {put_deltas("gen1/deltas/" + std::to_string(version) + ".bin", version,
                             {rec(1, "v" + std::to_string(version))}, dataset)};
      put_manifest(kTenant, dataset, m);
    }
    put_pins(kTenant, dataset, p);
  }
  std::shared_ptr<SourceReadingRunner> install_runner() {
    auto runner = std::make_shared<SourceReadingRunner>(engine);
    engine->set_live_runner(runner);
    return runner;
  }

  /// Live datasets 11 to 15, each reading the next; 15 reads nothing.
  void put_live_chain() {
    for (std::uint64_t d = 11; d <= 14; ++d) put_live(d, {d + 1});
    put_live(15, {});
  }
  /// A read of the chain from 11, on behalf of user 5, that starts `depth` live queries deep.
  struct ChainRead {
    std::uint32_t depth;
    std::vector<std::uint64_t> run;  // the datasets whose queries run, in order
    std::uint64_t cut;               // the dataset that reads as empty, with the warning
  };
  /// What the read must give and leave: the own rows of `read.run`, each run one level deeper than
  /// the one before, and one warning naming the dataset cut off.
  static void expect_chain_read(const ChainRead& read, const std::expected<std::vector<std::string>, EngineError>& texts,
                                const SourceReadingRunner& runner, const core::trace::test::CaptureEvents& logged) {
    ASSERT_TRUE(texts) << texts.error().to_string();
    std::vector<std::string> expected;
    for (std::uint64_t d : read.run) expected.push_back(SourceReadingRunner::own_row_text(d));
    EXPECT_EQ(*texts, expected) << "from depth " << read.depth;
    const auto runs = runner.runs();
    ASSERT_EQ(runs.size(), read.run.size()) << "from depth " << read.depth;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].dataset, read.run[i]);
      EXPECT_EQ(runs[i].depth, read.depth + i + 1);
      EXPECT_EQ(runs[i].reader->user_id, 5u);
    }
    const auto events = logged.events();
    ASSERT_EQ(events.size(), 1u) << "from depth " << read.depth;
    EXPECT_EQ(events[0].level, core::trace::Level::Warn);
    EXPECT_EQ(events[0].target, "tabrix_engine::live");
    EXPECT_EQ(events[0].message, "live datasets nest too deep; this one reads as empty");
    EXPECT_EQ(events[0].fields, (std::vector<std::string>{"tenant", "dataset"}));
    EXPECT_EQ(events[0].values, (std::vector<std::variant<std::uint64_t, std::string>>{kTenant, read.cut}));
  }
  using ChainReader =
      std::function<asio::awaitable<std::expected<std::vector<std::string>, EngineError>>(ReadScope request)>;
  /// Each of `reads` made by `read` in a request of `request_user` as deep as it says, with a fresh
  /// runner and log each time, checked by `expect_chain_read`.
  void expect_chain_reads(std::span<const ChainRead> reads, std::uint64_t request_user, const ChainReader& read) {
    put_live_chain();
    for (const auto& c : reads) {
      auto runner = install_runner();
      core::trace::test::CaptureEvents logged;
      ReadScope request = request_of(request_user);
      request.live_depth = c.depth;
      expect_chain_read(c, run(read(std::move(request))), *runner, logged);
    }
  }
  /// Reads the rows of the chain's first dataset in `scope`.
  ChainReader chain_in_scope() {
    return [this](ReadScope scope) { return read_texts(std::move(scope), 11); };
  }

  /// Field 1 of every row of the view, in record order.
  static asio::awaitable<std::expected<std::vector<std::string>, EngineError>> texts_of(const GenerationView& view) {
    std::vector<std::string> texts;
    RecordBatchStep keep = [&texts](std::vector<core::Record> batch) -> std::expected<void, EngineError> {
      for (const auto& r : batch) texts.emplace_back(r.fields.find(1)->second.if_text().value_or("?"));
      return {};
    };
    auto walked = co_await for_each_record_batch(view, false, std::move(keep));
    if (!walked) co_return std::unexpected(walked.error());
    co_return texts;
  }
  asio::awaitable<std::expected<std::vector<std::string>, EngineError>> read_texts(
      ReadScope scope, std::uint64_t dataset, std::optional<std::uint64_t> version = std::nullopt) {
    auto view = co_await open_dataset_view(scope, version, engine, kTenant, dataset);
    if (!view) co_return std::unexpected(view.error());
    co_return co_await texts_of(**view);
  }
};

// ---- live datasets ----

TEST_F(LiveTest, ARunsRowsAreNumberedInOrderSoNoneHidesAnotherUnderItsId) {
  // Query rows carry no stored ids: unset, repeated, or out of order, every one is kept.
  std::vector<core::Record> rows = {rec(0, "a"), rec(5, "b"), rec(5, "c"), rec(2, "d")};
  const auto now = utc_now(*engine);
  auto live = build_live_rows(rows, 7, now);
  std::vector<std::pair<std::uint64_t, std::string>> kept;
  for (const auto& [id, r] : *live->records)
    kept.emplace_back(id, std::string(r.fields.find(1)->second.if_text().value()));
  EXPECT_EQ(kept, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}));
  for (const auto& [id, r] : *live->records) EXPECT_EQ(r.record_id, id);
  core::DatasetManifest expected;
  expected.version = 7;
  expected.generation = 0;
  expected.commit_id = "live-7";
  expected.record_count = 4;
  expected.next_record_id = 5;
  expected.next_seq = 1;
  expected.created_at = now;
  expected.last_import_at = now;
  EXPECT_EQ(*live->manifest, expected);
}

TEST_F(LiveTest, ALiveTempTableFilesRowsUnderTheirOwnIdsInOrderAndTheLaterOfTwoWins) {
  struct Case {
    const char* what;
    std::vector<core::Record> rows;
    std::uint64_t number;
    std::vector<std::pair<std::uint64_t, std::string>> kept;
  } cases[] = {
      {"no rows", {}, 0, {}},
      {"ids out of order", {rec(3, "c"), rec(1, "a"), rec(2, "b")}, 4, {{1, "a"}, {2, "b"}, {3, "c"}}},
      {"a repeated id, the later row last",
       {rec(5, "first"), rec(2, "b"), rec(9, "i"), rec(5, "second")},
       12,
       {{2, "b"}, {5, "second"}, {9, "i"}}},
      {"a repeated id, one after the other", {rec(5, "first"), rec(5, "second")}, 1, {{5, "second"}}},
  };
  const auto now = utc_now(*engine);
  for (const auto& c : cases) {
    const LiveRows table = add_live_temp_table(c.rows, c.number, now);
    std::vector<std::pair<std::uint64_t, std::string>> kept;
    for (const auto& [id, r] : *table.records) {
      EXPECT_EQ(r.record_id, id) << c.what;
      kept.emplace_back(id, std::string(r.fields.find(1)->second.if_text().value()));
    }
    EXPECT_EQ(kept, c.kept) << c.what;
    // The counts are of the rows given, repeats included.
    core::DatasetManifest expected;
    expected.version = c.number;
    expected.generation = 0;
    expected.commit_id = "live-" + std::to_string(c.number);
    expected.record_count = c.rows.size();
    expected.next_record_id = c.rows.size() + 1;
    expected.next_seq = 1;
    expected.created_at = now;
    expected.last_import_at = now;
    EXPECT_EQ(*table.manifest, expected) << c.what;
  }
}

TEST_F(LiveTest, AChainOfFiveRunsFourAndTheFifthReadsAsEmptyWithOneWarning) {
  const ChainRead reads[] = {
      {0, {11, 12, 13, 14}, 15},
      {2, {11, 12}, 13},
      {3, {11}, 12},
      {4, {}, 11},
  };
  expect_chain_reads(reads, 5, chain_in_scope());
}

TEST_F(LiveTest, ALiveReadThatCannotRunReadsAsEmptyWithoutAWord) {
  put_live(11, {});
  struct Case {
    const char* what;
    bool runner;
    std::optional<ReadScope> scope;
  } cases[] = {
      {"no runner installed", false, request_of(5)},
      {"a scope without a reader cell", true, ReadScope{}},
      {"a reader cell still empty", true, ReadScope::for_request()},
  };
  for (const auto& c : cases) {
    engine->set_live_runner(nullptr);
    auto runner = c.runner ? install_runner() : nullptr;
    core::trace::test::CaptureEvents logged;
    clock->advance(std::chrono::seconds(1));
    auto m = run(manifest_for_read(*c.scope, std::nullopt, *engine, kTenant, 11));
    ASSERT_TRUE(m) << c.what << ": " << m.error().to_string();
    EXPECT_EQ((*m)->version, 0u) << c.what;
    EXPECT_EQ((*m)->commit_id, "live-0") << c.what;
    EXPECT_EQ((*m)->record_count, 0u) << c.what;
    EXPECT_EQ((*m)->next_record_id, 1u) << c.what;
    EXPECT_EQ((*m)->next_seq, 1u) << c.what;
    EXPECT_EQ((*m)->created_at, utc_now(*engine)) << c.what;
    EXPECT_EQ((*m)->last_import_at, utc_now(*engine)) << c.what;
    EXPECT_FALSE(core::is_live_result((*m)->origin)) << c.what;
    auto texts = run(read_texts(*c.scope, 11));
    ASSERT_TRUE(texts) << c.what;
    EXPECT_TRUE(texts->empty()) << c.what;
    EXPECT_TRUE(logged.events().empty()) << c.what;
    if (runner) {
      EXPECT_TRUE(runner->runs().empty()) << c.what;
    }
  }
}

TEST_F(LiveTest, TheManifestForReadIsTheRunsForALiveDatasetAndTheChosenVersionOtherwise) {
  put_live(11, {20});
  auto p = pins(1, 4);
  p.latest = 2;
  p.shares[55] = 3;
  put_stored_results(20, p);
  install_runner();
  const ReadScope scope = request_of(5).with_share_key(55);
  struct Case {
    std::uint64_t dataset;
    std::optional<std::uint64_t> version;
    std::uint64_t version_read;
    std::string commit_id;
    std::uint64_t record_count;
  } cases[] = {
      // Runs are numbered by the runner, one per read; an asked version changes nothing.
      {11, std::nullopt, 1, "live-1", 2},
      {11, 3, 2, "live-2", 2},
      {20, std::nullopt, 3, "c3", 0},
      {20, 1, 1, "c1", 0},
  };
  for (const auto& c : cases) {
    auto m = run(manifest_for_read(scope, c.version, *engine, kTenant, c.dataset));
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ((*m)->version, c.version_read);
    EXPECT_EQ((*m)->commit_id, c.commit_id);
    EXPECT_EQ((*m)->record_count, c.record_count);
  }
  EXPECT_EQ(run(manifest_for_read(scope, std::nullopt, *engine, kTenant, 99)).error().to_string(),
            "not found: dataset 99");
}

TEST_F(LiveTest, ConcurrentRequestsNeverSeeEachOthersShareOrPinnedVersion) {
  // 21 is live and reads 20, whose stored results each request picks through its own scope.
  auto p = pins(1, 4);
  p.latest = 2;
  p.shares[55] = 3;
  p.shares[56] = 1;
  put_stored_results(20, p);
  put_live(21, {20, 20});
  auto runner = install_runner();
  struct Request {
    std::uint64_t user;
    std::optional<std::uint64_t> share;
    std::optional<ReadVersionPin> pin;
    std::string sees;
  } requests[] = {
      {1, 55, std::nullopt, "v3"},
      {2, 56, std::nullopt, "v1"},
      {3, std::nullopt, std::nullopt, "v2"},
      {4, 56, ReadVersionPin{20, 3}, "v3"},
      {5, 55, ReadVersionPin{21, 1}, "v3"},
      {6, std::nullopt, ReadVersionPin{20, 1}, "v1"},
  };
  std::vector<std::optional<std::expected<std::vector<std::string>, EngineError>>> results(std::size(requests));
  std::size_t done = 0;
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    ReadScope scope = request_of(requests[i].user).with_share_key(requests[i].share);
    scope.read_version_pin = requests[i].pin;
    asio::co_spawn(io, read_texts(scope, 21), [&, i](std::exception_ptr e, auto got) {
      if (!e) results[i] = std::move(got);
      ++done;
    });
  }
  io.restart();
  while (done < std::size(requests)) ASSERT_NE(io.run_one(), 0u) << "a request never ended";

  for (std::size_t i = 0; i < std::size(requests); ++i) {
    const auto& r = requests[i];
    ASSERT_TRUE(results[i].has_value() && *results[i]) << "request of user " << r.user;
    EXPECT_EQ(**results[i], (std::vector<std::string>{"ran 21", r.sees, r.sees})) << "request of user " << r.user;
  }
  // The runs were under way together, and each ran with its own request's reader, share and pin.
  EXPECT_GT(runner->most_in_flight(), 1u);
  const auto runs = runner->runs();
  ASSERT_EQ(runs.size(), std::size(requests));
  for (const auto& ran : runs) {
    const auto& r = requests[ran.reader->user_id - 1];
    EXPECT_EQ(ran.share_key, r.share);
    EXPECT_EQ(ran.read_version_pin, r.pin);
    EXPECT_EQ(ran.depth, 1u);
  }
}

// ---- live results ----

TEST_F(LiveTest, AScopesPinnedVersionWinsWithoutReadingTheStoreAndOnlyForItsDataset) {
  // Dataset 7 has no pins at all: only a resolution that reads nothing can succeed.
  const ReadScope scope = ReadScope::for_request().with_read_version(kDataset, 4).with_share_key(55);
  EXPECT_EQ(run(live_result_version(scope, *engine, kTenant, kDataset)).value(), 4u);
  EXPECT_EQ(run(live_result_version(scope, *engine, kTenant, 8)).error().to_string(), "not found: dataset 8");
  // Without a version the scope stays as it was.
  EXPECT_EQ(scope.with_read_version(kDataset, std::nullopt).read_version_pin, (ReadVersionPin{kDataset, 4}));
}

TEST_F(LiveTest, TheLiveResultAReadResolvesComesWithItsManifestWhenItIsOne) {
  test::put_live_result_versions(*this, kTenant, kDataset);
  auto p = pins(1, 5);
  p.latest = 3;
  p.shares[55] = 2;
  put_pins(kTenant, kDataset, p);
  struct Case {
    const char* what;
    ReadScope scope;
    std::uint64_t version;
    bool manifest;
    bool latest;
  } cases[] = {
      {"latest", ReadScope::for_request(), 3, true, true},
      {"a share", ReadScope::for_request().with_share_key(55), 2, true, false},
      {"a share the pins lack", ReadScope::for_request().with_share_key(56), 3, true, true},
      {"a pinned stored version", ReadScope::for_request().with_share_key(55).with_read_version(kDataset, 1), 1,
       false, false},
      {"a version pinned for another dataset", ReadScope::for_request().with_read_version(kDataset + 1, 1), 3, true,
       true},
  };
  for (const auto& c : cases) {
    auto info = run(load_live_result_manifest(c.scope, *engine, kTenant, kDataset));
    ASSERT_TRUE(info) << c.what << ": " << info.error().to_string();
    EXPECT_EQ(info->version, c.version) << c.what;
    EXPECT_EQ(info->is_latest, c.latest) << c.what;
    ASSERT_EQ(info->manifest != nullptr, c.manifest) << c.what;
    if (c.manifest) {
      EXPECT_EQ(info->manifest->origin, test::live_result_origin(c.version * 10));
    }
  }
  // Without a latest result the current version is read.
  p.latest.reset();
  put_pins(kTenant, kDataset, p);
  invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
  auto current = run(load_live_result_manifest(ReadScope::for_request(), *engine, kTenant, kDataset));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->version, 1u);
  EXPECT_FALSE(current->is_latest);
  EXPECT_EQ(run(load_live_result_manifest(ReadScope::for_request().with_read_version(kDataset, 4), *engine, kTenant,
                                          kDataset))
                .error()
                .to_string(),
            "gone: dataset 7 version 4 is no longer available");
}

TEST_F(LiveTest, ARunsLiveResultIsFoundInFreshPinsAndIsExpiredOnceGone) {
  test::put_live_result_versions(*this, kTenant, kDataset);
  auto p = pins(1, 5);
  p.latest = 3;
  p.runs["run-a"] = 2;
  p.runs["run-gone"] = 4;  // its version was never stored, or was removed since
  put_pins(kTenant, kDataset, p);
  EXPECT_EQ(run(run_live_result_version(*engine, kTenant, kDataset, "run-a")).value(), 2u);
  // Stored after the pins were cached: the cached pins lack it, a fresh read finds it.
  p.runs["run-b"] = 3;
  put_pins(kTenant, kDataset, p);
  ASSERT_TRUE(run(dataset_pins(*engine, kTenant, kDataset)).value()->runs.contains("run-a"));
  ASSERT_FALSE(run(dataset_pins(*engine, kTenant, kDataset)).value()->runs.contains("run-b"));
  EXPECT_EQ(run(run_live_result_version(*engine, kTenant, kDataset, "run-b")).value(), 3u);
  for (const char* id : {"run-never", "run-gone"}) {
    auto expired = run(run_live_result_version(*engine, kTenant, kDataset, id));
    ASSERT_FALSE(expired) << id;
    EXPECT_EQ(expired.error().kind, EngineError::Kind::LiveResultExpired) << id;
    EXPECT_EQ(expired.error().to_string(),
              std::string("liveResultExpired: live result of run ") + id + " has expired or does not exist");
  }
}

// ---- read scopes ----

TEST_F(LiveTest, ScopesForOtherWorkKeepTheDepthAndShareOnlyWhatTheySay) {
  ReadScope nested = request_of(5).with_share_key(55).nested_live().nested_live();
  // Background work started from inside two live queries stays at their depth.
  const ReadScope background = nested.with_reader(person(9));
  EXPECT_EQ(background.live_depth, 2u);
  EXPECT_EQ(background.reader->get()->user_id, 9u);
  EXPECT_EQ(nested.reader->get()->user_id, 5u);
  EXPECT_EQ(background.share_key, std::optional<std::uint64_t>(55));
  const ReadScope nobody = nested.with_reader(nullptr);
  EXPECT_EQ(nobody.reader->get(), nullptr);
  EXPECT_TRUE(nobody.reader->set_once(person(1)));
  EXPECT_EQ(nested.reader->get()->user_id, 5u);
  // A share of none hides the enclosing one.
  EXPECT_EQ(nested.with_share_key(std::nullopt).share_key, std::nullopt);
}

// ---- query tasks ----

TEST_F(LiveTest, QueryTasksInterleavedOnOneThreadEachReadInAScopeOfTheirOwn) {
  put_live(11, {});
  auto runner = install_runner();
  // The spawning request is two live queries deep, reads through a share and a pinned version,
  // and learns its reader only while its tasks wait.
  ReadScope request = ReadScope::for_request().with_share_key(55).with_read_version(20, 3);
  request.live_depth = 2;
  struct Seen {
    std::uint64_t reader_before = 0;
    std::uint64_t reader_after = 0;
    std::uint32_t depth = 0;
    std::optional<std::uint64_t> share_key;
    std::optional<ReadVersionPin> pin;
    std::uint64_t records = 0;
  };
  const auto user_of = [](const ReadScope& scope) -> std::uint64_t {
    const auto reader = scope.reader ? scope.reader->get() : nullptr;
    return reader ? reader->user_id : 0;
  };
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  std::size_t waiting = 0;
  auto query = [&](ReadScope scope) -> asio::awaitable<std::expected<Seen, EngineError>> {
    Seen seen;
    seen.reader_before = user_of(scope);
    ++waiting;
    boost::system::error_code opened;
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, opened));
    seen.reader_after = user_of(scope);
    seen.depth = scope.live_depth;
    seen.share_key = scope.share_key;
    seen.pin = scope.read_version_pin;
    auto m = co_await manifest_for_read(scope, std::nullopt, *engine, kTenant, 11);
    if (!m) co_return std::unexpected(m.error());
    seen.records = (*m)->record_count;
    co_return seen;
  };
  const std::shared_ptr<const core::Principal> records[] = {person(1), person(2), nullptr};
  std::vector<std::optional<std::expected<Seen, EngineError>>> results(std::size(records));
  std::size_t done = 0;
  for (std::size_t i = 0; i < std::size(records); ++i)
    asio::co_spawn(io, run_live_query_task(records[i], request, query), [&, i](std::exception_ptr e, auto got) {
      if (!e) results[i] = std::move(got);
      ++done;
    });
  io.restart();
  while (waiting < std::size(records)) ASSERT_NE(io.run_one(), 0u) << "a task never started";
  ASSERT_EQ(done, 0u) << "every task waits at once";
  request.reader->set_once(person(9));
  gate.cancel();
  while (done < std::size(records)) ASSERT_NE(io.run_one(), 0u) << "a task never ended";

  for (std::size_t i = 0; i < std::size(records); ++i) {
    ASSERT_TRUE(results[i].has_value() && *results[i]) << "task " << i;
    const Seen& seen = **results[i];
    const std::uint64_t own = records[i] ? records[i]->user_id : 0;
    EXPECT_EQ(seen.reader_before, own) << "task " << i;
    EXPECT_EQ(seen.reader_after, own) << "task " << i;
    EXPECT_EQ(seen.depth, 2u) << "task " << i;
    EXPECT_EQ(seen.share_key, std::nullopt) << "task " << i;
    EXPECT_EQ(seen.pin, std::nullopt) << "task " << i;
    // Without a reader of its own the task's live read cannot run.
    EXPECT_EQ(seen.records, own ? 1u : 0u) << "task " << i;
  }
  const auto runs = runner->runs();
  ASSERT_EQ(runs.size(), 2u);
  std::vector<std::uint64_t> readers;
  for (const auto& ran : runs) {
    readers.push_back(ran.reader->user_id);
    EXPECT_EQ(ran.depth, 3u);
    EXPECT_EQ(ran.share_key, std::nullopt);
  }
  std::sort(readers.begin(), readers.end());
  EXPECT_EQ(readers, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(request.reader->get()->user_id, 9u);
}

TEST_F(LiveTest, AQueryTaskCarriesTheDepthItWasSpawnedAtSoChainsPastThreeReadAsEmptyWithTheWarning) {
  const ChainRead reads[] = {
      {0, {11, 12, 13, 14}, 15},
      {3, {11}, 12},
      {4, {}, 11},
  };
  // The spawning request reads for user 7; the task for its own record, user 5.
  expect_chain_reads(reads, 7, [this](ReadScope request) {
    return run_live_query_task(person(5), std::move(request), chain_in_scope());
  });
}

}  // namespace
}  // namespace tabrix::engine
