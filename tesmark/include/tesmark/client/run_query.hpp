#pragma once
// One statement with bound values, run through sp_executesql so that the text is never spliced
// with them: the n-th value binds "@P{n}" in the text. The answer comes back as a result stream
// standing at its first result set, so that a statement the server refuses before any rows (a
// syntax error, a missing object) fails here, and not at the caller's first read.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "tesmark/client/connection.hpp"
#include "tesmark/error.hpp"
#include "tesmark/tds/codec/column_value.hpp"
#include "tesmark/tds/stream/result_stream.hpp"

namespace tesmark {

struct Query {
  std::string text;
  std::vector<ColumnValue> values;
};

/// Readies the connection, sends procedure 10 with "stmt" (the text), "params" (the declaration
/// of the values, empty for none) and "@P1" …, then reads up to the first result set's column
/// list (or the end of an answer without one). The stream borrows the connection until released.
boost::asio::awaitable<std::expected<ResultStream, TdsError>> run_query(Query query, Connection& connection);

}  // namespace tesmark
