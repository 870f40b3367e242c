// A report file added to library 7 of the shell's world, its datasets reading a PostgreSQL of the
// test's own that logs every connection: what the command answers and stores, and the scheduled
// passes (at times the test chooses) holding the file's connection back until a person uses it
// here by a connection test, a password or a refresh asked for; and a carried ODBC string meeting
// the driver check at its first test.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ipc/shell_world.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-desktop-core/documents/document_add.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "qvr-desktop-core/refresh/refresh_runner.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "qvr-desktop-core/refresh/refresh_read.hpp"
#include "sales_source.hpp"
#include "shell/testing/host_process.hpp"
#include "shell/testing/postgres_connection.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-qvrr/report_file.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/report_file_zip.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::shell::document_add_test {
namespace {

namespace core = tabrix::core;
namespace engine = tabrix::engine;
namespace json = tabrix::core::json;
namespace qvrr = tabrix::qvrr;
using tabrix::core::test::HttpClient;
using tabrix::core::test::HttpRequest;
using tabrix::core::test::PostgreSqlServer;
using test::ShellWorld;

// The literal 7 in `open_library`'s JSON and in the `x-qvr-workspace` headers must agree with this
// number; changed here alone, the local API calls would ask for another library than the one
// opened.
constexpr std::uint64_t kLibrary = 7;
constexpr const char* kStatement = "SELECT region, amount FROM public.doc_add_sales";
// Compared whole with the message of the refused run in the run log, so the wording is part of
// what the test fixes.
constexpr const char* kHeld =
    "Not refreshed on its schedule: its connection came with a report file; open the connection and test it on "
    "this computer first.";

// One server for all tests of the process, started at the first call and deliberately never
// deleted. It is separate from the shared ones because the logging below is set for the whole
// server. The row counts matter further down: 4 rows in `doc_add_sales` and 3 in `doc_add_stock`
// are what the refreshes must report.
PostgreSqlServer& add_server() {
  static PostgreSqlServer* server = [] {
    auto* started = new PostgreSqlServer();
    // The reload makes the setting take effect without a restart. Without these log entries
    // `loopback_connections` would find nothing, and the claim that nothing connected would hold
    // for the wrong reason.
    started->sql_or_throw("ALTER SYSTEM SET log_connections = on;\nSELECT pg_reload_conf();\n");
    test::sales_source_table(*started, "doc_add_sales", 4);
    test::sales_source_table(*started, "doc_add_stock", 3);
    return started;
  }();
  return *server;
}

/// How many connections the server took from TCP on loopback (psql comes through its socket).
std::size_t loopback_connections(const PostgreSqlServer& pg) {
  // The log is read from its start on each call, so the count covers everything since the server
  // started, including other tests. Callers therefore compare a count taken before with one taken
  // after, not with a fixed number.
  const std::string log = pg.log();
  std::size_t count = 0;
  for (std::size_t at = log.find("connection received: host=127.0.0.1"); at != std::string::npos;
       at = log.find("connection received: host=127.0.0.1", at + 1))
    ++count;
  return count;
}

// Runs the coroutine on the world's io context and blocks the calling thread until it ends; an
// exception thrown in it comes out of `get()` here. It must be called from the test's thread,
// never from the one running that context, which would then wait for itself.
template <class T>
T wait_for(ShellWorld& world, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(world.io(), std::move(work), boost::asio::use_future).get();
}

/// The request `method` of "/v1/{path}" in library 7 to the world's local API, as "{status} {body}".
std::string api(ShellWorld& world, std::string method, const std::string& path, std::string body = {},
                std::optional<std::string> if_match = std::nullopt) {
  HttpClient client(world.api().port());
  // The owner query is appended after `path`, so `path` must not bring a query string of its own.
  HttpRequest request{std::move(method), "/v1/" + path + "?owner=" + std::to_string(kLibrary),
                      {{"authorization", "Bearer " + world.api().launch_key()},
                       {"origin", std::string(ShellWorld::kDesktopOrigin)},
                       {"x-requested-with", "qzd"},
                       {"content-type", "application/json"}},
                      std::move(body)};
  if (if_match) request.fields.emplace_back("if-match", *if_match);
  auto answer = client.exchange(std::move(request));
  // A failed exchange becomes ordinary text, so a caller that looks for "200 " at the start fails
  // with a readable message and has no error to unpack.
  return answer ? std::to_string(answer->status) + " " + answer->body : "(no answer)";
}

/// Library 7's record of connection `id` as the local API lists it (with its "etag"), as JSON
/// text; empty when it is not listed.
std::string listed_connection(ShellWorld& world, std::string_view id) {
  const std::string listed = api(world, "GET", "desktop/connections");
  EXPECT_TRUE(listed.starts_with("200 ")) << listed;
  // Cuts the "200 " that `api` puts before the body. The expectation above does not stop the
  // function, so the length is capped: `substr` throws when its start lies beyond the end, as it
  // would for an answer shorter than 4 characters.
  auto parsed = json::parse_value(std::string_view(listed).substr(std::min<std::size_t>(4, listed.size())));
  if (!parsed || parsed->if_array() == nullptr) return {};
  for (const json::Value& entry : *parsed->if_array())
    if (entry.if_object() != nullptr && entry.if_object()->find_text("connectionId") == id) return json::to_compact(entry);
  return {};
}

/// The file's record of connection "pg": the test server, its certificate checked against the
/// test CA, and (what the library must not keep) any certificate trusted.
core::PortableConnection carried_pg(const PostgreSqlServer& pg) {
  core::Connection c = test::postgres_connection(pg, "pg", "Sales database", pg.superuser());
  c.settings.tls.trust_server_certificate = true;
  return core::portable_connection(c);
}

// A dataset with the two columns of the server's tables and neither a source nor rows;
// `read_dataset` adds a source, and `sales_file` gives the kept one its row.
qvrr::ReportFileDataset file_dataset(std::uint64_t id, std::string name) {
  qvrr::ReportFileDataset d;
  d.schema.dataset_id = id;
  d.schema.name = std::move(name);
  d.schema.fields = {{0, "region", core::FieldType::Text}, {1, "amount", core::FieldType::Number}};
  // Field ids 0 and 1 are taken by the fields above, so 2 is the next free one; another field
  // added here must raise it.
  d.schema.next_field_id = 2;
  d.schema.binding.home = core::BindingHome::Document;
  return d;
}

qvrr::ReportFileDataset read_dataset(std::uint64_t id, std::string name, core::LocalConnection connection,
                                     core::Query query) {
  qvrr::ReportFileDataset d = file_dataset(id, std::move(name));
  core::QuerySource source;
  source.connection = std::move(connection);
  source.query = std::move(query);
  d.schema.binding.source = std::move(source);
  // The file arrives with an hourly schedule so that there is one to take away: after the adding,
  // the stored binding must have none, and the test sets it again through `schedule_again`.
  d.schema.binding.refresh_schedule = core::refresh::Interval{60};
  return d;
}

// The text carries id 0 and its whole statement, as it stands in a file. Once added, the binding
// holds the id of the library's stored text and an empty statement. The name is "Sales" whichever
// dataset uses it, and the later approval must give the same name.
core::Query typed_query(std::string statement) {
  core::Query q;
  q.text = core::QueryText{0, "Sales", std::move(statement), "", "", {}};
  return q;
}

// A read of a named table has no statement text. That is why the library lists a single text for
// the connection although two datasets read through it, and why such a dataset can be refreshed
// with no approval.
core::Query table_query(std::string table) {
  core::Query q;
  q.object = core::ObjectRef{"public." + table, core::ObjectKind::Table};
  q.columns = {"region", "amount"};
  return q;
}


/// The file of the three datasets: a typed read and a table read on the carried "pg", and one
/// kept in the document.
std::string sales_file(const PostgreSqlServer& pg) {
  // Has rows but no source, so it must appear among the added datasets and in none of the notes.
  qvrr::ReportFileDataset kept = file_dataset(3, "Kept");
  kept.rows = {*json::parse_value(R"({"region":"north","amount":1})")};
  // Both reading datasets bring their own copy of the same connection "pg"; the answer's notes
  // about the password and the certificate name it once, under the first dataset.
  const auto bytes = qvrr::report_file_testing::zipped_report_file(tabrix::qvrr::report_file_testing::report_file_of({
      read_dataset(1, "Sales", core::LocalConnection{"pg", carried_pg(pg)}, typed_query(kStatement)),
      read_dataset(2, "Stock", core::LocalConnection{"pg", carried_pg(pg)}, table_query("doc_add_stock")),
      kept,
  }));
  EXPECT_TRUE(bytes);
  return bytes.value_or("");
}

/// Ann, owner of library 7, with it open.
void open_library(ShellWorld& world) {
  EXPECT_EQ(world.call("identity_set",
                       R"({"identity":{"userId":42,"name":"Ann","workspaces":[)"
                       R"({"workspaceId":7,"name":"Sales","role":"owner","ownerId":42,"saveAsDataset":false}]}})")
                .kind,
            IpcAnswerKind::Success);
  EXPECT_EQ(world.call("library_open", R"({"workspaceId":7})").kind, IpcAnswerKind::Success);
}

/// The datasets an answer of the command names, or none when it is no success of its form.
std::vector<std::pair<std::string, std::uint64_t>> added_datasets(const IpcAnswer& answer) {
  // Neither expectation ends the test, and a failure yields an empty list, so callers must assert
  // the size before they index. The pairs keep the file's order: Sales at 0, Stock at 1, Kept at
  // 2.
  EXPECT_EQ(answer.kind, IpcAnswerKind::Success) << answer.body;
  auto read = json::read_json_text<qvr::desktop::DocumentAddResult>(answer.body);
  EXPECT_TRUE(read) << answer.body;
  return read ? std::move(read->datasets) : std::vector<std::pair<std::string, std::uint64_t>>{};
}

// The file's bytes are the whole body of the call, which leaves the library's id to travel in a
// header.
std::vector<std::pair<std::string, std::uint64_t>> add_file(ShellWorld& world, std::string bytes) {
  return added_datasets(
      world.answer(test::raw_call("document_add_to_library", std::move(bytes), {{"x-qvr-workspace", "7"}})));
}

// Reads what the engine stored, not what the command answered, so the checks on bindings see the
// result of the adding itself.
core::DatasetSchema schema_of(ShellWorld& world, std::uint64_t dataset) {
  return wait_for(world, engine::load_dataset_schema(*world.api().engine(), kLibrary, dataset)).value();
}

/// The dataset scheduled again, hourly, over the local API as the page sets it.
void schedule_again(ShellWorld& world, std::uint64_t dataset) {
  // The PUT replaces the binding as a whole, so the stored one is read first and only its schedule
  // changed; a binding built afresh would lose the source and its text id.
  core::DatasetBinding binding = schema_of(world, dataset).binding;
  binding.refresh_schedule = core::refresh::Interval{60};
  const std::string put = api(world, "PUT", "datasets/" + std::to_string(dataset) + "/binding",
                              tabrix::store::encode_json(binding));
  EXPECT_TRUE(put.starts_with("200 ")) << put;
}

/// The run log of the dataset, newest first.
std::vector<core::RunLog> runs_of(ShellWorld& world, std::uint64_t dataset) {
  engine::RunFilter filter;
  filter.dataset = dataset;
  // Far above the three runs a test makes, so the sizes checked are full counts and not the limit.
  filter.top = 100;
  return wait_for(world, engine::list_runs(*world.api().engine(), kLibrary, filter)).value();
}

/// The scheduled passes of one process over library 7 at the times the test gives.
class Passes {
 public:
  // The state is passed apart from the world so that a second one, opened over the same folders,
  // can run passes of its own. Credentials and connect options come from the world's app, as its
  // own refreshes would use them. `tables_` lives as long as the object and is handed to each of
  // its passes, while a new `Passes` starts with fresh ones.
  explicit Passes(ShellWorld& world, desktop::DesktopState& state) : world_(world), state_(state) {
    services_.credentials = world.app()->credentials;
    // The real clock, although each pass is given its time: a refresh that runs is stamped with
    // the present, even in a pass said to be 26 hours later.
    services_.import.clock = platform::real_clock();
    services_.import.tokens = platform::secure_token_source();
    services_.import.connect = world.app()->runtime->connect;
  }
  // Returns only when the pass has ended, so the run log can be read right after. The context
  // refers to members of this object and itself lives on this stack frame, which the blocking wait
  // keeps alive for the coroutine.
  void at(const core::UtcDateTime& now) {
    const desktop::RefreshPassContext context{state_, services_, tables_};
    std::string computer("HOME/aaaaaaaaaaaa");
    std::string zone("UTC");
    EXPECT_TRUE(wait_for(world_, desktop::run_due_refreshes(context, kLibrary, std::move(computer), std::move(zone), now)));
  }

 private:
  ShellWorld& world_;
  desktop::DesktopState& state_;
  desktop::RefreshServices services_;
  desktop::RefreshTables tables_;
};

// Moves the time in whole hours of 3600 seconds, so 25 hours add 90000 seconds and no test has to
// wait for them.
core::UtcDateTime hours_after(const core::UtcDateTime& from, std::int64_t hours) {
  return core::UtcDateTime::from_unix_seconds(from.unix_seconds() + hours * 3600).value();
}

/// Connection "pg" of library 7 made to sign in with the superuser's password, over the local API
/// as the page edits it, the password kept for Ann without `secret_set`.
void give_password(ShellWorld& world, const PostgreSqlServer& pg) {
  // `secret_set` is avoided because it lifts the hold by itself, which would hide whether the
  // connection test or the refresh does. The assertions below return from this helper only; the
  // calling test goes on after a failure.
  core::Connection c = test::postgres_connection(pg, "pg", "Sales database", pg.superuser());
  c.owner = core::LibraryOwner{kLibrary};
  auto entry = json::parse_value(listed_connection(world, "pg"));
  ASSERT_TRUE(entry && entry->if_object());
  // The connection already exists, so the edit names the version it replaces, taken from the
  // listing just read; a record without an etag gives an empty one.
  const std::string etag(entry->if_object()->find_text("etag").value_or(""));
  const std::string put = api(world, "PUT", "desktop/connections/pg", tabrix::store::encode_json(c), etag);
  ASSERT_TRUE(put.starts_with("200 ")) << put;
  // Kept under the account number of the person signed in, so `open_library` must have run before.
  ASSERT_TRUE(desktop::write_connection_secret(world.credentials(), "pg", world.desktop().current_account_number(),
                                               platform::SecretBytes(std::string_view(pg.password()))));
}

// True while the scheduled passes must hold "pg" back. The list goes by library and connection id,
// so the user's own connection in the same library is judged separately.
bool listed(ShellWorld& world) { return world.desktop().carried_connections().is_listed(kLibrary, "pg"); }

// Follows one connection through its whole course: added without a credential, refused by passes
// of two processes over a day, then tested by the person here, and finally refreshed by the next
// pass.
TEST(DocumentAdd, TheFilesConnectionIsStoredWithoutCredentialAndNothingReadsThroughItUnattendedUntilItIsTested) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 zips the report files (package python3)";
  PostgreSqlServer& pg = add_server();
  ShellWorld world(true, std::nullopt, true);
  open_library(world);

  // The sign and zeros show that the header is read as a number: "+007" must reach library 7,
  // where the connection is then found.
  const IpcAnswer answer =
      world.answer(test::raw_call("document_add_to_library", sales_file(pg), {{"x-qvr-workspace", "+007"}}));
  ASSERT_EQ(answer.kind, IpcAnswerKind::Success) << answer.body;
  // Becomes part of the regular expression below, so it must stay free of characters with a
  // meaning there.
  const std::string held = ": it refreshes only when you ask until you set its schedule again, because its "
                           "connection came with the file";
  // The whole answer must match, with only the ids left open. Stock gets just the note on its
  // schedule, since its connection was already reported under Sales, and Kept gets none.
  EXPECT_TRUE(std::regex_match(
      answer.body,
      std::regex(R"(\{"reportId":\d+,"datasets":\[\["Sales",\d+\],\["Stock",\d+\],\["Kept",\d+\]\],"notes":\[)"
                 R"("Sales: its connection pg came with the file and was added without a password",)"
                 R"("Sales: its connection pg was added with the server's certificate checked",)"
                 R"("Sales)" + held + R"(","Stock)" + held + R"("\]\})")))
      << answer.body;

  const std::string record = listed_connection(world, "pg");
  EXPECT_NE(record.find(R"("owner":{"kind":"library","workspaceId":7})"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("credential":{"kind":"none"})"), std::string::npos) << record;
  EXPECT_EQ(record.find(R"("trustServerCertificate":true)"), std::string::npos) << record;

  const IpcAnswer approvals = world.call("connection_writeback_status", R"({"workspaceId":7,"connectionId":"pg"})");
  ASSERT_EQ(approvals.kind, IpcAnswerKind::Success) << approvals.body;
  const auto writeback = json::read_json_text<connect::ConnectionWriteback>(approvals.body);
  ASSERT_TRUE(writeback) << approvals.body;
  // Only the typed read counts; Stock's table read adds no text.
  ASSERT_EQ(writeback->texts.size(), 1u);
  EXPECT_EQ(writeback->texts[0].kind, "read");
  EXPECT_TRUE(writeback->texts[0].typed);
  EXPECT_EQ(writeback->texts[0].text, kStatement);
  const std::vector<std::pair<std::string, std::uint64_t>> datasets = added_datasets(answer);
  ASSERT_EQ(datasets.size(), 3u);
  const std::uint64_t sales = datasets[0].second;
  const core::DatasetSchema typed = schema_of(world, sales);
  ASSERT_TRUE(typed.binding.source);
  const core::QueryText& text = *std::get<core::QuerySource>(*typed.binding.source).query.text;
  EXPECT_EQ(text.name, "Sales");
  // The binding and the connection's list must name the same stored text, and the two checks below
  // show that the statement is not kept a second time in the binding.
  EXPECT_EQ(text.query_text_id, writeback->texts[0].id);
  EXPECT_EQ(text.inline_statement, std::nullopt);
  EXPECT_EQ(text.statement, "");
  EXPECT_FALSE(typed.binding.refresh_schedule);
  EXPECT_TRUE(listed(world));

  // Scheduled again by the user, it is still held back: no connection reaches the server.
  schedule_again(world, sales);
  // Taken before the first pass, and compared again after the last refusal, so it covers the
  // passes of both processes.
  const std::size_t before = loopback_connections(pg);
  const core::UtcDateTime start = engine::utc_now(*world.api().engine());
  Passes passes(world, world.desktop());
  // The first pass over a held dataset leaves one refused run, so the person can see why nothing
  // was refreshed.
  passes.at(start);
  std::vector<core::RunLog> runs = runs_of(world, sales);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].outcome, core::RunOutcome::Refused);
  EXPECT_EQ(runs[0].message, kHeld);
  passes.at(hours_after(start, 1));
  // Neither this pass nor the one at 1 hour may log again, being within 24 hours of the refusal at
  // `start`; the check for one run after the other process's pass covers both.
  passes.at(hours_after(start, 23));
  {
    // Another process over the same folders reads the list and the run log afresh.
    std::shared_ptr<desktop::LibraryHost> host = world.app()->local_api;
    // A second state with nothing remembered from the first, opened on the same data folder and
    // sharing the world's local API.
    auto again = desktop::DesktopState::open(
        desktop::DesktopStateOptions{world.data(), std::string(ShellWorld::kDesktopOrigin), std::move(host)});
    Passes other(world, *again);
    // Still one run: this process has refused nothing itself, so it must have found the earlier
    // refusal in the stored log. A limit kept only in memory would give a second run here.
    other.at(hours_after(start, 2));
    EXPECT_EQ(runs_of(world, sales).size(), 1u);
    // 25 hours after the refusal at `start` the day has passed, so the same hold is reported once
    // more.
    other.at(hours_after(start, 25));
  }
  EXPECT_EQ(runs_of(world, sales).size(), 2u) << "after 24 hours, one more";
  EXPECT_EQ(loopback_connections(pg), before) << "nothing connected to the server";

  // A test of the connection here lifts it; the next pass refreshes.
  give_password(world, pg);
  // Read again after `give_password`, since the command tests the record it is sent and the
  // earlier one had no credential.
  const std::string connection = listed_connection(world, "pg");
  ASSERT_FALSE(connection.empty());
  const IpcAnswer tested = world.call("connection_test", R"({"connection":)" + connection + "}");
  EXPECT_EQ(tested.kind, IpcAnswerKind::Success) << tested.body;
  EXPECT_FALSE(listed(world));
  // A statement typed into a report runs only once the person here approved it.
  EXPECT_EQ(world.call("typed_text_approve", R"({"connection":)" + connection + R"(,"name":"Sales","text":)" +
                                                 test::json_text(kStatement) + R"(,"parameters":[]})")
                .kind,
            IpcAnswerKind::Success);
  passes.at(hours_after(start, 26));
  runs = runs_of(world, sales);
  // Two refusals, at `start` and 25 hours later, and one refresh. The later refusal bears a time
  // ahead of the clock, so the refresh is not the newest entry and is searched for by its outcome.
  ASSERT_EQ(runs.size(), 3u);
  // Listed by start: the refusals carry the pass times given, the refresh the clock's.
  const auto refreshed = std::ranges::find(runs, core::RunOutcome::Ok, &core::RunLog::outcome);
  ASSERT_NE(refreshed, runs.end()) << json::write_json_text(runs);
  // The 4 rows `add_server` put into `doc_add_sales`.
  EXPECT_EQ(refreshed->row_count, std::optional<std::uint64_t>(4));
  EXPECT_GT(loopback_connections(pg), before);
}

// The two worlds each add the file anew, because a lifted hold stays lifted: the first is for the
// password, the second for the refresh.
TEST(DocumentAdd, APasswordOrARefreshAskedForLiftsTheHoldAndTheUsersOwnConnectionIsNeverHeld) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 zips the report files (package python3)";
  PostgreSqlServer& pg = add_server();
  {
    ShellWorld world(true, std::nullopt, true);
    open_library(world);
    const auto datasets = add_file(world, sales_file(pg));
    ASSERT_EQ(datasets.size(), 3u);
    // The user's own connection, added over the local API, with a dataset on a schedule.
    core::Connection own = test::postgres_connection(pg, "own", "Mine", pg.superuser());
    own.owner = core::LibraryOwner{kLibrary};
    ASSERT_TRUE(api(world, "PUT", "desktop/connections/own", tabrix::store::encode_json(own)).starts_with("200 "));
    ASSERT_TRUE(desktop::write_connection_secret(world.credentials(), "own", world.desktop().current_account_number(),
                                                 platform::SecretBytes(std::string_view(pg.password()))));
    core::DatasetBinding binding = schema_of(world, datasets[1].second).binding;
    // Stock is moved from "pg" to the user's connection, with no carried copy beside the id. One
    // pass then meets both cases: Sales held back, Stock refreshed.
    std::get<core::QuerySource>(*binding.source).connection = core::LocalConnection{"own", std::nullopt};
    binding.refresh_schedule = core::refresh::Interval{60};
    ASSERT_TRUE(api(world, "PUT", "datasets/" + std::to_string(datasets[1].second) + "/binding",
                    tabrix::store::encode_json(binding))
                    .starts_with("200 "));
    schedule_again(world, datasets[0].second);
    Passes passes(world, world.desktop());
    const core::UtcDateTime start = engine::utc_now(*world.api().engine());
    passes.at(start);
    // Sales is refused and Stock succeeds in the same pass, so the hold belongs to the connection
    // and does not stop the rest of the library.
    EXPECT_EQ(runs_of(world, datasets[0].second).at(0).outcome, core::RunOutcome::Refused);
    EXPECT_EQ(runs_of(world, datasets[1].second).at(0).outcome, core::RunOutcome::Ok)
        << runs_of(world, datasets[1].second).at(0).message;

    // Keeping a password through the command is enough to lift the hold; no connection to the
    // server is needed first.
    EXPECT_EQ(world.call("secret_set", R"({"connectionId":"pg","password":)" + test::json_text(pg.password()) + "}"),
              test::success("null"));
    EXPECT_FALSE(listed(world));
  }
  {
    ShellWorld world(true, std::nullopt, true);
    open_library(world);
    const auto datasets = add_file(world, sales_file(pg));
    ASSERT_EQ(datasets.size(), 3u);
    give_password(world, pg);
    EXPECT_TRUE(listed(world)) << "editing the connection over the local API is no use of it";
    // Stock is chosen because its table read needs no approved text, which leaves the hold as the
    // only thing under test. The answer's 3 rows are those of `doc_add_stock`.
    const IpcAnswer refreshed = world.call(
        "library_refresh_run",
        R"({"workspaceId":7,"datasetId":)" + std::to_string(datasets[1].second) + R"(,"everything":false})");
    EXPECT_EQ(refreshed, test::success(R"({"rows":3,"mode":"replace","removed":0,"message":"Refreshed"})"));
    EXPECT_FALSE(listed(world));
  }
}

// Needs no database server, as the string must be refused for the way it names its driver.
TEST(DocumentAdd, ACarriedOdbcStringNamingItsDriverByAFileMeetsTheDriverCheckAtItsFirstTest) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 zips the report files (package python3)";
  ShellWorld world(true, std::nullopt, true);
  open_library(world);
  core::ConnectionSpec odbc;
  odbc.source_type = core::SourceType::Odbc;
  // A line break before the key: the driver manager's reading of the key, which the check shares.
  odbc.odbc.connection_string = "\r\nDRIVER=/tmp/qvr-not-a-driver/libevil.so;Database=sales";
  const auto bytes = qvrr::report_file_testing::zipped_report_file(tabrix::qvrr::report_file_testing::report_file_of({read_dataset(
      1, "Ledger", core::LocalConnection{"ledger", core::PortableConnection{"ledger", "Ledger", odbc}},
      typed_query("SELECT 1"))}));
  ASSERT_TRUE(bytes);
  const auto datasets = add_file(world, *bytes);
  ASSERT_EQ(datasets.size(), 1u);
  const std::string connection = listed_connection(world, "ledger");
  ASSERT_FALSE(connection.empty());
  EXPECT_EQ(world.call("connection_test", R"({"connection":)" + connection + "}"),
            test::failure(R"({"code":"invalidInput","message":"Name a driver registered with the ODBC driver manager; )"
                          R"(file paths, FILEDSN and SAVEFILE are not accepted."})"));
  // Only a test that succeeds counts as use by the person here; one refused by the driver check
  // leaves the connection held.
  EXPECT_TRUE(world.desktop().carried_connections().is_listed(kLibrary, "ledger"));
}

}  // namespace
}  // namespace qvr::shell::document_add_test
