// The certificate probe against servers scripted in the test itself, on loopback: what it refuses
// before connecting, how it reads the answers before TLS (the PostgreSQL byte, the MySQL greeting,
// the PRELOGIN answer), the PRELOGIN packets that carry its TLS bytes, and how a silent server
// ends it once the manual clock passes the limit.
#include "qvr-connect/drivers/certificate_probe.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::connect {
namespace certificate_probe_test {

namespace asio = boost::asio;
namespace core = tabrix::core;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using Probed = std::expected<connect::CertificateInfo, ConnectorError>;
using K = ConnectorErrorKind;

// Used both as the limit given to the probe and as the distance the manual clock is moved, so the
// two cannot drift apart. It is counted on that clock; no test waits 15 real seconds.
constexpr auto kLimit = std::chrono::seconds(15);

// A host that is neither a valid DNS name nor an address literal still needs some name for the TLS
// handshake, and "localhost" takes that place.
TEST(ServerNameForHost, DnsNamesAndAddressLiteralsAsTheyAreAndLocalhostForTheRest) {
  using Kind = TlsServerName::Kind;
  // The rows mark the borders of a valid name. A label of 63 characters is kept and one of 64 is
  // not; a hyphen may stand inside a label but not at either end; an underscore is allowed; an
  // address in brackets loses them. The last host is built with an explicit length of 4, since
  // without it the string would stop at the zero byte and become the valid name "db".
  const std::vector<std::pair<std::string, TlsServerName>> cases = {
      {"db1", {Kind::dns, "db1"}},
      {"db1.example.com", {Kind::dns, "db1.example.com"}},
      {"sql_server-2.corp", {Kind::dns, "sql_server-2.corp"}},
      {"127.0.0.1", {Kind::ip, "127.0.0.1"}},
      {"::1", {Kind::ip, "::1"}},
      {"[fe80::1]", {Kind::ip, "fe80::1"}},
      {"2001:db8::5", {Kind::ip, "2001:db8::5"}},
      {"", {Kind::dns, "localhost"}},
      {"two words", {Kind::dns, "localhost"}},
      {"-lead.test", {Kind::dns, "localhost"}},
      {"trail-.test", {Kind::dns, "localhost"}},
      {"a..b", {Kind::dns, "localhost"}},
      {"Zürich.test", {Kind::dns, "localhost"}},
      {std::string(64, 'a') + ".test", {Kind::dns, "localhost"}},
      {std::string(63, 'a') + ".test", {Kind::dns, std::string(63, 'a') + ".test"}},
      {std::string("db\0x", 4), {Kind::dns, "localhost"}},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(server_name_for_host(host), name) << host;
}

/// An answer's payload: its option list (entries and the 0xFF that ends it) and then its data.
Bytes prelogin_answer(Bytes options, const Bytes& data) {
  // Offsets in the option list count from the start of the payload, so a caller must add up the
  // list's own length: 5 bytes for each entry and 1 for the 0xFF. One entry puts the data at 6,
  // two put it at 11.
  options.insert(options.end(), data.begin(), data.end());
  return options;
}

TEST(PreloginAnswer, OffersEncryptionOnlyWithAnEncryptionValueOtherThanNotSupported) {
  struct Case {
    std::string what;
    Bytes payload;
    bool offers;
  };
  // VERSION at 11 (6 bytes), ENCRYPTION at 17 (1 byte), as a server answers.
  const auto answer = [](std::uint8_t encryption) {
    return prelogin_answer({0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF},
                           {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, encryption});
  };
  // With a single entry the payload is 7 bytes long, so an offset of 0x40 lies outside it, and a
  // length of 2 at offset 6 would need an eighth byte. In the row with two encryption entries the
  // first points at 0x02 in byte 11 and the second at 0x01 in byte 12; the answer is false because
  // the first one decides.
  const std::vector<Case> cases = {
      {"off", answer(0x00), true},
      {"on", answer(0x01), true},
      {"not supported", answer(0x02), false},
      {"required", answer(0x03), true},
      {"the encryption data alone, at its offset", prelogin_answer({0x01, 0x00, 0x06, 0x00, 0x01, 0xFF}, {0x00}), true},
      {"encryption data past the payload", prelogin_answer({0x01, 0x00, 0x40, 0x00, 0x01, 0xFF}, {0x01}), false},
      {"encryption data one byte too long", prelogin_answer({0x01, 0x00, 0x06, 0x00, 0x02, 0xFF}, {0x01}), false},
      {"encryption of length 0", prelogin_answer({0x01, 0x00, 0x06, 0x00, 0x00, 0xFF}, {0x01}), false},
      {"no encryption entry", prelogin_answer({0x00, 0x00, 0x06, 0x00, 0x01, 0xFF}, {0x01}), false},
      {"the list ends before it", prelogin_answer({0xFF, 0x01, 0x00, 0x06, 0x00, 0x01}, {0x01}), false},
      {"an entry cut short", Bytes{0x01, 0x00, 0x05, 0x00}, false},
      {"the first encryption entry counts",
       prelogin_answer({0x01, 0x00, 0x0B, 0x00, 0x01, 0x01, 0x00, 0x0C, 0x00, 0x01, 0xFF}, {0x02, 0x01}), false},
      {"empty", Bytes{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(prelogin_answer_offers_encryption(c.payload), c.offers) << c.what;
}

// ----------------------------------------------------------------------------- scripted servers

/// A loopback listener whose connections each run `script`; it counts them. A script sets `quiet`
/// when it has read the client's first TLS bytes (or its request, for a server that never
/// answers) and will say nothing more: from then on the probe only waits for the clock.
class ScriptedServer {
 public:
  using Script = std::function<asio::awaitable<void>(tcp::socket&, bool& quiet)>;
  // Port 0 lets the system choose a free port, which port() then reports, so tests that run side
  // by side do not compete for one.
  ScriptedServer(asio::io_context& io, Script script)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script_(std::move(script)) {
    // Accepting begins once io runs. The detached coroutines use this object's members, so it has
    // to stay alive for as long as io is being run.
    asio::co_spawn(io, accept_all(), asio::detached);
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Lets a test check that a refusal came before any connection was made.
  [[nodiscard]] int connections() const { return connections_; }
  [[nodiscard]] bool quiet() const { return quiet_; }

 private:
  asio::awaitable<void> accept_all() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // An error, such as the acceptor being closed, ends the loop quietly instead of throwing
      // into the detached coroutine.
      if (ec) co_return;
      ++connections_;
      // Runs separately from the accept loop, so a script that waits for its client does not hold
      // up the next connection.
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  // The socket is taken by value and so lives in this coroutine's frame. The script gets a mere
  // reference to it, which stays valid because this frame waits for the script to finish.
  asio::awaitable<void> serve(tcp::socket socket) { co_await script_(socket, quiet_); }

  tcp::acceptor acceptor_;
  Script script_;
  int connections_ = 0;
  // Shared by all connections of the server: once one script has set it, it stays set.
  bool quiet_ = false;
};

// Gives fewer than n bytes if the client closes first: the read then ends with an error, and the
// result is cut to what had arrived. The scripts use it mainly as a point to wait at and discard
// the bytes.
asio::awaitable<Bytes> read_some_exactly(tcp::socket& socket, std::size_t n) {
  Bytes bytes(n);
  boost::system::error_code ec;
  const std::size_t got =
      co_await asio::async_read(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  bytes.resize(got);
  co_return bytes;
}

// Taking the bytes by value keeps the buffer alive in the coroutine's frame until the write is
// done. A write error is dropped, because the probe may already have hung up when a script
// answers.
asio::awaitable<void> send_bytes(tcp::socket& socket, Bytes bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
}

/// Reads until the client closes.
asio::awaitable<void> drain(tcp::socket& socket) {
  // What arrives is thrown away; the point is to keep the connection open. If a script returned
  // instead, its socket would be closed, and the probe would see the end of the stream where the
  // case wants silence.
  Bytes buffer(4096);
  for (;;) {
    boost::system::error_code ec;
    co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

core::ConnectionSpec spec_of(core::SourceType type, std::string host, std::uint16_t port) {
  core::ConnectionSpec spec;
  spec.source_type = type;
  spec.host = std::move(host);
  spec.port = port;
  return spec;
}

/// Runs the probe of `spec` on `io` with `clock`; once `ready_to_advance` holds and the probe waits
/// on the clock, moves the clock past the limit (once).
Probed run_probe(asio::io_context& io, const core::ConnectionSpec& spec, std::shared_ptr<platform::ManualClock> clock,
                 std::shared_ptr<platform::HostResolver> resolver, const std::function<bool()>& ready_to_advance = {}) {
  // Empty means that the probe is still running, which is different from a probe that has ended
  // with an error.
  std::optional<Probed> result;
  ProbeOptions options{.resolver = std::move(resolver), .clock = clock, .limit = kLimit};
  asio::co_spawn(io, probe_server_certificate(spec, std::move(options)), [&](std::exception_ptr e, Probed probed) {
    // An exception thrown here leaves through the run call in the loop below and so fails the
    // test.
    if (e) std::rethrow_exception(e);
    result = std::move(probed);
  });
  // A context that has run out of work stays stopped, and its run functions return at once until
  // it is restarted.
  io.restart();
  bool advanced = false;
  // Counts rounds in a row in which no handler ran. With 100 ms for each, a stuck probe is given
  // up after about 10 seconds of real time; a single handler sets the count back to 0.
  for (int idle = 0; !result && idle < 100;) {
    // Both conditions matter because the clock is moved just once. Moved before the server has
    // fallen silent, it could cut off an earlier stage than the one under test; moved before the
    // probe waits on the clock, the step could be missed and the probe would never end.
    if (!advanced && ready_to_advance && ready_to_advance() && clock->waiting() > 0) {
      clock->advance(kLimit + std::chrono::seconds(1));
      advanced = true;

    }
    // run_one_for returns the number of handlers it ran, 0 or 1, so 0 means that the whole round
    // passed without work.
    idle = io.run_one_for(std::chrono::milliseconds(100)) == 0 ? idle + 1 : 0;

  }
  // Turns a probe that hangs into a failing test instead of a test run that never finishes.
  if (!result) throw std::logic_error("the probe never ended");
  return std::move(*result);
}

std::shared_ptr<platform::MapHostResolver> loopback_resolver() {
  auto resolver = std::make_shared<platform::MapHostResolver>();
  resolver->set("db.test", {asio::ip::make_address("127.0.0.1")});
  // The harmless address comes first, so a check that looked at the first address alone would let
  // this host through.
  resolver->set("meta.test", {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("169.254.169.254")});
  // Known to the resolver but without any address; "nowhere.test", used below, is not entered at
  // all. Both must end in the same kind of error.
  resolver->set("none.test", {});
  return resolver;
}

TEST(ProbeServerCertificate, RefusesBeforeConnectingWhatItMustNotProbe) {
  struct Case {
    std::string what;
    core::SourceType type;
    std::string host;
    ConnectorError error;
  };
  // The messages show the host as the probe cleaned it: " .. " shrinks to nothing and
  // "nowhere.test." loses its final dot. The Oracle and ODBC rows use a host that resolves to
  // loopback, so the refusal can come from the type alone.
  const std::vector<Case> cases = {
      {"only dots and blanks", core::SourceType::PostgreSql, " .. ",
       connect_error(K::invalidInput, "The server name is empty.")},
      {"a name that does not resolve", core::SourceType::PostgreSql, "nowhere.test.",
       connect_error(K::unreachable, "'nowhere.test' could not be found from this computer.")},
      {"a name without addresses", core::SourceType::MySql, "none.test",
       connect_error(K::unreachable, "'none.test' could not be found from this computer.")},
      {"one of two addresses is a metadata address", core::SourceType::SqlServer, "meta.test",
       connect_error_from_kind(K::hostRefused)},
      {"Oracle", core::SourceType::Oracle, "db.test",
       connect_error(K::operationNotAllowed, "This connection's client manages its own TLS.")},
      {"ODBC", core::SourceType::Odbc, "db.test",
       connect_error(K::operationNotAllowed, "This connection's client manages its own TLS.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    // Here to be avoided: the probe is given this server's real port, so a connection made in
    // spite of the refusal would have somewhere to arrive and be counted.
    ScriptedServer server(io, [](tcp::socket& s, bool&) { return drain(s); });
    auto clock = std::make_shared<platform::ManualClock>();
    // No condition for moving the clock is passed, so it stands still and none of these errors can
    // come from the time limit.
    const Probed probed = run_probe(io, spec_of(c.type, c.host, server.port()), clock, loopback_resolver());
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error(), c.error);
    EXPECT_EQ(server.connections(), 0);
  }
}

TEST(ProbeServerCertificate, TheDefaultPortOfEachTypeIsResolved) {
  for (const auto& [type, port] : std::vector<std::pair<core::SourceType, std::uint16_t>>{
           {core::SourceType::SqlServer, 1433}, {core::SourceType::PostgreSql, 5432}, {core::SourceType::MySql, 3306}}) {
    asio::io_context io;
    auto clock = std::make_shared<platform::ManualClock>();
    auto resolver = std::make_shared<platform::MapHostResolver>();
    // A metadata address makes the probe stop right after the lookup, so no connection to a
    // default port is attempted. The test is about what the resolver was asked.
    resolver->set("db.test", {asio::ip::make_address("169.254.169.254")});
    (void)run_probe(io, spec_of(type, "db.test..", 0), clock, resolver);
    // A port of 0 in the connection was replaced by the type's default before the lookup, and the
    // two trailing dots of the host were removed.
    EXPECT_EQ(resolver->asked(), (std::vector<platform::MapHostResolver::Lookup>{{"db.test", port}}));
  }
}

// One exchange played by the server and the error the probe must end with. None of these cases
// gets as far as a certificate.
struct NegotiationCase {
  std::string what;
  core::SourceType type;
  ScriptedServer::Script script;
  ConnectorError error;
  bool silent = false;  // the server stays silent: the clock is moved past the limit
};

// Builds the packet up to the low half of the capabilities and the two fields after it, which is
// enough to tell whether TLS is offered.
Bytes mysql_greeting(std::uint16_t low_capabilities) {
  Bytes payload{10};
  for (char c : std::string("10.11.6-MariaDB")) payload.push_back(static_cast<std::uint8_t>(c));
  payload.push_back(0);
  payload.insert(payload.end(), {1, 0, 0, 0});                   // connection id
  payload.insert(payload.end(), {1, 2, 3, 4, 5, 6, 7, 8, 0});    // scramble, filler
  // The low byte goes first: 0xF7FF is sent as FF F7.
  payload.push_back(static_cast<std::uint8_t>(low_capabilities));
  payload.push_back(static_cast<std::uint8_t>(low_capabilities >> 8));
  payload.insert(payload.end(), {45, 2, 0});                     // character set, status
  // A MySQL packet starts with a 3-byte length, low byte first, and a sequence number. Just the
  // lowest length byte is filled in, so the payload must stay below 256 bytes; here it is 35.
  Bytes packet{static_cast<std::uint8_t>(payload.size()), 0, 0, 0};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

Bytes prelogin_reply(Bytes payload, std::optional<std::uint16_t> length = std::nullopt) {
  // The length in a packet header includes the 8 bytes of the header itself: the 18-byte payload
  // of encryption_answer gives 26, sent high byte first as 00 1A. Passing `length` announces
  // something other than what is sent.
  const std::uint16_t total = length.value_or(static_cast<std::uint16_t>(payload.size() + 8));
  Bytes packet{0x04, 0x01, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total), 0, 0, 1, 0};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

Bytes encryption_answer(std::uint8_t encryption) {
  // The payload is 18 bytes, 11 of option list and 7 of data, and the encryption value is its last
  // byte.
  return prelogin_answer({0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF},
                         {0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, encryption});
}

/// `payload` as two packets, the first `first` bytes without the end-of-message bit, the rest
/// with it.
Bytes split_reply(const Bytes& payload, std::size_t first) {
  Bytes packets = prelogin_reply(Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(first)));
  // Byte 1 of the header is the status. Clearing the bit that prelogin_reply set tells the client
  // that the message goes on in the next packet.
  packets[1] = 0x00;
  const Bytes last = prelogin_reply(Bytes(payload.begin() + static_cast<std::ptrdiff_t>(first), payload.end()));
  // Each part has a header of its own, so splitting 18 bytes at 11 gives packets of 19 and 15
  // bytes.
  packets.insert(packets.end(), last.begin(), last.end());
  return packets;
}

TEST(ProbeServerCertificate, AnswersBeforeTlsAndTheirFailures) {
  // The expected error depends on how far the exchange got. A server that declines gives one of
  // these first two messages, and a connection closed before the answer is complete counts as
  // unreachable. Silence before the answer is a timeout, but once TLS has begun, both silence and
  // a close are reported as a missing certificate.
  const auto no_tls = connect_error(K::tlsUntrusted, "The server does not offer TLS.");
  const auto no_encryption = connect_error(K::tlsUntrusted, "The server does not support encryption.");
  const auto unreachable = connect_error_from_kind(K::unreachable);
  const auto late = connect_error_from_kind(K::timeout);
  const auto no_certificate = connect_error(K::tlsUntrusted, "The server did not present a certificate.");
  using T = core::SourceType;
  const std::vector<NegotiationCase> cases = {
      {"PostgreSQL answers N", T::PostgreSql,
       [](tcp::socket& s, [[maybe_unused]] bool& quiet) -> asio::awaitable<void> {
         (void)co_await read_some_exactly(s, 8);
         // The 8 bytes read before this are the whole PostgreSQL request for TLS. The answer is
         // one bare byte, with no length or framing around it.
         Bytes answer{'N'};
         co_await send_bytes(s, std::move(answer));
         co_await drain(s);
       },
       no_tls},
      {"PostgreSQL closes without answering", T::PostgreSql,
       [](tcp::socket& s, [[maybe_unused]] bool& quiet) -> asio::awaitable<void> {
         (void)co_await read_some_exactly(s, 8);
         // The request was read in full first, so the probe finds the end of the stream where it
         // expects the answering byte.
         s.close();
       },
       unreachable},
      {"PostgreSQL never answers", T::PostgreSql,
       [](tcp::socket& s, bool& quiet) -> asio::awaitable<void> {
         (void)co_await read_some_exactly(s, 1);
         // A single byte proves that the request has been sent, so from here the probe can do
         // nothing but wait for the answer.
         quiet = true;
         co_await drain(s);
       },
       late, true},
      {"PostgreSQL agrees to TLS and then says nothing", T::PostgreSql,
       [](tcp::socket& s, [[maybe_unused]] bool& quiet) -> asio::awaitable<void> {
         (void)co_await read_some_exactly(s, 8);
         // With S the server agrees, and the client's next bytes already belong to the TLS
         // handshake.
         Bytes answer{'S'};
         co_await send_bytes(s, std::move(answer));
         (void)co_await read_some_exactly(s, 5);  // the client hello's record header
         // Set after the start of the client hello has been seen. If it were set sooner, the clock
         // could run out while the probe still waited for the S, and the case would end as a
         // timeout instead.
         quiet = true;
         co_await drain(s);
       },
       no_certificate, true},
      {"MySQL without the TLS capability", T::MySql,
       [](tcp::socket& s, [[maybe_unused]] bool& quiet) -> asio::awaitable<void> {
         // Sets each low capability bit except 0x0800, the one by which a MySQL server offers TLS.
         Bytes sent = mysql_greeting(0xF7FF);
         co_await send_bytes(s, std::move(sent));
         co_await drain(s);
       },
       no_tls},
      {"MySQL greeting cut short", T::MySql,
       [](tcp::socket& s, [[maybe_unused]] bool& quiet) -> asio::awaitable<void> {
         Bytes greeting = mysql_greeting(0xFFFF);
         // The header still announces 35 payload bytes, but only 32 follow before the close, so
         // the probe is left waiting for the rest of a greeting that never comes.
         greeting.resize(greeting.size() - 3);
         co_await send_bytes(s, greeting);
         s.close();
       },
       unreachable},
      {"MySQL greeting announced longer than a greeting can be", T::MySql,
       [](tcp::socket& s, bool& quiet) -> asio::awaitable<void> {
         // A whole greeting offering TLS, padded past the bound: it is refused on its header.
         Bytes greeting = mysql_greeting(0xFFFF);
         greeting.resize(4 + kMaxMySqlGreeting + 1);
         // The three length bytes are sent low byte first, so 01 00 01 announces 0x010001, which
         // is 65537 bytes.
         greeting[0] = 0x01, greeting[1] = 0x00, greeting[2] = 0x01;
         co_await send_bytes(s, std::move(greeting));
         // Allows the clock to pass the limit if the probe is still waiting, and the outcome
         // expected here is the refusal, not the timeout.
         quiet = true;
         co_await drain(s);
       },
       no_tls, true},
      {"MySQL greeting without a zero byte", T::MySql,
       [](tcp::socket& s, [[maybe_unused]] bool& quiet) -> asio::awaitable<void> {
         // The header announces 5 bytes: the protocol version 10 and four bytes of a server
         // version that has no terminating zero. The fields after the version string can be found
         // only by that zero, so the capabilities cannot be located.
         Bytes greeting{5, 0, 0, 0, 10, 1, 1, 1, 1};
         co_await send_bytes(s, std::move(greeting));
         co_await drain(s);
       },
       no_tls},
      {"SQL Server: not supported", T::SqlServer,
       [](tcp::socket& s, [[maybe_unused]] bool& quiet) -> asio::awaitable<void> {
         (void)co_await read_some_exactly(s, 26);
         // The 26 bytes read before this are the client's whole PRELOGIN packet. Reading exactly
         // that many matters in the later scripts, where the next 8 bytes are taken for the header
         // of the following packet.
         Bytes sent = prelogin_reply(encryption_answer(0x02));
         co_await send_bytes(s, std::move(sent));
         co_await drain(s);
       },
       no_encryption},
      {"SQL Server: encryption data past the payload", T::SqlServer,
       [](tcp::socket& s, [[maybe_unused]] bool& quiet) -> asio::awaitable<void> {
         (void)co_await read_some_exactly(s, 26);
         // The entry points at offset 64 of a payload that is 7 bytes long. An answer that cannot
         // be read this way ends like one that says no.
         Bytes reply = prelogin_reply(prelogin_answer({0x01, 0x00, 0x40, 0x00, 0x01, 0xFF}, {1}));
         co_await send_bytes(s, std::move(reply));
         co_await drain(s);
       },
       no_encryption},
      {"SQL Server: a length below 8 carries no payload", T::SqlServer,
       [](tcp::socket& s, [[maybe_unused]] bool& quiet) -> asio::awaitable<void> {
         (void)co_await read_some_exactly(s, 26);
         // The announced 4 is less than the header's own 8 bytes, so the answer counts as empty,
         // and an empty option list offers no encryption.
         Bytes sent = prelogin_reply({}, 4);
         co_await send_bytes(s, std::move(sent));
         co_await drain(s);
       },
       no_encryption},
      {"SQL Server: the answer ends mid-payload", T::SqlServer,
       [](tcp::socket& s, [[maybe_unused]] bool& quiet) -> asio::awaitable<void> {
         (void)co_await read_some_exactly(s, 26);
         Bytes reply = prelogin_reply(encryption_answer(0x01));
         // The header says 26 bytes and 24 are sent. The missing two include the encryption value,
         // but the probe must fail on the early end and not judge the part it has.
         reply.resize(reply.size() - 2);
         co_await send_bytes(s, reply);
         s.close();
       },
       unreachable},
      {"SQL Server: the answer in two packets, 11 bytes and 7, goes on to TLS", T::SqlServer,
       [](tcp::socket& s, [[maybe_unused]] bool& quiet) -> asio::awaitable<void> {
         (void)co_await read_some_exactly(s, 26);
         // The cut falls exactly between the option list and its data, so the encryption value at
         // offset 17 arrives in the second packet. It is found only if the probe joins the
         // payloads before it looks up offsets.
         Bytes sent = split_reply(encryption_answer(0x01), 11);
         co_await send_bytes(s, std::move(sent));
         (void)co_await read_some_exactly(s, 8);  // the client hello's packet header
         s.close();
       },
       no_certificate},
      {"SQL Server: the answer ends after a packet that does not end it", T::SqlServer,
       [](tcp::socket& s, [[maybe_unused]] bool& quiet) -> asio::awaitable<void> {
         (void)co_await read_some_exactly(s, 26);
         Bytes sent = split_reply(encryption_answer(0x01), 11);
         // Keeps the first packet alone: 8 bytes of header and 11 of payload. Its status promises
         // more, so the close that follows comes in the middle of the message.
         sent.resize(8 + 11);
         co_await send_bytes(s, std::move(sent));
         s.close();
       },
       unreachable},
      {"SQL Server never answers the PRELOGIN", T::SqlServer,
       [](tcp::socket& s, bool& quiet) -> asio::awaitable<void> {
         (void)co_await read_some_exactly(s, 1);
         // The PRELOGIN has begun to arrive and gets no reply, which leaves the clock as the one
         // thing that can end the probe.
         quiet = true;
         co_await drain(s);
       },
       late, true},
      {"SQL Server answers required and then says nothing", T::SqlServer,
       [](tcp::socket& s, [[maybe_unused]] bool& quiet) -> asio::awaitable<void> {
         (void)co_await read_some_exactly(s, 26);
         Bytes sent = prelogin_reply(encryption_answer(0x03));
         co_await send_bytes(s, std::move(sent));
         (void)co_await read_some_exactly(s, 8);  // the client hello's packet header
         // The client hello is already on its way at this point, so the silence falls within the
         // TLS handshake and is reported as a missing certificate, not as a timeout.
         quiet = true;
         co_await drain(s);
       },
       no_certificate, true},
      {"SQL Server closes after its answer", T::SqlServer,
       [](tcp::socket& s, [[maybe_unused]] bool& quiet) -> asio::awaitable<void> {
         (void)co_await read_some_exactly(s, 26);
         // Even the value 0x00, "off", counts as an offer of encryption, so the probe goes on to
         // TLS and the close hits it during the handshake.
         Bytes sent = prelogin_reply(encryption_answer(0x00));
         co_await send_bytes(s, std::move(sent));
         (void)co_await read_some_exactly(s, 8);
         s.close();
       },
       no_certificate},
  };
  for (const NegotiationCase& c : cases) {
    SCOPED_TRACE(c.what);

    // A new context, server and clock for each case, so that coroutines still waiting and a clock
    // already moved do not reach into the next one.
    asio::io_context io;
    ScriptedServer server(io, c.script);
    auto clock = std::make_shared<platform::ManualClock>();
    // For cases that are not marked silent the condition stays false and the clock never moves. If
    // such a probe stalls, run_probe throws, and the stall cannot pass for an expected error.
    const Probed probed = run_probe(io, spec_of(c.type, "db.test", server.port()), clock, loopback_resolver(),
                                    [&] { return c.silent && server.quiet(); });
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error(), c.error);
  }
}

// ----------------------------------------------------------------------------- PRELOGIN packets

struct SocketPair {
  // Declared first because both sockets are built on it; members are destroyed in reverse order,
  // so it also outlives them.
  asio::io_context io;
  tcp::socket client{io};
  tcp::socket server{io};
  SocketPair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A blocking connect before the accept works on one thread, because the system completes the
    // connection in the listener's queue.
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
};

// The header fields that vary between packets, with the length including the 8 header bytes.
// read_packets checks the remaining header bytes itself, as they must be 0.
struct SeenPacket {
  std::uint8_t type, status;
  std::uint16_t length;
  std::uint8_t id;
  friend bool operator==(const SeenPacket&, const SeenPacket&) = default;
};

// Reads with blocking calls and so waits for exactly `count` packets; asking for more than were
// sent would hang the test.
std::vector<SeenPacket> read_packets(tcp::socket& socket, std::size_t count) {
  std::vector<SeenPacket> seen;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes header(8);
    asio::read(socket, asio::buffer(header));
    const std::uint16_t length = static_cast<std::uint16_t>((header[2] << 8) | header[3]);
    // Counts on a length of at least 8, since the subtraction is unsigned.
    Bytes payload(length - 8u);
    asio::read(socket, asio::buffer(payload));
    EXPECT_EQ(header[4], 0);
    EXPECT_EQ(header[5], 0);
    EXPECT_EQ(header[7], 0);
    seen.push_back({header[0], header[1], length, header[6]});
  }
  return seen;
}

TEST(PreloginProbeStream, PacketIdsCountFromTwoAndWrapAfter255) {
  SocketPair pair;
  PreloginProbeStream stream(pair.client);
  tabrix::store::test::run_on(pair.io, [&]() -> asio::awaitable<void> {
    // Nothing is read from the other end until all writes are done, so the 300 packets of 9 bytes,
    // 2700 in all, have to fit into the socket buffers.
    for (int i = 0; i < 300; ++i) {
      const std::uint8_t byte = static_cast<std::uint8_t>(i);
      const bool written = co_await stream.write(std::span<const std::uint8_t>(&byte, 1));
      EXPECT_TRUE(written);
    }
  }());
  const std::vector<SeenPacket> seen = read_packets(pair.server, 300);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The first write carries id 2. Write 253 gets id 255, write 254 wraps to 0, and the last one,
    // 299, gets 301 % 256 = 45. The length 9 is the header and the one byte written.
    EXPECT_EQ(seen[i], (SeenPacket{0x12, 0x01, 9, static_cast<std::uint8_t>((i + 2) % 256)})) << i;
  }
}

TEST(PreloginProbeStream, AWriteGoesOutIn16KiBPacketsAndAReadGivesOnePacketsPayload) {
  SocketPair pair;
  PreloginProbeStream stream(pair.client);
  Bytes flight(40000);
  for (std::size_t i = 0; i < flight.size(); ++i) flight[i] = static_cast<std::uint8_t>(i % 251);
  tabrix::store::test::run_on(pair.io, [&]() -> asio::awaitable<void> {
    const bool written = co_await stream.write(flight);
    EXPECT_TRUE(written);
  }());
  // 40000 bytes make two full payloads of 16384 and a rest of 7232, so the lengths with headers
  // are 16392, 16392 and 7240. The ids go on from 2 across the packets of one write, and each
  // packet has the end-of-message status.
  EXPECT_EQ(read_packets(pair.server, 3), (std::vector<SeenPacket>{{0x12, 0x01, 16392, 2},
                                                                   {0x12, 0x01, 16392, 3},
                                                                   {0x12, 0x01, 40000 - 32768 + 8, 4}}));

  // The server's packets: a TLS payload, one whose length is below 8, an empty one; then the end.
  asio::write(pair.server, asio::buffer(Bytes{0x04, 0x01, 0x00, 0x0B, 0, 0, 1, 0, 0x16, 0x03, 0x03}));
  // A length of 3 cannot even cover the header. The reader must take it as a packet without
  // payload and find the next header right behind these 8 bytes.
  asio::write(pair.server, asio::buffer(Bytes{0x12, 0x01, 0x00, 0x03, 0, 0, 2, 0}));
  asio::write(pair.server, asio::buffer(Bytes{0x12, 0x01, 0x00, 0x08, 0, 0, 3, 0}));
  // Closes the sending direction alone, so the client still receives the three packets and then
  // the end of the stream.
  pair.server.shutdown(tcp::socket::shutdown_send);
  std::vector<std::optional<Bytes>> reads;
  tabrix::store::test::run_on(pair.io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) reads.push_back(co_await stream.read());
  }());
  // An empty packet and the end of the stream must stay distinguishable: the first gives empty
  // bytes, the second no value.
  EXPECT_EQ(reads, (std::vector<std::optional<Bytes>>{Bytes{0x16, 0x03, 0x03}, Bytes{}, Bytes{}, std::nullopt}));
}

// A TLS server in memory as the probe's stream; each write notes whether the thread's OpenSSL
// error queue held anything while the probe waited on it.
class QueueWatchingTlsStream final : public ProbeStream {
 public:
  explicit QueueWatchingTlsStream(const tabrix::core::test::TestCertificate& certificate)
      : context_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_file(context_, certificate.cert_path.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_, certificate.key_path.c_str(), SSL_FILETYPE_PEM);
    ssl_ = SSL_new(context_);
    incoming_ = BIO_new(BIO_s_mem());
    outgoing_ = BIO_new(BIO_s_mem());
    // An empty memory BIO would otherwise report the end of the stream. With -1 it asks for a
    // retry, so the server's handshake pauses until the next write brings more bytes.
    BIO_set_mem_eof_return(incoming_, -1);
    // Hands both BIOs over to the SSL object, which is why the destructor frees that object and
    // the context but not the BIOs.
    SSL_set_bio(ssl_, incoming_, outgoing_);
    // SSL_do_handshake has to know which side it plays; this makes it the server.
    SSL_set_accept_state(ssl_);
  }
  ~QueueWatchingTlsStream() override {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  QueueWatchingTlsStream(const QueueWatchingTlsStream&) = delete;
  QueueWatchingTlsStream& operator=(const QueueWatchingTlsStream&) = delete;

  asio::awaitable<bool> write(std::span<const std::uint8_t> bytes) override {
    // Peeking leaves the queue as it is, and the flag stays set once a single write has found an
    // error. It has to come first, before the server's own handshake step below can add errors to
    // the same thread's queue.
    queue_held_errors_ = queue_held_errors_ || ERR_peek_error() != 0;
    ++writes_;
    // The client's bytes go straight into the server's input, and the handshake step that follows
    // puts the reply into outgoing_, where the next read() picks it up.
    BIO_write(incoming_, bytes.data(), static_cast<int>(bytes.size()));
    (void)SSL_do_handshake(ssl_);
    // The server's own complaints (the client's alert) are not the probe's.
    ERR_clear_error();
    co_return true;
  }
  asio::awaitable<std::optional<Bytes>> read() override {
    // Takes all that the server has pending in one piece, which may hold several TLS records.
    Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(outgoing_)));
    // The server produces output only while a write is handled, so when nothing is pending nothing
    // more would come, and the stream reports its end.
    if (out.empty()) co_return std::nullopt;
    BIO_read(outgoing_, out.data(), static_cast<int>(out.size()));
    co_return out;
  }

  bool queue_held_errors_ = false;
  int writes_ = 0;

 private:
  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
  BIO* incoming_ = nullptr;
  BIO* outgoing_ = nullptr;
};

TEST(CaptureServerCertificate, LeavesNoErrorOnTheThreadsQueueWhileItWaits) {
  using tabrix::core::test::TestCertificates;
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl): skipped";
  const auto& certificate = TestCertificates::get().server();
  // The queue belongs to the thread and may still hold errors from tests that ran earlier on it;
  // without this the first write could blame the probe for them.
  ERR_clear_error();
  QueueWatchingTlsStream stream(certificate);
  asio::io_context io;
  platform::ManualClock clock;
  std::optional<Probed> probed;
  tabrix::store::test::run_on(io, [&]() -> asio::awaitable<void> {
    // The manual clock is never moved in this test, so the deadline cannot be reached and the
    // exchange ends by itself.
    auto capturing = capture_server_certificate(stream, "localhost", clock, clock.now() + kLimit);
    probed.emplace(co_await std::move(capturing));
  }());
  // Two layers again: the outer optional tells that the coroutine finished, the inner result that
  // it brought back a certificate.
  ASSERT_TRUE(probed);
  ASSERT_TRUE(*probed) << probed->error().message;
  // The hello, then the alert that ends the handshake once the certificate is taken.
  EXPECT_GE(stream.writes_, 2);
  EXPECT_FALSE(stream.queue_held_errors_);
  // Checked again at the end, because errors added after the last write would not show in the
  // stream's flag.
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

}  // namespace certificate_probe_test
}  // namespace qvr::connect
