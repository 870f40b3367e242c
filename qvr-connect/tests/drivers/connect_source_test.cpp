// What the opening does before any driver runs: the server name trimmed, resolved once with the
// type's port, every address checked, and ODBC left alone; with the test resolver, so nothing
// leaves the process.
#include "qvr-connect/drivers/connect_source.hpp"

#include <gtest/gtest.h>

#include "tabrix-testing/async_test_support.hpp"

namespace qvr::connect {
namespace {

namespace core = tabrix::core;
using platform::MapHostResolver;
using tabrix::store::test::run_sync;

// Tables of cases check first how a server name is trimmed, then how far a whole opening gets. The
// opening tests share one helper, which fills a host resolver with test names, opens a connection
// that has no credential, and returns the outcome beside the lookups the resolver recorded. Every
// opening here ends in an error, so the kind and message show which step stopped it, and the
// recorded lookups show whether a name was resolved, and with which port.
TEST(ServerName, IsTrimmedOfBlanksAndThenOfTrailingDots) {
  // Blanks go first and dots second, and neither pass is repeated: "db. ." loses its last dot and
  // keeps the blank that dot was hiding, giving "db. ". Blanks include the tab, U+3000 and U+00A0,
  // and a leading dot stays.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"db.test", "db.test"},   {" db.test. ", "db.test"}, {"db.test...", "db.test"},
      {"\t\u3000db\u00a0", "db"}, {"  .. ", ""},          {"", ""},
      {".", ""},                {"db. .", "db. "},         {".db", ".db"},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(trimmed_server_name(host), name) << host;
}

struct OpeningResult {
  std::expected<std::unique_ptr<SourceSession>, ConnectorError> opened;
  std::vector<MapHostResolver::Lookup> asked;
};

// Opens `host` of `type` on `port` through a resolver that knows the test names, signing in with
// no credential, which every driver refuses before it sends anything.
OpeningResult open_through_test_names(core::SourceType type, std::string host, std::uint16_t port = 0,
                                      bool mysql_pool = true) {
  // Shared because the options take one reference into the opening while this one is still needed
  // afterwards to read the recorded lookups.
  auto resolver = std::make_shared<MapHostResolver>();
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  const auto metadata = boost::asio::ip::make_address("169.254.169.254");
  resolver->set("db.test", {loopback});
  // The same allowed and refused addresses in both orders, so a check that looked only at the
  // first or only at the last answer would let one of these names through.
  resolver->set("meta.test", {loopback, metadata});
  resolver->set("meta-first.test", {metadata, loopback});
  resolver->set("mapped.test", {boost::asio::ip::make_address("::ffff:169.254.169.254")});
  // A name that is known but has no addresses, unlike "nowhere.test", which is never set; both
  // must end in the same "could not be found" error.
  resolver->set("empty.test", {});
  core::Connection connection;
  connection.settings.source_type = type;
  connection.settings.host = std::move(host);
  connection.settings.port = port;
  connection.credential = core::NoCredential{};
  ConnectOptions options{.resolver = resolver, .postgres = {}};
  if (mysql_pool) options.mysql.pool = std::make_shared<platform::BlockingPool>(1);
  auto opened = run_sync(connect_source(std::nullopt, connection, false, std::move(options)));
  return {std::move(opened), resolver->asked()};
}

TEST(ConnectSource, RefusesBeforeTheDriverWhatTheNameGives) {
  const auto refused = connect_error_from_kind(ConnectorErrorKind::hostRefused);
  struct Case {
    std::string host;
    ConnectorError error;
    std::vector<MapHostResolver::Lookup> asked;
  };
  // The helper's port 0 becomes 5432 for PostgreSQL. "  .. " trims to nothing and is refused with
  // no lookup, and the message for " nowhere.test. " quotes the trimmed name.
  const Case cases[] = {
      {"meta.test", refused, {{"meta.test", 5432}}},
      {"meta-first.test", refused, {{"meta-first.test", 5432}}},
      {"mapped.test", refused, {{"mapped.test", 5432}}},
      {"  .. ", connect_error(ConnectorErrorKind::invalidInput, "The server name is empty."), {}},
      {" nowhere.test. ", connect_error(ConnectorErrorKind::unreachable, "'nowhere.test' could not be found from this computer."),
       {{"nowhere.test", 5432}}},
      {"empty.test", connect_error(ConnectorErrorKind::unreachable, "'empty.test' could not be found from this computer."),
       {{"empty.test", 5432}}},
  };
  for (const auto& c : cases) {
    const auto result = open_through_test_names(core::SourceType::PostgreSql, c.host);
    // Must stop the test here, since reading error() from an opening that succeeded is undefined.
    ASSERT_FALSE(result.opened) << c.host;
    EXPECT_EQ(result.opened.error(), c.error) << c.host;
    EXPECT_EQ(result.asked, c.asked) << c.host;
  }
}

TEST(ConnectSource, HandsTheTrimmedNameAndTheTypesPortToTheLookup) {
  // The PostgreSQL and MySQL drivers then refuse the credential; the others are not built yet.
  const std::string pg_refusal = "PostgreSQL connections sign in with a user name and password.";
  struct Case {
    core::SourceType type;
    std::uint16_t port;
    std::uint16_t looked_up;
    ConnectorErrorKind kind;
    std::string message;
  };
  // Port 0 takes the type's own port, while a port that is set, such as 6543, is looked up as
  // given. Oracle's refusal also comes only after the lookup.
  const Case cases[] = {
      {core::SourceType::PostgreSql, 0, 5432, ConnectorErrorKind::operationNotAllowed, pg_refusal},
      {core::SourceType::PostgreSql, 6543, 6543, ConnectorErrorKind::operationNotAllowed, pg_refusal},
      {core::SourceType::SqlServer, 0, 1433, ConnectorErrorKind::invalidInput, "SQL Server needs a sign-in."},
      {core::SourceType::MySql, 0, 3306, ConnectorErrorKind::operationNotAllowed,
       "MySQL connections sign in with a user name and password."},
      {core::SourceType::Oracle, 0, 1521, ConnectorErrorKind::clientMissing,
       "This build cannot open Oracle connections yet."},
  };
  for (const auto& c : cases) {
    const auto result = open_through_test_names(c.type, "  db.test.. ", c.port);
    const std::string label(display_label(c.type));
    ASSERT_FALSE(result.opened) << label;
    EXPECT_EQ(result.opened.error(), connect_error(c.kind, c.message)) << label;
    // Comparing the whole list also proves there was exactly one lookup.
    EXPECT_EQ(result.asked, (std::vector<MapHostResolver::Lookup>{{"db.test", c.looked_up}})) << label;
  }
}

TEST(ConnectSource, NeverResolvesAnOdbcSource) {
  // "meta.test" would give the refused-host error if it were resolved, so the missing-client error
  // shows that the address check was not reached either.
  const auto result = open_through_test_names(core::SourceType::Odbc, "meta.test");
  ASSERT_FALSE(result.opened);
  EXPECT_EQ(result.opened.error(),
            connect_error(ConnectorErrorKind::clientMissing, "This build cannot open ODBC connections yet."));
  EXPECT_TRUE(result.asked.empty());
}

TEST(ConnectSource, NeitherResolvesNorOpensMySqlWithoutItsPool) {
  // With a pool the same call would look up "db.test" on 3306 and fail on the credential; without
  // one it stops before the lookup.
  const auto result = open_through_test_names(core::SourceType::MySql, "db.test", 0, false);
  ASSERT_FALSE(result.opened);
  EXPECT_EQ(result.opened.error(),
            connect_error(ConnectorErrorKind::clientMissing, "This build cannot open MySQL / MariaDB connections yet."));
  EXPECT_TRUE(result.asked.empty());
}

}  // namespace
}  // namespace qvr::connect
