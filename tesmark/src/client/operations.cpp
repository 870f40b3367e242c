#include "tesmark/client/operations.hpp"

#include <fmt/format.h>

#include "tesmark/tds/codec/login.hpp"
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

boost::asio::awaitable<std::expected<void, TdsError>> ready_connection(Connection& connection) {
  if (connection.transport().response_complete()) co_return co_await connection.transport().discard_unread_response();
  // The unread rest may be endless (a server still producing rows, or one gone silent): its
  // drain is one wait under the command time-out, which leaves the connection out of sync.
  auto deadline = std::make_shared<CommandDeadline>(connection.command_timeout(), connection.clock(),
                                                    connection.transport().guards().out_of_sync);
  auto discarding = connection.transport().discard_unread_response();
  std::optional<std::expected<void, TdsError>> drained = co_await deadline->run(std::move(discarding));
  deadline->close();
  if (!drained) co_return std::unexpected(deadline->timeout_error());
  co_return std::move(*drained);
}

std::vector<std::uint8_t> encode_sql_batch(std::string_view text, std::uint64_t transaction_descriptor) {
  std::vector<std::uint8_t> out;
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

boost::asio::awaitable<std::expected<ResultStream, TdsError>> batch_query(Connection& connection,
                                                                          std::string_view text) {
  auto ready = co_await ready_connection(connection);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  const std::vector<std::uint8_t> payload = encode_sql_batch(text, connection.context().transaction_descriptor);
  const PacketHeader header = request_header(PacketType::SQLBatch, connection.take_packet_id());
  auto sent = co_await connection.transport().send_message(header, EncodedMessage{payload});
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  ResultStream stream = timed_result_stream(connection);
  auto first = co_await skip_to_first_result_set(stream);
  if (!first) co_return std::unexpected(std::move(first.error()));
  co_return std::move(stream);
}

boost::asio::awaitable<std::expected<void, TdsError>> send_rpc(Connection& connection, RpcProcedure procedure,
                                                               std::vector<RpcParameter> leading,
                                                               std::vector<ColumnValue> values) {
  const std::uint8_t id = connection.take_packet_id();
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
  leading.push_back(RpcParameter{"params", 0, ColumnValue::of<std::string>(std::string())});
  auto sent = co_await send_rpc(connection, kExecuteSqlProcedureId, std::move(leading), std::move(values));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  DeadlineTokenStream tokens = deadline_token_stream(connection.reader(), connection.context(),
                                                     connection.command_timeout(), connection.clock(),
                                                     connection.transport().guards().out_of_sync);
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
