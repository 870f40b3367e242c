/*
 * Sends SQL over an open Connection and reads the answer: batch_query sends plain text and returns
 * a stream of results, execute makes a parameterised procedure call and returns a row count. Both
 * first call ready_connection, since a request may not go out while an earlier answer is unread.
 * If one is, the server is told to stop and the leftovers are dropped. Reading the new answer runs
 * under the connection's command time-out, and so does stopping the old one.
 */
#include "tesmark/client/operations.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "tds/codec/login.hpp"
#include "tesmark/tds/codec/tokens/done.hpp"

namespace tesmark {
namespace {

PacketHeader request_header(PacketType type, std::uint8_t id) {
  PacketHeader header;
  header.ty = type;
  header.id = id;
  return header;
}

/// A DONE-kind token's entry in an execute's row counts.
std::uint64_t counted_rows(const DoneToken& done) { return done.has(done_status::kCount) ? done.row_count : 0; }

}  // namespace

namespace {

/// Asks the server to stop the answer under way, then drops packets until a message closed by a
/// DONE with the attention bit: the server owes that acknowledgement however far it had come, and
/// what comes before it (the rest of the answer) is nobody's now. A failure poisons the connection.
boost::asio::awaitable<std::expected<void, TdsError>> stop_unread_response(Connection& connection) {
  auto& transport = connection.transport();
  if (auto refused = transport.guards().refusal()) co_return std::unexpected(std::move(*refused));
  PacketHeader header = request_header(PacketType::AttentionSignal, connection.take_packet_id());
  // This header goes straight to the stream, not through send_message, so its status and length
  // are filled in by hand. The message is a header with no payload, which makes the length that of
  // the header.
  header.status = PacketStatus::EndOfMessage;
  header.length = static_cast<std::uint16_t>(kPacketHeaderLength);
  std::vector<std::uint8_t> bytes;
  header.encode(bytes);
  // Set before the write and cleared only once the acknowledgement is in. An error return, or the
  // caller's time-out in between, leaves the flag up, so later requests are refused rather than
  // mixed with an old answer.
  transport.guards().write_poisoned = true;
  boost::system::error_code ec;
  const std::size_t written = co_await boost::asio::async_write(
      transport.stream(), boost::asio::buffer(bytes), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(tds_error_from_io(IoFailure::from_error_code(ec)));
  if (written < bytes.size()) co_return std::unexpected(tds_error_from_io(IoFailure::bare(IoErrorKind::WriteZero)));
  // The last bytes of each message: the acknowledgement is its closing DONE.
  constexpr std::size_t kDoneLength = 13;
  std::vector<std::uint8_t> tail;
  for (;;) {
    auto packet = co_await transport.next_packet();
    if (!packet) co_return std::unexpected(std::move(packet.error()));
    if (!*packet) {
      co_return std::unexpected(tds_error_from_io({IoErrorKind::UnexpectedEof, "No more packets in the wire"}));
    }
    note_discarded_packet();
    tail.insert(tail.end(), (*packet)->payload.begin(), (*packet)->payload.end());
    // The closing DONE may be split over packets, so the tail is carried across them: 8 of its
    // bytes in one packet and 5 in the next still add up to 13.
    if (tail.size() > kDoneLength) tail.erase(tail.begin(), tail.end() - static_cast<std::ptrdiff_t>(kDoneLength));
    if ((*packet)->header.status != PacketStatus::EndOfMessage) continue;
    // The first byte must be the DONE token 0xFD. The next two are its status, low byte first, so
    // 0x20 0x00 reads as 0x0020.
    const bool acknowledged = tail.size() == kDoneLength && tail[0] == 0xFD &&
                              ((tail[1] | (tail[2] << 8)) & done_status::kAttention) != 0;
    if (acknowledged) break;
    // This message ended without the acknowledgement, so it belonged to the old answer. The wait
    // goes on with the next message, whose tail must not mix with these bytes.
    tail.clear();
  }
  transport.guards().write_poisoned = false;
  // The answer is whole now: this drops only the undecoded bytes and starts the next one afresh.
  co_return co_await transport.discard_unread_response();
}

}  // namespace

boost::asio::awaitable<std::expected<void, TdsError>> ready_connection(Connection& connection) {
  if (connection.transport().response_complete()) co_return co_await connection.transport().discard_unread_response();
  // The unread rest may be endless (a server still producing rows, or one gone silent): it is
  // stopped, and the wait for the server's acknowledgement is one wait under the command
  // time-out, which leaves the connection out of sync.
  auto deadline = std::make_shared<CommandDeadline>(connection.command_timeout(), connection.clock(),
                                                    connection.transport().guards().out_of_sync);
  auto stopping = stop_unread_response(connection);
  std::optional<std::expected<void, TdsError>> drained = co_await deadline->run(std::move(stopping));
  deadline->close();
  // An empty optional means the deadline passed first; otherwise it holds the result of
  // stop_unread_response.
  if (!drained) co_return std::unexpected(deadline->timeout_error());
  co_return std::move(*drained);
}

std::vector<std::uint8_t> encode_sql_batch(std::string_view text, std::uint64_t transaction_descriptor) {
  std::vector<std::uint8_t> out;
  // Each UTF-8 byte becomes at most two UTF-16 bytes, so the reserve grows by two per byte of
  // text: "SELECT 1" has 8 bytes and reserves 22 + 16 = 38.
  out.reserve(22 + 2 * text.size());
  write_all_headers(transaction_descriptor, out);
  struct Sink {
    std::vector<std::uint8_t>& out;
    void push_back(char c) { out.push_back(static_cast<std::uint8_t>(c)); }
  } sink{out};
  append_utf16le(text, sink);
  return out;
}

ResultStream timed_result_stream(Connection& connection) {
  return ResultStream(deadline_token_stream(connection.reader(), connection.context(), connection.command_timeout(),
                                            connection.clock(), connection.transport().guards().out_of_sync));
}

// text is only a view and is read after ready_connection has waited, so the caller has to keep it
// alive until then.
boost::asio::awaitable<std::expected<ResultStream, TdsError>> batch_query(Connection& connection,
                                                                          std::string_view text) {
  auto ready = co_await ready_connection(connection);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  const std::vector<std::uint8_t> payload = encode_sql_batch(text, connection.context().transaction_descriptor);
  const PacketHeader header = request_header(PacketType::SQLBatch, connection.take_packet_id());
  auto sent = co_await connection.transport().send_message(header, EncodedMessage{payload});
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  ResultStream stream = timed_result_stream(connection);
  // Reading ahead to the first result set lets an error that comes before it be returned here,
  // instead of from the stream.
  auto first = co_await skip_to_first_result_set(stream);
  if (!first) co_return std::unexpected(std::move(first.error()));
  co_return std::move(stream);
}

boost::asio::awaitable<std::expected<void, TdsError>> send_rpc(Connection& connection, RpcProcedure procedure,
                                                               std::vector<RpcParameter> leading,
                                                               std::vector<ColumnValue> values) {
  const std::uint8_t id = connection.take_packet_id();
  // The declaration is derived from the values, so it is built before the loop below moves them
  // away. A failure returns before anything is sent.
  auto declaration = declaration_text(values);
  if (!declaration) co_return std::unexpected(std::move(declaration.error()));
  RpcRequest request;
  request.procedure = std::move(procedure);
  request.parameters = std::move(leading);
  for (RpcParameter& parameter : request.parameters) {
    if (parameter.name == "params") {
      parameter.value = ColumnValue::of<std::string>(std::move(*declaration));
      break;
    }
  }
  request.parameters.reserve(request.parameters.size() + values.size());
  for (std::size_t n = 0; n < values.size(); ++n) {
    // Values are named by position from 1, so three values become @P1, @P2 and @P3, and the
    // statement must refer to them that way.
    request.parameters.push_back(RpcParameter{fmt::format("@P{}", n + 1), 0, std::move(values[n])});
  }
  request.transaction_descriptor = connection.context().transaction_descriptor;
  co_return co_await connection.transport().send_message(request_header(PacketType::Rpc, id), std::move(request));
}

boost::asio::awaitable<std::expected<std::uint64_t, TdsError>> execute(Connection& connection, std::string statement,
                                                                       std::vector<ColumnValue> values) {
  auto ready = co_await ready_connection(connection);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  std::vector<RpcParameter> leading;
  leading.push_back(RpcParameter{"stmt", 0, ColumnValue::of<std::string>(std::move(statement))});
  // Empty for now: send_rpc finds it by name and puts the declaration in. The bound values are
  // appended after it.
  leading.push_back(RpcParameter{"params", 0, ColumnValue::of<std::string>(std::string())});
  auto sent = co_await send_rpc(connection, kExecuteSqlProcedureId, std::move(leading), std::move(values));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  DeadlineTokenStream tokens = deadline_token_stream(connection.reader(), connection.context(),
                                                     connection.command_timeout(), connection.clock(),
                                                     connection.transport().guards().out_of_sync);
  // Sums the counts of the three DONE kinds. Two statements reporting 3 and 2 rows, then a
  // DONEPROC of status 0, give 5. The total is returned only when the stream ends without an
  // error.
  std::uint64_t total = 0;
  for (;;) {
    std::variant<TokenStream::Item, TdsError> next = co_await tokens.next();
    if (next.index() == 1) co_return std::unexpected(std::move(std::get<1>(next)));
    TokenStream::Item& item = std::get<0>(next);
    if (!item) co_return total;
    if (!*item) co_return std::unexpected(std::move(item->error()));
    const StreamToken& token = **item;
    if (const auto* done = token.get_if<StreamToken::Kind::Done>()) {
      total += counted_rows(*done);
    } else if (const auto* in_proc = token.get_if<StreamToken::Kind::DoneInProc>()) {
      total += counted_rows(*in_proc);
    } else if (const auto* proc = token.get_if<StreamToken::Kind::DoneProc>()) {
      // A procedure's final DONEPROC of status 0 closes the call and counts nothing.
      if (proc->status != 0) total += counted_rows(*proc);
    }
  }
}

}  // namespace tesmark
