// Imports from a real PostgreSQL server into the built program, started on port 0 with a fresh
// data folder and the origin the import's client sends, reached only over HTTP as the desktop
// reaches it. The source is judged by psql, the dataset by the program's own routes: a GROUP BY
// over the imported rows answers what psql answers on the source; a passed limit, a read that fails
// part-way (a division by zero, a terminated backend) and a time limit leave an existing dataset's
// version and rows as they were; a taken name moves on to the next free "(n)".

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host_resolver.hpp"
#include "platform/http_client.hpp"
#include "platform/random.hpp"
#include "platform/sha256.hpp"
#include "qvr-connect/import/import_run.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/time/time_zone.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/recording_proxy.hpp"
#include "tabrix-testing/scripted_reporting_api.hpp"
#include "tabrix-testing/started_program.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::connect::import_run_program_test {
namespace {

using qvr::platform::sha256_hex;

namespace core = tabrix::core;
namespace json = tabrix::core::json;
namespace fs = std::filesystem;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TestCertificates;

// The tests store their datasets in this one workspace and nothing deletes them between tests, so
// a new test needs dataset names of its own: a name used before would be taken and its import
// would land on a "(n)" name. The program's log prints this number as the tenant, which the log
// checks below rely on.
constexpr std::uint64_t kOwner = 9'000'000'000'000;  // the desktop person's own workspace
// Used in three places that have to agree: the program is started with it as its admitted origin,
// the tests' own requests send it, and the import's client sends it too.
constexpr const char* kOrigin = "http://qvr-import.test";

// e2e_orders is built so that its columns carry nulls at different steps (every 17th amount, every
// 10th note, every 11th flag) and texts with quotes, a backslash and characters beyond the 16-bit
// range. Row 3 has the amount 1.11 (3 * 37 = 111 hundredths), row 17 has none. grp takes 13
// values, one for each remainder of i % 13. sleepy_rows stops for a minute at row 60,001, and
// slow_rows takes five seconds for its one row. The drops at the top let the script run again on a
// server that still holds these objects.
constexpr const char* kSourceTables = R"(
DROP VIEW IF EXISTS sleepy_rows, slow_rows;
DROP TABLE IF EXISTS inc_rows, e2e_orders, small_rows, thousand_rows, thousand_one_rows;
CREATE TABLE e2e_orders AS
SELECT i AS id,
       CASE WHEN i % 17 = 0 THEN NULL ELSE (((i * 37) % 100000) / 100.0)::numeric(12,2) END AS amount,
       CASE WHEN i % 10 = 0 THEN NULL ELSE 'say "hi" ' || chr(127881) || ' \ ' || (i % 7) END AS note,
       'g"' || (i % 13) || ' ' || chr(128512) AS grp,
       timestamptz '2024-01-01 00:00:00+00' + i * interval '1 minute' AS at,
       CASE WHEN i % 11 = 0 THEN NULL ELSE i % 3 = 0 END AS flag,
       md5(i::text)::uuid AS uid
FROM generate_series(1, 100000) i;
CREATE TABLE small_rows AS SELECT i AS id, 'row ' || i AS name FROM generate_series(1, 5) i;
CREATE TABLE thousand_rows AS SELECT i AS id, 'row ' || i AS name FROM generate_series(1, 1000) i;
CREATE TABLE thousand_one_rows AS SELECT i AS id, 'row ' || i AS name FROM generate_series(1, 1001) i;
CREATE TABLE inc_rows (id integer, at timestamp, name text);
INSERT INTO inc_rows VALUES (1, '2024-05-01 09:00', 'a'), (2, '2024-05-01 11:40', 'b'), (3, '2024-05-01 11:55', 'c'),
                            (4, '2024-05-01 12:30', 'd');
CREATE OR REPLACE VIEW sleepy_rows AS
SELECT i AS id, CASE WHEN i = 60001 THEN pg_sleep(60)::text END AS name FROM generate_series(1, 100000) AS g(i);
CREATE OR REPLACE VIEW slow_rows AS SELECT 1 AS id, pg_sleep(5)::text AS name;
)";

// The program and the source, started once for every test of this file.
struct ImportProgramRig {
  // Has to stay the first member: port, key and failure are initialised from it, and members are
  // initialised in the order they are declared.
  tabrix::core::test::StartedProgram program{QVR_TABRIX_SERVER_PROGRAM, kOrigin};
  std::uint16_t port = program.port();
  std::string key = program.key();
  std::string failure = program.failure();  // why the rig could not start; empty when it did

  // Makes the source tables only when the program has started, so the first reason for a failure
  // is the one kept. A constructor cannot end a test with a message, so the reason is stored in
  // failure, and IMPORT_RUN_NEEDS_SERVERS reports it in each test that needs the rig.
  ImportProgramRig() {
    if (!failure.empty()) return;
    PostgreSqlServer& pg = PostgreSqlServer::tls();
    if (!pg.sql(kSourceTables)) failure = "the source tables could not be made: " + pg.last_error();
  }

  // The log as it stands at the time of the call. The program is a separate process, so a line may
  // turn up a little after the request that caused it; wait for a line that is expected rather
  // than look once.
  [[nodiscard]] std::string log_text() const { return program.log_text(); }
};

// Built on the first call and kept until the test process ends. Because that first call also
// starts the program and fills the source, it should come after the check that PostgreSQL is
// installed, which is the order the macro below keeps.
ImportProgramRig& import_rig() {
  static ImportProgramRig rig;
  return rig;
}

// A macro and not a function, because GTEST_SKIP and ASSERT_EQ return from the function they stand
// in: inside a helper they would leave only the helper and the test would go on. Put it first in a
// test. The installed check comes before import_rig(), so a machine without PostgreSQL skips
// instead of failing while the rig is built.
#define IMPORT_RUN_NEEDS_SERVERS()                                                          \
  do {                                                                                      \
    if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message(); \
    ASSERT_EQ(import_rig().failure, "");                                                    \
  } while (false)

// One request of the test's own to the program: its status and body.
struct ImportApiAnswer {
  // Stays 0 when no answer came, which is no HTTP status, so a check for 200 fails instead of
  // passing by accident.
  int status = 0;
  std::string body;
};

// Takes the target without its leading "/v1/": "datasets/5/manifest?owner=1" is sent as
// "/v1/datasets/5/manifest?owner=1". A client is made for each call, so no connection carries over
// from one request to the next.
ImportApiAnswer import_api(const std::string& method, const std::string& target, const std::string& body = {}) {
  tabrix::core::test::HttpClient client(import_rig().port, std::chrono::seconds(60));
  // Written as the desktop writes: from the admitted origin, marked as its own.
  tabrix::core::test::HttpRequest request{method,
                                          "/v1/" + target,
                                          {{"authorization", "Bearer " + import_rig().key},
                                           {"origin", kOrigin},
                                           {"x-requested-with", "qzd"}},
                                          body};
  // An empty body means a request without one, so no content type is claimed for it.
  if (!body.empty()) request.fields.emplace_back("content-type", "application/json");
  const auto answer = client.exchange(request);
  // The text stands in for a body so that the checks which print the body say what happened.
  if (!answer) return {0, "no answer"};
  return {answer->status, answer->body};
}

// Text that is not JSON comes back as a JSON string holding that text. The callers can then ask
// for an object or an array straight away and find none, with no parse error to handle on the
// side.
json::Value import_json(const std::string& text) {
  auto parsed = json::parse_value(text);
  return parsed ? std::move(*parsed) : json::Value(text);
}

// A dataset's manifest version and record count, as its readers see them.
std::pair<std::uint64_t, std::uint64_t> import_dataset_state(std::uint64_t dataset) {
  // Reads the manifest route and yields {version, count}. A number that is missing or not unsigned
  // becomes 0, and a status other than 200 marks the test as failed but lets it go on. Tests
  // compare the whole pair before and after a run: the version shows a change even where the row
  // count happens to be the same.
  const ImportApiAnswer answer = import_api("GET", "datasets/" + std::to_string(dataset) + "/manifest?owner=" +
                                                       std::to_string(kOwner));
  const json::Value manifest = import_json(answer.body);
  const json::Object* object = manifest.if_object();
  const json::Value* version = object ? object->find("manifestVersion") : nullptr;
  const json::Value* count = object ? object->find("recordCount") : nullptr;
  EXPECT_EQ(answer.status, 200) << answer.body;
  return {version && version->if_unsigned() ? *version->if_unsigned() : 0,
          count && count->if_unsigned() ? *count->if_unsigned() : 0};
}

// Creates a dataset with a single number field "id" and no rows by a PUT to the id 0, and takes
// the new id from schema.datasetId in the reply, or 0 if it is not there. The name is pasted into
// the JSON unescaped, so it must not hold a double quote or a backslash.
std::uint64_t import_create_dataset(const std::string& name) {
  const ImportApiAnswer made = import_api("PUT", "datasets/0?owner=" + std::to_string(kOwner),
                                          R"({"name":")" + name + R"(","fields":[{"name":"id","type":"number"}]})");
  const json::Value reply = import_json(made.body);
  const json::Value* schema = reply.if_object() ? reply.if_object()->find("schema") : nullptr;
  const json::Value* id = schema && schema->if_object() ? schema->if_object()->find("datasetId") : nullptr;
  EXPECT_EQ(made.status, 200) << made.body;
  return id && id->if_unsigned() ? *id->if_unsigned() : 0;
}

// Describes a read of a table or view in the schema public. The default columns fit small_rows,
// thousand_rows and thousand_one_rows; a view such as sleepy_rows also needs its kind passed, as
// the default says table.
core::Query import_table_read(const std::string& table,
                              std::vector<std::string> columns = {"id", "name"},
                              core::ObjectKind kind = core::ObjectKind::Table) {
  core::Query read;
  read.columns = std::move(columns);
  read.object = core::ObjectRef{"public." + table, kind};
  return read;
}

// A read given as SQL text instead of an object. The hash is taken from the very statement that is
// stored, so the two have to be set together: changing the statement afterwards would leave a hash
// of another text.
core::Query import_text_read(const std::string& statement) {
  core::Query read;
  core::QueryText text;
  text.name = "probe";
  text.statement = statement;
  text.text_hash = sha256_hex(statement);
  read.text = std::move(text);
  return read;
}

// Builds a complete request from the source server to the started program, reading as the source's
// superuser over TLS with the test CA as its trust. The default limits (a million rows, 1 GiB, 120
// seconds) lie above what the tests' tables need, so a test that is about a limit passes its own.
// With the zone left empty the read's start is written with the offset +00:00, which several tests
// expect. A test that wants another receiver overwrites client.base afterwards.
ImportRunRequest import_request(core::Query read, connect::ImportTarget target, std::uint64_t max_rows = 1'000'000,
                                std::uint64_t max_bytes = std::uint64_t{1} << 30, std::uint64_t timeout_secs = 120,
                                std::string zone = {}) {
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  ImportRunRequest request;
  request.client.base = "http://127.0.0.1:" + std::to_string(import_rig().port) + "/v1/";
  request.client.token = import_rig().key;
  request.client.origin = kOrigin;
  request.client.http = std::make_shared<platform::HttpClient>();
  request.owner = kOwner;
  request.connection.connection_id = "c1";
  request.connection.name = "source";
  request.connection.settings.source_type = core::SourceType::PostgreSql;
  request.connection.settings.host = "localhost";
  request.connection.settings.port = pg.port();
  request.connection.settings.database = pg.database();
  request.connection.settings.tls.ca_pem = TestCertificates::get().ca().cert_pem;
  request.connection.settings.time_zone = std::move(zone);
  request.connection.credential = core::PasswordCredential{pg.superuser()};
  // A span only points at the password's bytes and owns none of them, so they must stay in place
  // until the run has ended. The cast is there because the password is held as characters and the
  // secret is wanted as bytes.
  request.secret = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pg.password().data()),
                                                 pg.password().size());
  request.read = std::move(read);
  request.limits = connect::Limits{max_rows, max_bytes, timeout_secs};
  request.target = std::move(target);
  return request;
}

ImportRunServices import_services() {
  auto resolver = std::make_shared<platform::MapHostResolver>();
  resolver->set("localhost", {boost::asio::ip::make_address("127.0.0.1")});
  return ImportRunServices{platform::real_clock(), platform::secure_token_source(), ConnectOptions{resolver, {}}};
}

// Runs one import to its end and returns its outcome, blocking the calling thread. Each call has
// its own io_context, which is what lets a test run an import on a second thread while the first
// one works on the source. A clock, if given, replaces the real one, so a test can decide the
// moment at which the read starts.
std::expected<connect::ImportSummary, ConnectorError> import_run(ImportRunRequest request,
                                                              ImportProgressSink sink = {},
                                                              std::shared_ptr<platform::Clock> clock = nullptr) {
  boost::asio::io_context io;
  ImportRunServices services = import_services();
  if (clock) services.clock = std::move(clock);
  // The sink is passed on only when there is one; otherwise run_import is called without that
  // argument, which also exercises the call as a caller without progress makes it.
  if (sink) return tabrix::store::test::run_on(io, run_import(services, std::move(request), std::move(sink)));
  return tabrix::store::test::run_on(io, run_import(services, std::move(request)));
}

connect::ImportTarget import_new(std::string name) { return connect::import_target::New{std::move(name), false}; }
// Without a rule the import replaces the dataset's rows, so a run that succeeds by mistake in one
// of the failure tests would show up in the version and row count.
connect::ImportTarget import_existing(std::uint64_t id, core::ReloadRule rule = core::ReplaceRule{}) {
  return connect::import_target::Existing{id, std::move(rule), false};
}

// A decimal text ("-12.5", "7") as hundredths.
std::int64_t import_cents(const std::string& text) {
  // Works on the digits and not through a double, so psql's decimals stay exact. "-12.5" splits
  // into "-12" and "5", the fraction is filled up to "50", and 12 * 100 + 50 gives -1250; "7"
  // gives 700. An empty text gives 0. Digits after the second decimal are cut off, not rounded,
  // which suits a numeric(12,2) sum.
  const auto point = text.find('.');
  std::string whole = text.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  fraction.resize(2, '0');
  // The sign is read from the text because the number loses it below one: "-0.50" has the whole
  // part "-0", which parses to 0, and still has to become -50.
  const bool negative = !whole.empty() && whole[0] == '-';
  const std::int64_t magnitude = std::llabs(std::stoll(whole.empty() || whole == "-" ? "0" : whole)) * 100 +
                                 std::stoll(fraction.substr(0, 2));
  return negative ? -magnitude : magnitude;
}

// Sends the big table through the whole path and then asks the same GROUP BY twice, once of the
// program over HTTP and once of psql on the source. Both answers are brought to the same form, a
// map from group to {count, sum in hundredths}, so that they can be compared exactly, whatever
// order the groups come in.
TEST(ImportRunProgram, ATableOfAHundredThousandRowsAnswersTheSourcesGroupsCountsAndSums) {
  IMPORT_RUN_NEEDS_SERVERS();
  std::vector<connect::ImportProgress> progress;
  const auto outcome = import_run(import_request(import_table_read("e2e_orders", {"id", "amount", "note", "grp", "at", "flag", "uid"}), import_new("E2EOrders"), 1'000'000,
                                                 std::uint64_t{1} << 30, 120, "Europe/Berlin"),
                                  [&](const connect::ImportProgress& message) { progress.push_back(message); });
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->dataset_name, "E2EOrders");
  EXPECT_EQ(outcome->rows, 100'000u);
  EXPECT_EQ(outcome->added, 100'000u);
  EXPECT_EQ(outcome->mode, core::ReloadMode::Replace);
  ASSERT_FALSE(progress.empty());
  // The last progress message has to carry the final totals, so a display fed by the sink ends on
  // the same figures as the summary.
  EXPECT_EQ(progress.back().rows, outcome->rows);
  EXPECT_EQ(progress.back().bytes, outcome->bytes);
  // The expected mapping, in the order of the columns read: integer and numeric become numbers,
  // timestamptz becomes a date, and boolean and uuid arrive as text.
  const connect::FieldKinds fields{{"id", core::FieldType::Number},  {"amount", core::FieldType::Number},
                                {"note", core::FieldType::Text},  {"grp", core::FieldType::Text},
                                {"at", core::FieldType::Date},    {"flag", core::FieldType::Text},
                                {"uid", core::FieldType::Text}};
  EXPECT_EQ(outcome->fields, fields);
  // The read's start carries the zone's offset at that moment.
  const auto started = core::parse_rfc3339(outcome->read_started_at);
  ASSERT_TRUE(started) << outcome->read_started_at;
  // The expected offset is looked up for the moment the read started, because this run uses the
  // real clock: Berlin is at 3600 seconds in winter and 7200 in summer, and a fixed number would
  // fail for part of the year.
  EXPECT_EQ(started->offset_seconds(), core::TimeZone::find("Europe/Berlin")->offset_at(started->to_utc()));
  EXPECT_EQ(import_dataset_state(outcome->dataset_id).second, 100'000u);

  // The groups over HTTP, as the program's query route answers them.
  const ImportApiAnswer session = import_api("POST", "query/sessions?owner=" + std::to_string(kOwner));
  ASSERT_EQ(session.status, 200) << session.body;
  const json::Value opened = import_json(session.body);
  const auto session_id = opened.if_object() ? opened.if_object()->find_text("sessionId") : std::nullopt;
  ASSERT_TRUE(session_id) << session.body;
  std::string run = R"({"sessionId":")" + std::string(*session_id) +
                    R"(","maxRows":1000,"text":"SELECT [grp], COUNT(*) AS [n], SUM([amount]) AS [total] FROM [E2EOrders] GROUP BY [grp]"})";
  const ImportApiAnswer answer = import_api("POST", "query?owner=" + std::to_string(kOwner), run);
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> groups;
  // The answer is read line by line, each line a JSON value of its own. Lines that are not an
  // array of three values are passed over, so only the group rows are collected. A last line
  // without a line break is handled too: find gives npos, substr then takes the rest, and at is
  // set to the end.
  for (std::size_t at = 0; at < answer.body.size();) {
    const std::size_t end = answer.body.find('\n', at);
    const std::string line = answer.body.substr(at, end - at);
    at = end == std::string::npos ? answer.body.size() : end + 1;
    const json::Value value = import_json(line);
    const json::Array* row = value.if_array();
    if (!row || row->size() != 3) continue;
    const auto grp = (*row)[0].if_text();
    ASSERT_TRUE(grp && (*row)[1].as_f64() && (*row)[2].as_f64()) << line;
    // The sum arrives as a floating-point number, so it is rounded to whole hundredths and not
    // truncated: 0.29 * 100 is 28.999999999999996 as a double, which a plain cast would turn into
    // 28.
    groups[std::string(*grp)] = {static_cast<std::int64_t>(*(*row)[1].as_f64()),
                                 std::llround(*(*row)[2].as_f64() * 100)};
  }
  // The same GROUP BY by psql on the source, its sums as exact decimals.
  const std::string printed =
      PostgreSqlServer::tls().sql_or_throw("SELECT grp, count(*), sum(amount) FROM e2e_orders GROUP BY grp;");
  // psql prints one group a line with "|" between the columns. Splitting at the first two bars is
  // enough because the grp values hold none; a line with fewer than two bars is no group and is
  // skipped.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> expected;
  for (std::size_t at = 0; at < printed.size();) {
    const std::size_t end = printed.find('\n', at);
    const std::string line = printed.substr(at, end - at);
    at = end == std::string::npos ? printed.size() : end + 1;
    const auto first = line.find('|');
    const auto second = line.find('|', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    expected[line.substr(0, first)] = {std::stoll(line.substr(first + 1, second - first - 1)),
                                       import_cents(line.substr(second + 1))};
  }
  // Checked before the comparison, since two empty maps would also be equal. The 13 comes from i %
  // 13 in the source table.
  ASSERT_EQ(expected.size(), 13u) << printed;
  EXPECT_EQ(groups, expected) << answer.body;
}

// With "Orders" and "Orders (2)" taken, the run has to try both and settle on "Orders (3)". The
// blanks around the requested name must go before the first try, or "  Orders " would count as a
// free name of its own.
TEST(ImportRunProgram, ATakenNameMovesOnToTheNextFreeNumber) {
  IMPORT_RUN_NEEDS_SERVERS();
  import_create_dataset("Orders");
  import_create_dataset("Orders (2)");
  const auto outcome = import_run(import_request(import_table_read("small_rows"), import_new("  Orders ")));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->dataset_name, "Orders (3)");
  EXPECT_EQ(outcome->rows, 5u);
  EXPECT_EQ(import_dataset_state(outcome->dataset_id).second, 5u);
}

// Here a scripted API stands in place of the program, because refusals of this kind and number
// could not be had from the real one on demand. The source is still the real server.
TEST(ImportRunProgram, FiftyRefusedNamesEndWithTheLastRefusalAndAnotherRefusalEndsAtOnce) {
  IMPORT_RUN_NEEDS_SERVERS();
  using tabrix::core::test::ScriptedReportingApi;
  if (!ScriptedReportingApi::installed()) GTEST_SKIP() << ScriptedReportingApi::missing_message();
  struct Case {
    const char* rules;
    std::size_t creations;  // the dataset creations the run asked for
    const char* message;
  };
  // The refusals are scripted 60 times, more than the run asks for, so it is the run's own bound
  // that ends the search: "Orders" and then "(2)" to "(50)" make 50 creations. The second case has
  // the same status without the "invalid" code, the last has the familiar wording under another
  // status and code; both must end after a single creation.
  const Case cases[] = {
      {R"([{"method":"PUT","path":"/v1/datasets/0","times":60,"status":400,
            "json":{"error":"invalid","message":"there is already a dataset named '{name}'"}}])",
       50, "there is already a dataset named 'Orders (50)'"},
      {R"([{"method":"PUT","path":"/v1/datasets/0","status":400,"json":{"message":"the name is too long"}}])", 1,
       "the name is too long"},
      // A taken name is told by the refusal's status and code, never by its wording.
      {R"([{"method":"PUT","path":"/v1/datasets/0","times":60,"status":400,
            "json":{"error":"invalid","message":"the name '{name}' is in use"}}])",
       50, "the name 'Orders (50)' is in use"},
      {R"([{"method":"PUT","path":"/v1/datasets/0","status":409,
            "json":{"error":"concurrent","message":"there is already a dataset named 'Orders'"}}])",
       1, "there is already a dataset named 'Orders'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ScriptedReportingApi api(c.rules);
    ImportRunRequest request = import_request(import_table_read("small_rows"), import_new("Orders"));
    request.client.base = api.base();
    const auto outcome = import_run(std::move(request));
    ASSERT_FALSE(outcome);
    // Whichever refusal ended the run, its message is passed on word for word under the kind
    // invalidInput.
    EXPECT_EQ(outcome.error(), connect_error(ConnectorErrorKind::invalidInput, c.message)) << outcome.error().message;
    std::vector<std::string> names;
    // Takes requests until none has come for half a second. One without a name in its body is
    // listed by its request line instead, so an unexpected request, such as an upload after a
    // refusal, changes the count and is readable in the list.
    while (const auto asked = api.next_request(std::chrono::milliseconds(500))) {
      const json::Value body = import_json(asked->body);
      const auto name = body.if_object() ? body.if_object()->find_text("name") : std::nullopt;
      names.emplace_back(name.value_or(asked->line()));
    }
    ASSERT_EQ(names.size(), c.creations);
    EXPECT_EQ(names.front(), "Orders");
    if (c.creations > 1) {
      EXPECT_EQ(names[1], "Orders (2)");
      EXPECT_EQ(names.back(), "Orders (50)");
    }
  }
}

// Puts a recording proxy between the run and the program, so the requests can be checked as they
// were sent while the program still answers them for real.
TEST(ImportRunProgram, TheRequestsCarryTheirPathsHeadersOptionsAndRowsByteForByte) {
  IMPORT_RUN_NEEDS_SERVERS();
  tabrix::core::test::RecordingProxy proxy(import_rig().port);
  const auto through_proxy = [&](core::Query read, connect::ImportTarget target) {
    ImportRunRequest request = import_request(std::move(read), std::move(target));
    request.client.base = proxy.url("/v1/");
    return import_run(std::move(request));
  };
  const std::string owner = std::to_string(kOwner);
  // A random (version 4) UUID after the prefix "db-": the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  const std::string uuid = "db-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  // An RFC 3339 moment as it looks inside a query string, for example
  // 2024-05-01T12%3A00%3A00%2B00%3A00. The plus sign must be escaped, since a bare "+" in a query
  // is commonly read as a blank. The offset is zero because these requests set no time zone.
  const std::string moment = "20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}%3A[0-9]{2}%3A[0-9]{2}%2B00%3A00";

  // A new dataset: its creation, then the upload without options.
  const auto created = through_proxy(import_table_read("small_rows"), import_new("Proxied"));
  ASSERT_TRUE(created) << created.error().message;
  const std::string id = std::to_string(created->dataset_id);
  std::vector<tabrix::core::test::RecordedRequest> sent = proxy.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].line(), "PUT /v1/datasets/0?owner=" + owner);
  EXPECT_EQ(sent[0].body, R"({"name":"Proxied","fields":[{"name":"id","type":"number"},{"name":"name","type":"text"}]})");
  EXPECT_TRUE(std::regex_match(sent[1].line(), std::regex("POST /v1/datasets/" + id + "/import\\?importId=" + uuid +
                                                          "&owner=" + owner)))
      << sent[1].line();
  for (const auto& request : sent) {
    EXPECT_EQ(request.header("authorization"), "Bearer " + import_rig().key);
    EXPECT_EQ(request.header("origin"), std::string(kOrigin));
    EXPECT_EQ(request.header("x-requested-with"), std::string("qzd"));
  }
  EXPECT_EQ(sent[1].header("content-type"), std::string("application/x-ndjson"));
  std::string rows;
  // One JSON object a line, with a line break after the last one as well. Each of these lines is
  // 24 bytes, so the body is 120 bytes, and the summary's byte count has to be that same length.
  for (int i = 1; i <= 5; ++i) rows += R"({"id":)" + std::to_string(i) + R"(,"name":"row )" + std::to_string(i) + "\"}\n";
  EXPECT_EQ(sent[1].body, rows);
  EXPECT_TRUE(sent[1].complete);
  EXPECT_EQ(created->bytes, rows.size());

  // The options of each rule, as the upload's query string carries them after the owner.
  const std::string empty = std::to_string(import_create_dataset("Proxied empty"));
  struct Case {
    const char* what;
    std::string dataset;
    const char* rule;
    // Becomes part of a regular expression, so any character with a meaning there would need
    // escaping. The percent-encoded texts used below have none.
    std::string options;  // a pattern
  };
  const Case cases[] = {
      {"an incremental rule on an empty dataset is a replace", empty,
       R"({"kind":"incremental","keys":{"fields":["id"]}})", "&readStartedAt=" + moment},
      {"a snapshot without its field", id, R"({"kind":"snapshot"})", "&mode=append&snapshotField=SnapshotDate"},
      {"a key with a double quote", id, R"({"kind":"incremental","keys":{"fields":["id","a\"b"]}})",
       "&mode=incremental&keys=%5B%22id%22%2C%22a%5C%22b%22%5D&readStartedAt=" + moment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The proxy keeps the requests of the earlier cases, so this count is also the index of the
    // first request the next run sends.
    const std::size_t before = proxy.requests().size();
    const auto rule = json::read_json_text<core::ReloadRule>(c.rule);
    ASSERT_TRUE(rule) << rule.error().message;
    (void)through_proxy(import_table_read("small_rows"), import_existing(std::stoull(c.dataset), *rule));
    sent = proxy.requests();
    // An import into an existing dataset asks for the manifest first and uploads last. The check
    // allows for requests in between and looks only at these two; it also guards the index and the
    // call of back() below.
    ASSERT_GE(sent.size(), before + 2);
    EXPECT_EQ(sent[before].line(), "GET /v1/datasets/" + c.dataset + "/manifest?owner=" + owner);
    const std::string& upload = sent.back().line();
    EXPECT_TRUE(std::regex_match(upload, std::regex("POST /v1/datasets/" + c.dataset + "/import\\?importId=" + uuid +
                                                    "&owner=" + owner + c.options)))
        << upload;
  }
}

// Takes the limit from both sides with 1000 rows: 1001 rows are refused and leave the dataset as
// it was, 1000 go in whole. The table is far smaller than either byte limit, so the row limit is
// the one that is passed.
TEST(ImportRunProgram, APassedLimitImportsNothingAndExactlyTheLimitImportsWhole) {
  IMPORT_RUN_NEEDS_SERVERS();
  const auto first = import_run(import_request(import_table_read("small_rows"), import_new("Limits")));
  ASSERT_TRUE(first) << first.error().message;
  const auto before = import_dataset_state(first->dataset_id);
  EXPECT_EQ(before.second, 5u);
  struct Case {
    std::uint64_t max_bytes;
    const char* message;
  };
  // The message gives the byte limit in whole megabytes of 1,048,576 bytes, rounded down:
  // 5,242,880 is exactly 5, and 1,048,575, one byte short of the first, is 0.
  for (const Case& c : {Case{5'242'880, "The read passed its limit (1000 rows or 5 MB), so nothing was imported."},
                        Case{1'048'575, "The read passed its limit (1000 rows or 0 MB), so nothing was imported."}}) {
    const auto passed = import_run(
        import_request(import_table_read("thousand_one_rows"), import_existing(first->dataset_id), 1000, c.max_bytes));
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error(), connect_error(ConnectorErrorKind::limitExceeded, c.message));
    EXPECT_EQ(import_dataset_state(first->dataset_id), before);
  }
  const auto whole =
      import_run(import_request(import_table_read("thousand_rows"), import_existing(first->dataset_id), 1000));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->rows, 1000u);
  EXPECT_EQ(import_dataset_state(first->dataset_id).second, 1000u);
}

// Breaks a read twice after much of the upload has been sent, once by an error in the statement
// and once by ending the server's backend. The dataset's state, the summary of the run and the
// program's own log must agree that nothing was stored.
TEST(ImportRunProgram, AReadThatFailsPartWayEndsWithItsErrorAndLeavesTheDatasetAsItWas) {
  IMPORT_RUN_NEEDS_SERVERS();
  const auto first = import_run(import_request(import_table_read("small_rows"), import_new("Broken reads")));
  ASSERT_TRUE(first) << first.error().message;
  const auto before = import_dataset_state(first->dataset_id);
  // The program logs every import it publishes; a broken-off upload publishes none.
  const std::string published = "import published tenant=" + std::to_string(kOwner) +
                                " dataset=" + std::to_string(first->dataset_id) + " ";
  // Counts the log's lines for this one dataset. The blank at the end of the search text matters:
  // without it "dataset=1" would also be found in "dataset=12".
  const auto publications = [&published] {
    const std::string text = import_rig().log_text();
    std::size_t n = 0;
    for (auto at = text.find(published); at != std::string::npos; at = text.find(published, at + 1)) ++n;
    return n;
  };
  const std::size_t published_before = publications();
  // The first import must be found exactly once. This proves that the search text matches what the
  // program logs; with a text that never matched, the later check for no further publications
  // would pass whatever happened.
  ASSERT_EQ(published_before, 1u) << import_rig().log_text();
  // And it logs every import it gives up, with the answer nobody reads when the upload broke off.
  const std::string given_up = "an import was given up; nothing was stored tenant=" + std::to_string(kOwner) +
                               " dataset=" + std::to_string(first->dataset_id) + " ";
  // Counts only those given-up lines that also say "upload interrupted", and looks for these words
  // no further than the end of the same line, so another line's text cannot be counted.
  const auto interruptions = [&given_up] {
    const std::string text = import_rig().log_text();
    std::size_t n = 0;
    for (auto at = text.find(given_up); at != std::string::npos; at = text.find(given_up, at + 1)) {
      const auto line_end = text.find('\n', at);
      if (text.substr(at, line_end - at).find("upload interrupted") != std::string::npos) ++n;
    }
    return n;
  };
  ASSERT_EQ(interruptions(), 0u) << import_rig().log_text();

  // A division by zero at the 60,001st row, after 60,000 rows went into the upload.
  const auto divided = import_run(import_request(
      import_text_read("SELECT i AS id, 100 / (60001 - i) AS q FROM generate_series(1, 100000) AS s(i)"),
      import_existing(first->dataset_id)));
  ASSERT_FALSE(divided);
  // The test does not fix the kind of the error, but it must not be one of the two the run uses
  // for its own limits.
  EXPECT_NE(divided.error().kind, ConnectorErrorKind::limitExceeded);
  EXPECT_NE(divided.error().kind, ConnectorErrorKind::timeout);
  EXPECT_EQ(import_dataset_state(first->dataset_id), before);

  // The reading backend terminated while it sleeps at the 60,001st row.
  std::optional<std::expected<connect::ImportSummary, ConnectorError>> terminated;
  std::thread reader([&] {
    terminated = import_run(import_request(import_table_read("sleepy_rows", {"id", "name"}, core::ObjectKind::View),
                                           import_existing(first->dataset_id)));
  });
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  // Asked again until a backend was really terminated. Before the read reaches row 60,001 no
  // backend is in PgSleep, the query finds no row, and nothing is ended too early. The application
  // name keeps other sessions on the server out of it.
  const bool killed = tabrix::core::test::wait_until(
      [&] {
        const auto done = pg.sql(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND "
            "application_name = 'Quorvia Desktop';");
        return done && done->find('t') != std::string::npos;
      },
      std::chrono::seconds(60));
  // Comes before the ASSERTs because they return from the test when they fail, and destroying a
  // thread that has not been joined ends the whole test process.
  reader.join();
  ASSERT_TRUE(killed);
  ASSERT_TRUE(terminated);
  ASSERT_FALSE(*terminated);
  EXPECT_NE(terminated->error().kind, ConnectorErrorKind::limitExceeded) << terminated->error().message;
  EXPECT_NE(terminated->error().kind, ConnectorErrorKind::timeout);
  EXPECT_EQ(import_dataset_state(first->dataset_id), before);

  EXPECT_EQ(publications(), published_before) << import_rig().log_text();
  // The program meets the broken-off body on its own time, after the run has returned.
  EXPECT_TRUE(tabrix::core::test::wait_until([&] { return interruptions() == 2u; }, std::chrono::seconds(10)))
      << import_rig().log_text();
}

// The view sleeps for five seconds, well past a limit of one. Zero has to end the same way: taken
// as "no limit" it would let the read finish and replace the dataset's rows. The row and byte
// limits are far above the view's single row, so only time can end the run.
TEST(ImportRunProgram, TheTimeLimitEndsASlowReadAndZeroSecondsCountAsOne) {
  IMPORT_RUN_NEEDS_SERVERS();
  const auto first = import_run(import_request(import_table_read("small_rows"), import_new("Slow reads")));
  ASSERT_TRUE(first) << first.error().message;
  const auto before = import_dataset_state(first->dataset_id);
  for (const std::uint64_t seconds : {1u, 0u}) {
    SCOPED_TRACE(seconds);
    const auto slow =
        import_run(import_request(import_table_read("slow_rows", {"id", "name"}, core::ObjectKind::View),
                                  import_existing(first->dataset_id), 1000, 1 << 20, seconds));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), connect_error_from_kind(ConnectorErrorKind::timeout)) << slow.error().message;
    EXPECT_EQ(import_dataset_state(first->dataset_id), before);
  }
}

// Follows one dataset through a first import, a replace that fixes the last run at noon, an
// incremental import that reads from just before it, and another in a different time zone. The
// steps build on each other: each start becomes the next one's last run, so their order and the
// clock's moves cannot be changed alone.
TEST(ImportRunProgram, AnIncrementalImportReadsFromTenMinutesBeforeTheLastRunAndTakesItsCountsFromTheReply) {
  IMPORT_RUN_NEEDS_SERVERS();
  const auto first = import_run(import_request(import_table_read("inc_rows", {"id", "at", "name"}), import_new("Increments")));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->added, 4u);
  const std::string owner = std::to_string(kOwner);
  const std::string dataset = std::to_string(first->dataset_id);
  const std::string rule =
      R"({"kind":"incremental","window":{"field":"at","from":{"kind":"fixed","type":"date","value":"2024-04-01"}},)"
      R"("keys":{"fields":["id"]}})";
  const auto reload = json::read_json_text<core::ReloadRule>(rule);
  ASSERT_TRUE(reload) << reload.error().message;
  // Stores the read and the rule with the dataset. The connection id "c1" is the one
  // import_request gives its connection, so the binding and the runs speak of the same source.
  core::DatasetBinding binding;
  binding.workspace_id = kOwner;
  binding.dataset_id = first->dataset_id;
  binding.source = core::BindingSource{core::QuerySource{
      core::SourceConnection{core::LocalConnection{"c1", std::nullopt}}, import_table_read("inc_rows", {"id", "at", "name"}),
      std::nullopt}};
  binding.reload = *reload;
  const ImportApiAnswer bound =
      import_api("PUT", "datasets/" + dataset + "/binding?owner=" + owner, json::write_json_text(binding));
  ASSERT_EQ(bound.status, 200) << bound.body;

  // A replace import whose read starts at 12:00:00Z: the dataset's last run.
  const auto noon = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(12);
  // The first import ran on the real clock, so its start is unknown here. This replace, with the
  // clock standing at noon, gives the dataset a last run the later steps can calculate with.
  auto clock = std::make_shared<platform::ManualClock>(noon);
  const auto replaced =
      import_run(import_request(import_table_read("inc_rows", {"id", "at", "name"}), import_existing(first->dataset_id)),
                 {}, clock);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(replaced->read_started_at, "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(replaced->mode, core::ReloadMode::Replace);
  EXPECT_EQ(replaced->added, 4u);
  const ImportApiAnswer refresh = import_api("GET", "datasets/" + dataset + "/refresh?owner=" + owner);
  EXPECT_NE(refresh.body.find("2024-05-01T12:00:00"), std::string::npos) << refresh.body;

  // Since the last run: from 11:50:00, so the rows of 11:55 and 12:30 only.
  core::Query since = import_table_read("inc_rows", {"id", "at", "name"});
  // The filter holds no moment itself, only "the last run"; the run puts in the stored start less
  // ten minutes, here 11:50:00. Of the four rows, 09:00 and 11:40 lie before that, 11:55 and 12:30
  // do not.
  core::InputValue last_run;
  last_run.kind = core::ValueKind::LastRun;
  since.filters.push_back(core::Filter{"at", core::FilterOperator::Ge, last_run});
  // Moves the next read's start to 13:00:00Z, which the Berlin step at the end then finds as the
  // last run.
  clock->advance(std::chrono::hours(1));
  const auto merged = import_run(import_request(since, import_existing(first->dataset_id, *reload)), {}, clock);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->mode, core::ReloadMode::Incremental);
  EXPECT_EQ(merged->since, "2024-05-01T11:50:00");
  // The window's column carries a time of day, so its bounds are date-times.
  EXPECT_EQ(merged->window_from, "2024-04-01T00:00:00");
  EXPECT_EQ(merged->rows, 2u);
  // In the order listed: the window from 1 April takes out the four stored rows, the two rows read
  // go in, and none is dropped, deleted or found to share a key.
  EXPECT_EQ((std::vector<std::uint64_t>{merged->removed, merged->added, merged->dropped, merged->deleted,
                                         merged->duplicate_keys}),
            (std::vector<std::uint64_t>{4, 2, 0, 0, 0}));
  // The window held all four stored rows: the two read stand in their place.
  EXPECT_EQ(import_dataset_state(first->dataset_id).second, 2u);

  // The incremental import's own start, 13:00:00Z, is now the last run; in Europe/Berlin that is
  // 15:00 there, less ten minutes 14:50 wall-clock time: no row is that late, so the window's
  // stored rows go and none come.
  const auto berlin = import_run(import_request(since, import_existing(first->dataset_id, *reload), 1'000'000,
                                                std::uint64_t{1} << 30, 120, "Europe/Berlin"),
                                 {}, clock);
  ASSERT_TRUE(berlin) << berlin.error().message;
  EXPECT_EQ(berlin->since, "2024-05-01T14:50:00");
  EXPECT_EQ(berlin->rows, 0u);
  // The clock was not moved again, so this run starts at the same instant as the one before,
  // 13:00:00Z, now written with Berlin's summer offset.
  EXPECT_EQ(berlin->read_started_at, "2024-05-01T15:00:00+02:00");
  EXPECT_EQ(import_dataset_state(first->dataset_id).second, 0u);
}

}  // namespace
}  // namespace qvr::connect::import_run_program_test
