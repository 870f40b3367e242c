// The SQL Server session against the scripted peer, whose decoder shares no code with the client:
// what the opening sends in its login, how the certificate is judged, reads, the rolled-back mode,
// the write transaction and the mapping of the server's errors, each checked in the peer's log.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bounded_channel.hpp"
#include "platform/clock.hpp"
#include "platform/host_resolver.hpp"
#include "qvr-connect/drivers/connect_source.hpp"
#include "qvr-connect/drivers/sqlserver/sqlserver_session.hpp"
#include "query/procedure_read.hpp"
#include "write/step_results.hpp"
#include "qvr-connect/write/write_run.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/tds_peer.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"
#include "values/number_cells_oracle.hpp"

namespace qvr::connect {
namespace sqlserver_session_peer_test {

namespace asio = boost::asio;
namespace core = tabrix::core;
using tabrix::core::test::TdsPeer;
using tabrix::core::test::TdsPeerOptions;
using tabrix::core::test::TempFolder;
using tabrix::core::test::TestCertificate;
using tabrix::core::test::TestCertificates;

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and let the test body run on without a peer.
#define SSP_NEEDS_PEER() \
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message()

// Runs one coroutine to its end on the calling thread and returns its value, so a test can be
// written as straight-line code. Whatever else is queued on io, such as the consumer in ssp_read,
// advances during the same pumping. An exception inside op is swallowed by detached, and the
// caller then sees the time-out error after 60 seconds of real time.
template <typename T>
T ssp_run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!out && std::chrono::steady_clock::now() < limit) {
    // Once io has run out of work it stays stopped, and run_one_for would return at once without
    // running the handlers queued by a later operation on the same io.
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(200));
  }
  if (!out) throw std::runtime_error("the operation did not end");
  return std::move(*out);
}

// The last character lies outside ASCII and takes two bytes in UTF-8, so the login test also shows
// that the password is converted as text and not byte by byte: the peer must log it as one ä.
const std::string kSspPassword = "s3cret \xC3\xA4";

// The span points into kSspPassword itself. That string has static storage, so the bytes stay
// valid however long an opening coroutine holds the span.
std::span<const std::uint8_t> ssp_secret() {
  return {reinterpret_cast<const std::uint8_t*>(kSspPassword.data()), kSspPassword.size()};
}

// Builds the record that fits a running peer. It trusts the server's certificate outright, so that
// tests about other matters do not depend on how the certificate is judged; the certificate test
// replaces the whole tls member.
core::Connection ssp_record(const TdsPeer& peer, std::string database = "") {
  core::Connection record;
  record.settings.source_type = core::SourceType::SqlServer;
  record.settings.host = "localhost";
  record.settings.port = peer.port();
  record.settings.database = std::move(database);
  record.settings.tls.trust_server_certificate = true;
  record.credential = core::PasswordCredential{"reader"};
  return record;
}

// Gives the opening a ready address, so no name lookup takes part. The port comes from here too,
// which is why callers pass the peer's.
platform::ResolvedAddresses ssp_addresses(std::uint16_t port) {
  return {asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
}

using SspOpened = std::expected<std::unique_ptr<SqlServerSession>, ConnectorError>;

// Callers may pass a temporary record: it lives until the end of the calling expression, and
// ssp_run does not return a result before the opening has finished with it.
SspOpened ssp_open(asio::io_context& io, const TdsPeer& peer, const core::Connection& record, bool writes = false) {
  return ssp_run(io, open_sqlserver_session(record, ssp_secret(), writes, ssp_addresses(peer.port())));
}

// Puts kind, message and code into one string, so that a single comparison checks all three. An
// error with code 208 ends in " [208]"; one without a code has no brackets at all, so an
// unexpected code fails the comparison too.
std::string ssp_error(const ConnectorError& e) {
  return fmt::format("{}: {}{}", connector_error_kind_word(e.kind), e.message, e.code ? " [" + *e.code + "]" : "");
}

// Answers of the shared conversation. A thousand rows of one int column; two result sets; a read
// the server fails after one row; the transaction statements; a batch of two updates.
const char* const kSspConversation = R"json({"version": 1, "encryption": "Required", "statements": [
  {"text": "SELECT n FROM thousand", "answer": [
    {"token": "COLMETADATA", "columns": [{"name": "n", "type": "int"}]},
    {"token": "ROW", "values": [7], "repeat": 1000},
    {"token": "DONE", "status": 16, "rows": 1000}]},
  {"text": "SELECT two", "answer": [
    {"token": "COLMETADATA", "columns": [{"name": "a", "type": "int"}, {"name": "b", "type": "nvarchar", "length": 10}]},
    {"token": "ROW", "values": [1, "x"]}, {"token": "ROW", "values": [null, ""]},
    {"token": "DONE", "status": 17, "rows": 2},
    {"token": "COLMETADATA", "columns": [{"name": "c", "type": "int"}]},
    {"token": "ROW", "values": [3]},
    {"token": "DONE", "status": 16, "rows": 1}]},
  {"text": "SELECT widest", "answer": [
    {"token": "COLMETADATA", "columns": [{"name": "w", "type": "decimal", "precision": 38, "scale": 0},
                                         {"name": "f", "type": "decimal", "precision": 38, "scale": 38}]},
    {"token": "ROW", "values": ["-99999999999999999999999999999999999999", "0.99999999999999999999999999999999999999"]},
    {"token": "DONE", "status": 16, "rows": 1}]},
  {"text": "SELECT fails", "answer": [
    {"token": "COLMETADATA", "columns": [{"name": "n", "type": "int"}]},
    {"token": "ROW", "values": [1]},
    {"token": "ERROR", "number": 208, "class": 16, "message": "Invalid object name 'gone'."},
    {"token": "DONE", "status": 2}]},
  {"text": "SELECT @P1 AS v", "answer": [
    {"token": "COLMETADATA", "columns": [{"name": "v", "type": "bigint"}]},
    {"token": "ROW", "values": [5]},
    {"token": "DONE", "status": 16, "rows": 1}]},
  {"text": "EXEC [dbo].[Sales by day] @From = @P1, @Top = NULL;", "answer": [
    {"token": "COLMETADATA", "columns": [{"name": "Day", "type": "date"}, {"name": "Amount", "type": "decimal", "precision": 18, "scale": 2}]},
    {"token": "ROW", "values": ["2024-05-01", "10.50"]},
    {"token": "DONE", "status": 16, "rows": 1},
    {"token": "RETURNSTATUS", "value": 0},
    {"token": "DONEPROC", "status": 0}]},
  {"text": "BEGIN TRANSACTION;", "answer": [{"token": "DONE"}]},
  {"text": "SET XACT_ABORT ON; BEGIN TRANSACTION;", "answer": [{"token": "DONE"}]},
  {"text": "COMMIT TRANSACTION;", "answer": [{"token": "DONE"}]},
  {"text": "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;", "answer": [{"token": "DONE"}]},
  {"text": "UPDATE a SET v = @P1 WHERE k = @P2; UPDATE b SET v = @P3 WHERE k = @P4", "answer": [
    {"token": "DONEINPROC", "status": 16, "rows": 3},
    {"token": "DONEINPROC", "status": 16, "rows": 4},
    {"token": "RETURNSTATUS", "value": 0},
    {"token": "DONEPROC", "status": 0}]},
  {"regex": "fail ([0-9]+)", "answer": [
    {"token": "ERROR", "number": 0, "class": 16, "message": "the server's words"}]}
]})json";

// Writes the conversation into the caller's folder and starts a peer on that file. The folder
// stays with the caller and should outlive the peer. Options are needed just where the test brings
// its own server certificate.
std::unique_ptr<TdsPeer> ssp_peer(TempFolder& folder, const std::string& conversation = kSspConversation,
                                  const TdsPeerOptions& options = {}) {
  return std::make_unique<TdsPeer>(folder.write("conversation.json", conversation), options);
}

// A peer answering `conversation` and a session signed in to it; the session goes first.
struct SspBed {
  // Members are destroyed in reverse order, so the folder, declared first, is removed last, after
  // the peer that was given a file in it.
  TempFolder folder;
  std::unique_ptr<TdsPeer> peer;
  // Declared before the session and so destroyed after it: the session's connection works on this
  // context and must be gone before the context is.
  asio::io_context io;
  std::unique_ptr<SqlServerSession> session;
};

// The bed lives on the heap because an io_context can be neither copied nor moved and the session
// is tied to its address. A session that does not open throws, which fails the test with the
// mapped error instead of leaving a null session to be dereferenced.
std::unique_ptr<SspBed> ssp_bed(const std::string& conversation = kSspConversation, bool writes = false) {
  auto bed = std::make_unique<SspBed>();
  bed->peer = ssp_peer(bed->folder, conversation);
  SspOpened opened = ssp_open(bed->io, *bed->peer, ssp_record(*bed->peer), writes);
  if (!opened) throw std::runtime_error("the session did not open: " + ssp_error(opened.error()));
  bed->session = std::move(*opened);
  return bed;
}

// A Python expression that the peer's log is queried with. It yields one inner list for each
// login, so comparing with a list of one entry also proves that there was a single login.
const char* const kSspLoginFields =
    "[[e['database'], e['app_name'], e['flags']['read_only_intent'], e['user_name'], e['password']] "
    "for e in events if e['event'] == 'login7']";

// Changes one setting at a time: first the database, then the write flag. Opening for writes turns
// the read-only intent from 1 to 0 and must leave the other fields as they were.
TEST(SqlServerSessionPeer, TheLoginCarriesTheRecordsSettings) {
  SSP_NEEDS_PEER();
  struct Case {
    std::string database;
    bool writes;
    std::string login;
  };
  const Case cases[] = {
      {"", false, "[[\"\",\"Quorvia Desktop\",1,\"reader\",\"s3cret ä\"]]"},
      {"Sales", false, "[[\"Sales\",\"Quorvia Desktop\",1,\"reader\",\"s3cret ä\"]]"},
      {"Sales", true, "[[\"Sales\",\"Quorvia Desktop\",0,\"reader\",\"s3cret ä\"]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    // A fresh folder and peer for each case keep the log to one login; with a shared peer the
    // second case would find two entries.
    TempFolder folder;
    auto peer = ssp_peer(folder);
    asio::io_context io;
    SspOpened opened = ssp_open(io, *peer, ssp_record(*peer, c.database), c.writes);
    ASSERT_TRUE(opened) << ssp_error(opened.error());
    ASSERT_TRUE(peer->wait_for("login7"));
    EXPECT_EQ(peer->select(kSspLoginFields), c.login);
    // Encryption is required: TLS covers the whole session, not the login alone.
    EXPECT_EQ(peer->select("[[e['event'], e['scope']] for e in events if e['event'] == 'tls']"), "[[\"tls\",\"all\"]]");
    EXPECT_EQ(peer->select("[e['encryption'] for e in events if e['event'] == 'prelogin']"), "[3]");  // required
  }
}

// The SHA-256 fingerprint as `openssl x509` writes it: capitals and colons.
std::string ssp_fingerprint(const TestCertificate& certificate) {
  // The path is put in single quotes for the shell, so a space in the temporary folder's name does
  // not split it.
  const auto out = tabrix::core::test::run_program("openssl x509 -noout -fingerprint -sha256 -in '" +
                                                   certificate.cert_path.string() + "'");
  if (!out) throw std::runtime_error("openssl x509 failed");
  // The fingerprint follows an equals sign, as in "label=AB:CD". Should there be no such sign,
  // find gives npos, adding 1 wraps to 0, and the whole text is kept.
  std::string text = out->substr(out->find('=') + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The order under test is trust first, then a pin, then the CA. Cases give a later rule the
// opposite verdict to show that it is not asked: a right pin passes beside a foreign CA, and a
// wrong pin fails although the CA issued the certificate. A pin of blanks counts as no pin.
TEST(SqlServerSessionPeer, TheFirstTlsRuleThatAppliesJudgesTheCertificate) {
  SSP_NEEDS_PEER();
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl): skipped";
  const TestCertificates& certs = TestCertificates::get();
  const std::string pin = ssp_fingerprint(certs.server());
  // Guards the cases below: without colons in the pin, the bare spelling would differ from it in
  // letter case alone and prove less than its name says.
  ASSERT_NE(pin.find(':'), std::string::npos);
  std::string wrong_pin = pin;
  // The last character is a hex digit. Turning 0 into 1 and anything else into 0 gives a different
  // digit in each case, so the wrong pin keeps a valid form and fails on its value, not on its
  // shape.
  wrong_pin.back() = wrong_pin.back() == '0' ? '1' : '0';
  // The self-signed certificate is a well-formed one that did not issue the server's, so a refusal
  // comes from the chain and not from a CA text that cannot be parsed.
  const std::string other_ca = certs.self_signed().cert_pem;
  const std::string untrusted =
      "tlsUntrusted: The server's certificate is not trusted. Check it and pin it, or supply the CA that issued it.";
  struct Case {
    const char* name;
    core::TlsSettings tls;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"trust wins over a wrong pin and a foreign CA",
       {.mode = "", .ca_pem = other_ca, .pinned_thumbprint = wrong_pin, .pinned_pem = {}, .trust_server_certificate = true},
       "ok"},
      {"a pin with colons and capitals", {.mode = "", .ca_pem = other_ca, .pinned_thumbprint = pin, .pinned_pem = {}},
       "ok"},
      {"the same pin bare and lower-case",
       {.mode = "", .ca_pem = {}, .pinned_thumbprint = [&] {
          std::string bare;
          // Turns "AB:CD" into "abcd": the same digest in the other common spelling, which must be
          // accepted as equal.
          for (char ch : pin) if (ch != ':') bare.push_back(static_cast<char>(std::tolower(ch)));
          return bare;
        }(), .pinned_pem = {}},
       "ok"},
      {"a wrong pin, though the CA would do",
       {.mode = "", .ca_pem = certs.ca().cert_pem, .pinned_thumbprint = wrong_pin, .pinned_pem = {}}, untrusted},
      {"a blank pin falls through to the CA",
       {.mode = "", .ca_pem = certs.ca().cert_pem, .pinned_thumbprint = "  ", .pinned_pem = {}}, "ok"},
      {"a CA that did not issue it", {.mode = "", .ca_pem = other_ca, .pinned_thumbprint = {}, .pinned_pem = {}},
       untrusted},
  };
  // All cases share this one peer, because the pin and the CA above belong to the one certificate
  // it presents.
  TempFolder folder;
  auto peer = ssp_peer(folder, kSspConversation,
                       TdsPeerOptions().with_certificate(certs.server().cert_path, certs.server().key_path));
  // Follows the peer's own session numbers. Each case makes one connection, so the count after the
  // increment is both the number of this case's session and the number of closes to wait for.
  std::size_t sessions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++sessions;
    core::Connection record = ssp_record(*peer);
    record.settings.tls = c.tls;
    asio::io_context io;
    SspOpened opened = ssp_open(io, *peer, record);
    EXPECT_EQ(opened ? std::string("ok") : ssp_error(opened.error()), c.expected);
    // Overwriting the result destroys the session, if there is one, and so closes its connection.
    // Without this an accepted session would stay open until the end of the loop body and the wait
    // for its close below could not be met.
    opened = std::unexpected(connect_error_from_kind(ConnectorErrorKind::unknown));
    ASSERT_TRUE(peer->wait_for("close", sessions));
    // A server whose certificate is refused never sees the login.
    EXPECT_EQ(peer->select(fmt::format("len([e for e in events if e['event'] == 'login7' and e['session'] == {}])",
                                       sessions)),
              c.expected == "ok" ? "1" : "0");
  }
}

// Needs no scripted peer: a bare acceptor plays a server that takes the connection and then says
// nothing. The driver's time comes from a manual clock, so the 15-second limit is checked to the
// second without waiting for it.
TEST(SqlServerSessionPeer, ASilentServerIsUnreachableOnceTheHandshakeLimitPasses) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back on the next line.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  auto clock = std::make_shared<platform::ManualClock>();
  core::Connection record;
  record.settings.host = "localhost";
  record.settings.port = port;
  record.credential = core::PasswordCredential{"reader"};
  // Two layers with two meanings: an empty optional says that the opening is still running, while
  // an expected without a value says that it ended in an error.
  std::optional<SspOpened> opened;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto opening = open_sqlserver_session(record, ssp_secret(), false, ssp_addresses(port),
                                              SqlServerOpenOptions{.clock = clock});
        opened.emplace(co_await std::move(opening));
      },
      asio::detached);
  // The server takes the connection and reads the PRELOGIN, and never answers.
  asio::ip::tcp::socket accepted(io);
  // A TDS packet header is eight bytes long and its first byte is the packet type. Reading exactly
  // that much is enough to recognise the request.
  std::vector<std::uint8_t> header(8);
  bool got_prelogin = false;
  // The accept, the read and the opening all run on the same io, so the one pumping loop below
  // moves both ends of the connection forward.
  acceptor.async_accept(accepted, [&](boost::system::error_code error) {
    ASSERT_FALSE(error);
    asio::async_read(accepted, asio::buffer(header), [&](boost::system::error_code e, std::size_t) {
      got_prelogin = !e;
    });
  });
  // This limit is in real time and merely keeps a broken test from hanging. It is separate from
  // the manual clock, which stands still until the test moves it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!got_prelogin && std::chrono::steady_clock::now() < limit) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(got_prelogin);
  EXPECT_EQ(header[0], 0x12);  // a PRELOGIN packet
  // The clock moves only after the PRELOGIN has arrived, when the opening is already waiting for
  // an answer. After 14 seconds it must still wait; the one second added below makes 15 and ends
  // it.
  clock->advance(std::chrono::seconds(14));
  // Runs what is ready without blocking, so a limit that had expired too early would show in the
  // next check.
  io.poll();
  EXPECT_FALSE(opened);
  clock->advance(std::chrono::seconds(1));
  while (!opened && std::chrono::steady_clock::now() < limit) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(opened);
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error(), connect_error_from_kind(ConnectorErrorKind::unreachable));
}

// The record names the peer's port in all three cases, yet the opening must go by the address list
// alone: with a list that holds just the closed port, or nothing, it fails although the record
// would lead to a listening server.
TEST(SqlServerSessionPeer, TheAddressesAreTriedInTurnAndNoneAcceptingIsUnreachable) {
  SSP_NEEDS_PEER();
  TempFolder folder;
  auto peer = ssp_peer(folder);
  asio::io_context io;
  std::uint16_t closed = 0;
  {
    // Binding to port 0 and closing the acceptor at the end of the block leaves a port that was
    // free a moment ago and has no listener now, so a connection to it is refused at once.
    asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = taken.local_endpoint().port();
  }
  const auto loopback = asio::ip::make_address("127.0.0.1");
  const core::Connection record = ssp_record(*peer);
  struct Case {
    const char* name;
    platform::ResolvedAddresses addresses;
    std::string expected;
  };
  const std::string unreachable = "unreachable: The server could not be reached from this computer.";
  const std::vector<Case> cases = {
      {"a refusing address, then the server's", {{loopback, closed}, {loopback, peer->port()}}, "ok"},
      {"only a refusing address", {{loopback, closed}}, unreachable},
      {"no address at all", {}, unreachable},
  };
  for (const Case& c : cases) {
    SspOpened opened = ssp_run(io, open_sqlserver_session(record, ssp_secret(), false, c.addresses));
    EXPECT_EQ(opened ? std::string("ok") : ssp_error(opened.error()), c.expected) << c.name;
  }
  // One login over all three cases: the first case moved on from the refusing address to the peer,
  // and the other two never reached it.
  EXPECT_EQ(peer->select("len([e for e in events if e['event'] == 'login7'])"), "1");
}

// The peer answers the login itself with a failure. The text shown to the user is the connector's
// own and the server's wording does not appear in it; the server's number survives as the code. A
// redirection is reported instead of followed, and has no number to show.
TEST(SqlServerSessionPeer, ARefusedLoginAndARedirectionAreMapped) {
  SSP_NEEDS_PEER();
  struct Case {
    const char* login;
    std::string expected;
  };
  const Case cases[] = {
      {R"([{"token": "ERROR", "number": 18456, "class": 14, "message": "Login failed for user 'reader'."},
           {"token": "DONE", "status": 2}])",
       "authFailed: The database refused the sign-in. Check the user name and password, or that your Windows account "
       "has access. [18456]"},
      {R"([{"token": "ERROR", "number": 4060, "class": 11, "message": "Cannot open database."},
           {"token": "DONE", "status": 2}])",
       "permissionDenied: The account cannot read that object. [4060]"},
      {R"([{"token": "LOGINACK"},
           {"token": "ENVCHANGE", "type": "routing", "new": {"protocol": 0, "port": 1444, "server": "elsewhere"}},
           {"token": "DONE"}])",
       "unreachable: The server redirected the connection; connect to the address it names."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    TempFolder folder;
    // The login member of the conversation replaces the peer's usual answer to a login, so no
    // statements are needed: the session must not get that far.
    auto peer = ssp_peer(folder, std::string(R"({"version": 1, "encryption": "Required", "login": )") + c.login + "}");
    asio::io_context io;
    SspOpened opened = ssp_open(io, *peer, ssp_record(*peer));
    ASSERT_FALSE(opened);
    EXPECT_EQ(ssp_error(opened.error()), c.expected);
  }
}

// Goes through connect_source, the entry that resolves the host name itself, where the other tests
// hand over ready addresses. An address that was checked and then looked up again could differ, so
// the lookup and the connection are both counted.
TEST(SqlServerSessionPeer, ConnectSourceConnectsOnceToTheAddressItChecked) {
  SSP_NEEDS_PEER();
  TempFolder folder;
  auto peer = ssp_peer(folder);
  auto resolver = std::make_shared<platform::MapHostResolver>();
  // A second lookup would give the metadata address: the driver must not make one.
  resolver->set_in_turn("db.test", {{asio::ip::make_address("127.0.0.1")}, {asio::ip::make_address("169.254.169.254")}});
  // The record must name the host that the resolver knows. The port stays the peer's, and the
  // lookup is expected to carry it.
  core::Connection record = ssp_record(*peer);
  record.settings.host = "db.test";
  asio::io_context io;
  auto opened = ssp_run(io, connect_source(ssp_secret(), record, false, ConnectOptions{.resolver = resolver, .postgres = {}}));
  ASSERT_TRUE(opened) << ssp_error(opened.error());
  // A statement sent after the opening shows that the session works, and that a connection made
  // for it would still fall under the two counts that follow.
  auto user = ssp_run(io, (*opened)->begin_write());
  ASSERT_TRUE(user) << ssp_error(user.error());
  // The whole list of lookups is compared, so a second one fails the test even if its address were
  // never used.
  EXPECT_EQ(resolver->asked(), (std::vector<platform::MapHostResolver::Lookup>{{"db.test", peer->port()}}));
  EXPECT_EQ(peer->select("len([e for e in events if e['event'] == 'connect'])"), "1");
}

// The outcome is what the session reports and rows is what the consumer took. They are kept apart
// because they may differ, as when the consumer leaves early: 11 counted against 10 taken.
struct SspRead {
  std::expected<ReadOutcome, ConnectorError> outcome;
  std::vector<TextRow> rows;
};

// Runs `read` with a consumer that takes `keep` rows (all when none) and then drops its end.
SspRead ssp_read(asio::io_context& io, SqlServerSession& session, const PreparedRead& read,
                 std::optional<std::size_t> keep = std::nullopt) {
  // With room for a single row the session soon has to wait for the consumer, so it notices a
  // consumer that leaves instead of having buffered the whole answer by then.
  auto [sender, receiver] = platform::make_bounded<TextRow>(io.get_executor(), 1);
  auto rows = std::make_shared<std::vector<TextRow>>();
  bool consumed = false;
  asio::co_spawn(
      io,
      [&, rows, receiver = std::move(receiver)]() mutable -> asio::awaitable<void> {
        for (;;) {
          // Tested before the next row is asked for, so a keep of 10 takes exactly ten rows and a
          // keep of 0 takes none. Without a keep the loop ends when the sender is gone and the
          // channel is empty.
          if (keep && rows->size() == *keep) break;
          auto receiving = receiver.recv();
          std::optional<TextRow> row = co_await std::move(receiving);
          if (!row) break;
          rows->push_back(std::move(*row));
        }
        { auto gone = std::move(receiver); }
        // Set after the receiver has been destroyed, so the wait below ends with the rows complete
        // and the channel closed from this side.
        consumed = true;
      },
      asio::detached);
  // The sender moves into the read, and its end is what lets the consumer finish. The read may
  // return while a last row still sits in the channel, which is why io is pumped on until the
  // consumer has ended.
  auto outcome = ssp_run(io, session.run_read(read, std::move(sender)));
  while (!consumed) io.run_one_for(std::chrono::milliseconds(100));
  return {std::move(outcome), std::move(*rows)};
}

// The default cap lies far above the thousand rows of the longest scripted answer, so a read is
// cut short just where a test passes a smaller cap.
PreparedRead ssp_prepared(std::string statement, std::uint64_t cap = 1'000'000, bool roll_back = false) {
  PreparedRead read;
  read.statement = std::move(statement);
  read.row_cap = cap;
  read.roll_back = roll_back;
  return read;
}

// Four reads and one failure share a session on purpose: each read that stops early leaves part of
// an answer behind, and the next one would meet those leftovers if they were not cleared.
TEST(SqlServerSessionPeer, ReadsStopAtTheCapTheFirstResultSetAndAGoneConsumer) {
  SSP_NEEDS_PEER();
  auto bed = ssp_bed();
  asio::io_context& io = bed->io;
  TdsPeer* peer = bed->peer.get();
  SqlServerSession& session = *bed->session;

  // The server has 1000 rows to give. Both the reported count and the rows handed over must stop
  // at 100, without one row too many.
  SspRead capped = ssp_read(io, session, ssp_prepared("SELECT n FROM thousand", 100));
  ASSERT_TRUE(capped.outcome) << ssp_error(capped.outcome.error());
  EXPECT_EQ(capped.outcome->rows, 100U);
  EXPECT_EQ(capped.rows.size(), 100U);
  EXPECT_EQ(capped.rows.front(), (TextRow{"7"}));

  // The unread rest of the answer goes before the next request; the second result set is not read.
  SspRead two = ssp_read(io, session, ssp_prepared("SELECT two"));
  ASSERT_TRUE(two.outcome) << ssp_error(two.outcome.error());
  EXPECT_EQ(two.outcome->rows, 2U);
  EXPECT_EQ(two.rows, (std::vector<TextRow>{{"1", "x"}, {std::nullopt, ""}}));

  // Here the cap plays no part: the consumer takes ten rows and drops its end, and the read must
  // end as a success and not as an error.
  SspRead gone = ssp_read(io, session, ssp_prepared("SELECT n FROM thousand"), 10);
  ASSERT_TRUE(gone.outcome) << ssp_error(gone.outcome.error());
  EXPECT_EQ(gone.rows.size(), 10U);
  EXPECT_EQ(gone.outcome->rows, 11U);  // the row offered to the gone consumer counts

  // The named parameter @v is rewritten to the positional @P1, as the statement is sent with a
  // list of declarations. The log shows the three parts: the text, "@P1 bigint" and the value 5.
  PreparedRead bound = ssp_prepared("SELECT @v AS v");
  bound.params = {SqlParam{"v", SourceValue(std::int64_t{5})}};
  SspRead valued = ssp_read(io, session, bound);
  ASSERT_TRUE(valued.outcome) << ssp_error(valued.outcome.error());
  EXPECT_EQ(valued.rows, (std::vector<TextRow>{{"5"}}));
  EXPECT_EQ(peer->select("[[p['name'], p['type']['name'], p['value']] for e in events if e['event'] == 'rpc' "
                         "and e['params'][0]['value'] == 'SELECT @P1 AS v' for p in e['params']]"),
            "[[\"stmt\",\"NVARCHAR\",\"SELECT @P1 AS v\"],[\"params\",\"NVARCHAR\",\"@P1 bigint\"],[\"@P1\",\"INTN\",5]]");

  // The error comes after a row has been sent. The read fails as a whole, yet the row that was
  // already handed over stays with the consumer, so a caller must not take rows for a sign of
  // success.
  SspRead failed = ssp_read(io, session, ssp_prepared("SELECT fails"));
  ASSERT_FALSE(failed.outcome);
  EXPECT_EQ(ssp_error(failed.outcome.error()),
            "shapeChanged: The object's columns have changed since the read was set up. [208]");
  EXPECT_EQ(failed.rows, (std::vector<TextRow>{{"1"}}));
}

// The server's widest numerics, 38 digits, arrive with every digit, and their cells are the
// doubles Python's decimal makes of those digits.
TEST(SqlServerSessionPeer, TheWidestNumericsArriveWhole) {
  SSP_NEEDS_PEER();
  auto bed = ssp_bed();
  SspRead widest = ssp_read(bed->io, *bed->session, ssp_prepared("SELECT widest"));
  ASSERT_TRUE(widest.outcome) << ssp_error(widest.outcome.error());
  // A numeric of scale 0 is written with a trailing ".0", and one of scale 38 with a leading "0.",
  // so the two texts hold the 38 nines on either side of the point.
  const std::vector<TextRow> want{{"-" + std::string(38, '9') + ".0", "0." + std::string(38, '9')}};
  ASSERT_EQ(widest.rows, want);
  // The digits have been checked by now. What remains needs Python for comparison, so a false
  // result skips the test instead of failing it.
  if (!test::expect_number_cells_as_python({*want[0][0], *want[0][1]})) GTEST_SKIP() << "python3 is missing";
}

// Both modes are tried because the rolled-back one would otherwise open a transaction for nothing.
// The log must hold no request at all, not even a BEGIN or a ROLLBACK.
TEST(SqlServerSessionPeer, ACapOfNoRowsHandsOverNoneAndAsksTheServerNothing) {
  SSP_NEEDS_PEER();
  auto bed = ssp_bed();
  for (const bool roll_back : {false, true}) {
    SspRead zero = ssp_read(bed->io, *bed->session, ssp_prepared("SELECT n FROM thousand", 0, roll_back));
    ASSERT_TRUE(zero.outcome) << ssp_error(zero.outcome.error());
    EXPECT_EQ(zero.outcome->rows, 0U);
    EXPECT_TRUE(zero.rows.empty());
  }
  EXPECT_EQ(bed->peer->select("[e['event'] for e in events if e['event'] in ('sql_batch', 'rpc')]"), "[]");
}

// The rest of an answer read only in part is dropped before the rollback; a server that stops
// sending it holds the read up to the command time-out, not for ever.
TEST(SqlServerSessionPeer, TheUnreadRestOfACappedReadIsDrainedOnlyUntilTheCommandTimeOut) {
  SSP_NEEDS_PEER();
  TempFolder folder;
  auto peer = ssp_peer(folder, R"({"version": 1, "encryption": "Required", "statements": [
    {"text": "SELECT n FROM stalled", "delivery": {"cut_every": 60, "stall_after": 3000}, "answer": [
      {"token": "COLMETADATA", "columns": [{"name": "n", "type": "int"}]},
      {"token": "ROW", "values": [7], "repeat": 1000},
      {"token": "DONE", "status": 16, "rows": 1000}]},
    {"text": "BEGIN TRANSACTION;", "answer": [{"token": "DONE"}]},
    {"text": "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;", "answer": [{"token": "DONE"}]}]})");
  asio::io_context io;
  // The session measures its command time-out on this clock, while the test's own patience below
  // runs on real time.
  auto clock = std::make_shared<platform::ManualClock>();
  const core::Connection record = ssp_record(*peer);
  SspOpened opened = ssp_run(io, open_sqlserver_session(record, ssp_secret(), false, ssp_addresses(peer->port()),
                                                        SqlServerOpenOptions{.clock = clock}));
  ASSERT_TRUE(opened) << ssp_error(opened.error());
  SqlServerSession& session = **opened;

  // The channel and both coroutines are set up by hand, because ssp_read blocks until the read
  // ends and this test has to look at the read while it is still held up.
  auto [sender, receiver] = platform::make_bounded<TextRow>(io.get_executor(), 1);
  std::vector<TextRow> rows;
  asio::co_spawn(
      io,
      [&rows, receiver = std::move(receiver)]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto receiving = receiver.recv();
          std::optional<TextRow> row = co_await std::move(receiving);
          if (!row) break;
          rows.push_back(std::move(*row));
        }
      },
      asio::detached);
  // Stays empty while the read is running, which is what the checks between the clock steps look
  // at.
  std::optional<std::expected<ReadOutcome, ConnectorError>> outcome;
  // The cap of 100 ends the reading with most of the answer unread, and the rollback has to follow
  // on the same connection. That makes the read wait for the rest of an answer that never comes.
  const PreparedRead read = ssp_prepared("SELECT n FROM stalled", 100, true);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto reading = session.run_read(read, std::move(sender));
        outcome.emplace(co_await std::move(reading));
      },
      asio::detached);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Runs io until the condition holds or the real-time limit passes. It does not report which of
  // the two happened, so each call is followed by a check of its own.
  const auto pump = [&](const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < limit) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
    }
  };
  // The capped rows arrive although the peer stalls later on, so the wait that follows concerns
  // the rest of the answer and not the rows.
  pump([&] { return rows.size() >= 100; });
  ASSERT_TRUE(peer->wait_for("stalled", 1));
  // Whatever the read does once the peer has stalled, it can do now.
  io.restart();
  io.poll();
  EXPECT_EQ(rows.size(), 100U);
  EXPECT_FALSE(outcome);
  // With 29 seconds gone the read must still be waiting; the next second makes 30 and ends it. The
  // restart is needed because poll runs nothing on a stopped context.
  clock->advance(std::chrono::seconds(29));
  io.restart();
  io.poll();
  EXPECT_FALSE(outcome);
  clock->advance(std::chrono::seconds(1));
  pump([&] { return outcome.has_value(); });
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  // The read ends as a time-out although all 100 rows were handed over: an answer that cannot be
  // cleared away leaves no way to roll back on this connection.
  EXPECT_EQ(outcome->error().kind, ConnectorErrorKind::timeout) << ssp_error(outcome->error());
}

// Builds the read from a description and saved arguments and runs it, so that the builder's
// statement and the session's binding are checked together against one logged request.
TEST(SqlServerSessionPeer, AProcedureReadRunsItsExecWithBoundArguments) {
  SSP_NEEDS_PEER();
  auto bed = ssp_bed();
  asio::io_context& io = bed->io;
  TdsPeer* peer = bed->peer.get();
  SqlServerSession& session = *bed->session;
  connect::ObjectDescription description;
  description.name = "dbo.\"Sales by day\"";
  description.type = core::ObjectKind::Procedure;
  for (const char* name : {"Day", "Amount"}) {
    connect::ColumnDescription column;
    column.name = name;
    description.columns.push_back(column);
  }
  // The descriptions give each argument its type and the spelling used in the EXEC. The date kind
  // of @From is matched by the "@P1 date" declaration in the log.
  connect::ParameterDescription from;
  from.name = "@From";
  from.ordinal = 1;
  from.kind = connect::ColumnKind::Date;
  connect::ParameterDescription top;
  top.name = "@Top";
  top.ordinal = 2;
  top.kind = connect::ColumnKind::Integer;
  description.parameters = {from, top};
  // The saved names differ from the described ones in letter case, "@from" against "@From", and
  // must still find their parameters. The null argument is written into the statement as NULL and
  // takes no placeholder, so a single value is bound.
  auto values = core::json::read_json_text<std::vector<core::QueryParameter>>(
      R"([{"name": "@from", "value": {"kind": "fixed", "type": "date", "value": "2024-05-01"}},
          {"name": "@TOP", "value": {"kind": "null"}}])");
  ASSERT_TRUE(values);
  // A fixed instant keeps the build independent of the day the test runs on. The one dated
  // argument is a fixed date and must come out unchanged.
  const core::UtcDateTime now(core::NaiveDateTime::from_civil(2024, 5, 15, 10).value());
  auto read = build_procedure_read(core::SourceType::SqlServer, ObjectName{std::string("dbo"), "Sales by day"}, *values,
                                   description, description.columns, {}, std::nullopt, now, 100);
  ASSERT_TRUE(read) << ssp_error(read.error());
  SspRead rows = ssp_read(io, session, *read);
  ASSERT_TRUE(rows.outcome) << ssp_error(rows.outcome.error());
  EXPECT_EQ(rows.rows, (std::vector<TextRow>{{"2024-05-01", "10.50"}}));
  EXPECT_EQ(peer->select("[[p['value'] for p in e['params']] for e in events if e['event'] == 'rpc']"),
            "[[\"EXEC [dbo].[Sales by day] @From = @P1, @Top = NULL;\",\"@P1 date\",\"2024-05-01\"]]");
}

// The requests of the peer's log after the login: batches by their text, RPCs by their statement.
const char* const kSspRequests =
    "[e['text'] if e['event'] == 'sql_batch' else 'rpc: ' + e['params'][0]['value'] for e in events "
    "if e['event'] in ('sql_batch', 'rpc')]";

// Two reads, one that succeeds and one that fails, must leave the same frame around them: BEGIN,
// the statement, the guarded rollback.
TEST(SqlServerSessionPeer, ARolledBackReadRollsBackAlsoAfterAFailure) {
  SSP_NEEDS_PEER();
  auto bed = ssp_bed();
  asio::io_context& io = bed->io;
  TdsPeer* peer = bed->peer.get();
  SqlServerSession& session = *bed->session;
  SspRead read = ssp_read(io, session, ssp_prepared("SELECT two", 1'000, true));
  ASSERT_TRUE(read.outcome) << ssp_error(read.outcome.error());
  EXPECT_EQ(read.outcome->rows, 2U);
  SspRead failed = ssp_read(io, session, ssp_prepared("SELECT fails", 1'000, true));
  ASSERT_FALSE(failed.outcome);
  // The caller must get the error of the read itself and not the result of the rollback that was
  // run after it.
  EXPECT_EQ(failed.outcome.error().code, "208");
  // Shows that the session still takes requests after the failed read, and closes the log with a
  // known entry, so the exact comparison below also excludes a second rollback.
  auto after = ssp_run(io, session.commit());
  ASSERT_TRUE(after);
  EXPECT_EQ(peer->select(kSspRequests),
            "[\"BEGIN TRANSACTION;\",\"rpc: SELECT two\",\"IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;\","
            "\"BEGIN TRANSACTION;\",\"rpc: SELECT fails\",\"IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;\","
            "\"COMMIT TRANSACTION;\"]");
}

// A capped read stops the server's answer instead of reading it to its end: one attention, whose
// acknowledgement closes the answer, and the rollback goes after it.
TEST(SqlServerSessionPeer, ACappedRolledBackReadStopsTheAnswerWithAnAttention) {
  SSP_NEEDS_PEER();
  auto bed = ssp_bed();
  SspRead capped = ssp_read(bed->io, *bed->session, ssp_prepared("SELECT n FROM thousand", 100, true));
  ASSERT_TRUE(capped.outcome) << ssp_error(capped.outcome.error());
  EXPECT_EQ(capped.outcome->rows, 100U);
  EXPECT_EQ(capped.rows.size(), 100U);
  // Picks the attention packets that arrived at the peer by their type, 6. One is expected: it
  // consists of the eight-byte header alone, and its status 1 marks it as the last packet of its
  // message.
  EXPECT_EQ(bed->peer->select("[[e['type'], e['status'], e['length']] for e in events if e['event'] == 'packet' "
                              "and e['direction'] == 'in' and e['type'] == 6]"),
            "[[6,1,8]]");
  EXPECT_EQ(bed->peer->select(kSspRequests),
            "[\"BEGIN TRANSACTION;\",\"rpc: SELECT n FROM thousand\",\"IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;\"]");
  // The attention went before the rollback.
  EXPECT_EQ(bed->peer->select("[e['event'] for e in events if e['event'] in ('sql_batch', 'rpc', 'attention')]"),
            "[\"sql_batch\",\"rpc\",\"attention\",\"sql_batch\"]");
}

// When the transaction cannot be opened, running the statement anyway would run it outside the
// mode the caller asked for, and there is nothing to roll back. The refusal of BEGIN itself
// becomes the outcome of the read.
TEST(SqlServerSessionPeer, AFailedBeginRunsNoReadAndNoRollback) {
  SSP_NEEDS_PEER();
  auto bed = ssp_bed(R"({"version": 1, "encryption": "Required", "statements": [
    {"text": "BEGIN TRANSACTION;", "answer": [
      {"token": "ERROR", "number": 3906, "class": 16, "message": "read-only"}, {"token": "DONE", "status": 2}]}]})");
  asio::io_context& io = bed->io;
  TdsPeer* peer = bed->peer.get();
  SqlServerSession& session = *bed->session;
  SspRead read = ssp_read(io, session, ssp_prepared("SELECT two", 1'000, true));
  ASSERT_FALSE(read.outcome);
  EXPECT_EQ(ssp_error(read.outcome.error()), "operationNotAllowed: That is not allowed on this connection. [3906]");
  EXPECT_TRUE(read.rows.empty());
  // Sent as a mark at the end of the log. This conversation has no answer for it, so its result is
  // not looked at; what counts is that neither the read nor a rollback stands before it.
  auto user = ssp_run(io, session.commit());
  EXPECT_EQ(peer->select(kSspRequests), "[\"BEGIN TRANSACTION;\",\"COMMIT TRANSACTION;\"]");
}

// Follows one write transaction through a batch, a refused call, a failing statement and the
// rollback. The exact list of requests at the end ties them together, including what must not be
// sent.
TEST(SqlServerSessionPeer, TheWriteTransactionAddsUpTheBatchsCounts) {
  SSP_NEEDS_PEER();
  auto bed = ssp_bed(kSspConversation, true);
  asio::io_context& io = bed->io;
  TdsPeer* peer = bed->peer.get();
  SqlServerSession& session = *bed->session;
  ASSERT_TRUE(ssp_run(io, session.begin_write()));
  // The parameters are given as k, v, while the statement uses v first. The placeholders must
  // follow the statement, so a binding by position in this list would put 42 into the date.
  const std::vector<SqlParam> params{{"k", SourceValue(std::int64_t{42})}, {"v", TypedNull{connect::ColumnKind::Date}}};
  const std::string sql = "UPDATE a SET v = @v WHERE k = @k; UPDATE b SET v = @v WHERE k = @k";
  auto count = ssp_run(io, session.execute_statement(sql, params));
  ASSERT_TRUE(count) << ssp_error(count.error());
  // The peer reports 3 rows for the first UPDATE and 4 for the second, and the result is their
  // sum. Taking the last count alone would give 4.
  EXPECT_EQ(*count, 7U);
  // A list is refused by the client before anything goes out: the log below has no DELETE. The
  // transaction stays usable, since the next statement still reaches the server.
  const std::vector<SqlParam> listed{{"k", ValueList{{SourceValue(std::int64_t{1})}, connect::ColumnKind::Integer}}};
  auto refused = ssp_run(io, session.execute_statement("DELETE FROM a WHERE k IN (@k)", listed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), connect_error(ConnectorErrorKind::invalidInput,
                                           "SQL Server has no list parameters; send the list delimited."));
  auto failed = ssp_run(io, session.execute_statement("fail 547", {}));
  ASSERT_FALSE(failed);
  // The server rolled back already (XACT_ABORT); the guarded rollback succeeds all the same.
  auto rolled = ssp_run(io, session.rollback());
  EXPECT_TRUE(rolled) << ssp_error(rolled.error());
  EXPECT_EQ(peer->select(kSspRequests),
            "[\"SET XACT_ABORT ON; BEGIN TRANSACTION;\",\"rpc: UPDATE a SET v = @P1 WHERE k = @P2; UPDATE b SET v = "
            "@P3 WHERE k = @P4\",\"rpc: fail 547\",\"IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;\"]");
  // Each use takes a placeholder of its own, in order of appearance: v, k, v, k; the NULL is
  // declared a date, so the server reads it as one.
  EXPECT_EQ(peer->select("[[p['value'] for p in e['params'][1:]] for e in events if e['event'] == 'rpc'][0]"),
            "[\"@P1 date,@P2 bigint,@P3 date,@P4 bigint\",null,42,null,42]");
}

// The numbers include close neighbours: 3910 has a kind of its own and 3909 has not. Numbers
// without a mapping become unknown but keep their code, and the server's own words stay out of the
// message in all cases.
TEST(SqlServerSessionPeer, TheServersErrorNumbersBecomeKindsAndCodes) {
  SSP_NEEDS_PEER();
  struct Case {
    std::uint32_t number;
    std::string expected;
  };
  const Case cases[] = {
      {18456,
       "authFailed: The database refused the sign-in. Check the user name and password, or that your Windows account "
       "has access. [18456]"},
      {208, "shapeChanged: The object's columns have changed since the read was set up. [208]"},
      {2812, "shapeChanged: The object's columns have changed since the read was set up. [2812]"},
      {3910, "operationNotAllowed: That is not allowed on this connection. [3910]"},
      {3909, "unknown: The database reported an error. [3909]"},
      {50000, "unknown: The database reported an error. [50000]"},
      {4060, "permissionDenied: The account cannot read that object. [4060]"},
  };
  // The script is generated from the same table that the checks use, so a new case needs a single
  // line.
  std::string statements;
  for (const Case& c : cases) {
    // The doubled braces are literal ones for fmt. The leading comma is left out while the text is
    // still empty, so the JSON array has none before its first entry. Number 208 gives a statement
    // "fail 208" that is answered with error 208.
    statements += fmt::format(
        R"({}{{"text": "fail {}", "answer": [{{"token": "ERROR", "number": {}, "class": 16, "message": "the server's words"}},
           {{"token": "DONE", "status": 2}}]}})",
        statements.empty() ? "" : ",", c.number, c.number);
  }
  auto bed = ssp_bed(R"({"version": 1, "encryption": "Required", "statements": [)" + statements + "]}");
  for (const Case& c : cases) {
    // All the cases run on one session, so each failure must also leave the connection fit for the
    // next statement.
    auto failed = ssp_run(bed->io, bed->session->execute_statement(fmt::format("fail {}", c.number), {}));
    ASSERT_FALSE(failed) << c.number;
    EXPECT_EQ(ssp_error(failed.error()), c.expected);
  }
}

// The run has to be given something to report its progress to; these tests judge the result and
// the peer's log instead.
class SspProgress final : public RunProgress {
 public:
  void rows_done(std::size_t, std::uint64_t) override {}
};

// A write run over the peer: the statement of every row of an UPDATE step, the transaction's
// statements around them, and the rollback when a key matches two rows.
TEST(SqlServerSessionPeer, AWriteRunCommitsOrRollsBackItsOneTransaction) {
  SSP_NEEDS_PEER();
  const std::string update = "UPDATE [dbo].[pairs] SET [v] = @P1 WHERE [a] = @P2";
  struct Case {
    const char* name;
    int matched;  // rows the server says each UPDATE matched
    std::string result;
    std::string transaction;  // the requests from the transaction's start on
  };
  const std::string begin = "\"SET XACT_ABORT ON; BEGIN TRANSACTION;\",";
  // The first placeholder is the new value and the second the key, in the order of the step's
  // bindings. With COALESCE a NULL for @P1 would keep the stored value of v.
  const std::string row = "\"rpc: UPDATE [dbo].[pairs] SET [v] = COALESCE(@P1, [v]) WHERE [a] = @P2\",";
  // The second case contains the UPDATE once although there are two changed rows: the first row's
  // count of 2 breaks the rule of one row per key, so the run stops there and rolls back instead
  // of going on.
  const Case cases[] = {
      {"each key matches one row", 1, "done", "[" + begin + row + row + "\"COMMIT TRANSACTION;\"]"},
      {"a key matches two rows", 2, "notUnique: Step 1, row 1: the key matched 2 rows.",
       "[" + begin + row + "\"IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    // The run describes its table first: one table of two columns.
    auto peer = ssp_peer(folder, fmt::format(R"json({{"version": 1, "encryption": "Required", "statements": [
      {{"regex": "SELECT o.object_id, o.type FROM sys.objects .*", "answer": [
        {{"token": "COLMETADATA", "columns": [{{"name": "object_id", "type": "int"}}, {{"name": "type", "type": "nchar", "length": 2}}]}},
        {{"token": "ROW", "values": [5, "U "]}}, {{"token": "DONE", "status": 16, "rows": 1}}]}},
      {{"regex": "SELECT c.name, c.column_id, .*", "answer": [
        {{"token": "COLMETADATA", "columns": [{{"name": "name", "type": "nvarchar", "length": 128}},
          {{"name": "column_id", "type": "int"}}, {{"name": "type", "type": "nvarchar", "length": 128}},
          {{"name": "max_length", "type": "int"}}, {{"name": "precision", "type": "int"}}, {{"name": "scale", "type": "int"}},
          {{"name": "is_nullable", "type": "bit"}}]}},
        {{"token": "ROW", "values": ["a", 1, "int", 4, 10, 0, false]}},
        {{"token": "ROW", "values": ["v", 2, "nvarchar", 40, 0, 0, true]}},
        {{"token": "DONE", "status": 16, "rows": 2}}]}},
      {{"regex": "UPDATE .*", "rpc": true, "answer": [{{"token": "DONEINPROC", "status": 16, "rows": {}}},
        {{"token": "RETURNSTATUS", "value": 0}}, {{"token": "DONEPROC", "status": 0}}]}}]}})json",
                                             c.matched));
    // The session is opened for writes, and the statements that describe the table run on it as
    // well, before the transaction starts.
    asio::io_context io;
    SspOpened opened = ssp_open(io, *peer, ssp_record(*peer), true);
    ASSERT_TRUE(opened) << ssp_error(opened.error());
    // The value is taken from the row's new fields and the key from its key object. The parameter
    // and field names must match the ones filled into the rows below.
    core::Binding value;
    value.parameter = "v";
    value.source = core::BindingValueSource::New;
    value.field = "v";
    core::Binding key;
    key.parameter = "a";
    key.source = core::BindingValueSource::Key;
    key.field = "a";
    WriteStep step;
    step.name = "pairs";
    step.operation = core::WriteOperation::Update;
    step.bindings = {value, key};
    step.target = WriteStepTable{"dbo.pairs"};
    WritePlan plan;
    plan.steps = {step};
    std::vector<core::ChangeRow> rows;
    // The row numbers start at 1 and return in error texts such as "Step 1, row 1". The row ids
    // start at 1001, so a mix-up of id and number would show in the text.
    for (std::uint32_t i = 1; i <= 2; ++i) {
      core::ChangeRow row;
      row.row_index = i;
      row.kind = core::WriteOperation::Update;
      row.row_id = 1000 + i;
      row.key = tabrix::core::json::Object{{"a", static_cast<std::int64_t>(i)}};
      row.new_ = tabrix::core::json::Object{{"v", "changed"}};
      rows.push_back(std::move(row));
    }
    SspProgress progress;
    // Has its size from the number of steps and is shared with the run, so it has to be made from
    // the finished plan.
    auto record = std::make_shared<WriteRunRecord>(plan.steps.size());
    // A view, not a copy: rows must stay alive and unchanged until the run has ended, which
    // ssp_run waits for.
    const std::span<const core::ChangeRow> all(rows);
    WriteRunResult result =
        ssp_run(io, run_write_steps(**opened, core::SourceType::SqlServer, all, progress, plan, record));
    const auto& outcome = result.outcome;
    // Stands unless the outcome holds one of the two failures. A failure of the run as a whole
    // gets the prefix "failed: ", so it cannot pass for the failure of a step with the same error.
    std::string text = "done";
    if (const auto* step = std::get_if<WriteRunStepFailed>(&outcome)) text = ssp_error(step->error);
    if (const auto* failed = std::get_if<WriteRunFailed>(&outcome)) text = "failed: " + ssp_error(failed->error);
    EXPECT_EQ(text, c.result);
    // Cuts the log from the start of the transaction on, since the requests that describe the
    // table come before it and are not under test. If no transaction was started, index raises an
    // error in Python and the comparison cannot succeed by chance.
    EXPECT_EQ(peer->select(std::string("(lambda r: r[r.index('SET XACT_ABORT ON; BEGIN TRANSACTION;'):])(") +
                           kSspRequests + ")"),
              c.transaction);
  }
}

}  // namespace sqlserver_session_peer_test
}  // namespace qvr::connect
