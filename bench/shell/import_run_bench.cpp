// An import as the user's page makes it: "import_run" through `dispatch_command` (the frame and its
// argument check, the password read off the event thread from the file credential store, the
// approved text, the TLS session's read, the rows streamed as NDJSON over loopback HTTP to the
// local API of the same process, which stores them into a new dataset, and the answer's JSON
// text), of a 1,000,000-row PostgreSQL table of text, integer, numeric, date and timestamptz
// columns, against psql's `\copy (SELECT …) TO 'file'` of the same rows over the same TLS
// connection. Both sign in as the superuser of the PostgreSQL 15 the bench starts. The local API
// and the shell share one io_context on as many threads as the program gives its own, and the
// program's blocking pool, so that the import meets what it meets in the program.
//
// The two take turns, each import into a new dataset and each copy into a new file, for --turns=N
// turns (default 3); prints each turn, the rows per second of each median, and the ratio of the
// rates ours / psql (goal: at least 0.5).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_folder.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/credential_store.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-connect/drivers/connect_source.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-local-api/local_api.hpp"
#include "shell/ipc/dispatch.hpp"
#include "shell/ipc/ipc_call.hpp"
#include "shell/state/app.hpp"
#include "state/app_runtime.hpp"
#include "shell/testing/fake_app_handle.hpp"
#include "shell/testing/postgres_connection.hpp"
#include "shell_bench_support.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
namespace shell = qvr::shell;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TestCertificates;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultTurns = 3;
constexpr double kGoal = 0.5;
constexpr long kRows = 1'000'000;
constexpr const char* kTable = "public.import_run_bench";
constexpr const char* kColumns[] = {"id", "label", "amount", "day", "at"};
constexpr const char* kConnectionId = "bench-pg";
constexpr const char* kDesktopOrigin = "http://qvr.localhost";

[[noreturn]] void fail(const std::string& what) { shell_bench::fail("import_run_bench", what); }

int turns_flag(int argc, char** argv) { return shell_bench::turns_flag("import_run_bench", argc, argv, kDefaultTurns); }

void lay_down_table(PostgreSqlServer& pg) {
  pg.sql_or_throw(std::string("DROP TABLE IF EXISTS ") + kTable + ";\nCREATE TABLE " + kTable +
                  " (id integer NOT NULL, label text NOT NULL, amount numeric(12,2) NOT NULL, day date NOT NULL,"
                  " at timestamptz NOT NULL);\nINSERT INTO " + kTable +
                  " SELECT g, 'item ' || g, (g / 7.0)::numeric(12,2), date '2020-01-01' + g % 3650,"
                  " timestamptz '2020-01-01 00:00:00+00' + g * interval '1 second' FROM generate_series(1, " +
                  std::to_string(kRows) + ") g;\nVACUUM ANALYZE " + kTable + ";\n");
}

std::string job_args(const std::string& connection, const std::string& dataset_name) {
  core::Query query;
  query.object = core::ObjectRef{kTable, core::ObjectKind::Table};
  query.columns.assign(std::begin(kColumns), std::end(kColumns));
  return R"({"job":{"connection":)" + connection + R"(,"tenant":)" + std::to_string(core::kComputerTenant) +
         R"(,"query":)" + tabrix::store::encode_json(query) + R"(,"target":{"kind":"new","name":")" + dataset_name +
         R"("}},"onProgress":"qvr-channel:1"})";
}

/// The local API on `data`, which the desktop core's own client writes the rows to from the web
/// views' origin.
qvr::local_api::LocalApiConfig local_api_config(const std::filesystem::path& data) {
  qvr::local_api::LocalApiConfig config;
  config.server.data_folder = data;
  config.server.allowed_origins = std::vector<std::string>{kDesktopOrigin};
  return config;
}

/// The shell as the program builds it, without windows: the local API and a desktop state over it
/// on the bench's folder, the file credential store holding the password, a page that takes the
/// progress messages, and the runtime with the program's connect options.
class ImportWorld {
 public:
  explicit ImportWorld(const PostgreSqlServer& pg) : runtime_("import_run_bench", local_api_config(data_)) {
    const auto& api_ = runtime_.api();
    auto desktop = qvr::desktop::DesktopState::open({data_, kDesktopOrigin, api_});
    std::shared_ptr<qvr::platform::CredentialStore> credentials =
        qvr::platform::make_file_credential_store(folder_.path / "credentials");
    if (auto written = qvr::desktop::write_connection_secret(*credentials, kConnectionId,
                                                             desktop->current_account_number(),
                                                             qvr::platform::SecretBytes(pg.password()));
        !written) {
      fail("the password was not stored: " + written.error());
    }
    std::shared_ptr<shell::AppRuntime> runtime = shell::program_runtime(runtime_.io().get_executor(), runtime_.pool());
    auto app = std::make_shared<shell::App>();
    app->desktop = std::move(desktop);
    app->local_api = api_;
    app->credentials = std::move(credentials);
    app->handle = std::make_shared<shell::testing::FakeAppHandle>();
    app->runtime = std::move(runtime);
    registry_.register_app(std::move(app));
  }
  ImportWorld(const ImportWorld&) = delete;
  ImportWorld& operator=(const ImportWorld&) = delete;

  /// "import_run" of `args` through the dispatcher; the answer's body once it is given.
  std::string import(std::string_view args) {
    auto payload = json::parse_value(args);
    if (!payload) fail("the import's arguments do not parse");
    return shell_bench::dispatch_answer("import_run_bench", registry_, "import_run", std::move(*payload));
  }

 private:
  BenchFolder folder_{"import-run-"};
  std::filesystem::path data_ = folder_.path / "data";
  // Before the runtime, so that the shell's state goes only once the API is shut down and the
  // threads joined.
  shell::AppRegistry registry_;
  shell_bench::BenchRuntime runtime_;
};

/// The count of member "rows" of the answer's object; -1 when it has none.
long answered_rows(const std::string& body) {
  const auto parsed = json::parse_value(body);
  const json::Object* object = parsed ? parsed->if_object() : nullptr;
  const json::Value* rows = object ? object->find("rows") : nullptr;
  const std::uint64_t* count = rows ? rows->if_unsigned() : nullptr;
  return count ? static_cast<long>(*count) : -1;
}

/// psql's `\copy` of the same columns to `file` over TLS checked against the test CA.
void psql_copy(const PostgreSqlServer& pg, const std::filesystem::path& file) {
  std::string columns;
  for (const char* column : kColumns) columns += std::string(columns.empty() ? "" : ", ") + column;
  const std::string conninfo = "host=localhost port=" + std::to_string(pg.port()) + " user=" + pg.superuser() +
                               " dbname=" + pg.database() + " sslmode=verify-full sslrootcert=" +
                               TestCertificates::get().ca().cert_path.string() + " gssencmode=disable";
  const std::string command = "PGPASSWORD='" + pg.password() + "' " + PostgreSqlServer::kBin + "/psql -X -q '" +
                              conninfo + "' -c \"\\copy (SELECT " + columns + " FROM " + kTable + ") TO '" +
                              file.string() + "'\"";
  if (std::system(command.c_str()) != 0) fail("psql's \\copy failed");
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  const std::size_t n = runs.size();
  return n % 2 == 1 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = turns_flag(argc, argv);
  if (!PostgreSqlServer::installed()) fail(PostgreSqlServer::missing_message());
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  lay_down_table(pg);
  const std::string connection = qvr::shell::test::postgres_connection_json(pg, kConnectionId, "Bench database");
  ImportWorld world(pg);
  const BenchFolder copies("import-run-copy-");

  std::vector<double> ours;
  std::vector<double> theirs;
  for (int turn = 1; turn <= turns; ++turn) {
    const std::string args = job_args(connection, "Bench " + std::to_string(turn));
    auto start = Clock::now();
    const std::string answer = world.import(args);
    ours.push_back(seconds(Clock::now() - start));
    if (answered_rows(answer) != kRows) fail("import_run answered " + answer);

    const std::filesystem::path file = copies.path / ("turn-" + std::to_string(turn) + ".txt");
    start = Clock::now();
    psql_copy(pg, file);
    theirs.push_back(seconds(Clock::now() - start));
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    std::printf("turn %d: import_run %.2f s, psql \\copy %.2f s\n", turn, ours.back(), theirs.back());
  }
  const double ours_rate = static_cast<double>(kRows) / median(ours);
  const double psql_rate = static_cast<double>(kRows) / median(theirs);
  const double ratio = ours_rate / psql_rate;
  std::printf("%ld rows (text, integer, numeric, date, timestamptz), medians of %d turns:\n", kRows, turns);
  std::printf("  import_run through dispatch_command into a new dataset %10.0f rows/s\n", ours_rate);
  std::printf("  psql \\copy (SELECT ...) TO file over TLS               %10.0f rows/s\n", psql_rate);
  std::printf("  ratio ours / psql %.3f (goal: at least %.2f) %s\n", ratio, kGoal,
              ratio >= kGoal ? "goal met" : "goal missed");
  return 0;
}
