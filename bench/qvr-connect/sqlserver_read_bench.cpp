// Reading 1,000,000 rows of four columns (int, nvarchar(50), decimal(18,2), datetime2) from the
// scripted SQL Server peer, which replays one prepared answer, as an import does: `run_read` over a
// SQL Server session (TLS, sp_executesql, rows as texts one at a time through the bounded channel to
// a consumer that counts the cells). Measured in the same run against FreeTDS's ODBC driver
// (tdsodbc through unixODBC, TLS too) fetching the same statement's rows from the same peer with
// the four columns bound as text, 1,000 rows a fetch, the two taking turns for three rounds. Prints
// each round, then rows/s of each one's median and the ratio (goal: at least 1.0).

#include <sql.h>
#include <sqlext.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/host_resolver.hpp"
#include "qvr-connect/drivers/sqlserver/sqlserver_session.hpp"
#include "read_bench_support.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/tds_peer.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
constexpr long kRows = 1'000'000;
constexpr long kColumns = 4;
constexpr const char* kSelect = "SELECT id, name, amount, at FROM reads";

std::string bench_conversation() {
  return std::string(R"json({"version": 1, "encryption": "Required", "statements": [{"text": ")json") + kSelect +
         R"json(", "answer": [
    {"token": "COLMETADATA", "columns": [{"name": "id", "type": "int"}, {"name": "name", "type": "nvarchar", "length": 50},
      {"name": "amount", "type": "decimal", "precision": 18, "scale": 2}, {"name": "at", "type": "datetime2", "scale": 7}]},
    {"token": "ROW", "values": [123456, "Customer name of thirty characters", "12345.67", "2024-01-02 03:04:05.1234567"],
     "repeat": )json" +
         std::to_string(kRows) + R"json(},
    {"token": "DONE", "status": 16, "rows": )json" + std::to_string(kRows) + "}]}]}";
}

std::filesystem::path freetds_driver() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so", "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

[[noreturn]] void freetds_failed(SQLSMALLINT type, SQLHANDLE handle, const char* what) {
  SQLCHAR state[6] = {}, message[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length);
  std::printf("FreeTDS %s failed: %s %s\n", what, state, message);
  std::exit(1);
}

// FreeTDS reads the whole result with the columns bound as text, 1,000 rows a fetch; the seconds
// from the statement to its last row.
double freetds_read(const std::filesystem::path& driver, std::uint16_t port) {
  SQLHENV env = SQL_NULL_HENV;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  const std::string text = "DRIVER={" + driver.string() + "};SERVER=127.0.0.1;PORT=" + std::to_string(port) +
                           ";UID=reader;PWD=secret;TDS_Version=7.4;Encryption=require;ClientCharset=UTF-8;";
  SQLCHAR out[1024];
  SQLSMALLINT out_len = 0;
  if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, out, sizeof out, &out_len,
                                      SQL_DRIVER_NOPROMPT))) {
    freetds_failed(SQL_HANDLE_DBC, dbc, "connect");
  }
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  constexpr SQLULEN kBlock = 1000;
  constexpr SQLLEN kWidth = 256;
  std::vector<char> cells(kBlock * kColumns * kWidth);
  std::vector<SQLLEN> lengths(kBlock * kColumns);
  SQLULEN fetched = 0;
  SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kBlock), 0);
  SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
  for (SQLUSMALLINT c = 0; c < kColumns; ++c) {
    SQLBindCol(stmt, c + 1, SQL_C_CHAR, cells.data() + c * kBlock * kWidth, kWidth, lengths.data() + c * kBlock);
  }
  const auto start = qvr::connect::bench::ReadBenchClock::now();
  // A statement without parameters goes as a batch; the peer answers it as it answers ours.
  if (!SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)kSelect, SQL_NTS))) {
    freetds_failed(SQL_HANDLE_STMT, stmt, "statement");
  }
  long rows = 0;
  long filled = 0;
  for (;;) {
    const SQLRETURN rc = SQLFetch(stmt);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) freetds_failed(SQL_HANDLE_STMT, stmt, "fetch");
    rows += static_cast<long>(fetched);
    for (SQLULEN i = 0; i < fetched * kColumns; ++i) filled += lengths[i] > 0 ? 1 : 0;
  }
  const double seconds = qvr::connect::bench::read_bench_seconds_since(start);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  if (rows != kRows || filled != kRows * kColumns) {
    std::printf("FreeTDS read %ld rows, %ld cells\n", rows, filled);
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main() {
  using tabrix::core::test::TdsPeer;
  if (!TdsPeer::installed()) {
    std::printf("sqlserver_read_bench: %s\n", TdsPeer::missing_message().c_str());
    return 1;
  }
  const std::filesystem::path driver = freetds_driver();
  if (driver.empty()) {
    std::printf("sqlserver_read_bench: FreeTDS's ODBC driver is not installed (package tdsodbc)\n");
    return 1;
  }
  tabrix::core::test::TempFolder folder;
  TdsPeer peer(folder.write("conversation.json", bench_conversation()));

  core::Connection connection;
  connection.settings.source_type = core::SourceType::SqlServer;
  connection.settings.host = "127.0.0.1";
  connection.settings.port = peer.port();
  connection.settings.tls.trust_server_certificate = true;
  connection.credential = core::PasswordCredential{"reader"};
  const std::string password = "secret";
  const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  asio::io_context io;
  const qvr::platform::ResolvedAddresses addresses{
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port())};
  auto opened = tabrix::store::test::run_on(io, qvr::connect::open_sqlserver_session(connection, secret, false, addresses));
  if (!opened) {
    std::printf("open failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  qvr::connect::SqlServerSession& session = **opened;
  qvr::connect::PreparedRead read;
  read.statement = kSelect;
  read.row_cap = UINT64_MAX;
  qvr::connect::bench::compare_read_rounds(
      kRows, kColumns, "FreeTDS tdsodbc", 1.0,
      [&] { return qvr::connect::bench::timed_session_read(io, session, read, kRows, kColumns); },
      [&] { return freetds_read(driver, peer.port()); });
  return 0;
}
