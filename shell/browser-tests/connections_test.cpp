// The connections screen in Chromium against the test host, over a PostgreSQL of the test's own
// that shows a self-signed certificate, one that takes no TLS at all and the SQL Server peer
// answering that it supports no encryption (frontend/e2e/connections.mjs). What the page must show
// comes from outside readers: openssl for the certificate, psql as the account the connection
// signs in as for the identity, the databases, the objects it may read and the column types.
// Two open workspace libraries, one owned and one only edited, show that records stay in their
// library and that only an owner or an admin changes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "browser_scenario.hpp"
#include "shell/testing/certificate_oracles.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/redis_server.hpp"
#include "tabrix-testing/tds_peer.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::shell::browser_test {
namespace {

using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TdsPeer;
using tabrix::core::test::TdsPeerOptions;
using tabrix::core::test::TestCertificates;

constexpr std::string_view kReader = "sales_reader";
constexpr std::string_view kReaderPassword = "reader pw 7";

// The tables, a view and a second database of the scenario; the reader may read all but one
// table, so that the object count is the account's, not the server's.
constexpr std::string_view kSetup =
    "DROP DATABASE IF EXISTS sales_archive;\nCREATE DATABASE sales_archive;\n"
    "DROP VIEW IF EXISTS public.sales_by_region;\n"
    "DROP TABLE IF EXISTS public.sales, public.returns, public.payroll;\n"
    "CREATE TABLE public.sales (id integer NOT NULL, region character varying(20), amount numeric(10,2),\n"
    "  sold_on date, paid boolean, noted timestamp with time zone, note text);\n"
    "CREATE TABLE public.returns (id integer, reason text);\n"
    "CREATE TABLE public.payroll (id integer, salary numeric);\n"
    "CREATE VIEW public.sales_by_region AS SELECT region, sum(amount) AS total FROM public.sales GROUP BY region;\n"
    "GRANT SELECT ON public.sales, public.returns, public.sales_by_region TO sales_reader;\n";

/// The lines psql prints for `script` run as the reader, without empty ones.
std::vector<std::string> reader_lines(PostgreSqlServer& pg, const std::string& script) {
  const std::string printed = pg.sql_or_throw("SET ROLE " + std::string(kReader) + ";\n" + script);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < printed.size();) {
    const std::size_t end = std::min(printed.find('\n', at), printed.size());
    if (end > at) lines.push_back(printed.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

/// `items` as a JSON array of texts.
std::string text_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + test::json_text(item);
  return out + "]";
}

TEST(BrowserConnections, ASelfSignedServerIsTestedPinnedBrowsedAPlainOneNeedsTlsAndAStoppedOneIsUnreachable) {
  if (const auto missing = missing_browser_program()) GTEST_SKIP() << "needs " << *missing;
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  const auto& certificate = TestCertificates::get().self_signed();
  PostgreSqlServer pg(&certificate);
  pg.create_user(std::string(kReader), std::string(kReaderPassword));
  pg.sql_or_throw(std::string(kSetup));
  PostgreSqlServer plain(nullptr);
  TdsPeer clear_sql(TdsPeer::conversation("cross_check.json"), TdsPeerOptions().with_encryption("NotSupported"));

  const std::vector<std::string> identity = reader_lines(pg, "SELECT current_user;");
  ASSERT_EQ(identity.size(), 1u);
  const std::vector<std::string> databases =
      reader_lines(pg, "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate ORDER BY 1;");
  ASSERT_EQ(databases, (std::vector<std::string>{"postgres", "sales_archive"}));
  // information_schema lists only what the account holds a privilege on.
  const std::vector<std::string> objects = reader_lines(
      pg, "SELECT count(*) FROM information_schema.tables WHERE table_schema NOT IN ('pg_catalog', 'information_schema');");
  ASSERT_EQ(objects, std::vector<std::string>{"3"});
  std::string columns = "[";
  for (const std::string& line : reader_lines(pg,
                                              "SELECT attname || '|' || format_type(atttypid, atttypmod) FROM pg_attribute "
                                              "WHERE attrelid = 'public.sales'::regclass AND attnum > 0 AND NOT "
                                              "attisdropped ORDER BY attnum;")) {
    const std::size_t bar = line.find('|');
    columns += (columns.size() > 1 ? "," : "") + text_array({line.substr(0, bar), line.substr(bar + 1)});
  }
  columns += "]";
  ASSERT_NE(columns.find(R"x(["amount","numeric(10,2)"])x"), std::string::npos) << columns;

  const std::string subject = test::openssl_name(certificate.cert_path, "subject");
  ASSERT_EQ(test::openssl_name(certificate.cert_path, "issuer"), subject);
  const std::string thumbprint = test::openssl_thumbprint(certificate.cert_path);
  ASSERT_EQ(thumbprint.size(), 64u) << thumbprint;

  tabrix::core::test::TempFolder folder;
  test::HostProcess host(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore);
  // Ann owns the library of workspace 7 and edits in that of workspace 8, both open.
  const std::string signed_in = host.ipc("identity_set",
                                         R"({"identity":{"userId":42,"name":"Ann","workspaces":[)"
                                         R"({"workspaceId":7,"name":"Sales","role":"owner","ownerId":42,"saveAsDataset":false},)"
                                         R"({"workspaceId":8,"name":"Ops","role":"editor","ownerId":43,"saveAsDataset":false}]}})");
  ASSERT_TRUE(signed_in.ends_with(R"("signedIn":true})")) << signed_in;
  for (const char* workspace : {"7", "8"}) {
    const std::string opened = host.ipc("library_open", std::string(R"({"workspaceId":)") + workspace + "}");
    ASSERT_TRUE(opened.starts_with("200 ")) << opened;
  }
  // A port nothing listens on: the address of a server that is not running.
  const std::uint16_t stopped = tabrix::core::test::free_loopback_port();
  const std::string context = host_context(
      host, ",\"host\":\"localhost\",\"port\":" + std::to_string(pg.port()) + ",\"database\":\"postgres\",\"user\":" +
                test::json_text(kReader) + ",\"password\":" + test::json_text(kReaderPassword) +
                ",\"thumbprint\":" + test::json_text(thumbprint) + ",\"subject\":" + test::json_text(subject) +
                ",\"names\":" + test::openssl_alternative_names(certificate.cert_path) + ",\"shownNames\":" +
                test::openssl_alternative_names(certificate.cert_path, test::AddressForm::printed) +
                ",\"identity\":" + test::json_text(identity.front()) + ",\"databases\":" + text_array(databases) +
                ",\"objects\":" + objects.front() + ",\"columns\":" + columns +
                ",\"stoppedPort\":" + std::to_string(stopped) + ",\"plainPort\":" + std::to_string(plain.port()) +
                ",\"clearSqlPort\":" + std::to_string(clear_sql.port()));
  const ScenarioVerdict verdict = run_scenario("connections", context, host);
  expect_verdict(verdict, 17);
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::browser_test
