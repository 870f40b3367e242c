// The PostgreSQL session's statements with parameters: the write transaction,
// reads streamed row by row, and the description of a query text.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "query/placeholders.hpp"
#include "text/trailing_semicolons.hpp"
#include "qvr-connect/text/sql_lexer.hpp"
#include "values/column_info.hpp"

namespace qvr::connect {

namespace asio = boost::asio;
namespace core = tabrix::core;

namespace {

constexpr std::string_view kReadSavepoint = "qvr_read";

}  // namespace

PostgresStatement prepare_statement_parameters(std::string_view sql, std::span<const SqlParam> params) {
  RewrittenStatement rewritten = rewrite_named_parameters(core::SourceType::PostgreSql, sql, '@', params, PlaceholderStyle::PostgreSql);
  PostgresStatement out;
  out.text = std::move(rewritten.text);
  out.values.reserve(rewritten.values.size());
  for (const ParamValue &value : rewritten.values) out.values.push_back(postgres_array_text(value));
  return out;
}

std::expected<std::string, ConnectorError> postgres_read_statement(std::string_view text,
                                                                   std::span<const connect::ColumnDescription> columns,
                                                                   PostgresReadColumns form) {
  std::string out = "SELECT ";
  bool first = true;
  for (const connect::ColumnDescription &column : columns) {
    std::expected<std::string, ConnectorError> quoted = quote_identifier(core::SourceType::PostgreSql, column.name);
    if (!quoted) return std::unexpected(std::move(quoted.error()));
    if (!first) out += ", ";
    first = false;
    out += *quoted;
    out += form == PostgresReadColumns::CastToText ? "::text AS " : " AS ";
    out += *quoted;
  }
  out += " FROM (";
  out += text;
  // A text that ends inside a line comment would comment out the closing parenthesis; so might a
  // text whose end the lexer left unread.
  const SqlLex lex = lex_sql_text(core::SourceType::PostgreSql, text);
  const bool unread_end = lex.error && lex.error->kind == SqlLexErrorKind::TooLarge;
  if (unread_end || (!lex.tokens.empty() && lex.tokens.back().kind == SqlTokenKind::LineComment &&
                     lex.tokens.back().text.find('\n') == std::string::npos)) {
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
  std::expected<std::uint64_t, ConnectorError> ran =
      co_await client_->execute_repeated(std::move(statement.text), std::move(statement.values));
  co_return ran;
}

SessionResult<ReadOutcome> PostgresSession::run_read(const PreparedRead &read, RowSender rows) {
  using Result = std::expected<ReadOutcome, ConnectorError>;
  // The sender goes when the read ends, whichever way, so that the consumer
  // ends with it.
  std::optional<RowSender> sender(std::move(rows));
  const std::vector<connect::ColumnDescription> &columns =
      read.result_shape == ResultShape::ResultColumns ? read.result_columns : read.columns;
  const std::string text = strip_trailing_semicolons(core::SourceType::PostgreSql, read.statement);
  PostgresStatement statement = prepare_statement_parameters(text, read.params);
  // Cast on the server, each value is made into text twice more (its output, the text's input, and
  // the text's output again), which costs the server about 40% more than the values' own output;
  // the client reads the columns as given wherever their output is their cast's text.
  std::expected<std::string, ConnectorError> select =
      postgres_read_statement(statement.text, columns, PostgresReadColumns::AsGiven);
  if (!select) co_return Result(std::unexpect, std::move(select.error()));
  std::expected<std::string, ConnectorError> cast = postgres_read_statement(statement.text, columns);
  if (!cast) co_return Result(std::unexpect, std::move(cast.error()));
  // The server stops at the cap itself, so that a capped read makes no row it would not hand
  // over. A cap past the largest LIMIT is no cap a result could reach.
  if (read.row_cap <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    const std::string limit = fmt::format(" LIMIT {}", read.row_cap);
    *select += limit;
    *cast += limit;
  }

  // A text that changes something is undone: the read runs in a transaction of its own that it
  // rolls back, unless the caller's transaction is open, whose end is the caller's. In the
  // caller's transaction the read runs under a savepoint, since the cancel that stops a read
  // whose receiver is gone would otherwise abort that transaction.
  const bool in_callers = client_->in_transaction();
  const bool own_transaction = read.roll_back && !in_callers;
  if (own_transaction || in_callers) {
    std::string begin = own_transaction ? "BEGIN" : fmt::format("SAVEPOINT {}", kReadSavepoint);
    std::expected<void, ConnectorError> begun = co_await client_->execute_batch(std::move(begin));
    if (!begun) co_return Result(std::unexpect, std::move(begun.error()));
  }
  std::expected<std::uint64_t, ConnectorError> streamed =
      co_await client_->stream_prepared(std::move(*select), std::move(statement.values), *sender, std::move(*cast));
  sender.reset();
  std::expected<void, ConnectorError> ended;
  if (own_transaction) {
    std::string end = "ROLLBACK";
    ended = co_await client_->execute_batch(std::move(end));
  } else if (in_callers && (streamed || !client_->in_failed_transaction())) {
    // A read that failed leaves the caller's transaction failed, as any failed statement does;
    // only the cancel's failure is the read's own to undo. A read refused before it ran leaves
    // the transaction as it was, without the read's savepoint.
    std::string end = client_->in_failed_transaction()
                          ? fmt::format("ROLLBACK TO SAVEPOINT {0}; RELEASE SAVEPOINT {0}", kReadSavepoint)
                          : fmt::format("RELEASE SAVEPOINT {}", kReadSavepoint);
    ended = co_await client_->execute_batch(std::move(end));
  }
  if (!streamed) co_return Result(std::unexpect, std::move(streamed.error()));
  if (!ended) co_return Result(std::unexpect, std::move(ended.error()));
  co_return ReadOutcome{*streamed};
}

SessionResult<std::optional<std::vector<connect::ColumnDescription>>> PostgresSession::describe_query(
    const std::string &sql, const std::vector<SqlParam> &params) {
  using Result = std::expected<std::optional<std::vector<connect::ColumnDescription>>, ConnectorError>;
  const std::string text = strip_trailing_semicolons(core::SourceType::PostgreSql, sql);
  PostgresStatement statement = prepare_statement_parameters(text, params);
  std::expected<PostgresPrepared, ConnectorError> described =
      co_await client_->run_prepared(std::move(statement.text), std::move(statement.values), false);
  if (!described) co_return Result(std::unexpect, std::move(described.error()));
  std::vector<connect::ColumnDescription> out;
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
