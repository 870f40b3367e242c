// The certificate command, the connection test and name resolution against the scripted SQL
// Server peer through the test host: the certificate travels inside PRELOGIN packets, and the
// peer's log and captures show what the commands sent, read by the peer's own decoder and by
// tshark, neither of which shares code with the client.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/testing/certificate_oracles.hpp"
#include "shell/testing/host_process.hpp"
#include "shell/testing/postgres_connection.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-testing/openssl_certificate_view.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/tds_peer.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::shell::tds_peer_commands_test {
namespace {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using tabrix::core::test::TdsPeer;
using tabrix::core::test::TdsPeerOptions;
using tabrix::core::test::TempFolder;
using tabrix::core::test::TestCertificate;
using tabrix::core::test::TestCertificates;

constexpr std::string_view kPeerPassword = "peer pw 7";

/// The arguments of a command on the SQL Server connection "sql" to `peer`, signing in as
/// "reader" and trusting the server's certificate as `tls` says.
std::string peer_connection_args(const TdsPeer& peer, core::TlsSettings tls) {
  core::Connection c = test::computer_connection("sql", "Orders on the peer", core::SourceType::SqlServer,
                                                 peer.host(), peer.port(), "Sales", "reader");
  c.settings.tls = std::move(tls);
  return R"({"connection":)" + json::write_json_text(c);
}

core::TlsSettings peer_system_roots() {
  core::TlsSettings tls;
  tls.mode = "strict";
  return tls;
}

/// The peer's certificate (the test's self-signed one, so that no client trusts it unasked).
TdsPeerOptions peer_serving(std::string encryption) {
  const TestCertificate& served = TestCertificates::get().self_signed();
  return TdsPeerOptions().with_encryption(std::move(encryption)).with_certificate(served.cert_path, served.key_path);
}

/// tshark's findings in the capture of `session`: every malformed or erroneous packet.
std::string peer_tshark_findings(const TdsPeer& peer, int session) {
  return tabrix::core::test::run_program(
             "tshark -r " + tabrix::core::test::shell_quoted(peer.pcap_path(session).string()) + " -d tcp.port==" +
             std::to_string(peer.port()) +
             ",tds -Y '_ws.malformed || _ws.expert.severity >= 0x00600000' -T fields -e frame.number"
             " -e _ws.expert.message 2>/dev/null")
      .value_or("(tshark failed)");
}

/// The certificate command's answer for `served` as openssl reads the file: its names, dates and
/// subject alternative names, the thumbprint `thumbprint`, and the file's own PEM text.
std::string peer_expected_certificate(const TestCertificate& served, const std::string& thumbprint) {
  const auto der = tabrix::core::test::run_program("openssl x509 -outform DER -in '" + served.cert_path.string() + "'");
  if (!der) return "(openssl failed)";
  const auto view = tabrix::core::test::openssl_certificate_view(std::vector<std::uint8_t>(der->begin(), der->end()));
  std::string names;
  for (const std::string& name : view.names.value_or(std::vector<std::string>{})) {
    names += (names.empty() ? "" : ",") + test::json_text(name);
  }
  return R"({"subject":)" + test::json_text(view.subject) + R"(,"issuer":)" + test::json_text(view.issuer) +
         R"(,"sha256Thumbprint":)" + test::json_text(thumbprint) + R"(,"notBefore":)" +
         test::json_text(view.not_before) + R"(,"notAfter":)" + test::json_text(view.not_after) + R"(,"names":[)" +
         names + R"(],"pem":)" + test::json_text(served.cert_pem) + R"(,"selfSigned":true})";
}

constexpr std::string_view kUntrusted =
    R"({"code":"tlsUntrusted","message":"The server's certificate is not trusted. Check it and pin it, or supply the CA that issued it.","certificate":)";

TEST(TdsPeerCommands, TheCertificateComesThroughPreloginAndTheTestShowsTheSameOneUntrusted) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  if (!TestCertificates::installed() || !tabrix::core::test::has_program("date")) {
    GTEST_SKIP() << "openssl or date is not installed: skipped";
  }
  const TestCertificate& served = TestCertificates::get().self_signed();
  const std::string thumbprint = test::openssl_thumbprint(served.cert_path);
  ASSERT_EQ(thumbprint.size(), 64u) << thumbprint;
  TdsPeer peer(TdsPeer::conversation("cross_check.json"), peer_serving("On").with_pcap());
  TempFolder folder;
  test::HostProcess host(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore);
  // The certificate needs no password; the test does, or the driver refuses before connecting.
  ASSERT_EQ(host.ipc("secret_set", R"({"connectionId":"sql","password":)" + test::json_text(kPeerPassword) + "}"),
            "200 null");

  const std::string fetched = host.ipc("connection_certificate", peer_connection_args(peer, peer_system_roots()) + "}");
  EXPECT_EQ(fetched, "200 " + peer_expected_certificate(served, thumbprint));
  ASSERT_TRUE(peer.wait_for("close"));
  // Nothing but PRELOGIN packets, and no sign-in.
  EXPECT_EQ(peer.select("sorted({e['type'] for e in events if e['event'] == 'packet' and e['direction'] == 'in'})"),
            "[18]");
  EXPECT_EQ(peer.select("[e['event'] for e in events if e['event'] in ('login7', 'sql_batch', 'rpc')]"), "[]");

  // The driver refuses the certificate, and the test shows it as the certificate command does.
  const std::string tested = host.ipc("connection_test", peer_connection_args(peer, peer_system_roots()) + "}");
  EXPECT_EQ(tested, "400 " + std::string(kUntrusted) + fetched.substr(4) + "}");
  EXPECT_EQ(host.finish(), 0);
  // The certificate command's session, then the driver's and the test's probe.
  ASSERT_TRUE(peer.wait_for("close", 3));
  if (tabrix::core::test::has_program("tshark")) {
    for (const int session : {1, 2, 3}) {
      SCOPED_TRACE(session);
      EXPECT_EQ(peer_tshark_findings(peer, session), "");
    }
  }
}

// The client refuses a server without encryption before any TLS, as a refused encryption level:
// the test answers the database error of that refusal, without a code or a certificate, and only
// the certificate command says what the server lacks. The screen builds its advice on this pair.
TEST(TdsPeerCommands, APeerWithoutEncryptionGivesNoCertificate) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl): skipped";
  TdsPeer peer(TdsPeer::conversation("cross_check.json"), peer_serving("NotSupported"));
  TempFolder folder;
  test::HostProcess host(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore);
  EXPECT_EQ(host.ipc("connection_certificate", peer_connection_args(peer, peer_system_roots()) + "}"),
            R"(400 {"code":"tlsUntrusted","message":"The server does not support encryption."})");
  ASSERT_TRUE(peer.wait_for("close"));
  EXPECT_EQ(peer.select("[[e['encryption'], e['answer']['encryption']] for e in events if e['event'] == 'prelogin']"),
            "[[1,2]]");
  ASSERT_EQ(host.ipc("secret_set", R"({"connectionId":"sql","password":)" + test::json_text(kPeerPassword) + "}"),
            "200 null");
  EXPECT_EQ(host.ipc("connection_test", peer_connection_args(peer, peer_system_roots()) + "}"),
            R"(400 {"code":"unknown","message":"The database reported an error."})");
  ASSERT_TRUE(peer.wait_for("close", 2));
  EXPECT_EQ(peer.select("[e['event'] for e in events if e['event'] in ('login7', 'sql_batch', 'rpc')]"), "[]");
  EXPECT_EQ(host.finish(), 0);
}

/// A catalog the peer answers by statement (the connector's own tests hold their exact texts):
/// the user, two databases, a table "Orders" in two schemas, and the find of an object answered
/// by `found` (a ROW's values, or none) with two columns.
std::string peer_catalog(std::optional<std::string_view> found) {
  const auto result = [](std::string_view columns, const std::vector<std::string_view>& rows) {
    std::string tokens = R"j([{"token": "COLMETADATA", "columns": [)j" + std::string(columns) + "]}";
    for (const std::string_view row : rows) tokens += R"j(, {"token": "ROW", "values": [)j" + std::string(row) + "]}";
    return tokens + R"j(, {"token": "DONE", "status": 16, "rows": )j" + std::to_string(rows.size()) + "}]";
  };
  const auto statement = [](std::string_view regex, const std::string& answer) {
    return R"j({"regex": )j" + test::json_text(regex) + R"j(, "rpc": true, "answer": )j" + answer + "}";
  };
  constexpr std::string_view kName = R"j({"name": "name", "type": "nvarchar", "length": 128})j";
  std::vector<std::string_view> found_rows;
  if (found) found_rows.push_back(*found);
  return R"j({"version": 1, "statements": [)j" +
         statement(R"(SELECT SUSER_SNAME\(\);)", result(kName, {R"j("reader")j"})) + ",\n" +
         statement(R"(SELECT name FROM sys\.databases .*)", result(kName, {R"j("master")j", R"j("Sales")j"})) +
         ",\n" +
         statement(R"(SELECT s\.name, o\.name, o\.type FROM .*)",
                   result(std::string(kName) + ", " + std::string(kName) +
                              R"j(, {"name": "type", "type": "char", "length": 2})j",
                          {R"j("dbo", "Orders", "U ")j", R"j("sales", "Orders", "U ")j"})) +
         ",\n" +
         statement(R"(SELECT o\.object_id, o\.type FROM .*)",
                   result(R"j({"name": "object_id", "type": "int"}, {"name": "type", "type": "char", "length": 2})j",
                          found_rows)) +
         ",\n" +
         statement(R"(SELECT c\.name, c\.column_id, .*)",
                   result(R"j({"name": "name", "type": "nvarchar", "length": 128}, {"name": "column_id", "type": "int"},
                              {"name": "t", "type": "nvarchar", "length": 128}, {"name": "l", "type": "int"},
                              {"name": "p", "type": "int"}, {"name": "s", "type": "int"},
                              {"name": "is_nullable", "type": "bit"})j",
                          {R"j("id", 1, "int", 4, 10, 0, false)j", R"j("region", 2, "nvarchar", 100, 0, 0, true)j"})) +
         "]}";
}

/// The catalog's finds the peer received, as [schema, name] each, in order.
constexpr const char* kPeerFinds =
    "[[p['value'] for p in e['params'][2:]] for e in events if e['event'] == 'rpc' and "
    "e['params'][0]['value'].startswith('SELECT o.object_id')]";

TEST(TdsPeerCommands, PinnedTheTestSignsInAndASchemalessNameIsLookedForInDboFirst) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl): skipped";
  TempFolder folder;
  test::HostProcess host(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore);
  ASSERT_EQ(host.ipc("secret_set", R"({"connectionId":"sql","password":)" + test::json_text(kPeerPassword) + "}"),
            "200 null");
  core::TlsSettings pinned = peer_system_roots();
  pinned.pinned_thumbprint = test::openssl_thumbprint(TestCertificates::get().self_signed().cert_path);

  {
    TdsPeer peer(folder.write("found.json", peer_catalog(R"j(42, "U ")j")), peer_serving("On"));
    const std::string args = peer_connection_args(peer, pinned);
    EXPECT_EQ(host.ipc("connection_test", args + "}"),
              R"(200 {"identity":"reader","databases":["master","Sales"],"objects":2})");
    EXPECT_EQ(host.ipc("connection_resolve", args + R"(,"name":"Orders"})"),
              R"(200 {"name":"dbo.Orders","type":"table","columns":[)"
              R"({"name":"id","ordinal":1,"dataType":"int","maxLength":null,"precision":null,"scale":null,)"
              R"("isNullable":false,"kind":"integer","tabrixType":"number"},)"
              R"({"name":"region","ordinal":2,"dataType":"nvarchar","maxLength":50,"precision":null,"scale":null,)"
              R"("isNullable":true,"kind":"text","tabrixType":"text"}],"parameters":[],"notSelectableReason":null})");
    ASSERT_TRUE(peer.wait_for("close", 2));
    // Each session signed in with the kept password, over TLS from its start.
    EXPECT_EQ(peer.select("[[e['user_name'], e['password'], e['database']] for e in events if e['event'] == 'login7']"),
              R"([["reader","peer pw 7","Sales"],["reader","peer pw 7","Sales"]])");
    EXPECT_EQ(peer.select("[e['scope'] for e in events if e['event'] == 'tls']"), R"(["all","all"])");
    EXPECT_EQ(peer.select(kPeerFinds), R"([["dbo","Orders"]])");
  }
  {
    // Found nowhere: dbo is asked for a table, a view and a procedure, and the name without a
    // schema never goes to a catalog that needs one.
    TdsPeer peer(folder.write("missing.json", peer_catalog(std::nullopt)), peer_serving("On"));
    EXPECT_EQ(host.ipc("connection_resolve", peer_connection_args(peer, pinned) + R"(,"name":" Orders "})"),
              R"(400 {"code":"objectNotAllowed","message":"No table, view or procedure called Orders that this )"
              R"(account can read. Check the name and its schema."})");
    ASSERT_TRUE(peer.wait_for("close"));
    EXPECT_EQ(peer.select(kPeerFinds), R"([["dbo","Orders"],["dbo","Orders"],["dbo","Orders"]])");
  }
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::tds_peer_commands_test
