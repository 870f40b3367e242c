// The import preview against the test host over HTTP, on the TLS PostgreSQL with its password in
// the file credential store: how many rows it reads, those rows as psql prints them, every
// column's description, rows a text read's filter leaves out, and a read that fails part way.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shell/testing/host_process.hpp"
#include "shell/testing/postgres_connection.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::shell::import_preview_test {
namespace {

namespace core = tabrix::core;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TempFolder;

core::ConnectionSpec preview_settings(const PostgreSqlServer& pg) {
  core::ConnectionSpec settings;
  settings.source_type = core::SourceType::PostgreSql;
  settings.host = "localhost";
  settings.port = pg.port();
  settings.database = pg.database();
  settings.tls.mode = "strict";
  settings.tls.ca_pem = tabrix::core::test::TestCertificates::get().ca().cert_pem;
  return settings;
}

/// The connection to `pg` as its superuser, pinned to a certificate that is not the server's when
/// `trusted` is false.
std::string preview_connection_json(const PostgreSqlServer& pg, bool trusted = true) {
  core::Connection c = test::postgres_connection(pg, "pg", "Previewed", pg.superuser());
  c.settings = preview_settings(pg);
  if (!trusted) c.settings.tls.pinned_thumbprint = std::string(64, '0');
  return tabrix::store::encode_json(c);
}

/// The rows psql prints for `select` (whose columns are id, whether label is null, label) as the
/// preview writes them.
std::string psql_rows(PostgreSqlServer& pg, const std::string& select) {
  const std::string printed = pg.sql_or_throw(select + ";");
  std::string rows = "[";
  for (std::size_t at = 0; at < printed.size();) {
    const std::size_t end = std::min(printed.find('\n', at), printed.size());
    const std::string line = printed.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    const std::size_t first = line.find('|');
    const std::size_t second = line.find('|', first + 1);
    const std::string label = line.substr(first + 1, second - first - 1) == "t" ? "null" : test::json_text(line.substr(second + 1));
    rows += std::string(rows.size() > 1 ? "," : "") + R"({"id":)" + line.substr(0, first) + R"(,"label":)" + label + "}";
  }
  return rows + "]";
}

/// The preview's answer up to its rows, as a query text's result describes its columns: by their
/// types alone.
constexpr std::string_view kTextColumns =
    R"({"columns":[{"name":"id","ordinal":1,"dataType":"integer","maxLength":null,"precision":null,"scale":null,)"
    R"("isNullable":true,"kind":"integer","tabrixType":"number"},)"
    R"({"name":"label","ordinal":2,"dataType":"text","maxLength":null,"precision":null,"scale":null,)"
    R"("isNullable":true,"kind":"text","tabrixType":"text"}],"rows":)";

/// The preview's answer up to its rows, as the catalog describes the table's columns; a view's
/// columns all may be null.
std::string preview_columns(bool id_nullable = false) {
  return R"({"columns":[{"name":"id","ordinal":1,"dataType":"integer","maxLength":null,"precision":32,"scale":0,)"
         R"("isNullable":)" + std::string(id_nullable ? "true" : "false") +
         R"(,"kind":"integer","tabrixType":"number"},)"
         R"({"name":"label","ordinal":2,"dataType":"text","maxLength":-1,"precision":null,"scale":null,)"
         R"("isNullable":true,"kind":"text","tabrixType":"text"}],"rows":)";
}

TEST(ImportPreview, ReadsTheFirstRowsAsPsqlSeesThemAndNothingOfAReadThatFails) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  pg.sql_or_throw(
      "DROP VIEW IF EXISTS public.preview_breaks;\n"
      "DROP TABLE IF EXISTS public.preview_rows, public.preview_seven;\n"
      "CREATE TABLE public.preview_rows (id integer NOT NULL, label text);\n"
      "INSERT INTO public.preview_rows SELECT g, CASE WHEN g % 5 = 0 THEN NULL ELSE 'row \"' || g END "
      "FROM generate_series(1, 1500) g;\n"
      "CREATE TABLE public.preview_seven (id integer NOT NULL, label text);\n"
      "INSERT INTO public.preview_seven SELECT g, 'seven ' || g FROM generate_series(1, 7) g;\n"
      "CREATE VIEW public.preview_breaks AS SELECT id, (1 / (300 - id))::text AS label FROM public.preview_rows;\n");
  TempFolder folder;
  test::HostProcess host(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore);
  ASSERT_EQ(host.ipc("secret_set", R"({"connectionId":"pg","password":)" + test::json_text(pg.password()) + "}"),
            "200 null");
  const std::string connection = R"({"connection":)" + preview_connection_json(pg);
  const auto object_read = [&](std::string_view object, std::string_view rows, std::string_view type = "table") {
    return connection + R"(,"query":{"object":{"name":")" + std::string(object) + R"(","type":")" +
           std::string(type) + R"("},"columns":["id","label"]})" + std::string(rows) + "}";
  };
  const std::string kRows = "SELECT id, label IS NULL, coalesce(label, '') FROM public.preview_rows";

  struct Case {
    std::string_view rows;
    std::size_t read;
  };
  for (const Case& c : {Case{"", 200}, Case{R"(,"rows":null)", 200}, Case{R"(,"rows":5000)", 1000},
                        Case{R"(,"rows":10)", 10}}) {
    EXPECT_EQ(host.ipc("import_preview", object_read("public.preview_rows", c.rows)),
              "200 " + preview_columns() + psql_rows(pg, kRows + " LIMIT " + std::to_string(c.read)) + "}")
        << c.rows;
  }
  // The driver hands back the certificate it did not trust; a preview, like a read, never offers it.
  const std::string untrusted =
      host.ipc("import_preview", R"({"connection":)" + preview_connection_json(pg, false) +
                                     R"(,"query":{"object":{"name":"public.preview_seven","type":"table"},"columns":["id"]}})");
  EXPECT_TRUE(untrusted.starts_with(R"(400 {"code":"tlsUntrusted",)")) << untrusted;
  EXPECT_EQ(untrusted.find("certificate\""), std::string::npos) << untrusted;
  EXPECT_EQ(host.ipc("import_preview", object_read("public.preview_seven", "")),
            "200 " + preview_columns() +
                psql_rows(pg, "SELECT id, label IS NULL, coalesce(label, '') FROM public.preview_seven") + "}");

  // A query text's filters are tested on the rows the source sent: of the first ten, those the
  // filter refuses are missing.
  const std::string text = "SELECT id, label FROM public.preview_rows";
  const std::string approve = R"({"connection":)" + tabrix::store::encode_json(preview_settings(pg)) +
                              R"(,"name":"Preview","text":)" + test::json_text(text) + R"(,"parameters":[]})";
  const std::string typed_read = connection + R"(,"query":{"text":{"name":"Preview","inline":)" +
                                 test::json_text(text) +
                                 R"(},"filters":[{"column":"id","operator":"ge","value":{"kind":"fixed","type":"int",)"
                                 R"("value":7}}]},"rows":10})";
  EXPECT_TRUE(host.ipc("import_preview", typed_read)
                  .starts_with(R"(400 {"code":"typedTextNotApproved","message":"This report runs a query typed by )"));
  ASSERT_TRUE(host.ipc("typed_text_approve", approve).starts_with("200 "));
  EXPECT_EQ(host.ipc("import_preview", typed_read),
            "200 " + std::string(kTextColumns) +
                psql_rows(pg, "SELECT * FROM (" + kRows + " LIMIT 10) s WHERE id >= 7") + "}");

  // Row 300 divides by zero: the 299 before it preview, and a read that reaches it answers the
  // failure alone.
  const std::string breaks = "SELECT id, label IS NULL, coalesce(label, '') FROM public.preview_breaks";
  EXPECT_EQ(host.ipc("import_preview", object_read("public.preview_breaks", R"(,"rows":299)", "view")),
            "200 " + preview_columns(true) + psql_rows(pg, breaks + " LIMIT 299") + "}");
  EXPECT_EQ(host.ipc("import_preview", object_read("public.preview_breaks", R"(,"rows":1000)", "view")),
            R"(400 {"code":"unknown","message":"The database reported an error.","driverCode":"22012"})");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::import_preview_test
