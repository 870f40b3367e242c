// The browsing commands against the test host over HTTP, on a real PostgreSQL with its passwords
// in the file credential store: the databases as psql lists them, an account that may read
// nothing, descriptions, and names resolved through their candidates.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/testing/host_process.hpp"
#include "shell/testing/postgres_connection.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::shell::browse_commands_test {
namespace {

namespace core = tabrix::core;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TempFolder;

constexpr std::string_view kNobody = "browse_nobody";
constexpr std::string_view kNobodyPassword = "nobody-pw-1";

/// The connection `id` to `pg` signing in as `user` (a password credential), or to a port that
/// answers nothing on this computer when `reachable` is false; pinned to a certificate that is not
/// the server's when `trusted` is false.
std::string browse_connection_json(const PostgreSqlServer& pg, std::string id, std::string user,
                                   bool reachable = true, bool trusted = true) {
  core::Connection c = test::postgres_connection(pg, std::move(id), "Browsed", std::move(user));
  if (!reachable) {
    c.settings.host = "127.0.0.1";
    c.settings.port = 1;
  }
  if (!trusted) c.settings.tls.pinned_thumbprint = std::string(64, '0');
  return tabrix::store::encode_json(c);
}

TEST(BrowseCommands, ListsDescribesAndResolvesAsTheSignedInAccountMaySee) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  pg.sql_or_throw(
      "DROP DATABASE IF EXISTS browse_extra;\nCREATE DATABASE browse_extra;\n"
      "DROP TABLE IF EXISTS public.sales, public.browse_hidden;\n"
      "CREATE TABLE public.sales (id integer NOT NULL, region text, amount numeric(10,2));\n"
      "CREATE TABLE public.browse_hidden (id integer);\n");
  pg.create_user(std::string(kNobody), std::string(kNobodyPassword));
  TempFolder folder;
  test::HostProcess host(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore);
  ASSERT_EQ(host.ipc("secret_set", R"({"connectionId":"pg","password":)" + test::json_text(pg.password()) + "}"),
            "200 null");
  ASSERT_EQ(host.ipc("secret_set", R"({"connectionId":"nobody","password":)" + test::json_text(kNobodyPassword) + "}"),
            "200 null");
  const std::string owner = R"({"connection":)" + browse_connection_json(pg, "pg", pg.superuser());
  const std::string nobody = R"({"connection":)" + browse_connection_json(pg, "nobody", std::string(kNobody));
  const std::string nowhere = R"({"connection":)" + browse_connection_json(pg, "pg", pg.superuser(), false);

  // psql's own list of the databases one may connect to, one a line.
  const std::string listed =
      pg.sql_or_throw("SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate ORDER BY 1;");
  std::string expected = "[";
  for (std::size_t at = 0; at < listed.size();) {
    const std::size_t end = listed.find('\n', at);
    const std::string name = listed.substr(at, end - at);
    if (!name.empty()) expected += (expected.size() > 1 ? "," : "") + test::json_text(name);
    at = end == std::string::npos ? listed.size() : end + 1;
  }
  expected += "]";
  ASSERT_NE(expected.find("\"browse_extra\""), std::string::npos) << expected;
  EXPECT_EQ(host.ipc("connection_databases", owner + "}"), "200 " + expected);

  EXPECT_EQ(host.ipc("connection_objects", nobody + "}"), "200 []");
  // The driver hands back the certificate it did not trust; browsing never shows it.
  const std::string untrusted = host.ipc(
      "connection_objects", R"({"connection":)" + browse_connection_json(pg, "pg", pg.superuser(), true, false) + "}");
  EXPECT_TRUE(untrusted.starts_with(R"(400 {"code":"tlsUntrusted",)")) << untrusted;
  EXPECT_EQ(untrusted.find("certificate\""), std::string::npos) << untrusted;

  const std::string kMalformed = R"(400 {"code":"objectNotAllowed","message":"The object name is malformed."})";
  EXPECT_EQ(host.ipc("connection_describe", owner + R"(,"object":{"name":"a.b.c","type":"table"}})"), kMalformed);
  // The name is looked at only once connected: an unreachable server answers first.
  EXPECT_TRUE(host.ipc("connection_describe", nowhere + R"(,"object":{"name":"a.b.c","type":"table"}})")
                  .starts_with(R"(400 {"code":"unreachable",)"));
  EXPECT_EQ(host.ipc("connection_describe", nobody + R"(,"object":{"name":"public.browse_hidden","type":"table"}})"),
            R"(400 {"code":"objectNotAllowed","message":"This account cannot see that object."})");

  const std::string described = host.ipc("connection_resolve", owner + R"(,"name":"Sales"})");
  EXPECT_EQ(described, host.ipc("connection_describe", owner + R"(,"object":{"name":"public.sales","type":"table"}})"));
  // What the type has not is null, never left out; text's unbounded length is the driver's -1.
  EXPECT_EQ(described,
            R"(200 {"name":"public.sales","type":"table","columns":[)"
            R"({"name":"id","ordinal":1,"dataType":"integer","maxLength":null,"precision":32,"scale":0,)"
            R"("isNullable":false,"kind":"integer","tabrixType":"number"},)"
            R"({"name":"region","ordinal":2,"dataType":"text","maxLength":-1,"precision":null,"scale":null,)"
            R"("isNullable":true,"kind":"text","tabrixType":"text"},)"
            R"({"name":"amount","ordinal":3,"dataType":"numeric","maxLength":null,"precision":10,"scale":2,)"
            R"("isNullable":true,"kind":"decimal","tabrixType":"number"}],"parameters":[],)"
            R"("notSelectableReason":null})");

  EXPECT_EQ(host.ipc("connection_resolve", owner + R"(,"name":"  nope  "})"),
            R"(400 {"code":"objectNotAllowed","message":"No table, view or procedure called nope that this )"
            R"(account can read. Check the name and its schema."})");
  // Refused before connecting: the unreachable server is never tried.
  EXPECT_EQ(host.ipc("connection_resolve", nowhere + R"(,"name":" \"open "})"),
            R"(400 {"code":"invalidInput","message":"\"\"open\" is not a table, view or procedure name."})");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::browse_commands_test
