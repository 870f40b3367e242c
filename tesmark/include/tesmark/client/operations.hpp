#pragma once
// The requests of a ready connection. Each begins with `ready_connection`: the connection's guards
// refuse a connection that a cancelled write or a command time-out left out of step, and whatever
// the previous answer left unread is read and dropped (one warning per packet), so a caller may
// release a result stream early. Consecutive requests carry consecutive packet ids.
//
// A returned `ResultStream` borrows the connection until it is released; nothing else may use the
// connection meanwhile.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tesmark/client/connection.hpp"
#include "tesmark/error.hpp"
#include "tesmark/tds/codec/column_value.hpp"
#include "tesmark/tds/codec/rpc.hpp"
#include "tesmark/tds/stream/result_stream.hpp"

namespace tesmark {

/// The guards, then the unread rest of the previous answer dropped.
boost::asio::awaitable<std::expected<void, TdsError>> ready_connection(Connection& connection);

/// The payload of a SQL batch: ALL_HEADERS with `transaction_descriptor`, then the text as UTF-16LE.
[[nodiscard]] std::vector<std::uint8_t> encode_sql_batch(std::string_view text, std::uint64_t transaction_descriptor);

/// A new answer's result stream under the connection's command time-out.
[[nodiscard]] ResultStream timed_result_stream(Connection& connection);

/// Runs `text` as a batch; the stream stands at the first result set's column list (or the end).
/// A failure before it (a server error, the time-out) is returned; the rest of that answer is
/// dropped by the next request.
boost::asio::awaitable<std::expected<ResultStream, TdsError>> batch_query(Connection& connection,
                                                                          std::string_view text);

/// Sends `procedure` with `leading` and then one parameter "@P{n}" per value. The first leading
/// parameter named "params" gets the declaration text ("@P1 int,@P2 nvarchar(4000)"; empty for no
/// values); without one no declaration is sent. Reads nothing back and drops no earlier answer.
/// An encoding failure sends nothing (the packet id is taken all the same).
boost::asio::awaitable<std::expected<void, TdsError>> send_rpc(Connection& connection, RpcProcedure procedure,
                                                               std::vector<RpcParameter> leading,
                                                               std::vector<ColumnValue> values);

/// Runs `statement` with `values` through procedure 10 and reads its answer to the end: the sum of
/// the row counts of its DONE and DONEINPROC tokens and of its DONEPROC tokens whose status is not
/// 0 (a token without the count bit 0x10 adds 0). A failure item of the answer is the result.
boost::asio::awaitable<std::expected<std::uint64_t, TdsError>> execute(Connection& connection,
                                                                       std::string statement,
                                                                       std::vector<ColumnValue> values);

}  // namespace tesmark
