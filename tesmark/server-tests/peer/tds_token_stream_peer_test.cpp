// The token stream against the scripted peer in its raw mode: the peer sends an answer the moment
// the socket opens, and its log says, for every answer, what a client should read from it (the
// peer reads its own bytes back with code it shares with nobody). Each conversation file's tokens
// must decode to exactly that, whole, one byte per TCP write and in packets of 7 token bytes; an
// answer that is refused must be refused the same way however it is cut; and what the stream
// changes on the connection must show in the requests the peer receives after it (packet sizes,
// the transaction descriptor).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "peer_io.hpp"
#include "peer_words.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/tds_peer.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tds/codec/login.hpp"
#include "tesmark/tds/stream/message_transport.hpp"
#include "tesmark/tds/stream/transport_packet_reader.hpp"
#include "tesmark/tds/stream/token_stream.hpp"

namespace tds_token_stream_peer {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tabrix::core::test::TdsPeer;
using tabrix::core::test::TdsPeerOptions;
using tabrix::core::test::TempFolder;
using namespace tesmark;

using tds_peer_words::peer_token;

// ---------------------------------------------------------------- the client side

// One connection to the peer, read answer by answer.
struct StreamPeerClient {
  asio::io_context io;
  MessageTransport<tcp::socket> transport;
  TransportPacketReader<tcp::socket> reader{transport};
  ConnectionContext context;
  std::uint8_t next_id = 1;

  explicit StreamPeerClient(const TdsPeer& peer) : transport(connect(io, peer)) {
    // The raw answer comes unasked.
    transport.expect_response();
  }

  static tcp::socket connect(asio::io_context& io, const TdsPeer& peer) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), peer.port()));
    return socket;
  }

  // The answer's tokens in the peer's words, as one JSON list, and how it ended: "end", or the
  // error's debug text.
  struct Answer {
    std::string tokens;
    std::string ending;
  };

  Answer read_answer() {
    TokenStream stream(reader, context);
    Answer answer{"[", ""};
    bool done = false;
    const auto read = [&]() -> asio::awaitable<void> {
      for (bool first = true;; first = false) {
        TokenStream::Item item = co_await stream.next();
        if (!item) {
          answer.ending = "end";
          break;
        }
        if (!item->has_value()) {
          answer.ending = item->error().debug_text();
          break;
        }
        answer.tokens += (first ? "" : ",") + peer_token(**item);
      }
      done = true;
    };
    asio::co_spawn(io, read, asio::detached);
    if (!tds_peer_io::run_until(io, [&] { return done; })) answer.ending = "the stream did not end";
    answer.tokens += "]";
    return answer;
  }

  // A SQL batch with the transaction descriptor header carrying `descriptor`.
  struct Batch {
    std::string text;
    std::uint64_t descriptor = 0;
    [[nodiscard]] std::expected<void, TdsError> encode(std::vector<std::uint8_t>& out) const {
      const std::uint8_t lengths[10] = {22, 0, 0, 0, 18, 0, 0, 0, 2, 0};
      out.insert(out.end(), std::begin(lengths), std::end(lengths));
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(descriptor >> (8 * i)));
      const std::uint8_t outstanding[4] = {1, 0, 0, 0};
      out.insert(out.end(), std::begin(outstanding), std::end(outstanding));
      append_utf16le(text, out);
      return {};
    }
  };

  // Sends `text` as a SQL batch with the connection's transaction descriptor; false when the send fails.
  bool send_batch(const std::string& text) {
    PacketHeader header;
    header.ty = PacketType::SQLBatch;
    header.id = next_id++;
    std::optional<bool> sent;
    const auto send = [&]() -> asio::awaitable<void> {
      auto sending = transport.send_message(header, Batch{text, context.transaction_descriptor});
      auto result = co_await std::move(sending);
      sent = result.has_value();
    };
    asio::co_spawn(io, send, asio::detached);
    return tds_peer_io::run_until(io, [&] { return sent.has_value(); }) && *sent;
  }
};

// The statements of a conversation file, in order, as the peer has them.
std::vector<std::string> stream_statements(const std::filesystem::path& file) {
  const std::string out = tabrix::core::test::run_program(
                              "python3 -c \"import json,sys; [print(s['text']) for s in "
                              "json.load(open(sys.argv[1])).get('statements', [])]\" '" +
                              file.string() + "'")
                              .value_or("?");
  std::vector<std::string> texts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) texts.push_back(line);
  return texts;
}

// One a session, in turn.
constexpr const char* kStreamDeliveries[] = {R"({})", R"({"write_size": 1})", R"({"cut_every": 7})"};

std::string stream_delivery_list(const std::vector<std::string>& deliveries) {
  std::string out = "[";
  for (std::size_t i = 0; i < deliveries.size(); ++i) out += (i ? ", " : "") + deliveries[i];
  return out + "]";
}

struct StreamFileCase {
  const char* file;
  const char* ending;  // how the raw answer ends
};

TEST(TdsTokenStreamPeer, EachTokenKindDecodesToWhatThePeerSentHoweverTheAnswerIsCut) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  const StreamFileCase cases[] = {
      {"columns.json", "end"},
      {"rows.json", "end"},
      {"null_bitmap_rows.json", "end"},
      {"compute_rows.json", "end"},
      {"procedure_results.json", "end"},
      {"done.json", "end"},
      // The first ERROR comes back once more, after every token, as the answer's error.
      {"messages.json",
       R"(Server(TokenError { code: 208, state: 1, class: 16, message: "Invalid object name 'missing'.", )"
       R"(server: "db01", procedure: "", line: 3 }))"},
      {"environment.json", "end"},
      {"sign_in.json", "end"},
      {"column_sources.json", "end"},
      {"plp_unknown_length.json", "end"},
  };
  for (const StreamFileCase& c : cases) {
    const auto file = TdsPeer::conversation(std::string("tokens/") + c.file);
    const std::vector<std::string> statements = stream_statements(file);
    TdsPeer peer(file, TdsPeerOptions().with_delivery(stream_delivery_list(
                           std::vector<std::string>(std::begin(kStreamDeliveries), std::end(kStreamDeliveries)))));
    for (std::size_t session = 1; session <= std::size(kStreamDeliveries); ++session) {
      SCOPED_TRACE(std::string(c.file) + " delivered " + kStreamDeliveries[session - 1]);
      StreamPeerClient client(peer);
      std::vector<StreamPeerClient::Answer> answers{client.read_answer()};
      // Later answers on the same connection: rows there are read with the metadata kept from before.
      for (const std::string& text : statements) {
        ASSERT_TRUE(client.send_batch(text));
        answers.push_back(client.read_answer());
      }
      ASSERT_TRUE(peer.wait_for("answer", answers.size() * session));
      std::string decoded = "[";
      for (std::size_t i = 0; i < answers.size(); ++i) decoded += (i ? "," : "") + answers[i].tokens;
      EXPECT_EQ(decoded + "]", peer.select("[e['tokens'] for e in events if e['event'] == 'answer' and e['session'] == " +
                                           std::to_string(session) + "]"));
      EXPECT_EQ(answers[0].ending, c.ending);
      for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i].ending, "end");
    }
  }
}

struct StreamRefusalCase {
  const char* name;
  const char* raw;           // the answer's tokens (the peer's JSON)
  const char* delivery;      // more of the delivery: where the peer cuts packets and closes the socket
  std::size_t yielded;       // tokens handed out before the ending
  const char* ending;
};

// A refused answer is refused the same way whether its bytes come whole, one per TCP write or in
// packets of 7 token bytes, after the same tokens.
TEST(TdsTokenStreamPeer, ARefusedAnswerEndsWithTheSameErrorAfterTheSameTokensHoweverItIsCut) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  constexpr const char* kFirstError =
      R"(Server(TokenError { code: 8134, state: 1, class: 16, message: "Divide by zero error encountered.", )"
      R"(server: "tds-peer", procedure: "", line: 1 }))";
  const StreamRefusalCase cases[] = {
      {"an error, then the done with its error bit",
       R"([{"token": "ERROR", "number": 8134, "class": 16, "message": "Divide by zero error encountered."},
           {"token": "DONE", "status": 2}])",
       "", 2, kFirstError},
      {"two errors: the final error is the first",
       R"([{"token": "ERROR", "number": 8134, "class": 16, "message": "Divide by zero error encountered."},
           {"token": "DONE", "status": 3}, {"token": "INFO", "number": 1, "class": 16, "message": "no error"},
           {"token": "ERROR", "number": 2627, "class": 14, "message": "Violation of PRIMARY KEY constraint."},
           {"token": "DONE", "status": 2}])",
       "", 5, kFirstError},
      {"an offset token", R"([{"token": "DONE"}, {"hex": "780000"}])", "", 1, R"(Protocol("invalid token type 78"))"},
      {"a zero token", R"([{"token": "DONE"}, {"hex": "00"}])", "", 1, R"(Protocol("invalid token type 0"))"},
      {"a row before any metadata", R"([{"hex": "d10100"}])", "", 0,
       R"(Protocol("ROW token arrived before any COLMETADATA"))"},
      {"a null-bitmap row before any metadata", R"([{"hex": "d200"}])", "", 0,
       R"(Protocol("NBCROW token arrived before any COLMETADATA"))"},
      {"an unknown compute id",
       R"([{"token": "ALTMETADATA", "id": 3, "columns": [{"name": "n", "type": "int"}]}, {"hex": "d30700"}])", "", 1,
       R"(Protocol("ALTROW for unknown compute id 7"))"},
      {"a return value of status 0",
       R"([{"token": "RETURNVALUE", "status": 0, "column": {"type": "int"}, "value": 1}])", "", 0,
       R"(Protocol("ReturnValue: invalid status"))"},
      {"packet size 32768", R"([{"token": "ENVCHANGE", "type": "packet_size", "new": "32768", "old": "4096"}])", "", 0,
       R"(Protocol("server requested an invalid packet size of 32768"))"},
      {"packet size 511", R"([{"token": "ENVCHANGE", "type": "packet_size", "new": "511", "old": "4096"}])", "", 0,
       R"(Protocol("server requested an invalid packet size of 511"))"},
      {"packet size abc", R"([{"token": "ENVCHANGE", "type": "packet_size", "new": "abc", "old": "4096"}])", "", 0,
       "ParseInt(InvalidDigit)"},
      {"environment change type 14", R"([{"hex": "e302000e00"}])", "", 0, R"(Protocol("invalid envchange type e"))"},
      // The answer's last packet ends inside a token and the socket stays open: the answer is over,
      // so the reader must not wait for bytes of a next one.
      {"a token cut short by the end of the answer", R"([{"token": "DONE"}, {"hex": "fd0000"}])", "", 1,
       R"(Io { kind: UnexpectedEof, message: "No more packets in the wire" })"},
      {"a row cut short by the end of the answer",
       R"([{"token": "COLMETADATA", "columns": [{"name": "a", "type": "int"}, {"name": "b", "type": "nvarchar", "length": 8}]},
           {"hex": "d104010000000800610062"}])",
       "", 1, R"(Io { kind: UnexpectedEof, message: "No more packets in the wire" })"},
      // Two packets of a DONE each; the socket closes 5 bytes into the second DONE.
      {"a close inside a token", R"([{"token": "DONE"}, {"token": "DONE"}])", R"("cut": [13], "close_after": 34)", 1,
       R"(Io { kind: UnexpectedEof, message: "No more packets in the wire" })"},
      // A PLP value of 10 bytes, then a chunk announced past 2^31 - 1 bytes in all; the packet ends
      // with the announcement and the socket closes: the refusal must not wait for the chunk's bytes.
      {"a PLP chunk past the cap",
       R"([{"token": "COLMETADATA", "columns": [{"name": "e", "type": "nvarchar", "length": "max"}]},
           {"token": "ROW", "values": [{"hex": "fefefefefefefefe0a00000061006100610061006100faffff7f"}]},
           {"token": "DONE"}])",
       R"("cut": [47], "close_after": 55)", 1, R"(Protocol("PLP value exceeds the maximum supported size of 2147483647 bytes"))"},
  };
  for (const StreamRefusalCase& c : cases) {
    const std::string closing = c.delivery;
    std::vector<std::string> deliveries{"{" + closing + "}",
                                        R"({"write_size": 1)" + (closing.empty() ? "" : ", " + closing) + "}"};
    // Packets of 7 token bytes would move the wire offset the peer closes at.
    if (closing.empty()) deliveries.emplace_back(R"({"cut_every": 7})");
    TempFolder folder;
    TdsPeer peer(folder.write("raw.json", R"({"version": 1})"),
                 TdsPeerOptions().with_raw(c.raw).with_delivery(stream_delivery_list(deliveries)));
    for (std::size_t session = 1; session <= deliveries.size(); ++session) {
      SCOPED_TRACE(std::string(c.name) + " delivered " + deliveries[session - 1]);
      StreamPeerClient client(peer);
      const StreamPeerClient::Answer answer = client.read_answer();
      EXPECT_EQ(answer.ending, c.ending);
      ASSERT_TRUE(peer.wait_for(closing.empty() ? "answer" : "cut_off", session));
      EXPECT_EQ(answer.tokens, peer.select("[e for e in events if e['event'] in ('answer', 'cut_off') and e['session'] == " +
                                           std::to_string(session) + "][0]['tokens'][:" + std::to_string(c.yielded) +
                                           "]"));
    }
  }
}

// A packet size the server sets cuts the requests that follow; one it is refused leaves the size
// as it was. The peer logs every request packet as it arrived.
TEST(TdsTokenStreamPeer, TheNextRequestsPacketsFollowThePacketSizeTheServerSet) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  TempFolder folder;
  const auto conversation = folder.write("sizes.json", R"({"version": 1,
    "raw": [{"token": "ENVCHANGE", "type": "packet_size", "new": "512", "old": "4096"}, {"token": "DONE"}],
    "statements": [
      {"regex": "a+", "answer": [{"token": "ENVCHANGE", "type": "packet_size", "new": "32767", "old": "512"},
                                 {"token": "DONE"}]},
      {"regex": "b+", "answer": [{"token": "ENVCHANGE", "type": "packet_size", "new": "32768", "old": "32767"},
                                 {"token": "DONE"}]},
      {"regex": "c+", "answer": [{"token": "DONE"}]}]})");
  TdsPeer peer(conversation);
  StreamPeerClient client(peer);
  EXPECT_EQ(client.read_answer().ending, "end");
  // 22 header bytes and 2 bytes a character: 3,022 bytes in packets of 504.
  ASSERT_TRUE(client.send_batch(std::string(1500, 'a')));
  EXPECT_EQ(client.read_answer().ending, "end");
  // 40,022 bytes in packets of 32,759.
  ASSERT_TRUE(client.send_batch(std::string(20000, 'b')));
  EXPECT_EQ(client.read_answer().ending, R"(Protocol("server requested an invalid packet size of 32768"))");
  ASSERT_TRUE(client.send_batch(std::string(20000, 'c')));
  ASSERT_TRUE(peer.wait_for("sql_batch", 3));
  EXPECT_EQ(peer.select("[[e['length'], e['status']] for e in events if e['event'] == 'packet' and "
                        "e['direction'] == 'in']"),
            "[[512,0],[512,0],[512,0],[512,0],[512,0],[510,1],[32767,0],[7271,1],[32767,0],[7271,1]]");
  EXPECT_EQ(peer.select("[len(e['text']) for e in events if e['event'] == 'sql_batch']"), "[1500,20000,20000]");
}

// Begin sets the descriptor the next request carries; commit zeroes it. The peer logs the
// descriptor each batch's header held.
TEST(TdsTokenStreamPeer, ATransactionDescriptorSetByBeginGoesOutWithTheNextRequestAndCommitZeroesIt) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  TempFolder folder;
  const auto conversation = folder.write("transaction.json", R"({"version": 1,
    "raw": [{"token": "ENVCHANGE", "type": "begin_tran", "new": "0102030405060708"}, {"token": "DONE"}],
    "statements": [
      {"text": "COMMIT TRANSACTION", "answer": [
        {"token": "ENVCHANGE", "type": "commit_tran", "new": "", "old": "0102030405060708"}, {"token": "DONE"}]},
      {"text": "BEGIN DISTRIBUTED TRANSACTION", "answer": [
        {"token": "ENVCHANGE", "type": "enlist_tran", "new": "1112131415161718"},
        {"token": "ENVCHANGE", "type": "tran_ended", "new": "", "old": ""}, {"token": "DONE"}]},
      {"text": "ROLLBACK", "answer": [
        {"token": "ENVCHANGE", "type": "rollback_tran", "new": "", "old": "1112131415161718"}, {"token": "DONE"}]}]})");
  TdsPeer peer(conversation);
  StreamPeerClient client(peer);
  std::vector<std::uint64_t> held;
  for (const char* text : {"COMMIT TRANSACTION", "SELECT 1", "BEGIN DISTRIBUTED TRANSACTION", "ROLLBACK", "SELECT 2"}) {
    EXPECT_EQ(client.read_answer().ending, "end");
    held.push_back(client.context.transaction_descriptor);
    ASSERT_TRUE(client.send_batch(text));
  }
  EXPECT_EQ(client.read_answer().ending, "end");
  EXPECT_EQ(held, (std::vector<std::uint64_t>{0x0807060504030201, 0, 0, 0x1817161514131211, 0}));
  ASSERT_TRUE(peer.wait_for("sql_batch", 5));
  EXPECT_EQ(peer.select("[e['transaction_descriptor'] for e in events if e['event'] == 'sql_batch']"),
            "[578437695752307201,0,0,1735880461161533969,0]");
}

struct StreamTsharkCase {
  const char* file;
  const char* findings;  // frame|message of each malformed frame or warning
};

// tshark, which shares nothing with the peer or the client, reads every token of the raw answers
// without a finding, so the peer's bytes are what the protocol says before the client is judged
// by them.
TEST(TdsTokenStreamPeer, TsharkReadsThePeersTokenAnswersWithoutAFinding) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  if (!tabrix::core::test::has_program("tshark")) GTEST_SKIP() << "tshark is not installed (package tshark): skipped";
  const StreamTsharkCase cases[] = {
      {"columns.json", ""},
      // tshark reads on after a NULL text value's empty text pointer as if a timestamp and a
      // length followed it (the last row, after the rows it reads whole).
      {"rows.json", "4|Malformed Packet (Exception occurred)\n"},
      {"null_bitmap_rows.json", ""},
      {"compute_rows.json", ""},
      {"procedure_results.json", ""},
      {"done.json", ""},
      {"messages.json", ""},
      {"environment.json", ""},
      {"sign_in.json", ""},
      {"column_sources.json", ""},
      {"plp_unknown_length.json", ""},
  };
  for (const StreamTsharkCase& c : cases) {
    SCOPED_TRACE(c.file);
    TdsPeer peer(TdsPeer::conversation(std::string("tokens/") + c.file), TdsPeerOptions().with_pcap());
    {
      StreamPeerClient client(peer);
      (void)client.read_answer();
    }
    ASSERT_TRUE(peer.wait_for("close"));
    const std::string command = "tshark -r " + tabrix::core::test::shell_quoted(peer.pcap_path(1).string()) +
                                " -d tcp.port==" + std::to_string(peer.port()) +
                                ",tds -Y '_ws.malformed || _ws.expert.severity >= 0x00600000' -T fields "
                                "-E 'separator=|' -e frame.number -e _ws.expert.message 2>/dev/null";
    EXPECT_EQ(tabrix::core::test::run_program(command).value_or("(tshark failed)"), c.findings);
  }
}

}  // namespace tds_token_stream_peer
