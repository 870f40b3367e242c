#include "tesmark/client/run_query.hpp"

#include "tesmark/client/operations.hpp"
#include "tesmark/tds/codec/rpc.hpp"

namespace tesmark {

boost::asio::awaitable<std::expected<ResultStream, TdsError>> run_query(Query query, Connection& connection) {
  auto ready = co_await ready_connection(connection);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  std::vector<RpcParameter> leading;
  leading.push_back(RpcParameter{"stmt", 0, ColumnValue::of<std::string>(std::move(query.text))});
  // The sender puts the declaration text in its place.
  leading.push_back(RpcParameter{"params", 0, ColumnValue::of<std::int32_t>(0)});
  // Every argument is named before the wait: g++ 12 destroys temporaries of a co_await twice.
  RpcProcedure procedure = kExecuteSqlProcedureId;
  auto sent = co_await send_rpc(connection, std::move(procedure), std::move(leading), std::move(query.values));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  ResultStream stream = timed_result_stream(connection);
  auto first = co_await skip_to_first_result_set(stream);
  if (!first) co_return std::unexpected(std::move(first.error()));
  co_return std::move(stream);
}

}  // namespace tesmark
