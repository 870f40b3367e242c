// Running a dataset's write action over real HTTP under a local write-back claim, with the
// dataset's versions and the audit read back from the store: rows run in order, a key matching two
// rows stopping the later ones; the refusals before anything runs (the path's dataset before the
// body is read, an invoker who is not the acting person, the row limit, a switched-off action);
// a dry run that says what a real run says on a copy and changes nothing; and a failed audit
// append that ends the run right after the row whose entry it could not write.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/fault_injecting_store.hpp"

namespace tabrix::api::writeback_run_route_test {

using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::string_view kFix = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOther = "fedcba9876543210fedcba9876543210";

/// The launch key narrowed to a write-back run of `action` on `dataset` of workspace 7, invoked by
/// `invoker` (the desktop person is user 1).
Headers claim(std::uint64_t dataset, std::string_view action = kFix, std::uint64_t run = 5,
              std::uint64_t invoker = 1) {
  Headers out = RouteWorld::launch_key();
  out.emplace_back("x-requested-with", "qzd");
  out.emplace_back("x-qvr-writeback",
                   core::encode_base64url(fmt::format(R"({{"runId":{},"tenantId":7,"datasetId":{},"actionId":"{}",)"
                                                      R"("invokerUserId":{},"invokerEmail":"you@example.test",)"
                                                      R"("invokerName":"You"}})",
                                                      run, dataset, action, invoker)));
  return out;
}

/// An update of `dataset_name` setting Amount by Region, written by user 1.
core::WriteAction update_action(std::string_view id, std::string_view dataset_name, bool dry_run = false) {
  core::WriteAction action;
  action.action_id = std::string(id);
  action.name = "Fix";
  action.operation = core::WriteOperation::Update;
  action.dry_run = dry_run;
  action.target = core::QvqlTarget{fmt::format("UPDATE {} SET Amount = @amount WHERE Region = @region", dataset_name)};
  action.bindings = {core::Binding{"@region", core::BindingValueSource::Key, "Region", {}, {}, {}, {}},
                     core::Binding{"@amount", core::BindingValueSource::New, "Amount", {}, {}, {}, {}}};
  action.keys = {"Region"};
  action.author_user_id = 1;
  return action;
}

/// One update row of the run body.
std::string update_row(int index, std::string_view region, int amount) {
  return fmt::format(R"({{"rowIndex":{},"kind":"update","key":{{"Region":"{}"}},"new":{{"Amount":{}}}}})", index,
                     region, amount);
}

std::string rows_body(const std::vector<std::string>& rows) {
  std::string body = R"({"rows":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) (body += i ? "," : "") += rows[i];
  return body + "]}";
}

struct RunWorld {
  RouteWorld world;

  std::uint64_t dataset(std::string name) {
    return Seed(world).dataset(std::move(name), {"Region:text", "Amount:number"},
                               {R"({"Region":"North","Amount":1})", R"({"Region":"South","Amount":2})",
                                R"({"Region":"South","Amount":3})", R"({"Region":"East","Amount":4})",
                                R"({"Region":"West","Amount":5})", R"({"Region":"Mid","Amount":6})"});
  }
  void actions(std::uint64_t dataset, std::vector<core::WriteAction> actions) {
    auto saved = world.run(engine::update_dataset_schema(
        *world.state.engine, 7, dataset, [&](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
          schema.writeback = core::WritebackSettings{{"Region"}, actions};
          return {};
        }));
    ASSERT_TRUE(saved) << saved.error().to_string();
  }
  core::test::HttpAnswer run(std::uint64_t dataset, const Headers& who, std::string body) {
    return world.http("POST", fmt::format("/v1/datasets/{}/writeback/run?owner=7", dataset), test::with_json(who),
                      std::move(body));
  }
  /// The dataset's audit, newest first.
  std::vector<core::WritebackAuditEntry> audit(std::uint64_t dataset) {
    auto page = world.run(engine::read_writeback_audit(*world.state.engine, 7, dataset, {}, std::nullopt, 5000));
    EXPECT_TRUE(page) << page.error().to_string();
    return page ? page->entries : std::vector<core::WritebackAuditEntry>{};
  }
  std::uint64_t version(std::uint64_t dataset) {
    auto pins = world.run(engine::dataset_pins(*world.state.engine, 7, dataset));
    EXPECT_TRUE(pins) << pins.error().to_string();
    return pins ? (*pins)->current : 0;
  }
  /// Every stored file of the dataset but its audit and the lease its appends take, with its bytes.
  std::map<std::string, std::string> files(std::uint64_t dataset) {
    std::map<std::string, std::string> out;
    const std::filesystem::path root =
        world.folder.path() / engine::dataset_subpath(7, dataset, "");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = std::filesystem::relative(entry.path(), world.folder.path()).string();
      if (relative.find("writeback-audit") != std::string::npos || relative.ends_with("/lease")) continue;
      out.emplace(relative, world.file(relative).value_or(""));
    }
    return out;
  }
};

std::string receipts_text(const std::vector<core::WritebackAuditEntry>& newest_first) {
  std::string out;
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it)
    out += core::json::to_compact(core::json::write_json_value(
               core::WritebackReceipt{it->row_index, it->outcome, it->affected, it->message})) +
           "\n";
  return out;
}

TEST(WritebackRunRoute, RowsRunInOrderAndAKeyOfTwoRowsStopsTheRestEachRowAudited) {
  RunWorld w;
  const std::uint64_t sales = w.dataset("Sales");
  w.actions(sales, {update_action(kFix, "Sales")});
  const std::uint64_t before = w.version(sales);
  const std::string insert = R"({"rowIndex":9,"kind":"insert","new":{"Region":"X","Amount":0}})";
  const auto answer =
      w.run(sales, claim(sales), rows_body({update_row(1, "North", 10), insert, update_row(2, "South", 20),
                                            update_row(3, "East", 30)}));
  EXPECT_EQ(shown(answer),
            R"(200 {"receipts":[{"rowIndex":1,"outcome":"ok","affected":1,"message":""},)"
            R"({"rowIndex":2,"outcome":"multiple","affected":2,"message":"2 rows have this key; the key is not unique"},)"
            R"({"rowIndex":3,"outcome":"skipped","affected":0,"message":"an earlier row stopped this step"}]})");
  EXPECT_EQ(w.version(sales), before + 2) << "rows 1 and 2 each committed once; row 3 never ran";

  const std::vector<core::WritebackAuditEntry> audit = w.audit(sales);
  ASSERT_EQ(audit.size(), 3U) << "the insert row is not the action's operation: no entry";
  const core::UtcDateTime now = engine::utc_now(*w.world.state.engine);
  const std::vector<std::string> keys = {"East", "South", "North"};
  for (std::size_t i = 0; i < audit.size(); ++i) {
    core::WritebackAuditEntry want = audit[i];
    want.run_id = 5;
    want.at = now;
    want.invoker_user_id = 1;
    want.author_user_id = 1;
    want.action_id = std::string(kFix);
    want.action_name = "Fix";
    want.operation = core::WriteOperation::Update;
    want.target = "qvql";
    want.key = core::json::Object{{"Region", core::json::Value(keys[i])}};
    want.old = std::nullopt;
    want.dry_run = false;
    want.restricted = false;
    EXPECT_EQ(audit[i], want) << i;
  }
  EXPECT_EQ(receipts_text(audit), R"({"rowIndex":1,"outcome":"ok","affected":1,"message":""}
{"rowIndex":2,"outcome":"multiple","affected":2,"message":"2 rows have this key; the key is not unique"}
{"rowIndex":3,"outcome":"skipped","affected":0,"message":"an earlier row stopped this step"}
)");
}

TEST(WritebackRunRoute, RefusalsComeBeforeAnythingRunsOrIsAudited) {
  RunWorld w;
  const std::uint64_t sales = w.dataset("Sales");
  core::WriteAction off = update_action(kOther, "Sales");
  off.enabled = false;
  core::WriteAction theirs = update_action("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Sales");
  theirs.author_user_id = 2;
  theirs.enabled = false;
  w.actions(sales, {update_action(kFix, "Sales"), off, theirs});
  const std::uint64_t before = w.version(sales);
  const std::string one = rows_body({update_row(1, "North", 10)});

  std::vector<std::string> many;
  for (int i = 0; i < 1001; ++i) many.push_back(R"({"kind":"insert"})");
  EXPECT_EQ(shown(w.run(sales, claim(sales), rows_body(many))),
            R"(400 {"error":"invalid","message":"a write-back run sends at most 1000 rows"})");
  many.pop_back();
  EXPECT_EQ(shown(w.run(sales, claim(sales), rows_body(many))), R"(200 {"receipts":[]})")
      << "1,000 rows are taken; none is an update";

  // The path names dataset 7 while the claim is for 8: refused before the body, which is not JSON.
  Headers other = claim(8);
  other.emplace_back("content-type", "text/plain");
  EXPECT_EQ(shown(w.world.http("POST", "/v1/datasets/7/writeback/run?owner=7", other, "not json")),
            R"(403 {"error":"writeback","message":"a local write-back claim runs only its own dataset's write action",)"
            R"("code":"writeback"})");
  EXPECT_EQ(shown(w.run(sales, claim(sales, kFix, 5, 2), one)),
            R"(403 {"error":"writeback","message":"this delegation's invoker is not its person","code":"writeback"})");
  EXPECT_EQ(shown(w.run(sales, claim(sales, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"), one)),
            fmt::format(R"(404 {{"error":"notFound","message":"dataset {} has no write action )"
                        R"(bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}})",
                        sales));
  EXPECT_EQ(shown(w.run(sales, claim(sales, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), one)),
            R"(403 {"error":"authorNotYou","message":"'Fix' was written by someone else, so it runs only where they )"
            R"(are signed in","code":"authorNotYou"})")
      << "the author check comes before the switch";
  EXPECT_EQ(shown(w.run(sales, claim(sales, kOther), one)),
            R"(409 {"error":"actionDisabled","message":"'Fix' is switched off","code":"actionDisabled"})");

  EXPECT_EQ(w.version(sales), before);
  EXPECT_TRUE(w.audit(sales).empty());
}

// The same rows run for real on a copy of the dataset and as a dry run on the dataset: the same
// receipts; the dry run leaves the dataset's version and files as they were and says so in its
// audit.
TEST(WritebackRunRoute, ADryRunAnswersWhatARealRunAnswersAndChangesNothing) {
  RunWorld w;
  const std::uint64_t sales = w.dataset("Sales");
  const std::uint64_t copy = w.dataset("SalesCopy");
  w.actions(sales, {update_action(kFix, "Sales", true)});
  w.actions(copy, {update_action(kFix, "SalesCopy")});
  const std::uint64_t before = w.version(sales);
  const std::map<std::string, std::string> files = w.files(sales);
  const std::string body = rows_body({update_row(1, "North", 10), update_row(2, "Nowhere", 1),
                                      update_row(3, "East", 4), update_row(4, "South", 7)});

  const auto real = w.run(copy, claim(copy), body);
  const auto dry = w.run(sales, claim(sales), body);
  EXPECT_EQ(shown(real),
            R"(200 {"receipts":[{"rowIndex":1,"outcome":"ok","affected":1,"message":""},)"
            R"({"rowIndex":2,"outcome":"notFound","affected":0,"message":"the row no longer exists"},)"
            R"({"rowIndex":3,"outcome":"ok","affected":1,"message":""},)"
            R"({"rowIndex":4,"outcome":"multiple","affected":2,"message":"2 rows have this key; the key is not unique"}]})");
  EXPECT_EQ(shown(dry), shown(real));
  EXPECT_EQ(w.version(sales), before);
  EXPECT_EQ(w.files(sales), files);
  EXPECT_GT(w.version(copy), before) << "the real run committed";

  const auto audit = w.audit(sales);
  ASSERT_EQ(audit.size(), 4U);
  for (const core::WritebackAuditEntry& entry : audit) EXPECT_TRUE(entry.dry_run) << entry.row_index;
  for (const core::WritebackAuditEntry& entry : w.audit(copy)) EXPECT_FALSE(entry.dry_run) << entry.row_index;
}

// The workspace may make two commits and the bucket never refills: a dry run of three rows takes
// none of them (it publishes nothing), so a real run after it still commits two rows and only its
// third is refused for the rate.
TEST(WritebackRunRoute, ADryRunTakesNoCommitToken) {
  ServerSettings settings = test::route_world_settings();
  settings.commit_burst = 2;
  settings.commit_rate_per_second = 0;
  RunWorld w{RouteWorld(std::move(settings))};
  const std::uint64_t sales = w.dataset("Sales");
  const std::uint64_t copy = w.dataset("SalesCopy");
  w.actions(sales, {update_action(kFix, "Sales", true)});
  w.actions(copy, {update_action(kFix, "SalesCopy")});
  const std::string body =
      rows_body({update_row(1, "North", 10), update_row(2, "East", 20), update_row(3, "West", 30)});
  const std::string ok = R"({"rowIndex":1,"outcome":"ok","affected":1,"message":""},)"
                         R"({"rowIndex":2,"outcome":"ok","affected":1,"message":""},)";

  EXPECT_EQ(shown(w.run(sales, claim(sales), body)),
            R"(200 {"receipts":[)" + ok + R"({"rowIndex":3,"outcome":"ok","affected":1,"message":""}]})");
  EXPECT_EQ(shown(w.run(copy, claim(copy), body)),
            R"(200 {"receipts":[)" + ok + R"({"rowIndex":3,"outcome":"error","affected":0,"message":"Msg 50003: commit rate exceeded for this tenant"}]})");
}

// The third row's audit append fails: the run answers that failure, the rows after it never run,
// and rows 1 to 3 (whose scripts ran) are the only ones changed; two entries stand.
TEST(WritebackRunRoute, AFailedAppendEndsTheRunWithItsErrorAfterItsRow) {
  RunWorld w;
  const std::uint64_t sales = w.dataset("Sales");
  w.actions(sales, {update_action(kFix, "Sales")});
  const std::uint64_t before = w.version(sales);
  w.world.faults->add_hook(store::HookPoint{"third append", "*writeback-audit/*", store::HookPoint::When::Before,
                                            store::HookPoint::Action::Fail, 2});
  const auto answer = w.run(sales, claim(sales),
                            rows_body({update_row(1, "North", 10), update_row(2, "East", 20), update_row(3, "West", 30),
                                       update_row(4, "Mid", 40)}));
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_NE(answer.body.find("injected fault on write to"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("receipts"), std::string::npos) << answer.body;
  EXPECT_EQ(w.version(sales), before + 3);
  const auto audit = w.audit(sales);
  ASSERT_EQ(audit.size(), 2U);
  EXPECT_EQ(audit[0].row_index, 2U);
  EXPECT_EQ(audit[1].row_index, 1U);
}

}  // namespace tabrix::api::writeback_run_route_test
