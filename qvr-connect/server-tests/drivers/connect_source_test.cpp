// The opening connects only to the addresses it checked: a name that also gives a refused address
// reaches no listener, and a name that answers otherwise after the check still reaches the server
// it was checked for, as the server itself reports.
#include "qvr-connect/drivers/connect_source.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"

namespace qvr::connect {
namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
using platform::MapHostResolver;
using tabrix::store::test::run_on;
using tabrix::store::test::settle;

std::span<const std::uint8_t> opening_secret(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

core::Connection opening_connection(std::string host, std::uint16_t port, std::string user) {
  core::Connection connection;
  connection.settings.source_type = core::SourceType::PostgreSql;
  connection.settings.host = std::move(host);
  connection.settings.port = port;
  connection.settings.database = "postgres";
  connection.settings.tls.mode = "strict";
  connection.settings.tls.trust_server_certificate = true;
  connection.credential = core::PasswordCredential{std::move(user)};
  return connection;
}

TEST(ConnectSourceListener, ANameThatAlsoGivesARefusedAddressReachesNoListener) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  const auto metadata = asio::ip::make_address("169.254.169.254");
  struct Case {
    std::string host;
    std::vector<asio::ip::address> answer;
    bool refused;
  };
  const Case cases[] = {
      {"meta.test", {loopback, metadata}, true},
      {"meta-first.test", {metadata, loopback}, true},
      // The same listener is reached when every address passes: the count above means something.
      {"local.test", {loopback}, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {loopback, 0});
    int accepted = 0;
    // Each connection is taken and closed at once, so an opening that reaches it fails quickly.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        ++accepted;
      }
    }, asio::detached);
    auto resolver = std::make_shared<MapHostResolver>();
    resolver->set(c.host, c.answer);
    const auto connection = opening_connection(c.host, listener.local_endpoint().port(), "ann");
    ConnectOptions options{.resolver = resolver, .postgres = {}};
    const auto opened = run_on(io, connect_source(opening_secret("pw"), connection, false, std::move(options)));
    settle(io);
    listener.cancel();
    settle(io);
    // Anything still queued in the kernel counts too.
    listener.non_blocking(true);
    for (boost::system::error_code error; !error;) {
      asio::ip::tcp::socket late(io);
      listener.accept(late, error);
      if (!error) ++accepted;
    }
    ASSERT_FALSE(opened) << c.host;
    if (c.refused) {
      EXPECT_EQ(opened.error(), connect_error_from_kind(ConnectorErrorKind::hostRefused)) << c.host;
      EXPECT_EQ(accepted, 0) << c.host;
    } else {
      EXPECT_EQ(accepted, 1) << c.host;
    }
  }
}

TEST(ConnectSourceServer, ANameThatAnswersOtherwiseAfterTheCheckStillReachesTheCheckedServer) {
  using tabrix::core::test::PostgreSqlServer;
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  server.create_user("opening_reader", "pw-opening");
  asio::io_context io;
  auto resolver = std::make_shared<MapHostResolver>();
  resolver->set_in_turn("switch.test", {{asio::ip::make_address("127.0.0.1")}, {asio::ip::make_address("169.254.169.254")}});
  const auto connection = opening_connection("switch.test.", server.port(), "opening_reader");

  ConnectOptions first{.resolver = resolver, .postgres = {}};
  auto opened = run_on(io, connect_source(opening_secret("pw-opening"), connection, false, std::move(first)));
  ASSERT_TRUE(opened) << opened.error().message;
  auto* session = dynamic_cast<PostgresSession*>(opened->get());
  ASSERT_NE(session, nullptr);
  std::string sql = "SELECT host(inet_server_addr())";
  std::vector<std::string> no_params;
  const auto rows = run_on(io, query_text_rows(session->client(), std::move(sql), std::move(no_params)));
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(first_text_cells(*rows), (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(resolver->asked(), (std::vector<MapHostResolver::Lookup>{{"switch.test", server.port()}}))
      << "resolved once, by the opening alone";
  opened->reset();

  // The name's later answer is refused by the next opening: the first never used it.
  ConnectOptions second{.resolver = resolver, .postgres = {}};
  const auto again = run_on(io, connect_source(opening_secret("pw-opening"), connection, false, std::move(second)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), connect_error_from_kind(ConnectorErrorKind::hostRefused));
}

}  // namespace
}  // namespace qvr::connect
