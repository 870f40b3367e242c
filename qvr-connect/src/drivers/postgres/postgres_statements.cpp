// The PostgreSQL session's statements with parameters: the write transaction,
// reads streamed through a cursor, and the description of a query text.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "qvr-connect/query/placeholders.hpp"
#include "qvr-connect/text/query_text.hpp"
#include "qvr-connect/text/sql_lexer.hpp"
#include "qvr-connect/values/column_info.hpp"

namespace qvr::connect {

namespace asio = boost::asio;
namespace core = tabrix::core;

namespace {

constexpr std::string_view kReadCursor = "qvr_read_cursor";
// Rows fetched per round trip: enough to make the trips cheap beside the rows,
// few enough that a read stopped early has read little more than it used.
constexpr std::uint64_t kFetchBatch = 1000;
// Batches asked for ahead of the one being handed over: two keep the server busy while the
// consumer takes a batch, and a read stopped early reads at most that many batches more.
constexpr std::size_t kFetchesInFlight = 2;

}  // namespace

PostgresStatement prepare_statement_parameters(std::string_view sql, std::span<const SqlParam> params) {
  RewrittenStatement rewritten = rewrite_named_parameters(sql, '@', params, PlaceholderStyle::PostgreSql);
  PostgresStatement out;
  out.text = std::move(rewritten.text);
  out.values.reserve(rewritten.values.size());
  for (const ParamValue &value : rewritten.values) out.values.push_back(postgres_array_text(value));
  return out;
}

std::expected<std::string, ConnectorError> postgres_read_statement(std::string_view text,
                                                                   std::span<const core::ColumnDescription> columns) {
  std::string out = "SELECT ";
  bool first = true;
  for (const core::ColumnDescription &column : columns) {
    std::expected<std::string, ConnectorError> quoted = quote_identifier(core::SourceType::PostgreSql, column.name);
    if (!quoted) return std::unexpected(std::move(quoted.error()));
    if (!first) out += ", ";
    first = false;
    out += *quoted;
    out += "::text AS ";
    out += *quoted;
  }
  out += " FROM (";
  out += text;
  // A text that ends inside a line comment would comment out the closing parenthesis.
  const SqlLex lex = lex_sql_text(core::SourceType::PostgreSql, text);
  if (!lex.tokens.empty() && lex.tokens.back().kind == SqlTokenKind::LineComment &&
      lex.tokens.back().text.find('\n') == std::string::npos) {
    out += '\n';
  }
  out += ") AS qvr_read";
  return out;
}

std::optional<std::string_view> postgres_type_word(std::uint32_t oid) {
  struct Word {
    std::uint32_t oid;
    std::string_view word;
  };
  static constexpr std::array<Word, 16> kWords{{{16, "boolean"},
                                                {19, "text"},
                                                {25, "text"},
                                                {20, "bigint"},
                                                {21, "smallint"},
                                                {23, "integer"},
                                                {700, "real"},
                                                {701, "double precision"},
                                                {1042, "character"},
                                                {1043, "character varying"},
                                                {1082, "date"},
                                                {1083, "time without time zone"},
                                                {1114, "timestamp without time zone"},
                                                {1184, "timestamp with time zone"},
                                                {1700, "numeric"},
                                                {2950, "uuid"}}};
  for (const Word &w : kWords) {
    if (w.oid == oid) return w.word;
  }
  return std::nullopt;
}

SessionResult<void> PostgresSession::begin_write() {
  std::string sql = "BEGIN";
  co_return co_await client_->execute_batch(std::move(sql));
}

SessionResult<void> PostgresSession::commit() {
  std::string sql = "COMMIT";
  co_return co_await client_->execute_batch(std::move(sql));
}

SessionResult<void> PostgresSession::rollback() {
  std::string sql = "ROLLBACK";
  co_return co_await client_->execute_batch(std::move(sql));
}

SessionResult<std::uint64_t> PostgresSession::execute_statement(const std::string &sql,
                                                                const std::vector<SqlParam> &params) {
  PostgresStatement statement = prepare_statement_parameters(sql, params);
  std::expected<PostgresPrepared, ConnectorError> ran =
      co_await client_->run_prepared(std::move(statement.text), std::move(statement.values), true);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return ran->affected;
}

SessionResult<ReadOutcome> PostgresSession::run_read(const PreparedRead &read, RowSender rows) {
  using Result = std::expected<ReadOutcome, ConnectorError>;
  // The sender goes when the read ends, whichever way, so that the consumer
  // ends with it.
  std::optional<RowSender> sender(std::move(rows));
  const std::vector<core::ColumnDescription> &columns =
      read.result_shape == ResultShape::ResultColumns ? read.result_columns : read.columns;
  const std::string text = strip_trailing_semicolons(core::SourceType::PostgreSql, read.statement);
  PostgresStatement statement = prepare_statement_parameters(text, read.params);
  std::expected<std::string, ConnectorError> select = postgres_read_statement(statement.text, columns);
  if (!select) co_return Result(std::unexpect, std::move(select.error()));

  // A cursor lives in a transaction: the read opens one unless the caller has.
  const bool own_transaction = !client_->in_transaction();
  if (own_transaction) {
    std::string begin = "BEGIN";
    std::expected<void, ConnectorError> begun = co_await client_->execute_batch(std::move(begin));
    if (!begun) co_return Result(std::unexpect, std::move(begun.error()));
  }
  std::optional<ConnectorError> failure;
  ReadOutcome outcome;
  std::string declare = fmt::format("DECLARE {} NO SCROLL CURSOR FOR {}", kReadCursor, *select);
  std::expected<PostgresPrepared, ConnectorError> declared =
      co_await client_->run_prepared(std::move(declare), std::move(statement.values), true);
  if (!declared) failure = std::move(declared.error());
  // Up to `kFetchesInFlight` batches are asked for ahead, and the window is topped up before a
  // batch is handed over, so that the server never waits for the client to ask while the consumer
  // takes rows. Every batch asked for is read before the cursor ends; none asks past the cap.
  std::deque<std::uint64_t> in_flight;  // the rows each batch asked for, oldest first
  std::uint64_t asked = 0;
  bool exhausted = read.row_cap == 0;
  bool stopped = false;
  std::vector<TextRow> batch;
  for (;;) {
    while (!failure && !stopped && !exhausted && in_flight.size() < kFetchesInFlight && asked < read.row_cap) {
      const std::uint64_t wanted = std::min(kFetchBatch, read.row_cap - asked);
      std::string fetch = fmt::format("FETCH FORWARD {} FROM {}", wanted, kReadCursor);
      std::expected<void, ConnectorError> started = co_await client_->start_query(std::move(fetch));
      if (!started) {
        failure = std::move(started.error());
        break;
      }
      asked += wanted;
      in_flight.push_back(wanted);
    }
    for (TextRow &row : batch) {
      if (stopped || failure) break;
      asio::awaitable<std::expected<void, platform::Undelivered<TextRow>>> send = sender->send(std::move(row));
      std::expected<void, platform::Undelivered<TextRow>> sent = co_await std::move(send);
      if (!sent) {
        stopped = true;
        break;
      }
      ++outcome.rows;
    }
    batch.clear();
    if (in_flight.empty()) break;
    const std::uint64_t wanted = in_flight.front();
    in_flight.pop_front();
    std::expected<std::vector<TextRow>, ConnectorError> fetched = co_await client_->finish_query();
    if (!fetched) {
      if (!failure) failure = std::move(fetched.error());
      continue;
    }
    // A short batch is the result's end: the batches asked for after it come back empty.
    if (fetched->size() < wanted) exhausted = true;
    batch = std::move(*fetched);
  }
  sender.reset();

  // Ending the cursor (or its transaction) leaves the rest of the result unread
  // and the connection ready.
  std::expected<void, ConnectorError> ended;
  if (own_transaction || !failure) {
    std::string end = !own_transaction            ? fmt::format("CLOSE {}", kReadCursor)
                      : failure || read.roll_back ? std::string("ROLLBACK")
                                                  : std::string("COMMIT");
    ended = co_await client_->execute_batch(std::move(end));
  }
  if (failure) co_return Result(std::unexpect, std::move(*failure));
  if (!ended) co_return Result(std::unexpect, std::move(ended.error()));
  co_return outcome;
}

SessionResult<std::optional<std::vector<core::ColumnDescription>>> PostgresSession::describe_query(
    const std::string &sql, const std::vector<SqlParam> &params) {
  using Result = std::expected<std::optional<std::vector<core::ColumnDescription>>, ConnectorError>;
  const std::string text = strip_trailing_semicolons(core::SourceType::PostgreSql, sql);
  PostgresStatement statement = prepare_statement_parameters(text, params);
  std::expected<PostgresPrepared, ConnectorError> described =
      co_await client_->run_prepared(std::move(statement.text), std::move(statement.values), false);
  if (!described) co_return Result(std::unexpect, std::move(described.error()));
  std::vector<core::ColumnDescription> out;
  out.reserve(described->columns.size());
  for (std::size_t i = 0; i < described->columns.size(); ++i) {
    const PostgresResultColumn &column = described->columns[i];
    std::string word;
    if (const std::optional<std::string_view> known = postgres_type_word(column.type_oid)) {
      word = *known;
    } else {
      std::string type_sql = "SELECT typname::text FROM pg_catalog.pg_type WHERE oid = $1::oid";
      std::vector<std::string> type_params{std::to_string(column.type_oid)};
      std::expected<std::vector<TextRow>, ConnectorError> named =
          co_await query_text_rows(*client_, std::move(type_sql), std::move(type_params));
      if (!named) co_return Result(std::unexpect, std::move(named.error()));
      std::vector<std::string> names = first_text_cells(std::move(*named));
      if (!names.empty()) word = std::move(names.front());
    }
    out.push_back(column_info(core::SourceType::PostgreSql, column.name, static_cast<std::int32_t>(i + 1),
                              std::move(word), std::nullopt, std::nullopt, std::nullopt, true));
  }
  co_return out;
}

}  // namespace qvr::connect
