// A PostgreSQL session whose backend the server ends while it sits idle, with the driver's debug
// records switched off: the session still notices the end, and leaves no record at all.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::connect {
namespace pg_connection_end_server_test {

namespace trace = tabrix::core::trace;
using tabrix::core::test::PostgreSqlServer;

// Keeps every event but those of the debug level, which it declines.
class PgIdleEndWithoutDebug final : public trace::Subscriber {
 public:
  void event(const trace::EventDef& def, std::span<const trace::FieldValue>) override {
    const std::lock_guard lock(mutex);
    messages.emplace_back(def.message);
  }
  [[nodiscard]] bool enabled(trace::Level level, std::string_view) const override {
    return level != trace::Level::Debug;
  }
  std::mutex mutex;
  std::vector<std::string> messages;
};

TEST(PostgresConnectionEndOnServer, AnIdleSessionEndedWithDebugOffLeavesNoRecord) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  server.create_user("qvr_quiet_end", "quiet-password");
  tabrix::core::Connection c;
  c.settings.source_type = tabrix::core::SourceType::PostgreSql;
  c.settings.host = "localhost";
  c.settings.port = server.port();
  c.settings.database = "postgres";
  c.settings.tls.ca_pem = tabrix::core::test::TestCertificates::get().ca().cert_pem;
  c.credential = tabrix::core::PasswordCredential{"qvr_quiet_end"};
  const std::string password = "quiet-password";
  const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  platform::ResolvedAddresses addresses{
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port())};

  auto subscriber = std::make_shared<PgIdleEndWithoutDebug>();
  const auto previous = trace::set_subscriber(subscriber);
  boost::asio::io_context io;
  auto opened = tabrix::store::test::run_on(io, open_postgres_session(c, secret, false, std::move(addresses)));
  ASSERT_TRUE(opened) << opened.error().message;
  // Waits until the backend is gone, so the session's next request cannot reach it.
  EXPECT_EQ(server.sql_or_throw("SELECT bool_and(pg_terminate_backend(pid, 10000))::text FROM pg_stat_activity "
                                "WHERE usename = 'qvr_quiet_end';"),
            "true\n");
  const auto after = tabrix::store::test::run_on(io, (*opened)->current_user());
  tabrix::store::test::settle(io);
  trace::set_subscriber(previous);
  EXPECT_FALSE(after.has_value());
  const std::lock_guard lock(subscriber->mutex);
  EXPECT_TRUE(subscriber->messages.empty());
}

}  // namespace pg_connection_end_server_test
}  // namespace qvr::connect
