// How a driver's session refuses to open against its real server: a wrong password with the
// server's own code, and a port where nothing listens as unreachable.

#include <gtest/gtest.h>

#include <string>

#include "drivers/server_drivers.hpp"
#include "drivers/session_reads.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/postgresql_server.hpp"

namespace qvr::connect {
namespace session_opening_server_test {

using tabrix::core::test::MariaDbServer;
using tabrix::core::test::PostgreSqlServer;
using K = ConnectorErrorKind;

// One driver's server and an account on it that may sign in.
struct OpeningRig {
  const test::ServerDriver* driver;
  std::string database;
  // The account's port, name and password, made when they are not the server's own.
  std::uint16_t (*port)();
  std::string (*user)();
  std::string (*password)();
  std::string wrong_password;
  // What the server answers it.
  ConnectorError refusal;
};

OpeningRig mariadb_opening_rig() {
  return {&test::mariadb_driver(), "", [] { return MariaDbServer::shared().port(); },
          [] { return MariaDbServer::shared().user(); }, [] { return MariaDbServer::shared().password(); },
          "not the password", test::coded_error(K::authFailed, "1045")};
}

OpeningRig postgres_opening_rig() {
  return {&test::postgres_driver(), "postgres", [] { return PostgreSqlServer::tls().port(); },
          [] {
            PostgreSqlServer::tls().create_user("qvr_fail_user", "right-password");
            return std::string("qvr_fail_user");
          },
          [] { return std::string("right-password"); }, "wrong-password", test::coded_error(K::authFailed, "28P01")};
}

class SessionOpeningOnServer : public testing::TestWithParam<OpeningRig> {
 protected:
  void SetUp() override {
    if (!GetParam().driver->installed()) GTEST_SKIP() << GetParam().driver->missing_message();
  }
};

TEST_P(SessionOpeningOnServer, AWrongPasswordIsRefusedWithTheServersCode) {
  const OpeningRig& rig = GetParam();
  const std::string user = rig.user();
  const auto right = rig.driver->open_as(rig.port(), user, rig.password(), rig.database);
  EXPECT_TRUE(right) << right.error().message;
  const auto wrong = rig.driver->open_as(rig.port(), user, rig.wrong_password, rig.database);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), rig.refusal);
}

TEST_P(SessionOpeningOnServer, NothingListeningIsUnreachable) {
  const OpeningRig& rig = GetParam();
  const auto refused = rig.driver->open_as(test::closed_loopback_port(), rig.user(), rig.password(), rig.database);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), connect_error_from_kind(K::unreachable));
}

INSTANTIATE_TEST_SUITE_P(Servers, SessionOpeningOnServer,
                         testing::Values(mariadb_opening_rig(), postgres_opening_rig()),
                         [](const testing::TestParamInfo<OpeningRig>& info) {
                           return std::string(info.param.driver->name);
                         });

}  // namespace session_opening_server_test
}  // namespace qvr::connect
