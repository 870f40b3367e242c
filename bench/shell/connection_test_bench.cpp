// A connection test as the user's page makes it: "connection_test" through `dispatch_command` (the
// frame and its argument check, the password read off the event thread from the file credential
// store, the name resolved by the program's connect options, the TLS open, the session's read-only
// batch and its three catalogue queries, the answer's JSON text), against libpq's blocking
// `PQconnectdbParams` with the options our driver gives libpq (host, port, dbname, user, password,
// sslmode verify-full and the test CA in a file) followed by the same three queries through
// `PQexecParams` and `PQfinish`. Ours runs twice per turn: with the connection's CA given (libpq
// verifies the chain from a root file our driver writes) and with the server's certificate pinned
// (no chain, the pin compared before the startup packet). All sign in as a role with a password
// to the same PostgreSQL 15 over TLS, started by the bench, which sees 40 tables and 10 views.
// The three run one after the other in each turn, in an order that turns around every turn, so
// that all see the same machine and none always follows the same one.
//
// Prints the median wall time of a turn of each over --turns=N turns (default 30) and the ratios
// ours / libpq (goal: at most 1.25).

#include <libpq-fe.h>

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_folder.hpp"
#include "desktop/fake_library_host.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/credential_store.hpp"
#include "platform/secret_bytes.hpp"
#include "platform/sha256.hpp"
#include "qvr-connect/drivers/connect_source.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "qvr-connect/tls/tls_client_config.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "shell/ipc/dispatch.hpp"
#include "shell/ipc/ipc_call.hpp"
#include "shell/state/app.hpp"
#include "state/app_runtime.hpp"
#include "shell/testing/postgres_connection.hpp"
#include "shell_bench_support.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace shell = qvr::shell;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TestCertificates;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultTurns = 30;
constexpr double kGoal = 1.25;
constexpr int kTables = 40;
constexpr int kViews = 10;
constexpr const char* kRole = "conntest_bench";
constexpr const char* kRolePassword = "b3nch pw";
constexpr const char* kConnectionId = "bench-pg";

// The driver's three questions, as it asks them.
constexpr const char* kCurrentUser = "SELECT current_user::text";
constexpr const char* kListDatabases =
    "SELECT datname::text FROM pg_database WHERE datallowconn AND NOT datistemplate AND "
    "has_database_privilege(datname, 'CONNECT') ORDER BY 1";
constexpr const char* kListObjects =
    "SELECT n.nspname::text, c.relname::text, c.relkind::text FROM pg_catalog.pg_class c\n"
    "                   JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "                   WHERE c.relkind IN ('r', 'p', 'f', 'v', 'm') AND n.nspname NOT IN ('pg_catalog', "
    "'information_schema')\n"
    "                   AND n.nspname NOT LIKE 'pg\\_toast%' AND n.nspname NOT LIKE 'pg\\_temp%'\n"
    "                   AND has_schema_privilege(n.oid, 'USAGE') AND has_table_privilege(c.oid, 'SELECT') ORDER BY "
    "1, 2";

[[noreturn]] void fail(const std::string& what) { shell_bench::fail("connection_test_bench", what); }

int turns_flag(int argc, char** argv) { return shell_bench::turns_flag("connection_test_bench", argc, argv, kDefaultTurns); }

/// The role's tables and views, in a schema of their own that only it and the superuser read.
void lay_down_objects(PostgreSqlServer& pg) {
  pg.create_user(kRole, kRolePassword);
  std::string script = "DROP SCHEMA IF EXISTS conntest_bench CASCADE;\nCREATE SCHEMA conntest_bench;\n";
  for (int t = 0; t < kTables; ++t) script += fmt::format("CREATE TABLE conntest_bench.t{:02} (id integer);\n", t);
  for (int v = 0; v < kViews; ++v)
    script += fmt::format("CREATE VIEW conntest_bench.v{:02} AS SELECT id FROM conntest_bench.t{:02};\n", v, v);
  script += fmt::format("GRANT USAGE ON SCHEMA conntest_bench TO {0};\nGRANT SELECT ON ALL TABLES IN SCHEMA "
                        "conntest_bench TO {0};\n",
                        kRole);
  pg.sql_or_throw(script);
}

/// The connection, verifying the server against the test CA or, with `pinned`, against the pin
/// of its certificate.
core::Connection bench_connection(const PostgreSqlServer& pg, bool pinned) {
  core::Connection c = shell::test::postgres_connection(pg, kConnectionId, "Bench database", kRole);
  if (pinned) {
    const auto certificates = qvr::connect::read_ca_certificates(TestCertificates::get().server().cert_pem);
    if (!certificates || certificates->empty()) fail("the server's certificate does not read");
    c.settings.tls.ca_pem.reset();
    c.settings.tls.pinned_thumbprint = qvr::platform::sha256_hex(certificates->front());
  }
  return c;
}

core::json::Value test_args(const core::Connection& connection) {
  auto args = core::json::parse_value(R"({"connection":)" + core::json::write_json_text(connection) + "}");
  if (!args) fail("the connection's arguments do not parse");
  return std::move(*args);
}

/// The shell as the program builds it, without windows or local API: a desktop state on the
/// bench's folder, the file credential store holding the role's password, and the runtime with
/// the program's connect options on a thread of its own.
class TestWorld {
 public:
  TestWorld() {
    runner_ = std::thread([this] { io_.run(); });
    auto desktop = qvr::desktop::DesktopState::open(
        {folder_.path, "http://qvr.localhost", std::make_shared<qvr::desktop::testing::FakeLibraryHost>()});
    std::shared_ptr<qvr::platform::CredentialStore> credentials =
        qvr::platform::make_file_credential_store(folder_.path / "credentials");
    if (auto written = qvr::desktop::write_connection_secret(*credentials, kConnectionId,
                                                             desktop->current_account_number(),
                                                             qvr::platform::SecretBytes(kRolePassword));
        !written) {
      fail("the password was not stored: " + written.error());
    }
    std::shared_ptr<shell::AppRuntime> runtime = shell::program_runtime(io_.get_executor(), pool_);
    auto app = std::make_shared<shell::App>();
    app->desktop = std::move(desktop);
    app->credentials = std::move(credentials);
    app->runtime = std::move(runtime);
    registry_.register_app(std::move(app));
  }
  ~TestWorld() {
    work_.reset();
    runner_.join();
  }
  TestWorld(const TestWorld&) = delete;
  TestWorld& operator=(const TestWorld&) = delete;

  /// "connection_test" of `args` through the dispatcher; the answer's body once it is given.
  std::string test(const core::json::Value& args) {
    return shell_bench::dispatch_answer("connection_test_bench", registry_, "connection_test", args);
  }

 private:
  BenchFolder folder_{"connection-test-"};
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread runner_;
  std::shared_ptr<qvr::platform::BlockingPool> pool_ = std::make_shared<qvr::platform::BlockingPool>(4);
  shell::AppRegistry registry_;
};

/// libpq's own blocking connect and the three queries; the test's answer made from their rows.
class LibpqTest {
 public:
  explicit LibpqTest(const core::Connection& connection) {
    options_ = qvr::connect::postgres_connect_options(connection.settings, kRole, "", "verify-full",
                                                      TestCertificates::get().ca().cert_path.string(),
                                                      std::chrono::seconds(20));
    options_.emplace_back("password", kRolePassword);
    for (const qvr::connect::PostgresOption& o : options_) {
      keys_.push_back(o.first.c_str());
      values_.push_back(o.second.c_str());
    }
    keys_.push_back(nullptr);
    values_.push_back(nullptr);
  }

  std::string test() {
    PGconn* conn = PQconnectdbParams(keys_.data(), values_.data(), 0);
    if (PQstatus(conn) != CONNECTION_OK) fail(std::string("libpq did not connect: ") + PQerrorMessage(conn));
    const std::vector<std::string> user = first_cells(conn, kCurrentUser);
    const std::vector<std::string> databases = first_cells(conn, kListDatabases);
    const std::vector<std::string> objects = first_cells(conn, kListObjects);
    PQfinish(conn);
    std::string answer = R"({"identity":)";
    core::json::write_string(answer, user.empty() ? "" : user.front());
    answer += R"(,"databases":[)";
    for (std::size_t i = 0; i < databases.size(); ++i) {
      if (i > 0) answer += ',';
      core::json::write_string(answer, databases[i]);
    }
    answer += fmt::format(R"(],"objects":{}}})", objects.size());
    return answer;
  }

 private:
  static std::vector<std::string> first_cells(PGconn* conn, const char* sql) {
    PGresult* result = PQexecParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(result) != PGRES_TUPLES_OK) fail(std::string("libpq query failed: ") + PQerrorMessage(conn));
    std::vector<std::string> cells;
    for (int row = 0; row < PQntuples(result); ++row) cells.emplace_back(PQgetvalue(result, row, 0));
    PQclear(result);
    return cells;
  }

  std::vector<qvr::connect::PostgresOption> options_;
  std::vector<const char*> keys_;
  std::vector<const char*> values_;
};

double median_ms(std::vector<Clock::duration> times) {
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  const Clock::duration middle = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  return std::chrono::duration<double, std::milli>(middle).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = turns_flag(argc, argv);
  if (!PostgreSqlServer::installed()) fail(PostgreSqlServer::missing_message());
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  lay_down_objects(pg);
  const core::Connection with_ca = bench_connection(pg, false);
  const core::json::Value ca_args = test_args(with_ca);
  const core::json::Value pinned_args = test_args(bench_connection(pg, true));

  TestWorld world;
  LibpqTest libpq(with_ca);
  struct Side {
    const char* what;
    std::function<std::string()> run;
    std::vector<Clock::duration> times;
  };
  Side sides[] = {
      {"connection_test, CA given, dispatch_command", [&] { return world.test(ca_args); }, {}},
      {"connection_test, pinned, dispatch_command", [&] { return world.test(pinned_args); }, {}},
      {"libpq connect + 3 queries + PQfinish", [&] { return libpq.test(); }, {}},
  };
  constexpr std::size_t kSides = std::size(sides);
  // Once, untimed: all answer the same, and the server's caches and the libraries are warm for all.
  const std::string expected = sides[kSides - 1].run();
  if (expected.find(fmt::format(R"("objects":{}}})", kTables + kViews)) == std::string::npos) {
    fail("the role does not see its tables and views: " + expected);
  }
  for (Side& side : sides) {
    const std::string answer = side.run();
    if (answer != expected) fail(std::string(side.what) + " answers\n  " + answer + "\nlibpq answers\n  " + expected);
  }

  for (int turn = 0; turn < turns; ++turn) {
    for (std::size_t i = 0; i < kSides; ++i) {
      Side& side = sides[turn % 2 == 0 ? i : kSides - 1 - i];
      const auto start = Clock::now();
      (void)side.run();
      side.times.push_back(Clock::now() - start);
    }
  }
  const double reference = median_ms(sides[kSides - 1].times);
  std::printf("connection_test over TLS, %d objects, median of %d turns:\n", kTables + kViews, turns);
  std::printf("  %-46s %8.2f ms\n", sides[kSides - 1].what, reference);
  for (std::size_t i = 0; i + 1 < kSides; ++i) {
    const double ours = median_ms(sides[i].times);
    const double ratio = ours / reference;
    std::printf("  %-46s %8.2f ms  ratio ours / libpq %.3f (goal: at most %.2f) %s\n", sides[i].what, ours, ratio,
                kGoal, ratio <= kGoal ? "goal met" : "goal missed");
  }
  return 0;
}
