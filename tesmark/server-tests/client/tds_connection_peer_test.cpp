// Connection establishment against the scripted peer, judged by what the peer logged: the
// encryption decision (TLS or not, the login encrypted or not, what follows plain or not), TLS
// inside PRELOGIN packets and in strict mode, the certificate checks with the test certificates,
// the login answers, the integrated sign-in's three legs over a fake security package, and the
// packet ids.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../peer/peer_io.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/tds_peer.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "tesmark/client/connection.hpp"
#include "tesmark/client/operations.hpp"
#include "client/security_context.hpp"

namespace tds_connection_peer {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tabrix::core::test::has_program;
using tabrix::core::test::run_program;
using tabrix::core::test::TdsPeer;
using tabrix::core::test::TdsPeerOptions;
using tabrix::core::test::TempFolder;
using tabrix::core::test::TestCertificate;
using tabrix::core::test::TestCertificates;
using namespace tesmark;

/// One io_context for a test: the connections it makes live on it.
struct PeerClient {
  // Tests declare the `PeerClient` before the connection it makes, so the connection is destroyed
  // while the io_context its socket is bound to still exists. Keep that order when adding a test.
  asio::io_context io;

  // Turns one coroutine into a blocking call: it is spawned on `io`, and the calling thread drives
  // `io` until the coroutine has left its result in `out`. Nothing runs on `io` between two calls.
  template <typename T>
  T run(asio::awaitable<T> op) {
    // An optional, because `T` need not have a default constructor; an engaged value is also the
    // sign that the operation has finished.
    std::optional<T> out;
    // The lambda refers to `op` and `out` in this frame, which holds because `run` keeps driving
    // `io` until the result is there. An awaitable can be awaited once and only moved, hence the
    // `std::move`. `detached` discards an exception from the operation, so one that throws leaves
    // `out` empty.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
    if (!tds_peer_io::run_until(io, [&] { return out.has_value(); })) throw std::runtime_error("the peer did not answer");
    return std::move(*out);
  }

  // Connects the TCP socket itself and hands it over, so `config.host` does not decide where the
  // bytes go: they go to the peer's loopback port whatever the host says. A test can therefore
  // name "localhost" or "db.example" to steer the certificate check or the sign-in target and
  // still reach the scripted peer.
  std::expected<Connection, TdsError> connect(const TdsPeer& peer, Config config) {
    tcp::socket socket(io);
    // This overload throws when the connection is refused, so a peer that is not listening ends
    // the test with an exception and not with a `TdsError` that a case might be expecting.
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), peer.port()));
    return run(establish_connection(std::move(config), std::move(socket)));
  }

  /// A batch read to its end; its error's display text, or "ok".
  std::string batch(Connection& connection, const std::string& text) {
    // The closure is a temporary that lives until the end of this full expression, and `run`
    // finishes the coroutine inside it. Storing the awaitable first and running it in a later
    // statement would leave the coroutine with captures of a destroyed closure.
    auto rows = run([&]() -> asio::awaitable<std::expected<std::size_t, TdsError>> {
      auto stream = co_await batch_query(connection, text);
      if (!stream) co_return std::unexpected(std::move(stream.error()));
      // An error can come at two points: when the batch is sent and its stream opened, or here,
      // while the answer is read. Both come out of the lambda as the same `TdsError`, so callers
      // compare one string.
      auto sets = co_await collect_result_sets(*stream);
      if (!sets) co_return std::unexpected(std::move(sets.error()));
      co_return sets->size();
    }());
    return rows ? std::string("ok") : rows.error().display();
  }
};

// The password holds a letter outside ASCII, so the peer's log of the login also shows that the
// text survives its encoding on the wire. The host matters only for names, such as the one a
// certificate is checked against; the tests with certificate checks pass "localhost".
Config login_config(std::string host = "127.0.0.1") {
  Config config;
  config.host = std::move(host);
  config.app_name = "connection-check";
  config.sign_in = SqlServerLogin{"alice", qvr::platform::SecretBytes("pa55 wörd")};
  return config;
}

// The conversation becomes a file in `folder`, which must outlast the peer: callers declare the
// folder first. The peer is returned by pointer and stops being used when the caller's scope ends.
std::unique_ptr<TdsPeer> start_peer(const TempFolder& folder, const std::string& conversation,
                                    const TdsPeerOptions& options = {}) {
  return std::make_unique<TdsPeer>(folder.write("conversation.json", conversation), options);
}

// Has no "login" entry, so the peer answers the login by itself; the tests about login answers
// bring their own conversation. The statement is found by its text, which is why the tests that
// use this send exactly "SELECT 1".
constexpr const char* kAnswered = R"({"version": 1, "statements": [{"text": "SELECT 1", "answer": [
  {"token": "COLMETADATA", "columns": [{"name": "one", "type": "int"}]}, {"token": "ROW", "values": [1]},
  {"token": "DONE", "status": 16, "rows": 1}]}]})";

/// The client's packets as the peer saw them: [type, status, inside TLS].
constexpr const char* kPacketsIn =
    "[[e['type'], e['status'], e['tls']] for e in events if e['event'] == 'packet' and e['direction'] == 'in']";

// One cell of the client-by-server table. The expectations are JSON compared as text with what
// `select` returns, so they must keep its compact form, without spaces after commas.
struct DecisionCase {
  EncryptionMode client;
  const char* server;
  const char* scopes;   // the peer's TLS sessions
  const char* packets;  // kPacketsIn: PRELOGIN, TLS flights, LOGIN7, the batch
};

// Each cell makes a connection, sends one batch and then reads the peer's log. Off against Off,
// for example, expects three type 18 packets outside TLS, the login (16) inside it and the batch
// (1) outside again; against On the batch stays inside. In strict mode a single type 18 packet
// remains, itself inside TLS, since the handshake no longer travels in such packets.
TEST(TdsConnectionPeer, TheEncryptionDecisionIsWhatThePeerSawOnTheWire) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  using M = EncryptionMode;
  // A TLS 1.2 handshake inside PRELOGIN: the client's two flights, one packet each. Off against
  // NotSupported and NotSupported against Off encrypt everything here, where the peer (like
  // FreeTDS) encrypts only the login: those two cells are the pure decision table's alone.
  const DecisionCase cases[] = {
      {M::Off, "Off", R"(["login"])", "[[18,1,false],[18,1,false],[18,1,false],[16,1,true],[1,1,false]]"},
      {M::Off, "On", R"(["all"])", "[[18,1,false],[18,1,false],[18,1,false],[16,1,true],[1,1,true]]"},
      {M::On, "On", R"(["all"])", "[[18,1,false],[18,1,false],[18,1,false],[16,1,true],[1,1,true]]"},
      {M::On, "Required", R"(["all"])", "[[18,1,false],[18,1,false],[18,1,false],[16,1,true],[1,1,true]]"},
      {M::Required, "Required", R"(["all"])", "[[18,1,false],[18,1,false],[18,1,false],[16,1,true],[1,1,true]]"},
      {M::Required, "Strict", R"(["all"])", "[[18,1,false],[18,1,false],[18,1,false],[16,1,true],[1,1,true]]"},
      {M::NotSupported, "NotSupported", "[]", "[[18,1,false],[16,1,false],[1,1,false]]"},
      {M::Strict, "NotSupported", R"(["strict"])", "[[18,1,true],[16,1,true],[1,1,true]]"},
      {M::Strict, "Off", R"(["strict"])", "[[18,1,true],[16,1,true],[1,1,true]]"},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} against {}", encryption_mode_name(c.client), c.server));
    TempFolder folder;
    // A new peer for each case starts with an empty log, so the queries below need no filter by
    // session.
    auto peer = start_peer(folder, kAnswered, TdsPeerOptions().with_encryption(c.server));
    PeerClient client;
    Config config = login_config();
    config.encryption = c.client;
    // Accepts the peer's certificate unseen, so that a failure here speaks of the encryption
    // decision and not of trust.
    ASSERT_TRUE(config.trust_cert());
    auto connection = client.connect(*peer, std::move(config));
    ASSERT_TRUE(connection) << connection.error().display();
    EXPECT_EQ(client.batch(*connection, "SELECT 1"), "ok");
    // The login's answer counts as the first and the batch's as the second. The peer writes its
    // log on its own time, so reading it without this wait could miss the last packets.
    ASSERT_TRUE(peer->wait_for("answer", 2));
    // `select` evaluates a Python expression over the logged `events` and gives the result as JSON
    // text.
    EXPECT_EQ(peer->select("[e['scope'] for e in events if e['event'] == 'tls']"), c.scopes);
    EXPECT_EQ(peer->select(kPacketsIn), c.packets);
    EXPECT_EQ(peer->select("[[e['user_name'], e['password']] for e in events if e['event'] == 'login7']"),
              R"([["alice","pa55 wörd"]])");
    if (c.client == M::Strict) {
      // The PRELOGIN went inside TLS and announced 0x03; the application protocol was agreed.
      EXPECT_EQ(peer->select("[[e['alpn'] for e in events if e['event'] == 'tls'], "
                             "[e['encryption'] for e in events if e['event'] == 'prelogin']]"),
                R"([["tds/8.0"],[3]])");
    }
  }
}

// The client learns the server's level from the PRELOGIN answer and must stop there: nothing may
// follow that one packet, neither a TLS flight nor a login in plain text.
TEST(TdsConnectionPeer, ARefusedEncryptionLevelFailsBeforeAnyTls) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  using M = EncryptionMode;
  // In these pairs the client insists on encryption and the server offers less. A client set to
  // Off or NotSupported is not refused for that reason and belongs to the test above.
  const std::pair<M, const char*> cases[] = {
      {M::Required, "Off"}, {M::Required, "NotSupported"}, {M::On, "Off"}, {M::On, "NotSupported"}};
  for (const auto& [mode, server] : cases) {
    SCOPED_TRACE(fmt::format("{} against {}", encryption_mode_name(mode), server));
    TempFolder folder;
    auto peer = start_peer(folder, kAnswered, TdsPeerOptions().with_encryption(server));
    PeerClient client;
    Config config = login_config();
    config.encryption = mode;
    auto connection = client.connect(*peer, std::move(config));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), TdsError::protocol("Server does not allow the requested encryption level."));
    // The checks below are about what did not happen, and an unfinished log would pass them too
    // early. Once the session is closed nothing more can be added to it.
    ASSERT_TRUE(peer->wait_for("close"));
    EXPECT_EQ(peer->select(kPacketsIn), "[[18,1,false]]");
    EXPECT_EQ(peer->select("[e for e in events if e['event'] in ('tls', 'tls_error', 'login7')]"), "[]");
  }
}

/// The SHA-256 fingerprint as `openssl x509` writes it ("AB:CD:…"), which the pin setting reads.
std::string openssl_fingerprint(const TestCertificate& certificate) {
  // The result is empty when openssl fails; throwing here keeps an empty pin from reaching a test
  // as if it were a fingerprint.
  const auto out = run_program("openssl x509 -noout -fingerprint -sha256 -in '" + certificate.cert_path.string() + "'");
  if (!out) throw std::runtime_error("openssl x509 failed");
  std::string text = *out;
  // Keeps what follows the label: "sha256 Fingerprint=AB:CD" with its line end becomes "AB:CD" and
  // the line end, which the loop below strips. The pin must end in a hex digit, because the
  // wrong-pin case alters its last character.
  text = text.substr(text.find('=') + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// `CaBundle`, `CaFile` and `SystemRoots` are judged by a chain to a root; `Any` and the two pins
// are not. Failure traces print the number, from 0 for `Any` to 5 for `SystemRoots`, so the order
// is part of reading them.
enum class Trust { Any, Pin, WrongPin, CaBundle, CaFile, SystemRoots };

/// SSL_CERT_FILE and SSL_CERT_DIR for the scope of one case.
class CertEnvironment {
 public:
  // Saves both variables in any case but changes them only when a file is given. The directory is
  // then pointed at a path that does not exist, so that the file is the sole system source. The
  // environment belongs to the whole process, so an instance must be made before the connection
  // whose handshake it is meant for, and two must not overlap unless they are nested.
  explicit CertEnvironment(std::optional<std::string> file) {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* value = std::getenv(name);
      // Copied at once, since a later `setenv` may invalidate the pointer `getenv` gave. A null
      // pointer means unset and is kept apart from a variable set to an empty text.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    if (file) {
      ::setenv("SSL_CERT_FILE", file->c_str(), 1);
      ::setenv("SSL_CERT_DIR", "/nonexistent-cert-dir", 1);
    }
  }
  // Puts back exactly what was there: a variable that was unset is removed and not set to an empty
  // text, which would count as a value.
  ~CertEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // Name and former value for both variables; no value means the variable was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Crosses four served certificates with six trust settings, with one peer for each certificate and
// one connection for each setting. A right pin or `Any` accepts all four certificates, the expired
// one and the one for another host included; a wrong pin refuses all four; the three root settings
// accept only the one the CA issued for this host.
TEST(TdsConnectionPeer, TheServerCertificateIsJudgedByTheTrustSettings) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl): skipped";
  const TestCertificates& certs = TestCertificates::get();
  const std::string rejected = "Error forming TLS connection: the server's certificate was rejected during the TLS "
                               "handshake: ";
  const std::string not_pinned = "Error forming TLS connection: the server certificate is not the pinned one";
  struct Served {
    const char* name;
    const TestCertificate* certificate;
    const char* by_roots;  // the outcome under the CA as a root
  };
  const Served served[] = {
      {"issued by the CA", &certs.server(), "ok"},
      {"self-signed", &certs.self_signed(), "self-signed certificate."},
      {"for another host", &certs.other_host(), "hostname mismatch."},
      {"expired", &certs.expired(), "certificate has expired."},
  };
  const Trust trusts[] = {Trust::Any, Trust::Pin, Trust::WrongPin, Trust::CaBundle, Trust::CaFile, Trust::SystemRoots};
  for (const Served& s : served) {
    TempFolder folder;
    auto peer = start_peer(folder, kAnswered,
                           TdsPeerOptions().with_encryption("Required").with_certificate(s.certificate->cert_path,
                                                                                         s.certificate->key_path));
    // Counts the connections made to this peer. The same number serves as the count of "close"
    // events to wait for and as the session number in the peer's log, so it must rise by one for
    // each connection and start again with each peer.
    int sessions = 0;
    for (const Trust trust : trusts) {
      SCOPED_TRACE(fmt::format("{}, trust {}", s.name, static_cast<int>(trust)));
      ++sessions;
      // The name the certificate is checked against. With it the certificate for another host
      // fails under the root settings, although the socket reaches the same peer.
      Config config = login_config("localhost");
      std::optional<std::string> cert_file;
      switch (trust) {
        case Trust::Any: ASSERT_TRUE(config.trust_cert()); break;
        case Trust::Pin: config.pin_server_certificate(openssl_fingerprint(*s.certificate)); break;
        case Trust::WrongPin: {
          std::string pin = openssl_fingerprint(*s.certificate);
          // Changes one digit and keeps the pin well formed: one ending in "3F" then ends in "30",
          // and one ending in "30" ends in "31". The refusal then comes from the comparison and
          // not from parsing the setting.
          pin.back() = pin.back() == '0' ? '1' : '0';
          config.pin_server_certificate(pin);
          break;
        }
        case Trust::CaBundle:
          // The CA's PEM text given as bytes, where the next case gives a path; both must lead to
          // the same outcome.
          ASSERT_TRUE(config.trust_cert_ca_bundle(
              std::vector<std::uint8_t>(certs.ca().cert_pem.begin(), certs.ca().cert_pem.end())));
          cert_file = folder.write("empty.pem", "").string();
          break;
        case Trust::CaFile:
          ASSERT_TRUE(config.trust_cert_ca(certs.ca().cert_path));
          cert_file = folder.write("empty.pem", "").string();
          break;
        // Nothing is set in `config` here: the CA is trusted only because the environment names
        // its file as the system store.
        case Trust::SystemRoots: cert_file = certs.ca().cert_path.string(); break;
      }
      // The CA sources add to the system roots: an empty system store leaves only them.
      CertEnvironment environment(cert_file);
      PeerClient client;
      auto connection = client.connect(*peer, std::move(config));
      const bool by_roots = trust == Trust::CaBundle || trust == Trust::CaFile || trust == Trust::SystemRoots;
      // Starts from success and is then overridden: the expired certificate under `CaFile` gives
      // the rejection text followed by "certificate has expired.", while under `Pin` it stays
      // "ok".
      std::string expected = "ok";
      if (trust == Trust::WrongPin) expected = not_pinned;
      if (by_roots && std::string_view(s.by_roots) != "ok") expected = rejected + s.by_roots;
      EXPECT_EQ(connection ? std::string("ok") : connection.error().display(), expected);
      if (connection) {
        EXPECT_EQ(client.batch(*connection, "SELECT 1"), "ok");
      }
      // Overwriting the result destroys the connection, and its socket with it, so that the peer
      // sees the close now and not at the end of the scope. The error put in its place is never
      // looked at. After a refusal there is no connection left to destroy and this changes nothing
      // that matters.
      connection = std::unexpected(TdsError::protocol("closed"));
      ASSERT_TRUE(peer->wait_for("close", sessions));
      // A refused server never receives the login.
      EXPECT_EQ(peer->select(fmt::format("len([e for e in events if e['event'] == 'login7' and e['session'] == {}])",
                                         sessions)),
                expected == "ok" ? "1" : "0");
    }
  }
}

// Contexts and decoded certificates are shared between handshakes, what a CA file holds never: a
// file rewritten between two connections is what the second one trusts.
TEST(TdsConnectionPeer, TheNextConnectionTrustsWhatTheCaFileHoldsNow) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl): skipped";
  const TestCertificates& certs = TestCertificates::get();
  TempFolder folder;
  auto peer = start_peer(folder, kAnswered,
                         TdsPeerOptions().with_encryption("Required").with_certificate(certs.server().cert_path,
                                                                                       certs.server().key_path));
  // With an empty system store only `roots.pem` can make the server's certificate acceptable, so
  // each outcome below comes from that file.
  CertEnvironment environment(folder.write("empty.pem", "").string());
  // The second turn puts a certificate in the file that did not issue the server's, and must fail
  // even though the first turn succeeded with the same path. The third restores the CA and must
  // succeed, so a refusal is not remembered either. The pointers refer to texts held by `certs`.
  const struct {
    const std::string* ca_pem;
    const char* expected;
  } turns[] = {
      {&certs.ca().cert_pem, "ok"},
      {&certs.self_signed().cert_pem,
       "Error forming TLS connection: the server's certificate was rejected during the TLS handshake: unable to get "
       "local issuer certificate."},
      {&certs.ca().cert_pem, "ok"},
  };
  int sessions = 0;
  for (const auto& turn : turns) {
    SCOPED_TRACE(fmt::format("connection {}", sessions + 1));
    // The file name is the same in each turn: were it to change, something remembered by path
    // would go unnoticed.
    const auto ca_file = folder.write("roots.pem", *turn.ca_pem);
    Config config = login_config("localhost");
    ASSERT_TRUE(config.trust_cert_ca(ca_file));
    PeerClient client;
    auto connection = client.connect(*peer, std::move(config));
    EXPECT_EQ(connection ? std::string("ok") : connection.error().display(), turn.expected);
    connection = std::unexpected(TdsError::protocol("closed"));
    ASSERT_TRUE(peer->wait_for("close", ++sessions));
  }
}

/// A root, an intermediate it issued, and a client leaf the intermediate issued, in `folder`: the
/// chain a leaf-only client file leaves to the CA sources to complete.
void make_client_chain(const TempFolder& folder) {
  // Leaves `root`, `intermediate` and `client` in the folder, each as a `.pem` and a `.key` file.
  // Throws when openssl fails, so a caller never goes on with half a chain.
  const std::string dir = folder.path().string();
  // The `[dn]` section only satisfies openssl, which wants a name and must not ask for one;
  // `-subj` replaces it in each command. The two extension sections make the difference between a
  // certificate that may sign others and a leaf that may only identify a client.
  const auto config = folder.write("chain.cnf",
                                   "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
                                   "[ca_ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign\n"
                                   "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
                                   "[client_ext]\nbasicConstraints = critical,CA:FALSE\n"
                                   "keyUsage = critical,digitalSignature\nextendedKeyUsage = clientAuth\n"
                                   "authorityKeyIdentifier = keyid\n");
  // Makes a new key and a certificate for it, both named after `name`. Without an issuer the
  // certificate signs itself; with one, `-CA` and `-CAkey` read the files an earlier call left in
  // the same folder.
  const auto issue = [&](const std::string& name, const std::string& extensions, const char* issuer) {
    std::string command = "cd '" + dir + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -sha256 -days 30 -config '" + config.string() + "' -subj /CN=" + name +
                          " -extensions " + extensions + " -keyout " + name + ".key -out " + name + ".pem";
    if (issuer != nullptr) command += fmt::format(" -CA {0}.pem -CAkey {0}.key", issuer);
    if (!run_program(command + " 2>/dev/null")) throw std::runtime_error("openssl failed making " + name);
  };
  // The order matters: making the intermediate reads `root.pem` and `root.key`, and making the
  // client reads the intermediate's pair.
  issue("root", "ca_ext", nullptr);
  issue("intermediate", "ca_ext", "root");
  issue("client", "client_ext", "intermediate");
}

// The client's file holds only its leaf; the intermediate the peer needs to reach its root comes
// from the client's CA sources, which the shared context does not hold.
TEST(TdsConnectionPeer, AClientCertificateChainIsCompletedFromTheCaSources) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl): skipped";
  const TestCertificates& certs = TestCertificates::get();
  TempFolder folder;
  make_client_chain(folder);
  const std::filesystem::path& dir = folder.path();
  // The peer is told only of the root. A leaf issued by the intermediate cannot be traced to it
  // unless the client sends the intermediate along, which is what the first turn proves.
  auto peer = start_peer(folder, kAnswered,
                         TdsPeerOptions()
                             .with_encryption("Required")
                             .with_certificate(certs.server().cert_path, certs.server().key_path)
                             .with_client_ca(dir / "root.pem"));
  CertEnvironment environment(folder.write("empty.pem", "").string());
  // The turn with the certificate goes first, so it is session 1 and the refused one is session 2,
  // as the log checks after the loop assume.
  for (const bool presents : {true, false}) {
    SCOPED_TRACE(presents ? "with the leaf" : "without a certificate");
    Config config = login_config("localhost");
    // This one is for judging the server. The root and the intermediate added next have no part in
    // that; they are there to complete the client's own chain.
    ASSERT_TRUE(config.trust_cert_ca(certs.ca().cert_path));
    ASSERT_TRUE(config.trust_cert_ca(dir / "root.pem"));
    ASSERT_TRUE(config.trust_cert_ca(dir / "intermediate.pem"));
    if (presents) config.client_certificate(dir / "client.pem", dir / "client.key");
    PeerClient client;
    auto connection = client.connect(*peer, std::move(config));
    if (presents) {
      ASSERT_TRUE(connection) << connection.error().display() << "; the peer: "
                              << peer->select("[e['message'] for e in events if e['event'] == 'tls_error']");
      EXPECT_EQ(client.batch(*connection, "SELECT 1"), "ok");
    } else {
      EXPECT_FALSE(connection);
    }
    connection = std::unexpected(TdsError::protocol("closed"));
    ASSERT_TRUE(peer->wait_for("close", presents ? 1 : 2));
  }
  // Session 1 has its TLS and its login. Session 2 has only the TLS error: a client without a
  // certificate never gets as far as a login.
  EXPECT_EQ(peer->select("[[e['event'], e['session']] for e in events if e['event'] in ('tls', 'tls_error', 'login7')]"),
            R"([["tls",1],["login7",1],["tls_error",2]])");
  // Looks for the reason within the message and leaves the rest of its wording open. It shows that
  // session 2 failed for want of a certificate and not for some other cause.
  EXPECT_EQ(peer->select("['PEER_DID_NOT_RETURN_A_CERTIFICATE' in e['message'] for e in events if e['event'] == 'tls_error']"),
            "[true]");
}

// Runs an independent client against the same peer with the same settings. When both sessions
// leave the same trace, the peer's handshake is not something that only this client can complete.
TEST(TdsConnectionPeer, TsqlCompletesTheSameHandshakeWithTheSamePeer) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  if (!has_program("tsql")) GTEST_SKIP() << "tsql is not installed (package freetds-bin): skipped";
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl): skipped";
  const TestCertificates& certs = TestCertificates::get();
  TempFolder folder;
  auto peer = start_peer(
      folder, kAnswered,
      TdsPeerOptions().with_encryption("Required").with_certificate(certs.server().cert_path, certs.server().key_path));
  {
    // The block ends the first connection before `tsql` starts, which makes the session numbers
    // certain: 1 for this client, 2 for `tsql`.
    PeerClient client;
    Config config = login_config("localhost");
    ASSERT_TRUE(config.trust_cert_ca(certs.ca().cert_path));
    auto connection = client.connect(*peer, std::move(config));
    ASSERT_TRUE(connection) << connection.error().display();
    EXPECT_EQ(client.batch(*connection, "SELECT 1"), "ok");
  }
  ASSERT_TRUE(peer->wait_for("close", 1));
  const auto conf = folder.write("freetds.conf", fmt::format("[peer]\n\thost = 127.0.0.1\n\tport = {}\n\ttds version = "
                                                             "7.4\n\tencryption = require\n",
                                                             peer->port()));
  // The line "go" sends the batch and "exit" ends the program, which closes session 2. What `tsql`
  // prints is not compared; the peer's log decides.
  const auto out = run_program("printf 'SELECT 1\\ngo\\nexit\\n' | FREETDSCONF='" + conf.string() +
                               "' TDSVER=7.4 tsql -S peer -U alice -P secret 2>&1");
  ASSERT_TRUE(out);
  ASSERT_TRUE(peer->wait_for("close", 2));
  // Both sessions ran TLS inside PRELOGIN for everything and logged in over it.
  EXPECT_EQ(peer->select("[[e['session'], e['scope']] for e in events if e['event'] == 'tls']"),
            R"([[1,"all"],[2,"all"]])");
  EXPECT_EQ(peer->select("[[e['session'], e['tls']] for e in events if e['event'] == 'login7']"),
            R"([[1,true],[2,true]])");
}

struct LoginAnswerCase {
  const char* name;
  const char* tokens;
  const char* outcome;
};

// Each case scripts the tokens that answer LOGIN7 and compares the resulting text. TLS is left out
// on both sides, so the answer alone decides the outcome.
TEST(TdsConnectionPeer, TheLoginAnswerEndsAtItsDone) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  const char* error =
      R"({"token": "ERROR", "number": 18456, "state": 1, "class": 14, "message": "Login failed for user 'alice'."})";
  const char* second_error = R"({"token": "ERROR", "number": 4060, "class": 11, "message": "Cannot open database."})";
  const char* routing = R"({"token": "ENVCHANGE", "type": "routing", "new": {"protocol": 0, "port": 1444, "server": "replica.example"}})";
  const std::string server_error = "Token error: 'Login failed for user 'alice'.' on server tds-peer executing  on "
                                   "line 1 (code: 18456, state: 1, class: 14)";
  const std::string routed = "Server requested a connection to an alternative address: `replica.example:1444`";
  // The rows fix what wins: the first of two errors, and an error over a routing change even when
  // the routing came first. A DONE with status 2 but no ERROR token still counts as success, an
  // answer without DONE does not, and 511 is one below the smallest packet size accepted. Doubled
  // braces are needed only in the rows that go through `fmt::format`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fmt::format(R"([{{"token": "LOGINACK"}}, {}, {}, {{"token": "DONE", "status": 2}}])", error, second_error),
       server_error},
      {fmt::format(R"([{{"token": "LOGINACK"}}, {}, {{"token": "DONE"}}])", routing), routed},
      {fmt::format(R"([{}, {}, {{"token": "DONE", "status": 2}}])", routing, error), server_error},
      {R"([{"token": "LOGINACK"}, {"token": "ENVCHANGE", "type": "database", "new": "master", "old": "master"}])",
       "Protocol error: Never got DONE token."},
      {R"([{"token": "LOGINACK"}, {"token": "DONE", "status": 2}])", "ok"},
      {R"([{"token": "LOGINACK"}, {"token": "ENVCHANGE", "type": "packet_size", "new": "511", "old": "4096"}, {"token": "DONE"}])",
       "Protocol error: server requested an invalid packet size of 511"},
  };
  for (const auto& [tokens, outcome] : cases) {
    SCOPED_TRACE(tokens);
    TempFolder folder;
    auto peer = start_peer(folder, R"({"version": 1, "encryption": "NotSupported", "login": )" + tokens + "}");
    PeerClient client;
    Config config = login_config();
    config.encryption = EncryptionMode::NotSupported;
    auto connection = client.connect(*peer, std::move(config));
    EXPECT_EQ(connection ? std::string("ok") : connection.error().display(), outcome);
    // Only a `Server` error is asked for its token. The code tells the first error, 18456, from
    // the second, 4060.
    if (!connection && connection.error().kind() == TdsError::Kind::Server) {
      EXPECT_EQ(connection.error().token()->code, 18456u);
    }
  }
}

// PRELOGIN takes id 0 and LOGIN7 id 1, so the 256 batches start at 2. The first 254 of them reach
// 255 and the last two wrap to 0 and 1, which gives the final four ids 254, 255, 0, 1. This counts
// on each message fitting into one packet.
TEST(TdsConnectionPeer, MessagesCarryConsecutivePacketIdsWrappingAfter255) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  TempFolder folder;
  auto peer = start_peer(folder, kAnswered, TdsPeerOptions().with_encryption("NotSupported"));
  PeerClient client;
  Config config = login_config();
  config.encryption = EncryptionMode::NotSupported;
  auto connection = client.connect(*peer, std::move(config));
  ASSERT_TRUE(connection) << connection.error().display();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(client.batch(*connection, "SELECT 1"), "ok");
  // One answer for the login and 256 for the batches.
  ASSERT_TRUE(peer->wait_for("answer", 257));
  EXPECT_EQ(peer->select("[e['id'] for e in events if e['event'] == 'packet' and e['direction'] == 'in'][:3]"),
            "[0,1,2]");
  EXPECT_EQ(peer->select("[e['id'] for e in events if e['event'] == 'packet' and e['direction'] == 'in'][-4:]"),
            "[254,255,0,1]");
}

/// A security package that answers with fixed tokens and counts its releases.
class FakeSecurityContext final : public SecurityContext {
 public:
  // Kept outside the fake and shared with the test, because the context is owned by the code under
  // test and may be gone by the time the test looks.
  struct Record {
    std::vector<std::string> targets;
    std::vector<std::string> challenges;
    int released = 0;
  };
  FakeSecurityContext(std::shared_ptr<Record> record, bool answers) : record_(std::move(record)), answers_(answers) {}
  // The destructor is what counts as a release, so `released` also shows a context that was never
  // destroyed (0) or a second one that was made (2).
  ~FakeSecurityContext() override { ++record_->released; }

  // Without a server token this is the opening leg, and the bytes returned are those expected in
  // LOGIN7 ("4e544c4d01"). With one it is the answer to a challenge, which is noted in hex first,
  // so the record holds it even when no answer is given.
  std::expected<std::optional<std::vector<std::uint8_t>>, TdsError> next_token(
      std::optional<std::span<const std::uint8_t>> server_token) override {
    if (!server_token) return std::vector<std::uint8_t>{'N', 'T', 'L', 'M', 1};
    std::string hex;
    for (const std::uint8_t b : *server_token) hex += fmt::format("{:02x}", b);
    record_->challenges.push_back(hex);
    // A success that holds no token, which is not the same as an error: the caller has to turn it
    // into a failure of its own, as the last case of the test expects.
    if (!answers_) return std::optional<std::vector<std::uint8_t>>();
    return std::vector<std::uint8_t>{'N', 'T', 'L', 'M', 3, 0xAB};
  }

 private:
  std::shared_ptr<Record> record_;
  bool answers_;
};

// The legs are the first token inside LOGIN7, the server's challenge in an SSPI token, and the
// client's reply in a packet of its own. The cases run the exchange through once and break it off
// at each place where it can stop.
TEST(TdsConnectionPeer, IntegratedSignInRunsThreeLegsAndReleasesTheContextOnce) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  struct Case {
    const char* login;  // the answer to LOGIN7
    bool answers;
    const char* outcome;
    const char* sspi_packet;  // hex of the SSPI packet the peer got, or null
  };
  // In the first case the ERROR ahead of the SSPI token does not fail the login, and the second
  // SSPI token must not reach the package: just one challenge is recorded. In the next two no SSPI
  // token comes, and the outcome depends on whether an ERROR did. In the last the package has no
  // reply to give.
  const Case cases[] = {
      {R"([{"token": "INFO", "number": 1, "message": "hello"}, {"token": "ERROR", "number": 1, "class": 16, "message": "ignored"}, {"token": "SSPI", "hex": "4e544c4d02ff"}, {"token": "SSPI", "hex": "00"}])",
       true, "ok", "4e544c4d03ab"},
      {R"([{"token": "INFO", "number": 1, "message": "hello"}, {"token": "DONE"}])", true,
       "Protocol error: Never got SSPI token.", nullptr},
      {R"([{"token": "ERROR", "number": 18452, "class": 14, "message": "Untrusted domain."}, {"token": "DONE"}])", true,
       "Token error: 'Untrusted domain.' on server tds-peer executing  on line 1 (code: 18452, state: 1, class: 14)",
       nullptr},
      {R"([{"token": "SSPI", "hex": "4e544c4d02ff"}])", false,
       "Protocol error: NTLM handshake produced no response to the server challenge", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    TempFolder folder;
    // "login" answers LOGIN7 only. The reply to the challenge gets the "default" answer, whose
    // LOGINACK and DONE complete the sign-in.
    auto peer = start_peer(folder, std::string(R"({"version": 1, "encryption": "Off", "login": )") + c.login +
                                       R"(, "default": [{"token": "LOGINACK"}, {"token": "DONE"}]})");
    auto record = std::make_shared<FakeSecurityContext::Record>();
    PeerClient client;
    Config config = login_config("db.example");
    config.sign_in = Integrated{};
    config.encryption = EncryptionMode::Off;
    ASSERT_TRUE(config.trust_cert());
    // Captures by value, because the provider moves away inside `config`. Each call notes its
    // target, so the check on `targets` also proves that one context was asked for.
    config.security_provider = [record, answers = c.answers](std::string_view target)
        -> std::expected<std::unique_ptr<SecurityContext>, TdsError> {
      record->targets.emplace_back(target);
      return std::make_unique<FakeSecurityContext>(record, answers);
    };
    auto connection = client.connect(*peer, std::move(config));
    EXPECT_EQ(connection ? std::string("ok") : connection.error().display(), c.outcome);
    // Checked while a successful connection is still open: the context must go when the sign-in
    // ends, not when the connection closes. The failed cases must release it just the same.
    EXPECT_EQ(record->released, 1);
    // Built from the configured host and port 1433, although the socket goes to the peer's own
    // port.
    EXPECT_EQ(record->targets, std::vector<std::string>{"MSSQLSvc/db.example:1433"});
    connection = std::unexpected(TdsError::protocol("closed"));
    ASSERT_TRUE(peer->wait_for("close"));
    EXPECT_EQ(peer->select("[[e['sspi'], e['flags']['int_security'], e['tls']] for e in events if e['event'] == 'login7']"),
              R"([["4e544c4d01",1,true]])");
    if (c.sspi_packet != nullptr) {
      EXPECT_EQ(record->challenges, std::vector<std::string>{"4e544c4d02ff"});
      // PRELOGIN 0, LOGIN7 1 (inside TLS), the answer 2 in plain text after the login-only TLS.
      EXPECT_EQ(peer->select("[[e['type'], e['id'], e['tls']] for e in events if e['event'] == 'packet' and "
                             "e['direction'] == 'in' and e['type'] != 18]"),
                R"([[16,1,true],[17,2,false]])");
      EXPECT_EQ(peer->select("[e['hex'] for e in events if e['event'] == 'message']"),
                fmt::format(R"(["{}"])", c.sspi_packet));
    }
  }
}

}  // namespace tds_connection_peer
