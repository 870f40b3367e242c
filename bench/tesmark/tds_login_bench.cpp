// 200 logins with TLS inside PRELOGIN (PRELOGIN, the TLS handshake, LOGIN7, the login answer) to
// the scripted peer through `establish_connection`, against 200 `SQLDriverConnect` calls through
// FreeTDS's ODBC driver to the same peer, in one run; both trust the peer's certificate without
// checking it. The two take turns for several rounds, so that a change in the machine's load falls
// on both; prints the median logins per second of each and their ratio (goal: not slower than
// FreeTDS).

#include <sql.h>
#include <sqlext.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tabrix-testing/tds_peer.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tesmark/client/connection.hpp"

namespace {

namespace asio = boost::asio;
using tabrix::core::test::TdsPeer;
using tabrix::core::test::TdsPeerOptions;

constexpr int kLogins = 200;
constexpr int kRounds = 5;
constexpr const char* kConversation = R"({"version": 1, "encryption": "Required"})";

/// Seconds for `kLogins` sign-ins through our client; false when one failed.
std::optional<double> our_logins(const TdsPeer& peer) {
  asio::io_context io;
  int done = 0;
  bool failed = false;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kLogins; ++i) {
      asio::ip::tcp::socket socket(io);
      co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), peer.port()),
                                    asio::use_awaitable);
      tesmark::Config config;
      config.host = "127.0.0.1";
      config.app_name = "login-bench";
      config.sign_in = tesmark::SqlServerLogin{"alice", qvr::platform::SecretBytes("secret")};
      (void)config.trust_cert();
      auto connection = co_await tesmark::establish_connection(std::move(config), std::move(socket));
      if (!connection) {
        std::fprintf(stderr, "login failed: %s\n", connection.error().display().c_str());
        failed = true;
        co_return;
      }
      ++done;
    }
  }, asio::detached);
  io.run();
  if (failed || done != kLogins) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::filesystem::path freetds_driver() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so", "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

/// Seconds for `kLogins` connections through FreeTDS's driver; nothing when one failed.
std::optional<double> freetds_logins(const TdsPeer& peer, const std::filesystem::path& driver) {
  SQLHENV env = SQL_NULL_HENV;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  const std::string text = "DRIVER={" + driver.string() + "};SERVER=127.0.0.1;PORT=" + std::to_string(peer.port()) +
                           ";UID=alice;PWD=secret;TDS_Version=7.4;Encryption=require;APP=login-bench;";
  std::optional<double> seconds;
  const auto start = std::chrono::steady_clock::now();
  int done = 0;
  for (; done < kLogins; ++done) {
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    SQLCHAR out[1024];
    SQLSMALLINT out_len = 0;
    const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, out, sizeof out, &out_len,
                                          SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      SQLCHAR state[6] = {}, message[512] = {};
      SQLINTEGER native = 0;
      SQLSMALLINT length = 0;
      SQLGetDiagRec(SQL_HANDLE_DBC, dbc, 1, state, &native, message, sizeof message, &length);
      std::fprintf(stderr, "FreeTDS login failed: %s %s\n", state, message);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      break;
    }
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  }
  if (done == kLogins) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return seconds;
}

}  // namespace

int main() {
  if (!TdsPeer::installed()) {
    std::printf("%s\n", TdsPeer::missing_message().c_str());
    return 0;
  }
  const std::filesystem::path driver = freetds_driver();
  if (driver.empty()) {
    std::printf("FreeTDS's ODBC driver is not installed (package tdsodbc): skipped\n");
    return 0;
  }
  tabrix::core::test::TempFolder folder;
  TdsPeer peer(folder.write("conversation.json", kConversation));
  // One round of each first, so that neither pays for the peer's or the library's warm-up.
  (void)our_logins(peer);
  (void)freetds_logins(peer, driver);
  std::vector<double> our_rates, their_rates;
  for (int round = 0; round < kRounds; ++round) {
    const auto ours = our_logins(peer);
    const auto theirs = freetds_logins(peer, driver);
    if (!ours || !theirs) return 1;
    our_rates.push_back(kLogins / *ours);
    their_rates.push_back(kLogins / *theirs);
  }
  const auto median = [](std::vector<double> rates) {
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
  };
  const double our_rate = median(our_rates);
  const double their_rate = median(their_rates);
  std::printf("establish_connection: %d TLS logins a round, median %.0f logins/s over %d rounds\n", kLogins,
              our_rate, kRounds);
  std::printf("FreeTDS SQLDriverConnect: %d TLS logins a round, median %.0f logins/s over %d rounds\n", kLogins,
              their_rate, kRounds);
  std::printf("ratio (ours / FreeTDS): %.2f (goal: at least 1.00)\n", our_rate / their_rate);
  return 0;
}
