// A write run through psqlODBC on a real PostgreSQL: the session runs with automatic commit off,
// so the run's statements form one transaction that its commit ends, and a failing row leaves the
// table as it was. What the table holds is read back with psql. Through MariaDB's ODBC driver, the
// names are quoted as that driver says.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "drivers/odbc/odbc_session.hpp"
#include "write/step_results.hpp"
#include "qvr-connect/write/write_run.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/odbc_registry.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::connect {
namespace write_run_odbc_test {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
using core::Binding;
using core::WriteOperation;
using tabrix::core::test::MariaDbServer;
using tabrix::core::test::OdbcRegistry;
using tabrix::core::test::PostgreSqlServer;
using tabrix::store::test::run_on;
using Kind = RowOutcomeKind;
using Src = core::BindingValueSource;

// The first call in the process drops and recreates the database, so tables left by an earlier
// process cannot disturb the tests. Later calls only run their script in it.
std::string odbc_writes_sql(const std::string& script) {
  PostgreSqlServer& server = PostgreSqlServer::tls();
  static const bool made = [&] {
    server.sql_or_throw("DROP DATABASE IF EXISTS odbc_writes;\nCREATE DATABASE odbc_writes;\n");
    return true;
  }();
  (void)made;
  return server.sql_or_throw(script, "odbc_writes");
}

// Members are destroyed in reverse order: the session goes first, while the pool and the context
// it was opened with still exist.
struct OdbcWriteBed {
  asio::io_context io;
  std::shared_ptr<platform::BlockingPool> pool = std::make_shared<platform::BlockingPool>(2);
  std::unique_ptr<OdbcSession> session;
};

// A write session through the ODBC connection string `text`, signing in as `user`.
std::unique_ptr<OdbcWriteBed> odbc_write_bed(std::string text, std::string user, const std::string& password) {
  (void)OdbcRegistry::get();
  auto bed = std::make_unique<OdbcWriteBed>();
  // The connection is built by hand: the source type selects ODBC, and the connection string
  // carries everything but the sign-in.
  core::Connection c;
  c.settings.source_type = core::SourceType::Odbc;
  c.settings.odbc.connection_string = std::move(text);
  // The credential holds just the user name. The password travels separately as a span of bytes.
  c.credential = core::PasswordCredential{std::move(user)};
  // The span views the caller's string without copying it. That is enough because run_on returns
  // only when the session has opened or failed, and the string lives through this call.
  const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  auto opened = run_on(bed->io, open_odbc_session(c, secret, true, {bed->pool, nullptr}));
  if (!opened) throw std::runtime_error("the ODBC write session did not open: " + opened.error().message);
  bed->session = std::move(*opened);
  return bed;
}

// Opens the session on the PostgreSQL server. The database it names is made by odbc_writes_sql, so
// a test has to run a script through that function first. SSLMode=require makes the driver refuse
// an unencrypted connection.
std::unique_ptr<OdbcWriteBed> odbc_write_bed() {
  PostgreSqlServer& server = PostgreSqlServer::tls();
  return odbc_write_bed("DRIVER={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(server.port()) +
                            ";Database=odbc_writes;SSLMode=require;",
                        server.superuser(), server.password());
}

// A run needs somewhere to report to, but the tests here look only at the recorded state, so the
// reports are dropped.
class OdbcWriteProgress final : public RunProgress {
 public:
  void rows_done(std::size_t, std::uint64_t) override {}
};

// A change row in short form, without numbers, which odbc_write_run gives out by position. An
// insert leaves the key empty and a delete leaves the values empty.
struct OdbcWriteRow {
  WriteOperation kind;
  json::Object key;
  json::Object values;
};

// One step on `table` of `operation` over `rows`, each binding's field named as its column.
WriteRunState odbc_write_run(OdbcWriteBed& bed, WriteOperation operation, std::vector<std::pair<std::string, Src>> bindings,
                             const std::vector<OdbcWriteRow>& rows, bool dry_run = false) {
  WriteStep step;
  step.name = "to items";
  step.operation = operation;
  // The column text is copied twice, as the parameter and as the field, so it must not be moved
  // into the first of them.
  for (auto& [column, source] : bindings) {
    Binding b;
    b.parameter = column;
    b.source = source;
    b.field = column;
    step.bindings.push_back(std::move(b));
  }
  step.target = WriteStepTable{"items"};
  WritePlan plan;
  plan.dry_run = dry_run;
  plan.steps = {std::move(step)};
  std::vector<core::ChangeRow> changes;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    core::ChangeRow row;
    // Indexes start at 1 and ids at 100, so the first row has index 1 and id 100. The outcomes the
    // tests compare carry the index.
    row.row_index = static_cast<std::uint32_t>(i + 1);
    row.kind = rows[i].kind;
    row.row_id = 100 + i;
    row.key = rows[i].key;
    row.new_ = rows[i].values;
    changes.push_back(std::move(row));
  }
  OdbcWriteProgress progress;
  // The state is read from this record and the run's own result is discarded. A failure therefore
  // shows only as committed 0 and an outcome of kind Error, not as an exception or a failed
  // assertion in this helper.
  auto record = std::make_shared<WriteRunRecord>(plan.steps.size());
  const std::span<const core::ChangeRow> all(changes);
  (void)run_on(bed.io, run_write_steps(*bed.session, core::SourceType::Odbc, all, progress, plan, record));
  return record->snapshot();
}

// Three runs share one session and one table, and each expectation builds on the run before: the
// updates leave three rows, and the failed insert and the dry delete must both keep that count.
TEST(WriteRunThroughOdbc, OneTransactionCommittedOrLeftAsItWas) {
  if (!OdbcRegistry::installed()) GTEST_SKIP() << OdbcRegistry::missing_message();
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  odbc_writes_sql(
      "DROP TABLE IF EXISTS items;\nCREATE TABLE items (id bigint PRIMARY KEY, name text, amount numeric(30,8));\n"
      "INSERT INTO items VALUES (1, 'one', 1.5), (2, 'two', 2.5), (3, 'three', 3.5);\n");
  auto bed = odbc_write_bed();
  const WriteRunState updated =
      odbc_write_run(*bed, WriteOperation::Update, {{"name", Src::New}, {"amount", Src::New}, {"id", Src::Key}},
                     {{WriteOperation::Update, {{"id", 1}}, {{"name", "un 'quoted' \\ 🙂"}, {"amount", "10.12345678"}}},
                      {WriteOperation::Update, {{"id", 2}}, {{"name", "two"}, {"amount", "2.5"}}},
                      {WriteOperation::Update, {{"id", 99}}, {{"name", "nowhere"}, {"amount", "0"}}}});
  // The third update has the key 99, which matches no row. It is recorded as NotFound with 0 rows
  // affected, and the other two are still committed.
  EXPECT_EQ(updated.committed, 1);
  EXPECT_EQ(updated.outcomes[0], (std::vector<RowOutcome>{{"", 1, 1, Kind::Ok},
                                                          {"", 1, 2, Kind::Ok},
                                                          {"The row no longer exists.", 0, 3, Kind::NotFound}}));
  // Fields are separated by a bar, and numeric(30,8) pads to eight places, so the amount 2.5 of
  // row 2 reads as 2.50000000. Row 3 was not in the run and is unchanged.
  EXPECT_EQ(odbc_writes_sql("SELECT id, name, amount FROM items ORDER BY id;\n"),
            "1|un 'quoted' \\ 🙂|10.12345678\n2|two|2.50000000\n3|three|3.50000000\n");

  // The second insert fails on its key: the first is rolled back with it.
  const WriteRunState failed = odbc_write_run(*bed, WriteOperation::Insert, {{"id", Src::New}, {"name", Src::New}},
                                              {{WriteOperation::Insert, {}, {{"id", 4}, {"name", "four"}}},
                                               {WriteOperation::Insert, {}, {{"id", 1}, {"name", "again"}}}});
  EXPECT_EQ(failed.committed, 0);
  // Two outcomes must be there before the second one is indexed. The first insert, id 4, went
  // through; the second repeats the primary key 1.
  ASSERT_EQ(failed.outcomes[0].size(), 2u);
  EXPECT_EQ(failed.outcomes[0][1].kind, Kind::Error);
  // Still 3 and not 4: the insert of id 4 succeeded as a statement, and it is the rollback that
  // removed it.
  EXPECT_EQ(odbc_writes_sql("SELECT count(*) FROM items;\n"), "3\n");

  // The delete runs on the server and reports one row affected, then is rolled back, so id 3 is
  // still counted below.
  const WriteRunState dry = odbc_write_run(*bed, WriteOperation::Delete, {{"id", Src::Key}},
                                           {{WriteOperation::Delete, {{"id", 3}}, {}}}, true);
  EXPECT_EQ(dry.committed, 0);
  EXPECT_EQ(dry.outcomes[0], (std::vector<RowOutcome>{{"", 1, 1, Kind::Ok}}));
  EXPECT_EQ(odbc_writes_sql("SELECT count(*) FROM items;\n"), "3\n");
}

// The run gets the same source type, Odbc, as on PostgreSQL, so that type cannot tell it which
// quotes to use. MariaDB in its default SQL mode reads a double-quoted word as a string, so an
// update with PostgreSQL's quotes would be a syntax error.
TEST(WriteRunThroughOdbc, MariaDbNamesAreQuotedAsItsDriverSays) {
  if (!OdbcRegistry::installed()) GTEST_SKIP() << OdbcRegistry::missing_message();
  if (!MariaDbServer::installed()) GTEST_SKIP() << MariaDbServer::missing_message();
  MariaDbServer& maria = MariaDbServer::shared();
  // This test makes its own database on MariaDB, since odbc_writes_sql talks to PostgreSQL. CREATE
  // OR REPLACE starts from a new table even when an earlier process left one.
  maria.sql_or_throw("CREATE DATABASE IF NOT EXISTS odbc_writes;\n"
                     "CREATE OR REPLACE TABLE odbc_writes.items (id BIGINT PRIMARY KEY, name VARCHAR(20));\n"
                     "INSERT INTO odbc_writes.items VALUES (1, 'one'), (2, 'two');\n");
  // SSLVERIFY=1 makes the driver check the server's certificate, and SSLCA names the test
  // authority it is checked against. The user and password are passed apart from the string.
  auto bed = odbc_write_bed(std::string("DRIVER={") + OdbcRegistry::kMariaDbUnicode + "};SERVER=127.0.0.1;PORT=" +
                                std::to_string(maria.port()) + ";DATABASE=odbc_writes;SSLCA=" +
                                tabrix::core::test::TestCertificates::get().ca().cert_path.string() + ";SSLVERIFY=1;",
                            maria.user(), maria.password());
  // Both names the statement uses, the table and its columns, have to be quoted as MariaDB accepts
  // them for this to commit.
  const WriteRunState updated = odbc_write_run(*bed, WriteOperation::Update, {{"name", Src::New}, {"id", Src::Key}},
                                               {{WriteOperation::Update, {{"id", 2}}, {{"name", "deux"}}}});
  EXPECT_EQ(updated.committed, 1);
  EXPECT_EQ(updated.outcomes[0], (std::vector<RowOutcome>{{"", 1, 1, Kind::Ok}}));
  // Only id 2 changes; id 1 keeps its name, which shows that the key reached the WHERE clause.
  EXPECT_EQ(maria.sql_or_throw("SELECT id, name FROM odbc_writes.items ORDER BY id;\n"), "1\tone\n2\tdeux\n");
}

}  // namespace write_run_odbc_test
}  // namespace qvr::connect
