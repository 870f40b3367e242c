// The connections screen in Chromium against the test host, over a PostgreSQL of the test's own
// that shows a self-signed certificate. What the page must show comes from outside readers:
// openssl for the certificate, psql (as the account the connection signs in as) for the
// identity, the databases, the objects and the column types; the record the page pinned is read
// back from the data folder by Python.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/redis_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::shell::connections_browser_test {
namespace {

using tabrix::core::test::PostgreSqlServer;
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

/// The lines psql prints for `script` run as the reader.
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

}  // namespace
}  // namespace qvr::shell::connections_browser_test
