// The certificate probe against real servers and the scripted SQL Server peer: the certificate it
// describes agrees with `openssl x509`'s reading of the one the server was given, and a proxy
// between the probe and the server records exactly what the probe sent.
#include "qvr-connect/drivers/certificate_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>
#include <vector>

#include "qvr-connect/tls/tls_client_config.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/openssl_certificate_view.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/tds_peer.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::connect {
namespace certificate_probe_server_test {

namespace asio = boost::asio;
namespace core = tabrix::core;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using Probed = std::expected<connect::CertificateInfo, ConnectorError>;
using tabrix::core::test::has_program;
using tabrix::core::test::MariaDbServer;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TdsPeer;
using tabrix::core::test::TdsPeerOptions;
using tabrix::core::test::TestCertificate;
using tabrix::core::test::TestCertificates;

// Turns spaced hex into bytes: blanks are dropped first, so the grouping in a literal is free,
// then each pair of digits is read in base 16. "12 01 0" gives 0x12 and 0x01, because a last digit
// without a partner is left out. A pair that does not start as a number makes std::stoul throw.
Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  std::string digits;
  for (const char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

/// What `openssl x509` reads of `certificate`, in the description's form.
connect::CertificateInfo openssl_description(const TestCertificate& certificate) {
  // The text must hold exactly one certificate, since only the first is described below. Anything
  // else throws, which gtest reports as a failure of the calling test.
  auto der = read_ca_certificates(certificate.cert_pem);
  if (!der || der->size() != 1) throw std::runtime_error("the test certificate does not read");
  const auto view = tabrix::core::test::openssl_certificate_view(der->front());
  // The fields follow the order of CertificateInfo, as this is aggregate initialization. A
  // certificate without alternative names gives an empty list, and the last field, self-signed, is
  // decided by comparing the subject and issuer texts alone.
  return {view.subject, view.issuer,          view.thumbprint, view.not_before,
          view.not_after, view.names.value_or(std::vector<std::string>{}), view.pem, view.subject == view.issuer};
}

/// Stands between the probe and a server on loopback, passing bytes both ways unchanged and
/// recording what the probe sent. One connection.
class ByteRecordingProxy {
 public:
  ByteRecordingProxy(asio::io_context& io, std::uint16_t target_port)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), client_(io), server_(io),
        target_(asio::ip::make_address("127.0.0.1"), target_port) {
    // The acceptor is already bound to a port the system chose, so port() can be asked for before
    // io runs. The coroutine keeps using this object's members, so the proxy has to stay in place
    // until io has run out of work.
    asio::co_spawn(io, run(), asio::detached);
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] const Bytes& sent() const { return sent_; }

 private:
  // Takes one client, connects onward, and hands each direction to a coroutine of its own. No
  // second accept is started, so once both pumps end nothing of the proxy keeps io running. If the
  // accept or the connect fails, nothing is recorded.
  asio::awaitable<void> run() {
    boost::system::error_code ec;
    client_ = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await server_.async_connect(target_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Both pumps hold references to the member sockets, and they run side by side because either
    // end may speak first. Only the direction from the client to the server is given a record.
    asio::co_spawn(acceptor_.get_executor(), pump(client_, server_, &sent_), asio::detached);
    asio::co_spawn(acceptor_.get_executor(), pump(server_, client_, nullptr), asio::detached);
  }
  // Copies from one socket to the other until a read or a write fails; the end of the stream
  // arrives as a read error too. A null `record` means the bytes are only passed on.
  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, Bytes* record) {
    Bytes buffer(65536);
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // Recorded before it is passed on, so the bytes of a failed write are still in the record.
      // Only the first n bytes of the buffer belong to this read.
      if (record) record->insert(record->end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    // Closing just the sending half passes the end of the stream on while the other direction can
    // still deliver. Without it the far end would go on waiting, and the run in probe_on might not
    // end.
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  tcp::acceptor acceptor_;
  tcp::socket client_;
  tcp::socket server_;
  tcp::endpoint target_;
  // Grows while io runs, so it is complete only after probe_on has returned.
  Bytes sent_;
};

/// The probe of `type` at "localhost" (resolved to 127.0.0.1) on `port`, run to its end on `io`;
/// then `io` runs on until every connection it served has ended.
Probed probe_on(asio::io_context& io, core::SourceType type, std::uint16_t port) {
  // The name is answered from this map, so the test does not depend on how the machine resolves
  // localhost.
  auto resolver = std::make_shared<platform::MapHostResolver>();
  resolver->set("localhost", {asio::ip::make_address("127.0.0.1")});
  core::ConnectionSpec spec;
  spec.source_type = type;
  spec.host = "localhost";
  spec.port = port;
  Probed probed = tabrix::store::test::run_on(io, probe_server_certificate(spec, ProbeOptions{.resolver = resolver, .clock = nullptr}));
  // A stopped io_context returns from run() at once until it is restarted. The second run lets the
  // proxy's pumps finish, so that what they recorded is whole when the test reads it.
  io.restart();
  io.run();
  return probed;
}

/// `bytes` cut into TLS records: each record's content type; empty when they are not whole
/// records to the end.
std::vector<int> tls_record_types(std::span<const std::uint8_t> bytes) {
  std::vector<int> types;
  while (!bytes.empty()) {
    // A record starts with five bytes: the type, two of version, of which the first is 3, and two
    // of length. Empty input never gets here and also gives an empty list, so a caller that must
    // tell the two apart checks the size first.
    if (bytes.size() < 5 || bytes[1] != 0x03) return {};
    // The length is big-endian and leaves out the header. 16 03 01 00 02 AA BB has length 2, takes
    // 7 bytes and adds the type 0x16.
    const std::size_t length = (std::size_t{bytes[3]} << 8) | bytes[4];
    // A record cut short discards the types already found, so a non-empty result means that the
    // bytes were whole records to the end.
    if (bytes.size() < 5 + length) return {};
    types.push_back(bytes[0]);
    bytes = bytes.subspan(5 + length);
  }
  return types;
}

// Asked by the tests that compare with openssl_description; the two tests of a server without TLS
// do without it.
bool oracles_installed() { return TestCertificates::installed() && has_program("date"); }

TEST(CertificateProbeServers, PostgreSqlWithTlsShowsItsCertificateAsOpensslReadsIt) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  if (!oracles_installed()) GTEST_SKIP() << "openssl or date is not installed";
  asio::io_context io;
  const Probed probed = probe_on(io, core::SourceType::PostgreSql, PostgreSqlServer::tls().port());
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_EQ(*probed, openssl_description(TestCertificates::get().server()));
}

TEST(CertificateProbeServers, PostgreSqlWithoutTlsDoesNotOfferIt) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  asio::io_context io;
  const Probed probed = probe_on(io, core::SourceType::PostgreSql, PostgreSqlServer::plain().port());
  ASSERT_FALSE(probed);
  // The whole error is compared, kind and message, so a failure to connect cannot pass for a
  // server that does not offer TLS.
  EXPECT_EQ(probed.error(), connect_error(ConnectorErrorKind::tlsUntrusted, "The server does not offer TLS."));
}

TEST(CertificateProbeServers, MariaDbIsSentTheTlsRequestAndThenOnlyTlsRecords) {
  if (!MariaDbServer::installed()) GTEST_SKIP() << MariaDbServer::missing_message();
  if (!oracles_installed()) GTEST_SKIP() << "openssl or date is not installed";
  MariaDbServer& server = MariaDbServer::shared();
  asio::io_context io;
  // Declared after io, so its sockets are destroyed before the io_context they belong to.
  ByteRecordingProxy proxy(io, server.port());
  const Probed probed = probe_on(io, core::SourceType::MySql, proxy.port());
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_EQ(*probed, openssl_description(TestCertificates::get().server()));

  // Length 32, sequence 1, capabilities 0x00088A00, largest packet 16 MiB, utf8_general_ci, then
  // 23 reserved bytes: and nothing else in the clear, so no user name and no password.
  const Bytes request = from_hex("20000001 008A0800 00000001 21 0000000000000000000000000000000000000000000000");
  // Checks the literal itself, as from_hex would quietly drop an odd digit: a 4-byte packet header
  // and the 32 bytes it announces.
  ASSERT_EQ(request.size(), 36u);
  const Bytes& sent = proxy.sent();
  // Strictly more than 36, so the two cuts at 36 below are in range and something is left to read
  // as TLS.
  ASSERT_GT(sent.size(), 36u);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 36), request);
  const std::vector<int> records = tls_record_types(std::span<const std::uint8_t>(sent).subspan(36));
  ASSERT_FALSE(records.empty()) << "the bytes after the request are not TLS records";
  EXPECT_EQ(records.front(), 0x16);  // the client hello
}

struct PeerCertificateCase {
  std::string what;
  // Points into the certificates of TestCertificates::get(), which are not copied here.
  const TestCertificate* certificate;
};

TEST(CertificateProbeServers, SqlServerPeerShowsEachCertificateThroughPreloginPackets) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  if (!oracles_installed()) GTEST_SKIP() << "openssl or date is not installed";
  const TestCertificates& made = TestCertificates::get();
  const std::vector<PeerCertificateCase> cases = {
      {"issued by the CA", &made.server()},
      {"self-signed", &made.self_signed()},
      {"expired", &made.expired()},
  };
  for (const PeerCertificateCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a peer of its own, because the certificate is fixed by the options the peer
    // starts with.
    TdsPeer peer(TdsPeer::conversation("cross_check.json"),
                 TdsPeerOptions().with_encryption("On").with_certificate(c.certificate->cert_path, c.certificate->key_path));
    asio::io_context io;
    ByteRecordingProxy proxy(io, peer.port());
    const Probed probed = probe_on(io, core::SourceType::SqlServer, proxy.port());
    ASSERT_TRUE(probed) << probed.error().message;
    // The self-signed and the expired certificate have to be described like the issued one: the
    // probe reports what it was shown and does not fail on it.
    EXPECT_EQ(*probed, openssl_description(*c.certificate));

    // An 8-byte packet header with type 0x12, status 1, length 0x001A = 26 and packet id 1, then
    // the options. VERSION lies at 11 with 6 bytes, ENCRYPTION at 17 with 1, then the end mark and
    // the 7 bytes of values: 8 + 11 + 7 = 26.
    const Bytes first = from_hex("12 01 00 1A 00 00 01 00 00 00 0B 00 06 01 00 11 00 01 FF 10 00 00 00 00 00 01");
    ASSERT_GE(proxy.sent().size(), first.size());
    EXPECT_EQ(Bytes(proxy.sent().begin(), proxy.sent().begin() + 26), first);
    // The event log is read only after the peer has seen the close, so a packet that came late
    // would be in it too.
    ASSERT_TRUE(peer.wait_for("close"));
    // The client hello, then the alert that breaks the handshake off: PRELOGIN packets 2 and 3.
    EXPECT_EQ(peer.select("[[e['type'], e['status'], e['id']] for e in events "
                          "if e['event'] == 'packet' and e['direction'] == 'in']"),
              "[[18,1,1],[18,1,2],[18,1,3]]");
    // No login and no statement reached the peer: the probe ends before either.
    EXPECT_EQ(peer.select("[e['event'] for e in events if e['event'] in ('login7', 'sql_batch', 'rpc')]"), "[]");
  }
}

TEST(CertificateProbeServers, SqlServerPeerSplittingItsPreloginAnswerIsReadToItsLastPacket) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  if (!oracles_installed()) GTEST_SKIP() << "openssl or date is not installed";
  struct Case {
    std::string what;
    std::string delivery;
    // Each length includes the 8-byte packet header, and status 1 marks the last packet. A cut at
    // 11 makes payloads of 11 and 19 bytes, so lengths 19 and 27; a cut at 28 makes 28 and 2, so
    // 36 and 10.
    std::string packets;  // the answer's packets as the peer sent them: status, length
  };
  // The peer's answer is 30 bytes: four options and the end (21), VERSION's 6 bytes, ENCRYPTION's
  // at 27, INSTOPT's and MARS's.
  const std::vector<Case> cases = {
      {"cut inside the option list", R"({"cut": [11]})", "[[0,19],[1,27]]"},
      {"cut after the encryption value", R"({"cut": [28]})", "[[0,36],[1,10]]"},
      {"a packet for every byte", R"({"cut_every": 1})", "[" + [] {
         std::string each;
         // Thirty packets of one byte each: 29 with status 0, then the last with status 1, all of
         // length 8 + 1 = 9.
         for (int i = 0; i < 29; ++i) each += "[0,9],";
         return each + "[1,9]";
       }() + "]"},
  };
  const TestCertificate& certificate = TestCertificates::get().server();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TdsPeer peer(TdsPeer::conversation("cross_check.json"),
                 TdsPeerOptions()
                     .with_encryption("On")
                     .with_certificate(certificate.cert_path, certificate.key_path)
                     .with_prelogin_delivery(c.delivery));
    asio::io_context io;
    const Probed probed = probe_on(io, core::SourceType::SqlServer, peer.port());
    // Not an ASSERT, so the packets the peer sent are still checked when the probe fails, which
    // shows whether the peer split its answer as the case asks.
    EXPECT_TRUE(probed) << probed.error().message;
    if (probed) {
      EXPECT_EQ(*probed, openssl_description(certificate));
    }
    ASSERT_TRUE(peer.wait_for("close"));
    // Directions are the peer's own, so "out" is what it sent; this query confirms that the answer
    // really was cut as the case says.
    EXPECT_EQ(peer.select("[[e['status'], e['length']] for e in events "
                          "if e['event'] == 'packet' and e['direction'] == 'out' and e['type'] == 4]"),
              c.packets);
  }
}

TEST(CertificateProbeServers, SqlServerPeerWithoutEncryptionIsRefusedAfterItsAnswer) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  TdsPeer peer(TdsPeer::conversation("cross_check.json"), TdsPeerOptions().with_encryption("NotSupported"));
  asio::io_context io;
  const Probed probed = probe_on(io, core::SourceType::SqlServer, peer.port());
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(), connect_error(ConnectorErrorKind::tlsUntrusted, "The server does not support encryption."));
  ASSERT_TRUE(peer.wait_for("close"));
  // One packet came in, the probe's PRELOGIN: after the refusal no client hello follows.
  EXPECT_EQ(peer.select("[[e['type'], e['id']] for e in events if e['event'] == 'packet' and e['direction'] == 'in']"),
            "[[18,1]]");
  // The probe asked with encryption value 1 and the peer answered 2, the value it gives for
  // NotSupported.
  EXPECT_EQ(peer.select("[[e['encryption'], e['answer']['encryption']] for e in events if e['event'] == 'prelogin']"),
            "[[1,2]]");
}

}  // namespace certificate_probe_server_test
}  // namespace qvr::connect
