// POST /v1/datasets/{id}/commit over real HTTP on a file store: which bindings let typed edits
// through, both body shapes editing the path's dataset whatever `datasetId` they name, a re-sent
// operation answered by its stored receipt, operation ids that cannot name a file, the direct
// step's audit lines (and a failed append that leaves the answer alone), `datasetEdited` on a
// socket following the dataset, the commit rate per tenant, the role gate and the receipts' form.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "routes/route_world.hpp"
#include "routes/world_background.hpp"
#include "server/fan_out.hpp"
#include "tabrix-api/server/server_state.hpp"
#include "tabrix-api/ws/hub.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "tabrix-testing/ws_client.hpp"

namespace tabrix::api::dataset_commit_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// The default caller is the launch key, whose edits the audit lines and socket messages below
// attribute to user 1.
Headers json_headers(Headers headers = RouteWorld::launch_key()) { return test::with_json(std::move(headers)); }

// `owner=7` names the workspace that `current`, `edit_schema` and `stored_under` read and change
// directly.
std::string target(std::uint64_t dataset) { return "/v1/datasets/" + std::to_string(dataset) + "/commit?owner=7"; }


core::test::HttpAnswer commit(RouteWorld& world, std::uint64_t dataset, std::string body,
                              Headers headers = json_headers()) {
  return world.http("POST", target(dataset), headers, std::move(body));
}

/// The answer's receipts.
core::json::Array receipts_of(const core::test::HttpAnswer& answer) {
  // A body of another shape fails the expectation but still yields an empty array, so a caller
  // checks the size before it indexes. `object` and `receipts` point into `value`; the array is
  // copied out before `value` goes away.
  auto value = core::json::parse_value(answer.body);
  const core::json::Object* object = value ? value->if_object() : nullptr;
  const core::json::Value* receipts = object ? object->find("receipts") : nullptr;
  EXPECT_TRUE(receipts && receipts->if_array()) << answer.body;
  return receipts && receipts->if_array() ? *receipts->if_array() : core::json::Array{};
}

// Gives compact JSON text, so a string keeps its quotes: an applied status reads "\"applied\"".
// The bare word "absent" thus cannot be mistaken for a string value. The receipt must be a JSON
// object, as the pointer is used unchecked.
std::string member(const core::json::Value& receipt, std::string_view name) {
  const core::json::Value* found = receipt.if_object()->find(name);
  return found ? core::json::to_compact(*found) : "absent";
}

// Reads the manifest through the engine and not through a route, so it costs none of the tenant's
// commit rate. A failed load is reported and gives an empty manifest, so that the test goes on to
// its own expectations.
core::DatasetManifest current(RouteWorld& world, std::uint64_t dataset) {
  auto manifest = world.run(engine::current_manifest(*world.state.engine, 7, dataset, std::nullopt));
  EXPECT_TRUE(manifest) << manifest.error().to_string();
  return manifest ? *manifest : core::DatasetManifest{};
}

// Changes the stored schema through the engine, past the routes and their checks. The edit holds
// `change` by reference, which is sound because `run` hands back the result before this function
// returns. The ASSERT ends this helper only: the calling test carries on after a failure.
void edit_schema(RouteWorld& world, std::uint64_t dataset, std::function<void(core::DatasetSchema&)> change) {
  engine::SchemaEdit edit = [&change](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
    change(schema);
    return {};
  };
  auto edited = world.run(engine::update_dataset_schema(*world.state.engine, 7, dataset, std::move(edit)));
  ASSERT_TRUE(edited) << edited.error().to_string();
}

/// The paths below the dataset's folder, relative to it.
std::set<std::string> stored_under(const RouteWorld& world, std::uint64_t dataset, std::string_view part) {
  const std::filesystem::path root = world.folder.path() / ("u7/datasets/" + std::to_string(dataset));
  std::set<std::string> out;
  // The walk lists folders as well as files, so a match on "receipts" includes the folder itself.
  // Paths are written with forward slashes on every platform, which lets the tests compare them as
  // plain text.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = std::filesystem::relative(entry.path(), root).generic_string();
    if (relative.find(part) != std::string::npos) out.insert(relative);
  }
  return out;
}

// The tests count on these rows being record 1 (North, 1) and record 2 (South, 2), and on the
// dataset starting with two records.
std::uint64_t sales(RouteWorld& world) {
  return Seed(world).dataset("Sales", {"Region:text", "Amount:number"},
                             {R"({"Region":"North","Amount":1})", R"({"Region":"South","Amount":2})"});
}

// Seven sources times eight settings give 56 commits to one dataset, whose schema is rewritten
// before each of them.
TEST(DatasetCommit, OnlyBindingsWhoseRowsAreTheirOwnOrOverwrittenAnywayTakeEdits) {
  RouteWorld world;
  const std::uint64_t id = sales(world);
  const std::string query = R"(400 {"error":"invalid","message":"a query dataset's rows come from its query; edit the query instead"})";
  // The refusals name "dataset 1" literally: the dataset is the first one seeded in a fresh world.
  const std::string live =
      "409 {\"error\":\"liveDataset\",\"message\":\"dataset 1 is live: its rows are read from the data source when a "
      "report is used, never stored\"}";
  const std::string linked =
      "409 {\"error\":\"linkedDataset\",\"message\":\"dataset 1 is filled from a data source; refresh it from the "
      "data source, or detach it first\"}";
  struct Source {
    const char* name;
    std::optional<core::BindingSource> source;
    // A for applied, Q, L, K for the refusals above; in the order kept then read-through, each
    // with overwriteOnRefresh off then on, each without then with a query definition.
    std::string_view outcomes;
  };
  // The position in `outcomes` is the value of `combination`. For "KQAALQLQ", position 0 (kept,
  // not overwriting, no query definition) is refused as linked, 1 adds a query definition and is
  // refused as a query, and 2 and 3 overwrite on refresh and are applied, even with the
  // definition. From 4 on the dataset is read-through: live without a definition, a query with
  // one. In "AQAQLQLQ" the overwrite setting changes nothing.
  const Source sources[] = {
      {"none", std::nullopt, "AQAQLQLQ"},
      {"query", core::BindingSource{core::QuerySource{}}, "KQAALQLQ"},
      {"dataset", core::BindingSource{core::DatasetSource{7, 9}}, "KQAALQLQ"},
      {"replay", core::BindingSource{core::ReplaySource{4}}, "KQAALQLQ"},
      {"qvql", core::BindingSource{core::QvqlSource{false}}, "KQAALQLQ"},
      {"frozen qvql", core::BindingSource{core::QvqlSource{true}}, "AQAQLQLQ"},
      {"spreadsheet", core::BindingSource{core::SpreadsheetSource{"a.xlsx"}}, "AQAQLQLQ"},
  };
  int n = 0;
  for (const Source& s : sources) {
    for (int combination = 0; combination < 8; ++combination) {
      // Bit 4 is read-through, bit 2 overwriting and bit 1 the query definition, which yields the
      // order the table is written in.
      const bool read_through = combination & 4;
      const bool overwrite = combination & 2;
      const bool query_definition = combination & 1;
      // Sets each property the cases vary, and drops the query definition first, so nothing of the
      // previous combination remains in the schema.
      edit_schema(world, id, [&](core::DatasetSchema& schema) {
        schema.binding.mode = read_through ? core::BindingMode::ReadThrough : core::BindingMode::Kept;
        schema.binding.overwrite_on_refresh = overwrite;
        schema.binding.source = s.source;
        schema.query_definition.reset();
        if (query_definition) {
          schema.query_definition.emplace();
          schema.query_definition->text = "SELECT 1";
          schema.query_definition->owner_user_id = 1;
        }
      });
      // The operation id is new for each commit: a repeated one would be answered by its stored
      // receipt and would show nothing about the present binding.
      const auto answer = commit(world, id, R"([{"operationId":"s)" + std::to_string(++n) + R"(","fields":{"Region":"East"}}])");
      SCOPED_TRACE(std::string(s.name) + (read_through ? " read-through" : " kept") +
                   (overwrite ? " overwriting" : "") + (query_definition ? " with a query" : ""));
      switch (s.outcomes[combination]) {
        case 'A': {
          ASSERT_EQ(answer.status, 200) << answer.body;
          const auto receipts = receipts_of(answer);
          ASSERT_EQ(receipts.size(), 1u);
          EXPECT_EQ(member(receipts[0], "status"), "\"applied\"");
          break;
        }
        case 'Q': EXPECT_EQ(shown(answer), query); break;
        case 'L': EXPECT_EQ(shown(answer), live); break;
        case 'K': EXPECT_EQ(shown(answer), linked); break;
      }
    }
  }
}

TEST(DatasetCommit, BothBodyShapesEditThePathsDatasetAndAReSentOperationIsAnsweredByItsReceipt) {
  RouteWorld world;
  const std::uint64_t a = sales(world);
  // The second dataset is the one the bodies name in `datasetId` while the path names the first.
  // Its version is noted before the commits, so any write to it would show.
  const std::uint64_t b = Seed(world).dataset("Costs", {"Region:text", "Amount:number"}, {R"({"Region":"West"})"});
  const std::uint64_t b_version = current(world, b).version;
  const std::string other = std::to_string(b);

  // The bare array is the first body shape and an object with `operations` the second; one inserts
  // a row, the other updates record 1.
  const auto plain = commit(world, a, R"([{"operationId":"p1","datasetId":)" + other +
                                          R"(,"fields":{"Region":"East","Amount":3}}])");
  ASSERT_EQ(plain.status, 200) << plain.body;
  const auto wrapped = commit(world, a, R"({"operations":[{"operationId":"w1","datasetId":)" + other +
                                            R"(,"recordId":1,"fields":{"Amount":5}}]})");
  ASSERT_EQ(wrapped.status, 200) << wrapped.body;
  for (const auto* answer : {&plain, &wrapped}) {
    const auto receipts = receipts_of(*answer);
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(member(receipts[0], "status"), "\"applied\"") << answer->body;
  }
  EXPECT_EQ(member(receipts_of(wrapped)[0], "appliedFields"), R"(["Amount"])");
  // Two seeded rows and the one inserted by `p1`; the update by `w1` adds none.
  EXPECT_EQ(current(world, a).record_count, 3u);
  EXPECT_EQ(current(world, b).version, b_version) << "the other dataset is not touched";

  const std::uint64_t version = current(world, a).version;
  // The re-sent operation repeats `p1` after `w1` has already changed the dataset. The answer must
  // still equal the first one in full, and the unchanged version shows that no new commit was
  // stored.
  const auto again = commit(world, a, R"([{"operationId":"p1","fields":{"Region":"East","Amount":3}}])");
  EXPECT_EQ(shown(again), shown(plain)) << "the stored receipt answers";
  EXPECT_EQ(current(world, a).record_count, 3u) << "nothing inserted twice";
  EXPECT_EQ(current(world, a).version, version);
}

TEST(DatasetCommit, AnIdThatCannotNameAFileGetsARejectedReceiptAndNoFile) {
  RouteWorld world;
  const std::uint64_t id = sales(world);
  // One character over the longest accepted id: 129 letters are refused, while `substr(1)` leaves
  // 128, which pass.
  const std::string long_id(129, 'a');
  // In order: an id with a slash, one of 129 letters, one of 128, and two that differ by case
  // only. A refused id costs only its own operation, as the answer stays 200 and the others are
  // applied.
  const auto answer = commit(world, id,
                             R"([{"operationId":"a/b","fields":{"Region":"East"}},)"
                             R"({"operationId":")" + long_id + R"(","fields":{"Region":"East"}},)"
                             R"({"operationId":")" + long_id.substr(1) + R"(","fields":{"Region":"East"}},)"
                             R"({"operationId":"Case-1","fields":{"Region":"East"}},)"
                             R"({"operationId":"case-1","fields":{"Region":"East"}}])");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto receipts = receipts_of(answer);
  ASSERT_EQ(receipts.size(), 5u);
  // A store that folds case would give the last two one file: the later one is refused.
  for (const std::size_t i : {0u, 1u, 4u}) {
    EXPECT_EQ(member(receipts[i], "status"), "\"rejected\"") << i;
    EXPECT_EQ(member(receipts[i], "rejection"), R"({"reason":"invalidValue","detail":"operationId"})") << i;
  }
  EXPECT_EQ(member(receipts[2], "status"), "\"applied\"");
  EXPECT_EQ(member(receipts[3], "status"), "\"applied\"");
  const std::string generation = "gen" + std::to_string(current(world, id).generation);
  // Exactly two receipt files, beside their folder: each is named after its operation id and lies
  // in the folder of the current generation. The refused ids left nothing behind, not even a
  // folder from the slash.
  EXPECT_EQ(stored_under(world, id, "receipts"),
            (std::set<std::string>{generation + "/receipts", generation + "/receipts/" + long_id.substr(1) + ".json",
                                   generation + "/receipts/Case-1.json"}));
  // Two seeded rows and the two accepted inserts.
  EXPECT_EQ(current(world, id).record_count, 4u);
}

TEST(DatasetCommit, ADirectStepWritesOneAuditLinePerOperationAndAFailedAppendChangesNoAnswer) {
  RouteWorld world;
  const std::uint64_t id = sales(world);
  // With `Region` as key field, an operation that sends it is keyed by it in the audit, and the
  // others by their record id.
  edit_schema(world, id, [](core::DatasetSchema& schema) { schema.writeback = core::WritebackSettings{{"Region"}, {}}; });
  // The audit has one file for each month; the world's clock stands in March 2030, as the `at` of
  // the lines shows.
  const std::string month = engine::dataset_writeback_audit_path(7, id) + "/2030-03.ndjson";
  // One operation for each way an audit line can come out: a plain update, the same update
  // repeated, a missing record, an insert with a bad value, an unknown field, a row addressed by
  // key, a cleared key field and a delete. All eight go in one commit, so `rowIndex` runs from 0
  // to 7.
  const std::string operations =
      R"([{"operationId":"u1","recordId":1,"fields":{"Amount":5}},)"
      R"({"operationId":"u2","recordId":1,"fields":{"Amount":5}},)"
      R"({"operationId":"u3","recordId":99,"fields":{"Amount":5}},)"
      R"({"operationId":"u4","fields":{"Region":"East","Amount":"many"}},)"
      R"({"operationId":"u5","recordId":2,"fields":{"Colour":"red"}},)"
      R"({"operationId":"u6","key":{"Region":"North"},"fields":{"Amount":6}},)"
      R"({"operationId":"u7","recordId":2,"fields":{"Region":null}},)"
      R"({"operationId":"u8","recordId":2,"delete":true}])";
  const auto audited = commit(world, id, R"({"writebackRunId":7,"operations":)" + operations + "}");
  ASSERT_EQ(audited.status, 200) << audited.body;
  // What the eight lines share: the run named by `writebackRunId`, the frozen time and the launch
  // key's user as invoker and author.
  const std::string head =
      R"({"runId":7,"at":"2030-03-17T17:46:40Z","invokerUserId":1,"authorUserId":1,"actionId":"","actionName":"Direct edit",)";
  // Three lines deserve care. `u4` is refused but still keyed by the Region it sent. `u6` gives
  // its row in `key` and not in `fields`, so the audit key stays empty. `u7` sends Region as null,
  // which puts the null in the key, the name in `cleared` and nothing in `new`; it is "ok" with 0
  // affected, as a no-op is.
  const std::string expected =
      head + R"("operation":"update","target":"dataset Sales","rowIndex":0,"key":{"recordId":1},"old":{},"new":{"Amount":5},"cleared":[],"outcome":"ok","affected":1,"message":"","dryRun":false})" "\n" +
      head + R"("operation":"update","target":"dataset Sales","rowIndex":1,"key":{"recordId":1},"old":{},"new":{"Amount":5},"cleared":[],"outcome":"ok","affected":1,"message":"","dryRun":false})" "\n" +
      head + R"("operation":"update","target":"dataset Sales","rowIndex":2,"key":{"recordId":99},"old":{},"new":{"Amount":5},"cleared":[],"outcome":"notFound","affected":0,"message":"the row no longer exists","dryRun":false})" "\n" +
      head + R"("operation":"insert","target":"dataset Sales","rowIndex":3,"key":{"Region":"East"},"old":{},"new":{"Region":"East","Amount":"many"},"cleared":[],"outcome":"invalidValue","affected":0,"message":"invalidValue: Amount","dryRun":false})" "\n" +
      head + R"("operation":"update","target":"dataset Sales","rowIndex":4,"key":{"recordId":2},"old":{},"new":{"Colour":"red"},"cleared":[],"outcome":"invalidValue","affected":0,"message":"unknownField: Colour","dryRun":false})" "\n" +
      head + R"("operation":"update","target":"dataset Sales","rowIndex":5,"key":{},"old":{},"new":{"Amount":6},"cleared":[],"outcome":"error","affected":0,"message":"invalidKey: only input datasets are addressed by key","dryRun":false})" "\n" +
      head + R"("operation":"update","target":"dataset Sales","rowIndex":6,"key":{"Region":null},"old":{},"new":{},"cleared":["Region"],"outcome":"ok","affected":0,"message":"","dryRun":false})" "\n" +
      head + R"("operation":"delete","target":"dataset Sales","rowIndex":7,"key":{"recordId":2},"old":{},"new":{},"cleared":[],"outcome":"ok","affected":1,"message":"","dryRun":false})" "\n";
  EXPECT_EQ(world.file(month).value_or("no audit"), expected);

  // The edit itself is answered as usual; only the audit file must stay as it was.
  const auto unaudited = commit(world, id, R"({"writebackRunId":0,"operations":[{"operationId":"z1","recordId":1,"fields":{"Amount":8}}]})");
  EXPECT_EQ(unaudited.status, 200) << unaudited.body;
  EXPECT_EQ(world.file(month).value_or("no audit"), expected) << "run 0 is no run";

  // Capturing starts after the earlier commits, so that the warning counted below can only come
  // from the commit whose append fails.
  core::trace::test::CaptureEvents capture;
  // The fault strikes before the write and only on audit paths, so the dataset's own commit goes
  // through and nothing is added to the month's file.
  world.faults->add_hook({"audit", "*/writeback-audit/*", store::HookPoint::When::Before, store::HookPoint::Action::Fail});
  const auto failed = commit(world, id, R"({"writebackRunId":7,"operations":[{"operationId":"f1","recordId":1,"fields":{"Amount":9}}]})");
  ASSERT_EQ(failed.status, 200) << failed.body;
  // The rows are already committed when the audit is appended, so the receipt stays "applied" and
  // the failure shows in the trace alone.
  EXPECT_EQ(member(receipts_of(failed)[0], "status"), "\"applied\"");
  EXPECT_EQ(world.file(month).value_or("no audit"), expected);
  std::vector<core::trace::test::CapturedEvent> warnings;
  // Other parts may trace events during the commit; only those of the dataset routes are counted.
  for (const auto& e : capture.events())
    if (e.target == "tabrix_api::routes::datasets") warnings.push_back(e);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::trace::Level::Warn);
  EXPECT_EQ(warnings[0].message, "the write-back audit of a direct step was not written");
  EXPECT_EQ(warnings[0].fields, (std::vector<std::string>{"tenant", "dataset", "error"}));
  ASSERT_EQ(warnings[0].values.size(), 3u);
  // A captured value is either a number or a text: tenant and dataset arrive as numbers, the error
  // as a text that carries the store's injected fault.
  EXPECT_EQ(warnings[0].values[0], (std::variant<std::uint64_t, std::string>(std::uint64_t{7})));
  EXPECT_EQ(warnings[0].values[1], (std::variant<std::uint64_t, std::string>(id)));
  EXPECT_NE(std::get<std::string>(warnings[0].values[2]).find("injected fault"), std::string::npos)
      << std::get<std::string>(warnings[0].values[2]);
}


/// The next `datasetEdited` the socket receives, past the other messages; "timed out" when none.
std::string next_edited(core::test::SocketClient& client) {
  // Ends on a timeout or a closed socket as well, so a missing announcement cannot loop forever;
  // the caller's comparison then fails and prints what came instead.
  for (;;) {
    core::test::Frame frame = client.next();
    if (frame.timed_out || frame.closed || frame.is("datasetEdited")) return frame.shown();
  }
}

TEST(DatasetCommit, ASocketFollowingTheDatasetIsToldOfAppliedEditsOnly) {
  RouteWorld world;
  const std::uint64_t id = sales(world);
  test::WorldBackground background(world);
  core::test::SocketClient client;
  ASSERT_TRUE(test::open_launch_key_socket(world, client));
  client.send_text(R"({"subscribeDataset":{"datasetId":)" + std::to_string(id) + R"(,"ownerId":7}})");
  auto* hub = dynamic_cast<ws::WsHub*>(world.state.hub.get());
  ASSERT_NE(hub, nullptr);
  // The subscription is sent over the socket and takes effect at some later moment. A commit made
  // before the hub lists the follower would be announced to nobody, so the test waits here. On
  // failure the socket's next message is printed, as it may tell why.
  ASSERT_TRUE(store::test::eventually([&] { return !hub->dataset_followers(7, id).empty(); }))
      << client.next(std::chrono::milliseconds(500)).shown();

  // Neither operation changes a row: `n1` sets Amount to the 1 it already has, naming the version
  // it was edited from, and `n2` deletes a record that does not exist.
  const auto nothing = commit(world, id, R"([{"operationId":"n1","recordId":1,"editedFromVersion":1,"fields":{"Amount":1}},)"
                                         R"({"operationId":"n2","recordId":99,"delete":true}])");
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  ASSERT_EQ(member(receipts_of(nothing)[0], "status"), "\"noOp\"") << nothing.body;
  // One update, two inserts and one delete, which the message must count as `updated` 1, `added` 2
  // and `deleted` 1.
  const auto edited = commit(world, id, R"([{"operationId":"e1","recordId":1,"fields":{"Amount":4}},)"
                                        R"({"operationId":"e2","fields":{"Region":"East"}},)"
                                        R"({"operationId":"e3","fields":{"Region":"West"}},)"
                                        R"({"operationId":"e4","recordId":2,"delete":true}])");
  ASSERT_EQ(edited.status, 200) << edited.body;
  // Read after the commit, since the message must carry the generation and manifest version the
  // commit produced.
  const core::DatasetManifest now = current(world, id);
  // The first message is the second commit's: the first applied nothing and announced nothing.
  EXPECT_EQ(next_edited(client), R"({"datasetEdited":{"ownerId":7,"datasetId":)" + std::to_string(id) +
                                     R"(,"by":{"userId":1,"name":"You"},"edits":{"updated":1,"added":2,"deleted":1},)"
                                     R"("generation":)" + std::to_string(now.generation) +
                                     R"(,"manifestVersion":)" + std::to_string(now.version) + "}}");
}

TEST(DatasetCommit, WithTheClockFrozenTheFortyFirstCommitIsRefusedAndASecondRefillsTwenty) {
  RouteWorld world;
  const std::uint64_t id = Seed(world).dataset("Sales", {"Region:text"});
  // Empty commits are enough to use up the rate: each is answered 200 with no receipts and still
  // counts. As the clock stands still, nothing is refilled between them and the count is exact.
  for (int n = 1; n <= 40; ++n) ASSERT_EQ(shown(commit(world, id, "[]")), R"(200 {"receipts":[]})") << n;
  const auto refused = commit(world, id, "[]");
  EXPECT_EQ(shown(refused), R"(429 {"error":"limit","message":"commit rate exceeded for this tenant"})");
  EXPECT_EQ(refused.field("retry-after"), "1");
  // One second brings back 20 commits and not the full 40: twenty pass and the next one is refused
  // again.
  world.platform_clock->advance(std::chrono::seconds(1));
  for (int n = 1; n <= 20; ++n) ASSERT_EQ(commit(world, id, "[]").status, 200) << n;
  EXPECT_EQ(commit(world, id, "[]").status, 429);
}

TEST(DatasetCommit, EditAccessToTheDatasetIsTheGate) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RouteWorld world;
  const std::uint64_t id = sales(world);
  const std::uint64_t report = Seed(world).report("Board", {id});
  struct Case {
    const char* who;
    std::uint64_t user;
    std::vector<core::Membership> memberships;
    std::vector<std::uint64_t> tenants;
    std::string answer;  ///< "200", or the refusal
  };
  // A role below editor and a foreign workspace are refused with different messages, so the test
  // tells which of the two checks answered.
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  // Every user is granted edit on the report that reads the dataset, so the role makes the
  // difference: guest and viewer are refused in spite of the grant. User 37 has no membership
  // entry, only workspace 7 in `tenants`, and may edit. User 38 is an owner, but of workspace 8,
  // where the dataset does not live.
  const std::vector<Case> cases = {
      {"guest", 31, {test::member_of(7, AccountRole::Guest)}, {}, needs_edit},
      {"viewer", 32, {test::member_of(7, AccountRole::Viewer)}, {}, needs_edit},
      {"editor", 33, {test::member_of(7, AccountRole::Editor)}, {}, "200"},
      {"manager", 34, {test::member_of(7, AccountRole::Manager)}, {}, "200"},
      {"admin", 35, {test::member_of(7, AccountRole::Admin)}, {}, "200"},
      {"owner", 36, {test::member_of(7, AccountRole::Owner)}, {}, "200"},
      {"a member through tenants only", 37, {}, {7}, "200"},
      {"a non-member", 38, {test::member_of(8, AccountRole::Owner)}, {},
       R"(403 {"error":"forbidden","message":"not a member of this tenant"})"},
  };
  // The claims are gathered first and minted in one call; `tokens[i]` then belongs to `cases[i]`,
  // so both lists must keep the same order.
  std::vector<core::json::Object> claims;
  for (const Case& c : cases) {
    Seed(world).grant_report(report, c.user, core::AccessLevel::Edit);
    core::json::Array listed;
    for (const core::Membership& m : c.memberships) listed.push_back(core::json::write_json_value(m));
    core::json::Array tenants;
    for (const std::uint64_t t : c.tenants) tenants.push_back(t);
    claims.push_back(core::json::Object{{"sub", std::to_string(c.user)},
                                        {"name", "User " + std::to_string(c.user)},
                                        {"tenants", std::move(tenants)},
                                        {"memberships", std::move(listed)}});
  }
  const std::vector<std::string> tokens = world.mint_all(std::move(claims));
  int n = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each person sends an operation id of their own, otherwise a later one could be answered by
    // the receipt of an earlier one.
    const auto answer = commit(world, id, R"([{"operationId":"g)" + std::to_string(++n) + R"(","fields":{"Region":"East"}}])",
                               json_headers(test::session_cookie(tokens[i])));
    // An accepted commit is reduced to "200", since its body holds receipts that differ from run
    // to run; a refusal is compared with its body.
    EXPECT_EQ(answer.status == 200 ? std::string("200") : shown(answer), cases[i].answer) << cases[i].who;
  }
  const auto launch = commit(world, id, R"([{"operationId":"g-launch","fields":{"Region":"East"}}])");
  EXPECT_EQ(launch.status, 200) << "the launch key: " << launch.body;
}

TEST(DatasetCommit, AnEditorLimitedToSomeRowsCommitsAndEditsOnlyThose) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RouteWorld world;
  Seed seed(world);
  const std::uint64_t id = sales(world);
  seed.grant_report(seed.report("Board", {id}), 40, core::AccessLevel::Edit);
  engine::RowAccessInput rules;
  rules.enabled = true;
  rules.field_names = {"Region"};
  // Only North is listed for user 40, which leaves them record 1 and hides record 2 (South).
  rules.users[40] = {{"Region", {"North"}}};
  seed.row_access(id, rules);
  // The same edit is sent for a row inside the rule and one outside it. The commit as a whole is
  // accepted, as row access is judged for each operation: the first is applied and the second
  // rejected.
  const auto answer = commit(world, id,
                             R"({"writebackRunId":3,"operations":[{"operationId":"r1","recordId":1,"fields":{"Amount":9}},)"
                             R"({"operationId":"r2","recordId":2,"fields":{"Amount":9}}]})",
                             json_headers(world.person(40, {test::member_of(7, AccountRole::Editor)})));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto receipts = receipts_of(answer);
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(member(receipts[0], "status"), "\"applied\"");
  EXPECT_EQ(member(receipts[1], "rejection"), R"({"reason":"rowAccess"})");
  const std::string audit = world.file(engine::dataset_writeback_audit_path(7, id) + "/2030-03.ndjson").value_or("");
  // The refused edit is audited too, with the value it tried to write. Matching from `rowIndex` 1
  // on picks the second operation's line and leaves its run, time and names aside.
  EXPECT_NE(audit.find(R"("rowIndex":1,"key":{"recordId":2},"old":{},"new":{"Amount":9},"cleared":[],)"
                       R"("outcome":"rowAccess","affected":0,"message":"outside your rows")"),
            std::string::npos)
      << audit;
}

TEST(DatasetCommit, TheReceiptsAnswerMatchesItsGolden) {
  RouteWorld world;
  const std::uint64_t id = sales(world);
  // The four forms a receipt is recorded in: an insert, an update that also clears a field, an
  // edit that changes nothing since the version it names, and a delete of a record that does not
  // exist.
  const auto answer = commit(world, id, R"([{"operationId":"add-1","fields":{"Region":"East","Amount":3}},)"
                                        R"({"operationId":"set-1","recordId":1,"fields":{"Amount":7,"Region":null}},)"
                                        R"({"operationId":"same-1","recordId":2,"editedFromVersion":1,"fields":{"Amount":2}},)"
                                        R"({"operationId":"gone-1","recordId":40,"delete":true}])");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.field("content-type"), "application/json");
  // The commit id is drawn at random: the golden names it once for all.
  std::string body = answer.body;
  // The manifest names the commit just made, so its id can be found in the answer. It must not be
  // empty: an empty text is found at every position, and the loop below would insert without end.
  const std::string commit_id = current(world, id).commit_id;
  ASSERT_FALSE(commit_id.empty());
  for (std::size_t at = body.find(commit_id); at != std::string::npos; at = body.find(commit_id, at))
    body.replace(at, commit_id.size(), "{commitId}");
  // Opened as binary so that the bytes are compared as stored, with no translation of line ends;
  // trailing newlines are then cut, because the answer's body has none.
  std::ifstream golden(std::string(TABRIX_TEST_DATA) + "/routes/commit_receipts.json", std::ios::binary);
  ASSERT_TRUE(golden) << "the golden";
  std::string expected(std::istreambuf_iterator<char>(golden), {});
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(body, expected);
}

}  // namespace
}  // namespace tabrix::api::dataset_commit_test
