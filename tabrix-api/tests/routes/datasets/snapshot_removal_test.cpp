// DELETE "/v1/datasets/{id}/snapshots/{key}" over real HTTP on a file store: one date removed with
// and without the snapshot column's index, read back from the manifest, the dataset's files, its
// history and its snapshot list; keys no row has writing nothing at all; the lease held by another
// writer; datasets without a snapshot column; and a caller whom row access limits.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "routes/datasets/lease_wait.hpp"
#include "routes/route_world.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/queries/dataset_history.hpp"
#include "tabrix-store/lease.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api::snapshot_removal_route_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::member_of;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7;
// Seeding sets the catalog's next dataset id to this value so that the new dataset receives it.
// The request paths and stored paths below spell out 42 and u7 as literals, so a change here or to
// kWorkspace has to be repeated there.
constexpr std::uint64_t kStock = 42;

/// Workspace 7 with dataset 42, "Stock" (Taken a date, Item a text): three rows taken on
/// 2024-03-03, two on 2024-03-04 and one without a date. Taken is the snapshot column; with
/// `indexed` it is set before the rows are imported, so that the import builds its index.
struct SnapshotRemovalWorld {
  explicit SnapshotRemovalWorld(bool indexed = true) {
    Seed seed(world);
    seed.catalog([](core::Catalog& c) { c.next_dataset_id = kStock; });
    const std::vector<std::string> rows = {
        R"({"Taken":"2024-03-03","Item":"a"})", R"({"Taken":"2024-03-04","Item":"b"})",
        R"({"Taken":"2024-03-03","Item":"c"})", R"({"Item":"undated"})",
        R"({"Taken":"2024-03-04","Item":"d"})", R"({"Taken":"2024-03-03","Item":"e"})"};
    if (indexed) {
      // The order matters: the dataset is created empty, then the snapshot column is set through
      // the rows-policy route, and the rows are imported last. Passing the rows to the seed call,
      // as the other branch does, would store them before the column is known.
      EXPECT_EQ(seed.dataset("Stock", {"Taken:date", "Item"}), kStock);
      const auto set = world.http("PUT", "/v1/datasets/42/rows-policy?owner=7", test::with_json(RouteWorld::launch_key()),
                                  R"({"snapshot":{"field":"Taken"}})");
      EXPECT_EQ(set.status, 200) << set.body;
      std::vector<core::json::Object> objects;
      for (const std::string& row : rows) objects.push_back(*core::json::parse_value(row)->if_object());
      auto imported = world.run(test::route_world_detail::import_rows(*world.state.engine, kWorkspace, kStock, 1,
                                                                      std::move(objects)));
      EXPECT_TRUE(imported) << imported.error().to_string();
    } else {
      EXPECT_EQ(seed.dataset("Stock", {"Taken:date", "Item"}, rows), kStock);
      // The rows are already stored at this point and the schema change touches none of them, so
      // the manifest lists no index and a removal has to find its rows without one.
      set_snapshot_field("Taken");
    }
  }
  /// Names `field` as the snapshot column in the stored schema, adding no index.
  void set_snapshot_field(std::string field) {
    auto changed = world.run(engine::update_dataset_schema(
        *world.state.engine, kWorkspace, kStock, [&](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
          // Replaces the whole snapshot setting without checking that the field exists, which lets
          // a test store a name that the dataset's fields lack.
          s.rows.snapshot = core::SnapshotSettings{field, false, false, std::nullopt};
          return {};
        }));
    EXPECT_TRUE(changed) << changed.error().to_string();
  }
  // The key goes into the path exactly as given, so a caller must percent-encode a space or a
  // slash itself. Without `who` the request carries the launch key.
  core::test::HttpAnswer remove(std::string_view key, const Headers& who = RouteWorld::launch_key()) {
    return world.http("DELETE", fmt::format("/v1/datasets/42/snapshots/{}?owner=7", key), who);
  }
  core::DatasetManifest manifest() {
    auto read = world.run(engine::current_manifest(*world.state.engine, kWorkspace, kStock, std::nullopt));
    EXPECT_TRUE(read) << read.error().to_string();
    // A failed read is reported by the expectation above and then yields an empty manifest, so the
    // test goes on to its own comparisons instead of dereferencing an error.
    return read ? *read : core::DatasetManifest{};
  }
  std::vector<core::HistoryEntry> history() {
    engine::HistoryRequest request;
    // The largest possible limit keeps the entries from being cut off at a page size, since no
    // further page is requested.
    request.limit = std::numeric_limits<std::uint64_t>::max();
    auto page = world.run(engine::dataset_history(world.state.engine, engine::ReadScope::for_request(), kWorkspace,
                                                  kStock, request));
    EXPECT_TRUE(page) << page.error().to_string();
    std::vector<core::HistoryEntry> entries;
    // std::get throws when an item holds another alternative than a HistoryEntry, so this helper
    // suits a history made up of such entries alone.
    if (page)
      for (const engine::HistoryItem& item : page->items) entries.push_back(std::get<core::HistoryEntry>(item));
    return entries;
  }

  /// The files stored under the generation's folder, sorted.
  std::vector<std::string> generation_files(std::uint32_t generation) {
    std::vector<std::string> names;
    const std::filesystem::path root = world.folder.path() / fmt::format("u7/datasets/42/gen{}", generation);
    // Directory iteration has no guaranteed order, hence the sort below, which makes two listings
    // comparable with ==. The iterator throws if the generation's folder does not exist.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
      if (entry.is_regular_file()) names.push_back(std::filesystem::relative(entry.path(), root).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  RouteWorld world;
};

// Runs the same removal in a fresh world with and without the index. The manifest before and after
// is compared field by field, then the named files, the history, the snapshot list and the log are
// checked against it. The two runs should differ just in the index delta.
TEST(SnapshotRemovalRoute, OneDateGoesAsOneVersionWithItsDeltaHistoryAndIndexFiles) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "indexed" : "not indexed");
    SnapshotRemovalWorld w(indexed);
    const core::DatasetManifest before = w.manifest();
    // Confirms that the setup produced the intended case; otherwise both rounds could exercise the
    // same path unnoticed.
    EXPECT_EQ(before.indexes.empty(), !indexed);
    // Moves the clock away from the import's time, so that the history's time and the unchanged
    // lastImportAt checked below cannot agree by coincidence.
    w.world.engine_clock->advance(90s);
    core::trace::test::CaptureEvents capture;
    EXPECT_EQ(shown(w.remove("2024-03-03", w.world.person(25, {member_of(kWorkspace, AccountRole::Owner)}))),
              R"(200 {"removed":3})");

    const core::DatasetManifest after = w.manifest();
    // The removal is one commit: version and sequence each rise by one, and the six rows become
    // three. Generation and chunks stay equal because the rows go through an added delta, not
    // through rewritten chunks.
    EXPECT_EQ(after.version, before.version + 1);
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(after.next_seq, before.next_seq + 1);
    EXPECT_EQ(after.record_count, before.record_count - 3);
    EXPECT_EQ(after.chunks, before.chunks);
    ASSERT_EQ(after.deltas.size(), before.deltas.size() + 1);
    ASSERT_EQ(after.history.size(), before.history.size() + 1);
    ASSERT_EQ(after.index_deltas.size(), before.index_deltas.size() + (indexed ? 1 : 0));
    // The commit id is "remove-" followed by a random (version 4) UUID: the third group starts
    // with 4 and the fourth with 8, 9, a or b.
    const std::regex commit("remove-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(after.commit_id, commit)) << after.commit_id;
    // The files of one commit share a name built from the sequence number the removal used up,
    // which is next_seq as it was before. It is padded to twelve digits, so 3 would give
    // "000000000003-remove-….bin".
    const std::string name = fmt::format("{:012}-{}.bin", before.next_seq, after.commit_id);
    const std::string folder = fmt::format("u7/datasets/42/gen{}/", before.generation);
    std::vector<std::string> written = {after.deltas.back().path, after.history.back().path};
    std::vector<std::string> expected = {"deltas/" + name, "history/" + name};
    if (indexed) {
      written.push_back(after.index_deltas.back().path);
      expected.push_back("index-deltas/" + name);
    }
    // Checks both ends: the manifest's path must end with the expected name, and a file must exist
    // at that place in the unchanged generation's folder.
    for (std::size_t i = 0; i < written.size(); ++i) {
      EXPECT_TRUE(written[i].ends_with(expected[i])) << written[i];
      EXPECT_TRUE(w.world.file(folder + expected[i])) << expected[i];
    }
    EXPECT_EQ(after.history.back().count, 3u);

    const std::vector<core::HistoryEntry> history = w.history();
    ASSERT_EQ(history.size(), 3u);
    // Each removed row is kept as it was before the removal, at version 1 and not marked deleted.
    // What ended it is recorded beside it: the commit, the caller's id 25 and the engine's time,
    // which still equals utc_now because the test has not advanced the clock since.
    for (const core::HistoryEntry& entry : history) {
      EXPECT_EQ(entry.replaced_by, after.commit_id);
      EXPECT_EQ(entry.who, 25u);
      EXPECT_EQ(entry.at, engine::utc_now(*w.world.state.engine));
      EXPECT_FALSE(entry.record.deleted);
      EXPECT_EQ(entry.record.version, 1u);
    }

    // 2024-03-03 has left the list, 2024-03-04 keeps its two rows and the undated row counts as
    // blank. lastImportAt is the value from before the removal, so removing rows does not pass for
    // an import.
    EXPECT_EQ(shown(w.world.http("GET", "/v1/datasets/42/snapshots?owner=7", RouteWorld::launch_key())),
              R"(200 {"snapshotField":"Taken","snapshotFieldStamped":false,"lastImportAt":)" +
                  core::json::to_compact(core::json::write_json_value(*before.last_import_at)) +
                  R"(,"snapshots":[{"key":"2024-03-04","label":"2024-03-04","count":2}],"blankRows":1})");

    std::vector<core::trace::test::CapturedEvent> logged;
    for (auto& event : capture.events())
      if (event.message == "removed snapshot dates") logged.push_back(std::move(event));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, core::trace::Level::Info);
    EXPECT_EQ(logged[0].target, "tabrix_engine::snapshot_dates");
    // Variants are equal only if they hold the same alternative, so the numbers are spelled as
    // std::uint64_t. Among them are workspace 7, dataset 42, the 3 removed rows and caller 25.
    EXPECT_EQ(logged[0].values, (std::vector<std::variant<std::uint64_t, std::string>>{
                                    std::uint64_t{7}, std::uint64_t{42}, std::uint64_t{1}, std::uint64_t{3},
                                    std::uint64_t{25}, std::string("remove")}));

    // The last date takes the rest of the dated rows; the undated row stays.
    EXPECT_EQ(shown(w.remove("2024-03-04")), R"(200 {"removed":2})");
    EXPECT_EQ(w.manifest().record_count, 1u);
  }
}

TEST(SnapshotRemovalRoute, AKeyNoRowHasWritesNothingLogsNothingAndSendsNothing) {
  SnapshotRemovalWorld w;
  const core::DatasetManifest before = w.manifest();
  boost::asio::io_context io;
  // Subscribed after the world is built, so events from the seeding and import cannot be mistaken
  // for one sent by a removal.
  engine::EngineEventReceiver events = engine::subscribe_engine_events(*w.world.state.engine, io.get_executor());
  core::trace::test::CaptureEvents capture;
  // Keys compare byte for byte: neither another spelling of a stored date nor a trailing space
  // matches it.
  const std::vector<std::string> files = w.generation_files(before.generation);
  // An empty listing would make the comparisons in the loop pass without proving anything.
  EXPECT_FALSE(files.empty());
  // Decoded, the last three keys are the stored date with a trailing space, 03/03/2024 and a
  // single space. The slashes are escaped to stay within one path segment, and the single space
  // must not match the undated row.
  for (const char* key : {"2024-03-05", "2024-3-3", "2024-03-03%20", "03%2F03%2F2024", "%20"}) {
    EXPECT_EQ(shown(w.remove(key)), R"(200 {"removed":0})") << key;
    // Comparing the folder's listing also catches a file that was written but never entered in the
    // manifest, which the manifest comparison after the loop would miss.
    EXPECT_EQ(w.generation_files(before.generation), files) << key;
  }
  EXPECT_EQ(w.manifest(), before);
  for (const auto& event : capture.events()) EXPECT_NE(event.target, "tabrix_engine::snapshot_dates") << event.message;
  EXPECT_FALSE(events.try_recv());
}

TEST(SnapshotRemovalRoute, ALeaseHeldPastTheWaitIsBusyWithRetryAfter) {
  SnapshotRemovalWorld w;
  const std::string lease = engine::dataset_lease_path(kWorkspace, kStock);
  // The lease is taken on the engine's own store and clock, so the test's hold and the engine's
  // view of its expiry follow the same time.
  auto held = w.world.run(store::acquire_lease(w.world.state.engine->store(), lease, 30s, 0s,
                                               store::LeaseOptions{w.world.state.engine->shared_clock()}));
  ASSERT_TRUE(held);
  const core::DatasetManifest before = w.manifest();
  // Built by hand because the helper below takes a request object, so remove() cannot be used; the
  // launch key's headers are copied in for the same reason.
  http::Request request{"DELETE", "/v1/datasets/42/snapshots/2024-03-03?owner=7", 11, {}};
  for (const auto& [name, value] : RouteWorld::launch_key()) request.fields.add(name, value);
  const http::Response busy = test::served_past_the_lease_wait(w.world, lease, request);
  EXPECT_EQ(shown(busy), R"(503 {"error":"busy","message":"busy: u7/datasets/42/lease"})");
  EXPECT_EQ(busy.fields.first("retry-after"), "1");
  EXPECT_EQ(w.manifest(), before);
  // Once the lease is given up the same removal succeeds, which shows that the held lease alone
  // caused the 503.
  w.world.run(store::release_lease(std::move(*held)));
  EXPECT_EQ(shown(w.remove("2024-03-03")), R"(200 {"removed":3})");
}

// Three schemas lead to the same refusal: a snapshot column missing from the fields, one differing
// in case, and no snapshot settings at all.
TEST(SnapshotRemovalRoute, ADatasetWithoutASnapshotColumnIsRefused) {
  SnapshotRemovalWorld w(false);
  const std::string refused = R"(400 {"error":"invalid","message":"invalid: the dataset has no snapshot column"})";
  w.set_snapshot_field("Gone");
  EXPECT_EQ(shown(w.remove("2024-03-03")), refused) << "a column the fields lack";
  w.set_snapshot_field("taken");
  EXPECT_EQ(shown(w.remove("2024-03-03")), refused) << "names compare exactly";
  auto cleared = w.world.run(engine::update_dataset_schema(
      *w.world.state.engine, kWorkspace, kStock, [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
        s.rows.snapshot.reset();
        return {};
      }));
  ASSERT_TRUE(cleared);
  // Counted after the schema update, so lease reads made by the setup do not matter. The equal
  // count afterwards shows that the refusal comes before the lease is read.
  const int lease_reads = w.world.counting->reads(engine::dataset_lease_path(kWorkspace, kStock));
  EXPECT_EQ(shown(w.remove("2024-03-03")), refused) << "no snapshot settings";
  EXPECT_EQ(w.world.counting->reads(engine::dataset_lease_path(kWorkspace, kStock)), lease_reads);
  EXPECT_EQ(shown(w.remove("2024-03-03", RouteWorld::launch_key())), refused);
  // Dataset 43 was never created, and that answers 404 instead of the 400 for a missing snapshot
  // column.
  EXPECT_EQ(shown(w.world.http("DELETE", "/v1/datasets/43/snapshots/2024-03-03?owner=7", RouteWorld::launch_key())),
            R"(404 {"error":"notFound","message":"not found: dataset 43"})");
}

TEST(SnapshotRemovalRoute, ACallerWhomRowAccessLimitsIsRefusedBeforeAnyLeaseIsTaken) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  SnapshotRemovalWorld w;
  Seed seed(w.world);
  const std::uint64_t board = seed.report("Board", {kStock});
  seed.grant_report(board, 40, core::AccessLevel::Edit);
  seed.grant_report(board, 41, core::AccessLevel::View);
  engine::RowAccessInput input;
  input.enabled = true;
  input.field_names = {"Item"};
  // Person 40 may see just the rows whose Item is "a". Of the three rows dated 2024-03-03, which
  // hold a, c and e, that is one.
  input.users[40] = {{"Item", {"a"}}};
  seed.row_access(kStock, std::move(input));
  const core::DatasetManifest before = w.manifest();
  const std::string lease = engine::dataset_lease_path(kWorkspace, kStock);
  const int lease_reads = w.world.counting->reads(lease);
  const Headers editor = w.world.person(40, {member_of(kWorkspace, AccountRole::Editor)});
  // Role and grant both allow editing here, so row access is what refuses. The request fails as a
  // whole; it does not remove the one visible row and report a count of 1.
  EXPECT_EQ(shown(w.remove("2024-03-03", editor)),
            R"(403 {"error":"forbidden","message":"row access filtering limits you to some of this dataset's rows, )"
            R"(so you cannot replace or delete it"})");
  // Person 41 has the same role but a view grant, and is refused for the missing edit permission
  // with a different message.
  EXPECT_EQ(shown(w.remove("2024-03-03", w.world.person(41, {member_of(kWorkspace, AccountRole::Editor)}))),
            R"(403 {"error":"forbidden","message":"needs edit permission"})");
  // Covers both refusals: neither request read the lease, so a refused caller cannot hold up a
  // writer.
  EXPECT_EQ(w.world.counting->reads(lease), lease_reads);
  EXPECT_EQ(w.manifest(), before);
}

}  // namespace
}  // namespace tabrix::api::snapshot_removal_route_test
