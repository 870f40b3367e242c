// The SQL Server client against the scripted peer, which was checked by FreeTDS and tshark first:
// the peer decodes the LOGIN7 we send as we set it, tshark reads that session without a finding,
// no secret buffer we let go of during a sign-in keeps a byte of the password, and a command
// time-out on a stalled answer leaves the connection refusing for good.
//
// There is no sign-in sequence in the client yet, so these tests drive PRELOGIN (asking for `Off`,
// answered NotSupported: nothing is encrypted) and LOGIN7 themselves over the message transport.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peer_io.hpp"
#include "platform/clock.hpp"
#include "platform/secret_bytes.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/tds_peer.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tds/codec/login.hpp"
#include "tesmark/tds/codec/prelogin.hpp"
#include "tesmark/tds/stream/command_timeout_stream.hpp"
#include "tesmark/tds/stream/message_transport.hpp"

namespace tds_client_peer {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using LocalSocket = asio::local::stream_protocol::socket;
using qvr::platform::SecretBytes;
using qvr::platform::SecretReleaseLog;
using tabrix::core::test::has_program;
using tabrix::core::test::hex_line;
using tabrix::core::test::run_program;
using tabrix::core::test::shell_quoted;
using tabrix::core::test::TdsPeer;
using tabrix::core::test::TdsPeerOptions;
using tabrix::core::test::TempFolder;
using namespace tesmark;

using tds_peer_io::run_until;

// Drives `io` until `op` has finished, so a test body can call coroutines like plain functions.
// co_spawn gets the lambda uncalled and keeps the closure alive while the coroutine runs.
// `detached` drops an exception thrown by `op`, which leaves `out` empty, so that too ends in the
// "did not answer" error. `T` must be a movable value: an awaitable<void> does not fit, because of
// the optional.
template <typename T>
T client_run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  if (!run_until(io, [&] { return out.has_value(); })) throw std::runtime_error("the peer did not answer");
  return std::move(*out);
}

// Sets just the type and the packet id and leaves the other fields at PacketHeader's defaults. The
// callers count the ids up over a connection: 0 for PRELOGIN, 1 for LOGIN7, then 2, 3 and 4 for
// the batches.
PacketHeader client_header(PacketType type, std::uint8_t id) {
  PacketHeader header;
  header.ty = type;
  header.id = id;
  return header;
}

// The packets of the next whole message as they came on the wire, or what ended it.
template <typename Stream>
asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> client_read_raw(MessageTransport<Stream>& t) {
  // Each packet's header is encoded again in front of its payload, so offsets into the result
  // count the headers as well.
  std::vector<std::uint8_t> wire;
  for (;;) {
    auto packet = co_await t.next_packet();
    // An error or a close in the middle of a message discards the packets gathered so far; the
    // caller gets the reason and no partial bytes.
    if (!packet) co_return std::unexpected(packet.error().display());
    if (!*packet) co_return std::unexpected(std::string("closed"));
    (*packet)->header.encode(wire);
    wire.insert(wire.end(), (*packet)->payload.begin(), (*packet)->payload.end());
    // The status has to equal EndOfMessage exactly; a packet with another status keeps the loop
    // reading.
    if ((*packet)->header.status == PacketStatus::EndOfMessage) co_return wire;
  }
}

// The payload of the next whole message.
template <typename Stream>
asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> client_read_message(MessageTransport<Stream>& t) {
  auto read_wire = client_read_raw(t);
  auto wire = co_await std::move(read_wire);
  if (!wire) co_return std::unexpected(wire.error());
  std::vector<std::uint8_t> payload;
  // Walks packet by packet and copies what follows each header. The condition asks for a whole
  // header, so the length bytes read below are in range.
  for (std::size_t at = 0; at + kPacketHeaderLength <= wire->size();) {
    // The length is big-endian and includes the 8 header bytes: 0x00 0x18 is 24, which gives 16
    // payload bytes and puts the next header at `at` + 24.
    const std::size_t length = ((*wire)[at + 2] << 8) | (*wire)[at + 3];
    payload.insert(payload.end(), wire->begin() + static_cast<std::ptrdiff_t>(at + kPacketHeaderLength),
                   wire->begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  co_return payload;
}

// PRELOGIN asking for `Off` (the peer answers NotSupported), then the LOGIN7 sent wiped. Gives the
// login answer's first token byte, or the step that failed and why. `shut_before_login` shuts our
// sending side first, so that writing the LOGIN7 fails.
template <typename Stream>
asio::awaitable<std::string> client_sign_in(MessageTransport<Stream>& t, LoginMessage login,
                                            bool shut_before_login = false) {
  // Of the logins used here, just the federated one has `fed_auth` set, so the other sign-ins
  // leave fed_auth_required false.
  PreloginMessage hello;
  hello.encryption = EncryptionMode::Off;
  hello.fed_auth_required = login.fed_auth.has_value();
  // Each step's awaitable is named first: g++ 12 destroys temporaries of a co_await expression twice.
  auto send_hello = t.send_message(client_header(PacketType::PreLogin, 0), std::move(hello));
  auto sent = co_await std::move(send_hello);
  if (!sent) co_return "prelogin: " + sent.error().display();
  auto read_answer = client_read_message(t);
  auto answer = co_await std::move(read_answer);
  if (!answer) co_return "prelogin answer: " + answer.error();
  auto decoded = PreloginMessage::decode(*answer);
  if (!decoded) co_return "prelogin answer: " + decoded.error().display();
  // Any other answer would call for TLS, which this helper does not set up, so it stops here and
  // returns the mode's name instead of sending the LOGIN7.
  if (decoded->encryption != EncryptionMode::NotSupported)
    co_return "prelogin answer: " + std::string(encryption_mode_name(decoded->encryption));
  // Done after the PRELOGIN answer has been read, so that this exchange succeeds and the LOGIN7
  // write is the first step to fail.
  if (shut_before_login) t.stream().shutdown(asio::socket_base::shutdown_send);
  // Encoding consumes the login, and the encoded message moves on into the send. No copy of it
  // stays behind in this function, which the wipe test below relies on when it looks at the
  // buffers let go of.
  SecretBytes encoded = std::move(login).encode();
  auto send_login = t.send_message_wiped(client_header(PacketType::TDSv7Login, 1), std::move(encoded));
  auto signed_in = co_await std::move(send_login);
  if (!signed_in) co_return "login: " + signed_in.error().display();
  auto read_reply = client_read_message(t);
  auto reply = co_await std::move(read_reply);
  if (!reply) co_return "login answer: " + reply.error();
  // A message may consist of a header alone; without this check the index below would read past
  // the end.
  if (reply->empty()) co_return "login answer: empty";
  // Only the first token decides the text: LOGINACK (0xAD) gives "token 0xad" and ERROR (0xAA)
  // gives "token 0xaa". The width of 4 counts the "0x", so a small value keeps two digits.
  co_return fmt::format("token {:#04x}", (*reply)[0]);
}

// A SQL batch: the transaction descriptor header (outside a transaction, one request
// outstanding), then the text in UTF-16LE.
struct ClientBatch {
  // UTF-8, like the other texts here; encode() converts it.
  std::string text;
  [[nodiscard]] std::expected<void, TdsError> encode(std::vector<std::uint8_t>& out) const {
    // Little-endian: the total length 22 (itself included), one header's length 18, its type 2,
    // eight zero bytes of transaction descriptor, and the request count 1. 4 + 4 + 2 + 8 + 4 makes
    // 22, and 18 is the same sum without the first 4.
    const std::uint8_t headers[22] = {22, 0, 0, 0, 18, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    out.insert(out.end(), std::begin(headers), std::end(headers));
    append_utf16le(text, out);
    return {};
  }
};

// The file name is fixed, so peers with different conversations need a folder each, as the wipe
// test gives them.
std::unique_ptr<TdsPeer> client_peer(const TempFolder& folder, const std::string& conversation,
                                     const TdsPeerOptions& options = {}) {
  const auto file = folder.write("conversation.json", conversation);
  return std::make_unique<TdsPeer>(file, options);
}

// Connects synchronously, so no coroutine has to run first; a refused connection throws. The
// socket belongs to `io`, which must outlive it.
tcp::socket client_connect(asio::io_context& io, const TdsPeer& peer) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), peer.port()));
  return socket;
}

// Nothing encrypted; the login answered with its acknowledgement first.
constexpr const char* kClientConversation =
    R"({"version": 1, "encryption": "NotSupported", "login": [{"token": "LOGINACK"}, {"token": "DONE"}]})";

// Mixes ASCII, two-byte letters, shell characters and a character outside the BMP, so byte and
// unit counts differ: 17 bytes in UTF-8 (9 + 2 * 2 + 4), but 13 UTF-16 units, since the key takes
// a surrogate pair. The 13 is the password length expected in the login's entries.
constexpr const char* kClientPassword = "pä$$ wörd'1🔑";

// A SQL login with every number and text set to something other than its default, read-only.
LoginMessage client_sql_login() {
  // Shared by the decode, tshark and wipe tests, so a changed value here changes their expected
  // texts and offsets too. The encoded length is 94 + 2 * (6 + 5 + 13 + 10 + 10 + 5) = 192: the
  // fixed part, then 49 UTF-16 units of text.
  LoginMessage m = LoginMessage::create();
  m.hostname = "wks-07";
  m.set_user_name("alice");
  m.set_password(kClientPassword);
  m.app_name = "peer-check";
  m.server_name = "db.example";
  m.db_name = "sales";
  m.packet_size = 8192;
  m.client_prog_ver = 0x07000000;
  m.client_pid = 4242;
  m.connection_id = 77;
  m.client_timezone = -60;
  m.client_lcid = 0x0409;
  m.set_read_only(true);
  return m;
}

struct ClientLoginCase {
  const char* name;
  // A plain function pointer, so a case can be a lambda as long as it captures nothing. The
  // message is built when its session runs, because signing in consumes it.
  LoginMessage (*login)();
  const char* logged;  // the peer's login7 event without "event" and "session"
};

TEST(TdsClientPeer, ThePeerDecodesOurLoginAsWeSetIt) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  // In `entries` a text has its byte offset and its length in UTF-16 units: the hostname at 94
  // with 6 units ends at 94 + 12 = 106, where user_name starts. For `sspi` and `extension` the
  // length is in bytes, so 40 bytes at 126 end at 166. The logged texts are compared as strings,
  // so the order of the keys matters as well.
  const ClientLoginCase cases[] = {
      {"sql login, read-only", client_sql_login,
       R"({"length":192,"tds_version":1946157060,"packet_size":8192,"client_prog_ver":117440512,)"
       R"("client_pid":4242,"connection_id":77,"option_flags_1":96,"option_flags_2":3,"type_flags":32,)"
       R"("option_flags_3":8,"client_timezone":-60,"client_lcid":1033,"flags":{"byte_order":0,"char":0,)"
       R"("float":0,"dump_load":0,"use_db":1,"database":1,"set_lang":0,"language":1,"odbc":1,)"
       R"("tran_boundary":0,"cache_connect":0,"user_type":0,"int_security":0,"sql_type":0,"ole_db":0,)"
       R"("read_only_intent":1,"change_password":0,"user_instance":0,"send_yukon_binary_xml":0,)"
       R"("unknown_collation_handling":1,"extension":0},"entries":{"hostname":[94,6],"user_name":[106,5],)"
       R"("password":[116,13],"app_name":[142,10],"server_name":[162,10],"extension":[182,0],)"
       R"("library_name":[182,0],"language":[182,0],"database":[182,5],"sspi":[192,0],)"
       R"("attach_db_file":[192,0],"change_password":[192,0]},"hostname":"wks-07","user_name":"alice",)"
       R"("app_name":"peer-check","server_name":"db.example","library_name":"","language":"",)"
       R"("database":"sales","attach_db_file":"","password":"pä$$ wörd'1🔑","change_password":"",)"
       R"("client_id":"000000002a00","sspi":"","sspi_long":0,"features":[],"tls":false})"},
      {"integrated", [] {
         LoginMessage m = LoginMessage::create();
         m.hostname = "wks-07";
         m.app_name = "peer-check";
         std::vector<std::uint8_t> token{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0};
         // Keeps the 12 bytes above and appends 28 of filler to make 40. With hostname and app
         // name ending at 94 + 12 + 20 = 126, the whole login is 166 bytes.
         token.resize(40, 0x5A);
         m.set_integrated_security(token);
         return m;
       },
       R"({"length":166,"tds_version":1946157060,"packet_size":4096,"client_prog_ver":0,"client_pid":0,)"
       R"("connection_id":0,"option_flags_1":96,"option_flags_2":131,"type_flags":0,"option_flags_3":8,)"
       R"("client_timezone":0,"client_lcid":0,"flags":{"byte_order":0,"char":0,"float":0,"dump_load":0,)"
       R"("use_db":1,"database":1,"set_lang":0,"language":1,"odbc":1,"tran_boundary":0,"cache_connect":0,)"
       R"("user_type":0,"int_security":1,"sql_type":0,"ole_db":0,"read_only_intent":0,"change_password":0,)"
       R"("user_instance":0,"send_yukon_binary_xml":0,"unknown_collation_handling":1,"extension":0},)"
       R"("entries":{"hostname":[94,6],"user_name":[106,0],"password":[106,0],"app_name":[106,10],)"
       R"("server_name":[126,0],"extension":[126,0],"library_name":[126,0],"language":[126,0],)"
       R"("database":[126,0],"sspi":[126,40],"attach_db_file":[166,0],"change_password":[166,0]},)"
       R"("hostname":"wks-07","user_name":"","app_name":"peer-check","server_name":"","library_name":"",)"
       R"("language":"","database":"","attach_db_file":"","password":"","change_password":"",)"
       R"("client_id":"000000002a00",)"
       R"("sspi":"4e544c4d53535000010000005a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a",)"
       R"("sspi_long":0,"features":[],"tls":false})"},
      {"federated token", [] {
         LoginMessage m = LoginMessage::create();
         m.hostname = "wks-07";
         m.app_name = "peer-check";
         m.db_name = "sales";
         std::array<std::uint8_t, 32> nonce{};
         // 32 different bytes, 0xC0 to 0xDF, so a shifted, reversed or shortened nonce would show
         // in the logged data.
         for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xC0 + i);
         // The 15 characters become 30 bytes of UTF-16LE, so the feature data is 1 options byte, a
         // 4-byte length (0x1e), 30 and 32 bytes: 67. The texts end at 136; the 4 bytes
         // `extension` points at, the feature's id and length (1 + 4), its data and the closing
         // byte add 4 + 5 + 67 + 1, which makes 213.
         m.set_fed_auth_token("eyJ0b2tlbiI6MX0", true, nonce);
         return m;
       },
       R"({"length":213,"tds_version":1946157060,"packet_size":4096,"client_prog_ver":0,"client_pid":0,)"
       R"("connection_id":0,"option_flags_1":96,"option_flags_2":3,"type_flags":0,"option_flags_3":24,)"
       R"("client_timezone":0,"client_lcid":0,"flags":{"byte_order":0,"char":0,"float":0,"dump_load":0,)"
       R"("use_db":1,"database":1,"set_lang":0,"language":1,"odbc":1,"tran_boundary":0,"cache_connect":0,)"
       R"("user_type":0,"int_security":0,"sql_type":0,"ole_db":0,"read_only_intent":0,"change_password":0,)"
       R"("user_instance":0,"send_yukon_binary_xml":0,"unknown_collation_handling":1,"extension":1},)"
       R"("entries":{"hostname":[94,6],"user_name":[106,0],"password":[106,0],"app_name":[106,10],)"
       R"("server_name":[126,0],"extension":[136,4],"library_name":[126,0],"language":[126,0],)"
       R"("database":[126,5],"sspi":[136,0],"attach_db_file":[136,0],"change_password":[136,0]},)"
       R"("hostname":"wks-07","user_name":"","app_name":"peer-check","server_name":"","library_name":"",)"
       R"("language":"","database":"sales","attach_db_file":"","password":"","change_password":"",)"
       R"("client_id":"000000002a00","sspi":"","sspi_long":0,"features":[{"id":2,)"
       R"("data":"031e000000650079004a0030006200320074006c0062006900490036004d0058003000c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf",)"
       R"("options":3,"token":"eyJ0b2tlbiI6MX0",)"
       R"("nonce":"c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"}],"tls":false})"},
  };
  TempFolder folder;
  // One peer serves all the cases, one connection after the other, so the session numbers in its
  // log follow the order of the array.
  auto peer = client_peer(folder, kClientConversation);
  for (const ClientLoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the transport, so that it is destroyed after the socket that uses it.
    asio::io_context io;
    MessageTransport<tcp::socket> transport(client_connect(io, *peer));
    EXPECT_EQ(client_run(io, client_sign_in(transport, c.login())), "token 0xad");
  }
  // Waits until the peer has logged one login7 per case; selecting earlier could find a session's
  // event not written yet.
  ASSERT_TRUE(peer->wait_for("login7", std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The filter is a Python expression over the peer's events. Sessions count from 1, so case `i`
    // is session `i` + 1.
    EXPECT_EQ(peer->select("[{k: v for k, v in e.items() if k not in ('event', 'session')} for e in events "
                           "if e['event'] == 'login7' and e['session'] == " + std::to_string(i + 1) + "]"),
              std::string("[") + cases[i].logged + "]");
  }
}

}  // namespace tds_client_peer

namespace tds_client_peer {

// tshark's view of one side's frames: `fields` of every TDS packet, one line a packet.
std::string client_tshark(const std::string& pcap, std::uint16_t port, const std::string& filter,
                          const std::vector<std::string>& fields) {
  // The peer's port is not one tshark knows as TDS, so `-d` names the protocol for it. Columns are
  // split by "|" and repeated values within a column by ",", as in "0x005e,0x006a".
  std::string command = "tshark -r " + shell_quoted(pcap) + " -d tcp.port==" + std::to_string(port) +
                        ",tds -Y " + shell_quoted(filter) + " -T fields -E aggregator=, -E 'separator=|'";
  for (const std::string& f : fields) command += " -e " + f;
  // A failed run has to give a text of its own: the findings check expects empty output and would
  // otherwise pass without tshark having read anything.
  return run_program(command + " 2>/dev/null").value_or("(tshark failed)");
}

TEST(TdsClientPeer, TsharkReadsOurLoginSessionWithoutAFindingAndShowsTheFieldsWeSet) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  if (!has_program("tshark")) GTEST_SKIP() << "tshark is not installed (package tshark): skipped";
  TempFolder folder;
  auto peer = client_peer(folder, kClientConversation, TdsPeerOptions().with_pcap());
  {
    // The block ends the connection, which the wait for "close" below needs before the capture is
    // read.
    asio::io_context io;
    MessageTransport<tcp::socket> transport(client_connect(io, *peer));
    EXPECT_EQ(client_run(io, client_sign_in(transport, client_sql_login())), "token 0xad");
  }
  ASSERT_TRUE(peer->wait_for("close"));
  // The only connection made to this peer, hence session 1.
  const std::string pcap = peer->pcap_path(1).string();
  const std::string port = std::to_string(peer->port());
  // The severity bound lets warnings and errors through and leaves out notes and chats. No side is
  // named, so the peer's frames are checked together with ours.
  EXPECT_EQ(client_tshark(pcap, peer->port(), "_ws.malformed || _ws.expert.severity >= 0x00600000",
                          {"frame.number", "tds.type", "_ws.expert.message"}),
            "");
  // Type 18 is PRELOGIN, and the destination port limits it to what we sent. The encryption value
  // 0 is the `Off` that client_sign_in asks for, 255 ends the option list, and the empty column is
  // an instance option without a value.
  EXPECT_EQ(client_tshark(pcap, peer->port(), "tds.type == 18 && tcp.dstport == " + port,
                          {"tds.prelogin.option.token", "tds.prelogin.option.version", "tds.prelogin.option.subbuild",
                           "tds.prelogin.option.encryption", "tds.prelogin.option.instopt",
                           "tds.prelogin.option.threadid", "tds.prelogin.option.mars"}),
            "0,1,2,3,4,255|3328|0|0||0|0\n");
  // Type 16 is LOGIN7. These are the values of the first case above as a second reader shows them:
  // 0x74000004 is 1946157060, 0xffffffc4 is -60 in 32 bits, and the offsets 0x5e, 0x6a and 0x74
  // are 94, 106 and 116.
  EXPECT_EQ(client_tshark(pcap, peer->port(), "tds.type == 16",
                          {"tds.7login.total_len", "tds.7login.version", "tds.7login.packet_size",
                           "tds.7login.client_version", "tds.7login.client_pid", "tds.7login.connection_id",
                           "tds.7login.option_flags1", "tds.7login.option_flags2", "tds.7login.sql_type_flags",
                           "tds.7login.reserved_flags", "tds.7login.time_zone", "tds.7login.collation",
                           "tds.7login.offset", "tds.7login.length", "tds.7login.clientname",
                           "tds.7login.username", "tds.7login.password", "tds.7login.appname",
                           "tds.7login.servername", "tds.7login.libraryname", "tds.7login.locale",
                           "tds.7login.databasename"}),
            // tshark reads the client version big-endian (the peer, like the message's layout,
            // little-endian: 117440512), and shows the password by the low byte of each UTF-16
            // unit (the key's surrogates D83D DD11 as "=" and 0x11), which the peer decodes whole.
            "192|0x74000004|8192|7|4242|77|0x60|0x03|0x20|0x08|0xffffffc4|0x00000409|"
            "0x005e,0x006a,0x0074,0x008e,0x00a2,0x00b6,0x00b6,0x00b6,0x00b6|"
            "0x0006,0x0005,0x000d,0x000a,0x000a,0x0000,0x0000,0x0000,0x0005|"
            "wks-07|alice|p\xE4$$ w\xF6rd'1=\x11|peer-check|db.example|||sales\n");
}

}  // namespace tds_client_peer

namespace tds_client_peer {

// The password's forms on its way through the client: the caller's UTF-8, UTF-16LE, and UTF-16LE
// scrambled as LOGIN7 carries it (each byte's halves swapped, then XOR 0xA5).
std::vector<std::string> client_password_forms(std::string_view password) {
  std::string utf16;
  append_utf16le(password, utf16);
  std::string scrambled;
  for (const char c : utf16) {
    // char may be signed, and shifting a negative one right would bring in sign bits; as an
    // unsigned byte the high half is just its four bits.
    const auto b = static_cast<std::uint8_t>(c);
    // The inner cast drops the bits that the left shift pushes above the byte. For "p", 0x70
    // becomes 0x07 and then 0xA2, and the zero high byte of its UTF-16 unit becomes 0xA5.
    scrambled.push_back(static_cast<char>(static_cast<std::uint8_t>((b << 4) | (b >> 4)) ^ 0xA5));
  }
  return {std::string(password), utf16, scrambled};
}

struct ClientWipeCase {
  const char* name;
  std::string conversation;
  // Without a value the peer keeps its default delivery.
  std::optional<std::string> delivery;
  bool shut_before_login;
  // The exact text client_sign_in returns, step name included, so a case that fails at another
  // step than the intended one does not pass.
  const char* ending;
};

// Whatever the sign-in's end, every secret buffer let go of is zero, among them the password's
// own, the encoded message and the packet that carried it (or was to).
TEST(TdsClientPeer, NoSecretBufferLetGoOfDuringASignInKeepsAByteOfThePassword) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  // The cases leave the sign-in at different points: after a good answer, after an error token,
  // while waiting for an answer that is cut off before its first byte, and at the write of the
  // LOGIN7. Each of these paths releases its buffers on its own.
  const ClientWipeCase cases[] = {
      {"accepted", kClientConversation, std::nullopt, false, "token 0xad"},
      {"refused", R"({"version": 1, "encryption": "NotSupported", "login": [)"
                  R"({"token": "ERROR", "number": 18456, "class": 14, "message": "Login failed for user 'alice'."},)"
                  R"({"token": "DONE", "status": 2}]})",
       std::nullopt, false, "token 0xaa"},
      {"closed", kClientConversation, R"({"close_after": 0})", false, "login answer: closed"},
      // The packet is let go of unwritten, with the password still in it.
      {"not sent", kClientConversation, std::nullopt, true,
       "login: An error occurred during the attempt of performing I/O: Broken pipe"},
  };
  // Counts UTF-8 bytes, so 17, the size of the buffer expected to hold the password as the caller
  // gave it.
  const std::size_t password_bytes = std::string_view(kClientPassword).size();
  for (const ClientWipeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    TdsPeerOptions options;
    if (c.delivery) options.with_delivery(*c.delivery);
    auto peer = client_peer(folder, c.conversation, options);
    // Set up before the login copies the password, and given the three forms to watch for, so a
    // buffer is recognised whether it held the plain, the UTF-16 or the scrambled password.
    SecretReleaseLog log(client_password_forms(kClientPassword));
    std::size_t message_bytes = 0;
    {
      asio::io_context io;
      MessageTransport<tcp::socket> transport(client_connect(io, *peer));
      LoginMessage login = client_sql_login();
      // Has to be read before the login is moved into the sign-in. It is 192 here.
      message_bytes = login.encoded_len();
      EXPECT_EQ(client_run(io, client_sign_in(transport, std::move(login), c.shut_before_login)), c.ending);
    }
    // Read after the block above has destroyed the transport and the io_context, so buffers they
    // still owned are among the releases.
    std::vector<std::size_t> held;
    for (const SecretReleaseLog::Release& r : log.releases()) {
      // Asked of each logged release, not just of those that held the password; one byte other
      // than zero fails it.
      EXPECT_EQ(r.after.find_first_not_of('\0'), std::string::npos) << "a buffer of " << r.size << " bytes";
      if (r.held_watched) held.push_back(r.size);
    }
    // Keeps the zero check from passing on an empty or incomplete log: buffers of 17, 192 and 200
    // bytes (password, message, message with its packet header) must have been released, and the
    // log must have seen a form of the password in them.
    for (const std::size_t size : {password_bytes, message_bytes, message_bytes + kPacketHeaderLength}) {
      EXPECT_NE(std::find(held.begin(), held.end(), size), held.end()) << "no buffer of " << size << " bytes";
    }
  }
}

// Reads the answer's payload 16 bytes at a time, as hex.
struct ClientItems {
  // Not owned: the transport must outlive the stream that holds this reader.
  MessageTransport<LocalSocket>* transport;
  asio::awaitable<std::expected<std::string, TdsError>> next() {
    std::uint8_t bytes[16];
    // Completes once 16 bytes are there, so a packet that stalls after 5 leaves it waiting, which
    // is what the time-out test needs.
    auto read = co_await transport->read_exact_from_packets(bytes);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return hex_line(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  }
};

// Bytes from one socket to the other until either ends.
template <typename From, typename To>
asio::awaitable<void> client_relay(From& from, To& to) {
  std::array<char, 4096> chunk;
  for (;;) {
    boost::system::error_code ec;
    // Reports through `ec` instead of throwing, so that the end of the stream is an ordinary case
    // handled below.
    const std::size_t n =
        co_await from.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Passes the end of one side on as a half-close, so the other side can still send what it
      // has. The result of the shutdown is ignored, since the relay is finished either way.
      to.shutdown(asio::socket_base::shutdown_send, ec);
      co_return;
    }
    // Writes the full `n` bytes before the next read reuses the chunk, which keeps the bytes in
    // order.
    co_await asio::async_write(to, asio::buffer(chunk.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// The second alternative is the stream's own error, here the time-out, shown in its debug form
// with the kind. The first is what ClientItems gave, a line of hex or a read error; "error " keeps
// the two apart.
std::string client_item_text(const std::variant<std::expected<std::string, TdsError>, TdsError>& item) {
  if (item.index() == 1) return std::get<1>(item).debug_text();
  const auto& read = std::get<0>(item);
  return read ? *read : "error " + read.error().display();
}

// Two statements with one answer in two packets (16 token bytes, then the rest); the second's
// stalls 5 bytes into its second packet. The client reaches the peer through a relay, which is
// how the test hands over the rest of the answer after the time-out.
TEST(TdsClientPeer, ACommandTimeOutOnAStalledAnswerLeavesTheConnectionRefusingEvenOnceTheRestArrives) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  // Used for both statements, so the bytes of the first answer, read whole, tell what the stalled
  // one consists of.
  const std::string answer =
      R"([{"token": "COLMETADATA", "columns": [{"name": "id", "type": "int"},
                                              {"name": "name", "type": "nvarchar", "length": 40}]},
          {"token": "ROW", "values": [1, "Ada Lovelace"]}, {"token": "ROW", "values": [2, "Grace Hopper"]},
          {"token": "DONE", "status": 16, "rows": 2}])";
  // Counted on the wire: first header 8, its payload 16, second header 8, then 5 payload bytes, so
  // the peer stops after byte 37.
  constexpr std::size_t kStallAt = 8 + 16 + 8 + 5;
  TempFolder folder;
  auto peer = client_peer(
      folder, std::string(R"({"version": 1, "encryption": "NotSupported", "login": [{"token": "LOGINACK"}, )"
                          R"({"token": "DONE"}], "statements": [)") +
                  R"({"text": "SELECT 'whole'", "delivery": {"cut": [16]}, "answer": )" + answer + "}, " +
                  R"({"text": "SELECT 'stalled'", "delivery": {"cut": [16], "stall_after": )" +
                  std::to_string(kStallAt) + R"(}, "answer": )" + answer + "}]}");
  asio::io_context io;
  tcp::socket upstream = client_connect(io, *peer);
  // `near` goes to the transport, while the test keeps `relay_end` and can later write to the
  // client as if the bytes came from the peer.
  LocalSocket near(io), relay_end(io);
  asio::local::connect_pair(near, relay_end);
  // One coroutine per direction, so a wait for the peer's bytes does not hold up what the client
  // sends.
  asio::co_spawn(io, client_relay(upstream, relay_end), asio::detached);
  asio::co_spawn(io, client_relay(relay_end, upstream), asio::detached);
  MessageTransport<LocalSocket> transport(std::move(near));
  ASSERT_EQ(client_run(io, client_sign_in(transport, client_sql_login())), "token 0xad");

  ASSERT_TRUE(client_run(io, transport.send_message(client_header(PacketType::SQLBatch, 2), ClientBatch{"SELECT 'whole'"})));
  // Read with its headers, because the stall position and the offsets below count them.
  const auto whole = client_run(io, client_read_raw(transport));
  ASSERT_TRUE(whole) << whole.error();
  // Makes sure there are bytes left after the stall position; the rest handed over later is cut
  // from here.
  ASSERT_GT(whole->size(), kStallAt);
  // The low length byte: 8 + 16 = 24. If the peer cut its packets elsewhere, the offsets below
  // would point at the wrong bytes.
  ASSERT_EQ((*whole)[3], 24) << "the first packet holds 16 token bytes";
  const auto whole_hex = [&](std::size_t at) {
    return hex_line(std::string_view(reinterpret_cast<const char*>(whole->data()) + at, 16));
  };

  ASSERT_TRUE(
      client_run(io, transport.send_message(client_header(PacketType::SQLBatch, 3), ClientBatch{"SELECT 'stalled'"})));
  // Time moves by advance() alone, so the 30 seconds pass without waiting and to the exact second.
  auto clock = std::make_shared<qvr::platform::ManualClock>();
  // The stream gets the transport's own out-of-sync guard. Through it a time-out noticed by the
  // stream makes the transport refuse later requests.
  CommandTimeoutStream<ClientItems> stream(ClientItems{&transport}, std::chrono::seconds(30), clock,
                                           transport.guards().out_of_sync);
  std::vector<std::string> seen;
  // Takes one item and notes its text, so the size of `seen` tells how many reads have finished.
  // The tests below start the next one after the last has ended.
  const auto take = [&]() -> asio::awaitable<void> {
    auto item = co_await stream.next();
    seen.push_back(client_item_text(item));
  };
  asio::co_spawn(io, take, asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return seen.size() == 1; }));
  asio::co_spawn(io, take, asio::detached);
  ASSERT_TRUE(peer->wait_for("stalled"));
  // The read must have set its timer before the clock moves; otherwise the 30 seconds would count
  // from a later time and the steps below would not reach the bound.
  ASSERT_TRUE(run_until(io, [&] { return clock->waiting() == 1; }));
  // The stalled packet's first bytes have reached the client; they are not enough.
  io.poll();
  // One second short of the bound: the read must still be pending after the ready handlers have
  // run.
  clock->advance(std::chrono::seconds(29));
  io.poll();
  EXPECT_EQ(seen.size(), 1u);
  // 29 + 1 reaches the bound of 30 exactly, which is enough to end the read.
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_until(io, [&] { return seen.size() == 2; }));
  // Offset 8 is just past the first header: the item read before the stall is unaffected.
  EXPECT_EQ(seen[0], whole_hex(8));
  EXPECT_EQ(seen[1], std::string(R"(Io { kind: TimedOut, message: "the server did not send the next part of the command )"
                                 R"(result within 30s (it may have stalled, or be responding too slowly for the )"
                                 R"(configured bound); the connection is now out of sync and must be dropped. Adjust )"
                                 R"(the bound with `Config::command_timeout`, or pass `None` to wait indefinitely." })"));

  const std::string refusal = "Protocol error: " + std::string(kOutOfSyncRefusal);
  // Tries both ways to go on, sending a new batch and discarding the unread answer, and gives both
  // outcomes as text. A success would read "sent" or "discarded" and fail the comparison.
  const auto refused = [&] {
    std::vector<std::string> texts;
    const auto sent =
        client_run(io, transport.send_message(client_header(PacketType::SQLBatch, 4), ClientBatch{"SELECT 'after'"}));
    texts.push_back(sent ? "sent" : sent.error().display());
    const auto discarded = client_run(io, transport.discard_unread_response());
    texts.push_back(discarded ? "discarded" : discarded.error().display());
    return texts;
  };
  EXPECT_EQ(refused(), (std::vector<std::string>{refusal, refusal}));

  // The rest of the answer arrives: it can be read, and the connection still refuses.
  const std::vector<std::uint8_t> rest(whole->begin() + static_cast<std::ptrdiff_t>(kStallAt), whole->end());
  // Written to the relay's socket directly, since the peer itself stays stalled and its relay has
  // nothing to add in between. The closure is a temporary that lives to the end of this statement,
  // and client_run finishes the coroutine before that.
  ASSERT_TRUE(client_run(io, [&]() -> asio::awaitable<bool> {
    boost::system::error_code ec;
    co_await asio::async_write(relay_end, asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }()));
  asio::co_spawn(io, take, asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return seen.size() == 3; }));
  // Offset 32 is the start of the second packet's payload. These 16 bytes include the 5 that came
  // before the time-out, so the abandoned read must not have lost them.
  EXPECT_EQ(seen[2], whole_hex(8 + 16 + 8));
  EXPECT_EQ(refused(), (std::vector<std::string>{refusal, refusal}));

  // Nothing the refused requests held went out.
  upstream.close();
  // The event marks the end of the session in the peer's log, so a batch that had slipped out
  // would be listed by now.
  ASSERT_TRUE(peer->wait_for("close"));
  EXPECT_EQ(peer->select("[e['text'] for e in events if e['event'] == 'sql_batch']"),
            R"(["SELECT 'whole'","SELECT 'stalled'"])");
}

}  // namespace tds_client_peer
