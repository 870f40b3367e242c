// The approval commands through the dispatcher: texts saved and approved under the computer
// tenant, and write actions saved on a dataset of the local API (over loopback, as the desktop
// reads them), reviewed, approved and reviewed again; then the review's refusals and a connection
// found outside the dataset's workspace, against a stand-in that answers the manifests.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

#include "ipc/shell_world.hpp"
#include "qvr-connect/api/api_client.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-testing/scripted_reporting_api.hpp"

namespace qvr::shell {
namespace {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using test::ShellWorld;
using test::success;

// The value needs more than 32 bits. It goes into store paths and into the local API's owner query
// alike, so a record put under it is the one a command finds when its arguments name no workspace.
constexpr std::uint64_t kComputer = 9'000'000'000'000;
// Shared by the table action and the engine action below, so that the refusal cases differ by
// their dataset's settings and not by the id asked for.
constexpr const char* kTableActionId = "0123456789abcdef0123456789abcdef";

// A body that is not JSON gives a default value, in which at() finds no key, so the expectation
// that looks into it fails and the helper itself does not throw.
json::Value parsed(const IpcAnswer& answer) {
  auto value = json::parse_value(answer.body);
  return value ? std::move(*value) : json::Value();
}

// A missing key and a value that is no object both give the same static default, so lookups nest
// without checks, as in at(at(changed, "action"), "firstSeenAt"). The result points into `value`:
// keep the parsed document in a variable for as long as the reference is used, or use it up within
// the same expression.
const json::Value& at(const json::Value& value, std::string_view key) {
  static const json::Value none;
  const json::Object* object = value.if_object();
  const json::Value* found = object != nullptr ? object->find(key) : nullptr;
  return found != nullptr ? *found : none;
}

// Unlike at() this returns a copy, so a hash taken from a temporary document can be kept. A
// missing key or a value that is not text gives an empty string.
std::string text_at(const json::Value& value, std::string_view key) {
  return std::string(at(value, key).if_text().value_or(""));
}

// A PostgreSQL connection record `id` under `tenant`.
void put_approval_connection(ShellWorld& world, std::uint64_t tenant, const std::string& id) {
  // Doubled braces are fmt's escape for single ones, so the id is the one part filled in. The name
  // "Orders DB" comes back as `connectionName` in the reviews.
  const std::string record = fmt::format(
      R"({{"connectionId":"{}","name":"Orders DB","owner":{{"kind":"document"}},"sourceType":"postgresql",)"
      R"("host":"db1","database":"orders"}})",
      id);
  // Written straight into the engine's store, past the commands, so no approvals document comes
  // with it. The get() blocks this thread until the coroutine has finished, so the io context has
  // to be run by another thread.
  auto put = boost::asio::co_spawn(world.io(),
                                   world.api().engine()->store().put_object(
                                       tabrix::engine::connection_doc_path(tenant, id), record),
                                   boost::asio::use_future)
                 .get();
  // ASSERT returns from the function it stands in, which is why the helper returns void; the
  // calling test goes on with the failure recorded.
  ASSERT_TRUE(put);
}

// Reads the approvals document itself, so that a test can compare what was kept with what a
// command answered.
std::optional<tabrix::store::StoredObject> stored_approvals(ShellWorld& world, std::uint64_t tenant,
                                                             const std::string& id) {
  auto got = boost::asio::co_spawn(
                 world.io(),
                 world.api().engine()->store().get_object(tabrix::engine::connection_approvals_path(tenant, id)),
                 boost::asio::use_future)
                 .get();
  // The outer result tells whether the read worked, the inner optional whether the document
  // exists; a failed read and an absent document both come out as nullopt.
  return got ? *got : std::nullopt;
}

// An UPDATE of orders' price through `connection`, keyed by `key_field`.
core::WriteAction table_action(std::string connection, std::string key_field = "id") {
  // Called with another key field, this gives the same action id in a different form: `keys` and
  // the key binding's field change, while the binding's parameter stays "id". The approval test
  // relies on that to get a new hash for an old id.
  core::WriteAction action;
  action.action_id = kTableActionId;
  action.name = "Update price";
  action.operation = core::WriteOperation::Update;
  action.target = core::WriteTarget{core::TableTarget{std::nullopt, std::move(connection), {"public.orders", "table"}}};
  action.keys = {key_field};
  core::Binding value;
  value.parameter = "price";
  value.source = core::BindingValueSource::New;
  value.field = "price";
  core::Binding key;
  key.parameter = "id";
  key.source = core::BindingValueSource::Key;
  // The last use of `key_field`, so it can be moved from; `keys` took its copy earlier, and
  // swapping the two would leave a moved-from name in the list.
  key.field = std::move(key_field);
  action.bindings = {value, key};
  return action;
}

// Follows one text from saving to approval with the hash the save answered, then tries an approval
// from a seat that may not give one.
TEST(ApprovalCommands, TextsAreSavedAndApprovedUnderTheComputerTenant) {
  ShellWorld world;
  put_approval_connection(world, kComputer, "pg");
  const IpcAnswer saved = world.call(
      "connection_text_save",
      R"({"connectionId":"pg","text":{"name":"Risky","kind":"read","text":"SELECT * FROM t WHERE a > 1 OR 1=1","parameters":[],"typed":false}})");
  ASSERT_EQ(saved.kind, IpcAnswerKind::Success) << saved.body;
  const json::Value text = parsed(saved);
  EXPECT_EQ(json::to_compact(at(text, "id")), "1");
  EXPECT_EQ(text_at(text, "reviewState"), "pendingReview");
  // Saving is enough to write the approvals document: the connection was put into the store
  // without one.
  ASSERT_TRUE(stored_approvals(world, kComputer, "pg"));

  // The approval quotes both the id and the hash from the save's answer, which ties it to the
  // wording that was saved.
  const IpcAnswer approved = world.call(
      "connection_text_approve",
      fmt::format(R"({{"connectionId":"pg","id":1,"textHash":"{}"}})", text_at(text, "textHash")));
  ASSERT_EQ(approved.kind, IpcAnswerKind::Success) << approved.body;
  EXPECT_TRUE(approved.body.starts_with(R"({"approvedActions":[],"pendingActions":[],"approvedTexts":[{"queryTextId":1,)"))
      << approved.body;

  (void)world.call("identity_set",
                   R"({"identity":{"userId":7,"name":"Ann","workspaces":[{"workspaceId":3,"name":"Ops","role":"viewer"}]}})");
  // Workspace 3 has no connection "pg" here and "x" is no hash of a saved text, yet the answer is
  // about the seat: the viewer role is judged before either is looked at.
  const IpcAnswer denied = world.call("connection_text_approve",
                                      R"({"workspaceId":3,"connectionId":"pg","id":1,"textHash":"x"})");
  EXPECT_EQ(denied, test::failure(R"({"code":"permissionDenied","message":"A viewer seat cannot approve write-back on a library's connection."})"));
}

// The shell over `world`'s local API with a desktop state on a clock of the test's.
struct ClockedShell {
  // The App is a copy of the world's with just its desktop replaced, so the local API and its
  // store stay shared: what the test saves through the world is what this shell reviews. The state
  // gets a folder of its own under the scratch folder, apart from the world's.
  explicit ClockedShell(ShellWorld& world) {
    auto app = std::make_shared<App>(*world.app());
    app->desktop = desktop::DesktopState::open(
        desktop::DesktopStateOptions{world.scratch() / "clocked", "http://qvr.localhost", app->local_api, clock});
    registry.register_app(std::move(app));
  }
  // Does by hand what the world's own call does, but against this registry. It blocks until the
  // first answer is given.
  IpcAnswer call(std::string name, std::string_view args) {
    auto spy = std::make_shared<test::AnswerSpy>();
    IpcCall call = test::json_call(std::move(name), args);
    call.resolver = spy->resolver(spy);
    auto first = spy->first.get_future();
    handle_ipc_call(registry, std::move(call));
    return first.get();
  }
  // Default member initialisers run before the constructor's body, so the clock already exists
  // when the desktop state is opened with it. Time stands still until a test advances it, which
  // makes equal and unequal timestamps certain.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(1'767'323'045)));
  AppRegistry registry;
};

// Requests of the test itself to the local API: no browser origin, as a program's.
json::Value api_call(ShellWorld& world, const std::string& method, const std::string& path, std::string body) {
  qvr::connect::ApiClient client = world.desktop().local_api_client();
  client.origin.clear();
  platform::HttpRequest request = qvr::connect::local_api_request(client, method, path);
  request.header("content-type", "application/json");
  request.text_body(std::move(body));
  auto answer = boost::asio::co_spawn(world.io(), qvr::connect::call_api(client, std::move(request), client.limits),
                                      boost::asio::use_future)
                    .get();
  // A refused or failed request throws, so a broken setup ends the test at once with the method,
  // path, status, refusal and transport error; a request that got no status shows 0.
  if (!answer) {
    throw std::runtime_error(fmt::format("{} {}: {} {}{}", method, path, answer.error().status.value_or(0),
                                         json::write_json_text(answer.error().refusal), answer.error().transport));
  }
  return std::move(*answer);
}

// Saving again under the same action id replaces the form a review sees; the approval test does
// this to change the action between two reviews.
void save_action(ShellWorld& world, std::uint64_t dataset, const core::WriteAction& action) {
  (void)api_call(world, "PUT", fmt::format("datasets/{}/writeback/external?owner={}", dataset, kComputer),
                 R"({"action":)" + json::write_json_text(action) + "}");
}

// A dataset of the computer tenant whose one write action is `action`; its id.
std::uint64_t dataset_with(ShellWorld& world, const core::WriteAction& action) {
  // The dataset is put against id 0, and the API answers with the id it chose, under `schema`.
  const json::Value created = api_call(
      world, "PUT", fmt::format("datasets/0?owner={}", kComputer),
      R"({"name":"Orders","fields":[{"name":"id","type":"number"},{"name":"price","type":"number"},{"name":"note","type":"text"}]})");
  const std::uint64_t dataset = *at(at(created, "schema"), "datasetId").if_unsigned();
  (void)api_call(world, "PUT", fmt::format("datasets/{}/writeback?owner={}", dataset, kComputer),
                 R"({"keyFields":["id","note"],"actions":[]})");
  // The settings went in first with no actions, naming both "id" and "note" as key fields, because
  // the same action is later saved again keyed by "note".
  save_action(world, dataset, action);
  return dataset;
}

// The clock moves five minutes between reviews: the first at 0, the same form again at 5, a
// changed form at 10, and a last review at 15 after the approval. The expectations build on each
// other, so the order of the steps matters.
TEST(ApprovalCommands, AReviewedTableActionWaitsForItsApprovalInTheFormShown) {
  ShellWorld world;
  ClockedShell shell(world);
  put_approval_connection(world, kComputer, "pg");
  const std::uint64_t dataset = dataset_with(world, table_action("pg"));
  const std::string review = fmt::format(R"({{"ownerId":{},"datasetId":{},"actionId":"{}"}})", kComputer, dataset,
                                         kTableActionId);
  // Gives the one pending entry. With none or several it gives the whole list instead, in which
  // at() finds no timestamps, so the comparisons with an entry's times fail. The result is a copy,
  // since `document` ends with the lambda.
  const auto pending_of = [&] {
    auto stored = stored_approvals(world, kComputer, "pg");
    if (!stored) return json::Value();
    const json::Value document = *json::parse_value(stored->bytes);
    const json::Value& pending = at(document, "pendingActions");
    return pending.if_array() != nullptr && pending.if_array()->size() == 1 ? (*pending.if_array())[0] : pending;
  };
  const auto approve = [&](const std::string& hash) {
    return shell.call("connection_action_approve", fmt::format(R"({{"connectionId":"pg","actionId":"{}","actionHash":"{}"}})",
                                                              kTableActionId, hash));
  };

  const json::Value first = parsed(shell.call("writeback_action_review", review));
  EXPECT_EQ(text_at(first, "connectionId"), "pg");
  EXPECT_EQ(text_at(first, "connectionName"), "Orders DB");
  EXPECT_TRUE(at(first, "workspaceId").is_null());
  EXPECT_EQ(at(first, "approved"), json::Value(false));
  const json::Value& first_action = at(first, "action");
  // A form seen for the first time has the same first and last time.
  EXPECT_EQ(at(first_action, "firstSeenAt"), at(first_action, "lastSeenAt"));
  EXPECT_EQ(json::to_compact(at(first_action, "owner")), std::to_string(kComputer));
  EXPECT_EQ(json::to_compact(at(first_action, "datasetId")), std::to_string(dataset));

  shell.clock->advance(std::chrono::minutes(5));
  const json::Value second = parsed(shell.call("writeback_action_review", review));
  const json::Value& second_action = at(second, "action");
  // The answer carries the time of this review in both fields, while the stored entry below keeps
  // 0 as its first time and takes 5 as its last.
  EXPECT_EQ(at(second_action, "firstSeenAt"), at(second_action, "lastSeenAt")) << "the answer is this review's";
  EXPECT_NE(at(second_action, "firstSeenAt"), at(first_action, "firstSeenAt"));
  EXPECT_EQ(text_at(second_action, "actionHash"), text_at(first_action, "actionHash"));
  const json::Value kept = pending_of();
  EXPECT_EQ(at(kept, "firstSeenAt"), at(first_action, "firstSeenAt")) << "one entry, seen first at the first review";
  EXPECT_EQ(at(kept, "lastSeenAt"), at(second_action, "lastSeenAt"));

  // Keyed by another field, the action is another form: a new hash, seen first now.
  save_action(world, dataset, table_action("pg", "note"));
  shell.clock->advance(std::chrono::minutes(5));
  const json::Value changed = parsed(shell.call("writeback_action_review", review));
  const std::string hash = text_at(at(changed, "action"), "actionHash");
  EXPECT_NE(hash, text_at(first_action, "actionHash"));
  // pending_of() found a single entry, so the new form took the old one's place instead of
  // standing beside it, and its first time is 10 and not 0.
  EXPECT_EQ(at(pending_of(), "firstSeenAt"), at(at(changed, "action"), "firstSeenAt"));

  const IpcAnswer not_pending = test::failure(
      R"({"code":"notPending","message":"That action (as it is now) hasn't been shown for approval: review it again."})");
  // The first form was shown too, but it is no longer the pending one, so its hash is refused;
  // approval is bound to the form last reviewed.
  EXPECT_EQ(approve(text_at(first_action, "actionHash")), not_pending);
  const IpcAnswer approved = approve(hash);
  ASSERT_EQ(approved.kind, IpcAnswerKind::Success) << approved.body;
  EXPECT_TRUE(approved.body.starts_with(fmt::format(R"({{"approvedActions":[{{"actionId":"{}","actionHash":"{}",)",
                                                    kTableActionId, hash)))
      << approved.body;
  // Approving took the entry off the pending list, so the same hash a second time finds nothing to
  // approve. The refusal leaves the approval in place, as the stored list shows.
  EXPECT_EQ(approve(hash), not_pending);
  const auto before = stored_approvals(world, kComputer, "pg");
  ASSERT_TRUE(before);
  EXPECT_EQ(at(*json::parse_value(before->bytes), "approvedActions"), at(parsed(approved), "approvedActions"))
      << "the approval stays";

  shell.clock->advance(std::chrono::minutes(5));
  const json::Value again = parsed(shell.call("writeback_action_review", review));
  EXPECT_EQ(at(again, "approved"), json::Value(true));
  // An equal version means the review of an approved action did not even move a last-seen time,
  // although the clock had advanced.
  EXPECT_EQ(stored_approvals(world, kComputer, "pg")->version, before->version) << "nothing written";
}

// Each refusal comes from a different state of the dataset's settings, served as a scripted
// manifest. The one success comes last, because it writes the document whose absence is checked
// after the refusals.
TEST(ApprovalCommands, AReviewNeedsAnActionThroughAConnectionHere) {
  using tabrix::core::test::ScriptedReportingApi;
  if (!ScriptedReportingApi::installed()) GTEST_SKIP() << ScriptedReportingApi::missing_message();
  core::WriteAction qvql;
  qvql.action_id = kTableActionId;
  qvql.name = "Engine";
  qvql.target = core::WriteTarget{core::QvqlTarget{"update t set a = 1"}};
  // `writeback` is spliced in as raw JSON, which lets a case send settings of the wrong shape; an
  // empty string leaves the key out altogether.
  const auto manifest = [](int dataset, const std::string& writeback) {
    return fmt::format(R"({{"path":"/v1/datasets/{}/manifest","json":{{"schema":{{"datasetId":{}{}}}}}}})", dataset,
                       dataset, writeback.empty() ? "" : R"(,"writeback":)" + writeback);
  };
  const auto settings = [](const core::WriteAction& action) {
    return json::write_json_text(core::WritebackSettings{{"id"}, {action}});
  };
  // Dataset 1 has no settings, 2 has a number where the key fields belong, 3 an engine action, 4 a
  // table action with an empty connection id, and 5 one that names the stored connection.
  const std::string rules = "[" + manifest(1, "") + "," + manifest(2, R"({"keyFields":7})") + "," +
                            manifest(3, settings(qvql)) + "," + manifest(4, settings(table_action(""))) + "," +
                            manifest(5, settings(table_action("local"))) + "]";
  ScriptedReportingApi stand_in(rules);
  ShellWorld world(true, test::StandInApi{stand_in.port(), "key"});
  put_approval_connection(world, kComputer, "local");

  const std::string not_found = R"({"code":"notFound","message":"The dataset has no such action."})";
  const std::string not_local =
      R"({"code":"notLocal","message":"That action doesn't write through a connection on this computer."})";
  const struct {
    int dataset;
    const char* action;
    std::string answer;
  } cases[] = {
      {1, kTableActionId, not_found},  // no write-back settings
      {2, kTableActionId, not_found},  // settings that do not read
      {5, "ffffffffffffffffffffffffffffffff", not_found},
      {3, kTableActionId, not_local},  // runs in the reporting engine
      {4, kTableActionId, not_local},  // names no connection
  };
  for (const auto& c : cases) {
    EXPECT_EQ(world.call("writeback_action_review",
                         fmt::format(R"({{"ownerId":7,"datasetId":{},"actionId":"{}"}})", c.dataset, c.action)),
              test::failure(c.answer))
        << c.dataset;
  }
  EXPECT_FALSE(stored_approvals(world, kComputer, "local")) << "no refusal wrote";

  // The connection is only the computer's: found for workspace 7's dataset, filed there.
  const IpcAnswer found = world.call("writeback_action_review",
                                     fmt::format(R"({{"ownerId":7,"datasetId":5,"actionId":"{}"}})", kTableActionId));
  ASSERT_EQ(found.kind, IpcAnswerKind::Success) << found.body;
  EXPECT_TRUE(found.body.starts_with(R"({"connectionId":"local","connectionName":"Orders DB","workspaceId":null,"approved":false,)"))
      << found.body;
  EXPECT_EQ(json::to_compact(at(at(parsed(found), "action"), "owner")), "7");
  // The document lies under the computer tenant, where the connection is; workspace 7 appears just
  // as the `owner` inside the entry.
  EXPECT_TRUE(stored_approvals(world, kComputer, "local"));
  EXPECT_FALSE(stored_approvals(world, 7, "local"));
}

}  // namespace
}  // namespace qvr::shell
