// Opening an Oracle session through a recording client: the connect string and the wallet each TLS
// setting gives, the session statements in order, the refusals made before the client is called,
// and that no wallet folder outlives a session or a failed opening, nor is written through a link
// planted under its name.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "../../tls/certificate_builder.hpp"
#include "oracle_bed.hpp"
#include "platform/sha256.hpp"
#include "qvr-connect/drivers/connect_source.hpp"
#include "qvr-connect/drivers/mysql/mysql_session.hpp"
#include "tls/certificate_description.hpp"

namespace qvr::connect::oracle_test {
namespace {

using qvr::platform::sha256_hex;

namespace core = tabrix::core;
namespace fs = std::filesystem;

// Lists names only, in whatever order the file system gives them. Callers only ask whether the
// list is empty. A link counts as an entry of its own.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  return out;
}

/// A certificate of the server's own, its PEM text and its thumbprint as a user may type it.
struct Pinned {
  std::vector<std::uint8_t> der;
  std::string pem;
  std::string thumbprint;
};

// The thumbprint is the SHA-256 of the DER bytes, not of the PEM text. Its 64 hex digits are
// written in upper case with a colon between the pairs, so "ab12" would read "AB:12". The pins
// must therefore be compared without regard to case and colons.
Pinned pinned_certificate_of(const std::string& name) {
  Pinned out;
  out.der = certificate_builder::make_certificate({{"CN", name}});
  out.pem = certificate_pem(out.der);
  const std::string hex = sha256_hex(out.der);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out.thumbprint += ':';
    // The cast matters because `toupper` is undefined for negative values, which a plain `char`
    // can hold.
    out.thumbprint += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    out.thumbprint += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

// The first `count` session statements in the form the recording client logs them. `count` must
// not exceed the length of `kOracleSessionStatements`, since the index is not checked.
std::vector<std::string> session_statements(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("execute " + std::string(kOracleSessionStatements[i]));
  return out;
}

// The pins count only as a pair. With both, the wallet holds the pinned certificate alone and name
// matching is off, because the certificate itself identifies the server. With only one of them the
// pins are ignored and a CA, if given, goes into the wallet. When both are set but the PEM is
// blank, neither pin nor CA is used: no wallet is made and name matching stays on.
TEST(OracleOpening, TheConnectStringAndWalletFollowTheTrustSettings) {
  const std::string ca = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
  const Pinned pinned = pinned_certificate_of("db1");
  const Pinned other = pinned_certificate_of("other");
  const std::string& pin = pinned.pem;
  struct Case {
    const char* label;
    std::function<void(core::ConnectionSpec&)> change;
    std::string connect_string;  // "{wallet}" stands for the wallet folder's path
    // The expected content of the wallet's one file. Absent means that no wallet folder may be
    // made at all.
    std::optional<std::string> wallet;
  };
  const std::string yes = "tcps://db1:1521/ORCLPDB1?ssl_server_dn_match=yes";
  const std::string with_wallet = "&wallet_location={wallet}";
  const std::vector<Case> cases = {
      {"no TLS settings", [](auto&) {}, yes, std::nullopt},
      {"a port of its own", [](auto& s) { s.port = 2484; }, "tcps://db1:2484/ORCLPDB1?ssl_server_dn_match=yes",
       std::nullopt},
      {"an IPv6 literal", [](auto& s) { s.host = "fd12::7"; }, "tcps://[fd12::7]:1521/ORCLPDB1?ssl_server_dn_match=yes",
       std::nullopt},
      {"an IPv6 literal in brackets", [](auto& s) { s.host = "[::1]"; },
       "tcps://[::1]:1521/ORCLPDB1?ssl_server_dn_match=yes", std::nullopt},
      {"a service name of every allowed sign", [](auto& s) { s.database = "a.B_1-$#"; },
       "tcps://db1:1521/a.B_1-$#?ssl_server_dn_match=yes", std::nullopt},
      {"a CA", [&](auto& s) { s.tls.ca_pem = ca; }, yes + with_wallet, ca},
      {"both pins", [&](auto& s) { s.tls.ca_pem = ca, s.tls.pinned_pem = pin, s.tls.pinned_thumbprint = pinned.thumbprint; },
       "tcps://db1:1521/ORCLPDB1?ssl_server_dn_match=no" + with_wallet, pin},
      {"both pins, another certificate after the pinned one",
       [&](auto& s) { s.tls.pinned_pem = pin + other.pem, s.tls.pinned_thumbprint = pinned.thumbprint; },
       "tcps://db1:1521/ORCLPDB1?ssl_server_dn_match=no" + with_wallet, pin},
      {"a thumbprint alone", [&](auto& s) { s.tls.ca_pem = ca, s.tls.pinned_thumbprint = "ab"; }, yes + with_wallet, ca},
      {"a thumbprint with a blank PEM", [&](auto& s) { s.tls.ca_pem = ca, s.tls.pinned_pem = "", s.tls.pinned_thumbprint = "ab"; },
       yes, std::nullopt},
      {"both pins, the PEM white space only",
       [&](auto& s) { s.tls.ca_pem = ca, s.tls.pinned_pem = " \n\t", s.tls.pinned_thumbprint = "ab"; }, yes,
       std::nullopt},
      {"a PEM without thumbprint", [&](auto& s) { s.tls.ca_pem = ca, s.tls.pinned_pem = pin; }, yes + with_wallet, ca},
      {"a PEM without thumbprint or CA", [&](auto& s) { s.tls.pinned_pem = pin; }, yes, std::nullopt},
      {"a blank CA", [](auto& s) { s.tls.ca_pem = "\n"; }, yes, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OracleBed bed;
    core::Connection record = oracle_record();
    c.change(record.settings);
    // The mask belongs to the whole process, so it is put back right after the opening and before
    // the assertion, which could otherwise leave the test with the mask still at 0.
    const mode_t old_mask = ::umask(0);  // the modes checked are the driver's own, not the umask's leftovers
    auto opened = bed.open(record);
    ::umask(old_mask);
    ASSERT_TRUE(opened) << opened.error().message;
    // The folder's name can be foretold because the bed's options draw it from zero bytes.
    const fs::path folder = bed.temp.path() / kZeroWalletName;
    std::string expected = c.connect_string;
    // The path is known only once the bed exists, so the placeholder, eight characters long, is
    // filled in here. Rows without a wallet have none and stay as they are.
    if (const auto at = expected.find("{wallet}"); at != std::string::npos) expected.replace(at, 8, folder.string());
    ASSERT_FALSE(bed.oracle->calls().empty());
    EXPECT_EQ(bed.oracle->calls().front(), "connect scott/tiger@" + expected);
    if (c.wallet) {
      // The recording client notes the folder's content and modes during the connect call, the
      // moment when a real client would read it. File and folder must be open to their owner only
      // by then, not at some later point.
      EXPECT_EQ(bed.oracle->wallet_at_connect(), (std::vector<WalletFile>{{"ewallet.pem", *c.wallet, 0600}}));
      EXPECT_EQ(bed.oracle->wallet_mode_at_connect(), 0700u);
      EXPECT_EQ((*opened)->wallet_folder(), folder);
    } else {
      EXPECT_EQ(bed.oracle->wallet_at_connect(), std::nullopt);
      EXPECT_EQ((*opened)->wallet_folder(), std::nullopt);
    }
    // Dropping the session takes its wallet folder with it at once.
    opened->reset();
    // The pool is not drained first, so the folder has to be gone when the session's destructor
    // returns and not whenever a pool thread gets to it.
    EXPECT_TRUE(folder_entries(bed.temp.path()).empty());
  }
}

// A write session runs the first five statements and a read session also the sixth. A statement
// that write sessions must not run therefore has to stay last in the list, or the counts here no
// longer fit.
TEST(OracleOpening, RunsTheSessionStatementsInOrderAndLeavesAWriteSessionWritable) {
  for (const bool writes : {false, true}) {
    SCOPED_TRACE(writes ? "write session" : "read session");
    OracleBed bed;
    auto session = bed.session(writes);
    std::vector<std::string> expected = {"connect scott/tiger@tcps://db1:1521/ORCLPDB1?ssl_server_dn_match=yes"};
    for (const std::string& statement : session_statements(writes ? 5 : 6)) expected.push_back(statement);
    EXPECT_EQ(bed.oracle->calls(), expected);
    session.reset();
    // Dropping the session only hands its close to the pool. Without draining the pool, the
    // comparison below could run before "close" has been recorded.
    bed.drain_pool();
    expected.push_back("close");
    EXPECT_EQ(bed.oracle->calls(), expected);
  }
}

// Host and service name are put into the connect string as text, so a sign with a meaning there
// could change the connection: a question mark or an ampersand would add options, such as turning
// off name matching or naming another wallet. Such names are refused rather than escaped. The name
// checks also cover the shape of host names: a label has at most 63 characters, so one of 64
// fails.
TEST(OracleOpening, RefusesBeforeTheClientIsCalledAndWritesNoFile) {
  const std::string not_valid = "The Oracle host or service name is not valid.";
  struct Case {
    const char* label;
    std::function<void(core::Connection&)> change;
    ConnectorError error;
  };
  // The inner lambdas capture the text by value because they are called long after the helper and
  // its parameter are gone.
  auto host = [](std::string h) { return [h](core::Connection& c) { c.settings.host = h; }; };
  auto service = [](std::string d) { return [d](core::Connection& c) { c.settings.database = d; }; };
  const auto invalid = connect_error(ConnectorErrorKind::invalidInput, not_valid);
  const std::vector<Case> cases = {
      {"no credential", [](auto& c) { c.credential = core::NoCredential{}; },
       connect_error(ConnectorErrorKind::operationNotAllowed, "Oracle connections sign in with a user name and password.")},
      {"an integrated credential", [](auto& c) { c.credential = core::IntegratedCredential{}; },
       connect_error(ConnectorErrorKind::operationNotAllowed, "Oracle connections sign in with a user name and password.")},
      {"trust any certificate", [](auto& c) { c.settings.tls.trust_server_certificate = true; },
       connect_error(ConnectorErrorKind::operationNotAllowed,
                     "Oracle's client always checks the server's certificate. Turn off Trust server certificate and "
                     "trust the certificate the test shows instead.")},
      {"options in the service name", service("X?ssl_server_dn_match=no"), invalid},
      {"another wallet in the service name", service("ORCLPDB1&wallet_location=/other"), invalid},
      {"a path in the service name", service("ORCL/PDB"), invalid},
      {"a descriptor in the service name", service("ORCL)(HOST=evil)"), invalid},
      {"a blank in the service name", service("ORCL PDB"), invalid},
      {"no service name", service(""), invalid},
      {"a path in the host", host("db1/x"), invalid},
      {"a port in the host", host("db1:1522"), invalid},
      {"a query in the host", host("db1?ssl_server_dn_match=no"), invalid},
      {"a user in the host", host("evil@db1"), invalid},
      {"a blank host", host(" "), invalid},
      {"an empty host", host(""), invalid},
      {"an empty label", host("db1..example"), invalid},
      {"a label starting with a hyphen", host("-db1"), invalid},
      {"an IPv6 literal with a zone", host("fe80::1%eth0"), invalid},
      {"brackets around a name", host("[db1]"), invalid},
      {"a label of 64 characters", host(std::string(64, 'a')), invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OracleBed bed;
    core::Connection record = oracle_record();
    // With a CA set, a session would need a wallet, so the empty folder below really shows that
    // the refusal came first. It is set before the row's change so that a row can still alter the
    // TLS settings.
    record.settings.tls.ca_pem = "-----BEGIN CERTIFICATE-----\n";
    c.change(record);
    auto opened = bed.open(record);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
    EXPECT_TRUE(bed.oracle->calls().empty());
    EXPECT_TRUE(folder_entries(bed.temp.path()).empty());
  }

  // A missing password needs a call of its own, since the bed's `open` passes one along each time.
  // It has the kind of a refused sign-in, but the message asks for the password by user name and
  // the client is not called.
  OracleBed bed;
  auto unsigned_in = bed.run(open_oracle_session(oracle_record(), std::nullopt, false, bed.options()));
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error(), connect_error(ConnectorErrorKind::authFailed, "Enter the password for scott."));
  EXPECT_TRUE(bed.oracle->calls().empty());
}

// The thumbprint must belong to the first certificate in the PEM. The pinned certificate followed
// by another one opens in the test above, while the same two in reverse order are refused here,
// although the right one is among them. A thumbprint cut to 8 characters, three byte pairs with
// their colons, does not count as a match. A PEM without a certificate is invalid input, not a
// question of trust.
TEST(OracleOpening, APinnedPemThatIsNotTheThumbprintsCertificateIsRefusedAsMySqlRefusesIt) {
  const Pinned pinned = pinned_certificate_of("db1");
  const Pinned other = pinned_certificate_of("other");
  struct Case {
    const char* label;
    std::string pem;
    std::string thumbprint;
    ConnectorError error;
  };
  const auto untrusted = connect_error_from_kind(ConnectorErrorKind::tlsUntrusted);
  const std::vector<Case> cases = {
      {"the thumbprint of another certificate", pinned.pem, other.thumbprint, untrusted},
      {"the pinned certificate after another one", other.pem + pinned.pem, pinned.thumbprint, untrusted},
      {"a thumbprint too short", pinned.pem, pinned.thumbprint.substr(0, 8), untrusted},
      {"no certificate in the PEM", "PIN", pinned.thumbprint,
       connect_error(ConnectorErrorKind::invalidInput, "The CA file holds no certificate.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OracleBed bed;
    core::Connection record = oracle_record();
    record.settings.tls.pinned_pem = c.pem;
    record.settings.tls.pinned_thumbprint = c.thumbprint;
    auto opened = bed.open(record);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
    // The same settings go through MySQL's TLS check, so a change to either driver's rule or
    // wording that the other does not follow fails here.
    const auto mysql = mysql_tls_options(record.settings.tls);
    ASSERT_FALSE(mysql);
    EXPECT_EQ(opened.error(), mysql.error());
    EXPECT_TRUE(bed.oracle->calls().empty());
    EXPECT_TRUE(folder_entries(bed.temp.path()).empty());
  }
}

// The client looks up the host name itself here, so the address it reached is known only after
// connecting. That is why the connect is recorded although the address is refused. An address
// mapped into IPv6 must be recognised as the one it holds, and one that cannot be told is refused
// like a forbidden one.
TEST(OracleOpening, ASessionOnARefusedAddressIsClosedBeforeItsStatements) {
  struct Case {
    const char* label;
    std::optional<boost::asio::ip::address> peer;
  };
  const std::vector<Case> cases = {
      {"a metadata address", boost::asio::ip::make_address("169.254.169.254")},
      {"a metadata address mapped into IPv6", boost::asio::ip::make_address("::ffff:169.254.169.254")},
      {"an address the client cannot tell", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OracleBed bed;
    // The client has to be replaced before `open`, because the options copy the bed's pointer when
    // they are built.
    bed.oracle = std::make_shared<RecordingOracle>(OracleScript{.peer = c.peer});
    core::Connection record = oracle_record();
    // The CA text is put into the wallet without being parsed, so any text that is not blank will
    // do to make a wallet folder appear, whose removal is then checked.
    record.settings.tls.ca_pem = "PEM";
    auto opened = bed.open(record);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), connect_error_from_kind(ConnectorErrorKind::hostRefused));
    const std::string wallet = (bed.temp.path() / kZeroWalletName).string();
    // The pool is not drained here, so "close" must already have run when the opening returns its
    // error. No "execute" between the two shows that no statement reached the refused server.
    EXPECT_EQ(bed.oracle->calls(),
              (std::vector<std::string>{
                  "connect scott/tiger@tcps://db1:1521/ORCLPDB1?ssl_server_dn_match=yes&wallet_location=" + wallet,
                  "close"}));
    EXPECT_TRUE(folder_entries(bed.temp.path()).empty());
  }
}

// `connect_source` resolves the name and the session then connects to the addresses themselves, in
// the resolver's order. This goes together with the pin: name matching is off, so an address in
// place of the name does not fail the certificate check. The script fails the first connect, and
// the second address must then be tried.
TEST(OracleOpening, ConnectSourceHandsAPinnedSessionTheCheckedAddressesInTurn) {
  const Pinned pinned = pinned_certificate_of("db1");
  OracleBed bed;
  bed.oracle = std::make_shared<RecordingOracle>(
      OracleScript{.failed_connects = {OracleClientError{"ORA-12541: TNS:no listener", 12541}}});
  auto resolver = std::make_shared<platform::MapHostResolver>();
  resolver->set("db1", {boost::asio::ip::make_address("10.1.2.3"), boost::asio::ip::make_address("fd12::7")});
  ConnectOptions options{.resolver = resolver, .postgres = {}};
  options.oracle = bed.options();
  core::Connection record = oracle_record();
  record.settings.tls.pinned_pem = pinned.pem;
  record.settings.tls.pinned_thumbprint = pinned.thumbprint;
  auto opened = bed.run(connect_source(secret_of(bed.password), record, false, std::move(options)));
  ASSERT_TRUE(opened) << opened.error().message;
  // The host is the only part that differs between the two attempts: port, options and wallet
  // folder are the same. An IPv6 address needs brackets, or its colons would run into the port.
  const std::string rest = ":1521/ORCLPDB1?ssl_server_dn_match=no&wallet_location=" +
                           (bed.temp.path() / kZeroWalletName).string();
  std::vector<std::string> expected = {"connect scott/tiger@tcps://10.1.2.3" + rest,
                                       "connect scott/tiger@tcps://[fd12::7]" + rest};
  // The statements come once, after the attempt that succeeded, and all six of them because this
  // is a read session.
  for (const std::string& statement : session_statements(6)) expected.push_back(statement);
  EXPECT_EQ(bed.oracle->calls(), expected);
}

// One refused address among several is enough to refuse the name, even though it is not the first
// in the list. The client must not be called at all, unlike in the test of the refused peer, where
// the address is learned only from the connection.
TEST(OracleOpening, ConnectSourceRefusesANameThatGivesARefusedAddressBeforeAnyConnect) {
  OracleBed bed;
  auto resolver = std::make_shared<platform::MapHostResolver>();
  resolver->set("db1", {boost::asio::ip::make_address("10.1.2.3"), boost::asio::ip::make_address("169.254.169.254")});
  ConnectOptions options{.resolver = resolver, .postgres = {}};
  options.oracle = bed.options();
  auto opened = bed.run(connect_source(secret_of(bed.password), oracle_record(), false, std::move(options)));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), connect_error_from_kind(ConnectorErrorKind::hostRefused));
  EXPECT_TRUE(bed.oracle->calls().empty());
}

// The two points of failure clean up differently. A refused sign-in leaves no session, so nothing
// is closed; a failing statement leaves an open one, which has to be closed before the error is
// returned. The wallet folder must be gone in both cases.
TEST(OracleOpening, AFailedConnectOrSessionStatementLeavesNothingBehind) {
  const std::vector<std::string> connect = {
      "connect scott/tiger@tcps://db1:1521/ORCLPDB1?ssl_server_dn_match=yes&wallet_location={wallet}"};
  struct Case {
    const char* label;
    OracleScript script;
    ConnectorError error;
    std::vector<std::string> after_connect;
  };
  ConnectorError refused = connect_error_from_kind(ConnectorErrorKind::authFailed);
  // The code has the number padded to five digits: 1017 appears as ORA-01017 and 942 as ORA-00942.
  refused.code = "ORA-01017";
  ConnectorError missing = connect_error_from_kind(ConnectorErrorKind::shapeChanged);
  missing.code = "ORA-00942";
  // The failing third statement is recorded as well, since it did reach the client. The fourth
  // must not appear, and "close" follows directly.
  std::vector<std::string> three = session_statements(3);
  three.push_back("close");
  const std::vector<Case> cases = {
      {"the sign-in refused", {.connect_error = OracleClientError{"ORA-01017: invalid username/password", 1017}}, refused,
       {}},
      {"the third statement failing",
       {.statements = {{std::string(kOracleSessionStatements[2]),
                        {.error = OracleClientError{"ORA-00942: table or view does not exist", 942}}}}},
       missing, three},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OracleBed bed;
    bed.oracle = std::make_shared<RecordingOracle>(c.script);
    core::Connection record = oracle_record();
    record.settings.tls.ca_pem = "PEM";
    auto opened = bed.open(record);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
    // Copied for each row because the placeholder is replaced in place and the next bed has
    // another temporary folder.
    std::vector<std::string> expected = connect;
    expected[0].replace(expected[0].find("{wallet}"), 8, (bed.temp.path() / kZeroWalletName).string());
    expected.insert(expected.end(), c.after_connect.begin(), c.after_connect.end());
    EXPECT_EQ(bed.oracle->calls(), expected);
    EXPECT_TRUE(folder_entries(bed.temp.path()).empty());
  }
}

// The wallet's folder must be newly created by the driver. Had it accepted what already stands
// under that name, the wallet file would have been written into the folder the link points to. The
// opening fails before the client is called.
TEST(OracleOpening, ALinkPlantedUnderTheWalletsNameIsNeverFollowed) {
  OracleBed bed;
  tabrix::core::test::TempFolder elsewhere;
  const fs::path planted = bed.temp.path() / kZeroWalletName;
  fs::create_directory_symlink(elsewhere.path(), planted);
  core::Connection record = oracle_record();
  record.settings.tls.ca_pem = "PEM";
  auto opened = bed.open(record);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), connect_error_from_kind(ConnectorErrorKind::unknown));
  EXPECT_TRUE(bed.oracle->calls().empty());
  // The link must still be there with its old target: cleaning up after the failure may remove
  // only what the driver made itself. `is_symlink` looks at the link and not at the folder behind
  // it.
  EXPECT_TRUE(fs::is_symlink(planted));
  EXPECT_EQ(fs::read_symlink(planted), elsewhere.path());
  EXPECT_TRUE(folder_entries(elsewhere.path()).empty());
}

// Without Instant Client the binding reports a library error with the number 0. As that is no
// Oracle error number, the connector error carries no code, only the advice to install the client.
TEST(OracleOpening, ThisBuildsClientReportsTheMissingInstantClient) {
  EXPECT_EQ(unavailable_oracle_binding()->connect("scott", platform::SecretBytes("tiger"), "tcps://db1:1521/X?a=b"),
            std::unexpected(OracleClientError{"DPI-1047: Cannot locate a 64-bit Oracle Client library", 0}));

  OracleBed bed;
  auto resolver = std::make_shared<platform::MapHostResolver>();
  resolver->set("db1", {boost::asio::ip::make_address("10.1.2.3")});
  ConnectOptions options{.resolver = resolver, .postgres = {}};
  options.oracle = bed.options();
  // With no binding given, the driver falls back to its own, which in this build is the one that
  // reports the missing client.
  options.oracle.binding = nullptr;
  core::Connection record = oracle_record();
  // Outer blanks and the final dot are removed before the lookup, so the resolver is asked for
  // "db1", with the default port 1521 because the record sets none.
  record.settings.host = " db1. ";
  record.settings.tls.ca_pem = "PEM";
  auto opened = bed.run(connect_source(secret_of(bed.password), record, false, std::move(options)));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), connect_error(ConnectorErrorKind::clientMissing,
                                          "Oracle Instant Client (19 or later, 64-bit) is not installed. Install it "
                                          "from Oracle's website and restart the app."));
  EXPECT_EQ(opened.error().code, std::nullopt);
  EXPECT_EQ(resolver->asked(), (std::vector<platform::MapHostResolver::Lookup>{{"db1", 1521}}));
  EXPECT_TRUE(folder_entries(bed.temp.path()).empty());
}

// The resolver has no entries and records what it is asked, so an empty record shows that the name
// was checked first. Otherwise text with options or a user in it would go out as a name lookup.
// The error is the same one that opening a session directly gives for these hosts.
TEST(OracleOpening, ConnectSourceRefusesANameThatIsNoHostBeforeAnyLookup) {
  for (const char* host : {"db1/x", "db1?ssl_server_dn_match=no", "evil@db1"}) {
    SCOPED_TRACE(host);
    OracleBed bed;
    auto resolver = std::make_shared<platform::MapHostResolver>();
    ConnectOptions options{.resolver = resolver, .postgres = {}};
    options.oracle = bed.options();
    core::Connection record = oracle_record();
    record.settings.host = host;
    auto opened = bed.run(connect_source(secret_of(bed.password), record, false, std::move(options)));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(),
              connect_error(ConnectorErrorKind::invalidInput, "The Oracle host or service name is not valid."));
    EXPECT_TRUE(resolver->asked().empty());
    EXPECT_TRUE(bed.oracle->calls().empty());
  }
}

}  // namespace
}  // namespace qvr::connect::oracle_test
