#pragma once
// A command's answer as a driver reads it: result sets, each announced by its column list, and
// their rows. Every other token (row counts, messages, environment changes, return values,
// compute rows) is read and dropped here; a server ERROR therefore reaches the reader only as the
// answer's final error, after every row of every result set.
//
// Each wait for the next part of the answer is bounded by the connection's command deadline: when
// it passes, the read fails with the time-out and the connection is left out of sync for good.
//
// A stream lives for one answer and borrows the connection's reader and context exclusively for
// that time; one task reads it. Column lists are shared, immutable and reference counted with
// atomic counts, so rows may be moved to other threads and outlive the stream.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "tesmark/error.hpp"
#include "tesmark/tds/codec/column_value.hpp"
#include "tesmark/tds/codec/sql_column_type.hpp"
#include "tesmark/tds/stream/command_timeout_stream.hpp"
#include "tesmark/tds/stream/token_stream.hpp"

namespace tesmark {

/// One column of a result set: its name and the type it reports (`column_type_of`).
struct ResultColumn {
  std::string name;
  SqlColumnType column_type = SqlColumnType::Null;
  friend bool operator==(const ResultColumn&, const ResultColumn&) = default;
};

using ResultColumns = std::shared_ptr<const std::vector<ResultColumn>>;

/// One `ResultColumn` per column description, in order.
[[nodiscard]] std::vector<ResultColumn> result_columns_from_metadata(std::span<const MetaDataColumn> columns);

/// A result set begins: its columns and its index in the answer (0 for the first).
struct ResultSetStart {
  ResultColumns columns;
  std::size_t result_index = 0;
};

/// One row: the columns of its result set, one value per column in column order, and the index
/// of its result set.
struct ResultRow {
  ResultColumns columns;
  std::vector<ColumnValue> data;
  std::size_t result_index = 0;
};

using ResultItem = std::variant<ResultSetStart, ResultRow>;

/// Rows of one result set taken together (`try_next_result_rows`): the first `count` of `rows`,
/// in order, each one value per column of `columns`. The storage stays from one batch to the
/// next, so that each row is written over the one in its place (a text keeps its buffer).
struct ResultRowBatch {
  ResultColumns columns;
  std::size_t result_index = 0;
  std::vector<TokenRow> rows;
  std::size_t count = 0;
  [[nodiscard]] std::span<const TokenRow> taken() const noexcept { return {rows.data(), count}; }
};

/// The token stream of one answer whose waits run under a command deadline; the waits for bytes
/// the reader holds already cost nothing. Built by `deadline_token_stream`.
class DeadlineTokens {
 public:
  DeadlineTokens(PacketReader& reader, ConnectionContext& context) noexcept
      : reader_(&reader), context_(&context), tokens_(reader, context) {}

  /// Reads from here on through a reader whose waits the deadline bounds.
  void bound_waits_by(std::shared_ptr<CommandDeadline> deadline);
  boost::asio::awaitable<TokenStream::Item> next() { return tokens_.next(); }
  /// `TokenStream::try_next`.
  bool try_next(TokenStream::Item& item) { return tokens_.try_next(item); }
  /// `TokenStream::try_next_rows`.
  std::size_t try_next_rows(std::span<TokenRow> rows) { return tokens_.try_next_rows(rows); }
  /// After the answer's end or its first error: nothing more will be read.
  [[nodiscard]] bool finished() const noexcept { return tokens_.finished(); }

 private:
  PacketReader* reader_;
  ConnectionContext* context_;
  std::shared_ptr<CommandDeadline> deadline_;
  std::unique_ptr<DeadlineReader> guarded_;
  TokenStream tokens_;
};

using DeadlineTokenStream = CommandTimeoutStream<DeadlineTokens>;

/// A new answer's tokens under the bound (nothing: wait without limit); `out_of_sync` is the
/// connection's flag, set for good when the bound passes. `reader` and `context` must outlive
/// the stream.
[[nodiscard]] DeadlineTokenStream deadline_token_stream(PacketReader& reader, ConnectionContext& context,
                                                        std::optional<std::chrono::nanoseconds> bound,
                                                        std::shared_ptr<qvr::platform::Clock> clock,
                                                        std::shared_ptr<bool> out_of_sync);

/// What `next_result_item` gives: an item, the end of the answer (nothing), or an error.
using ResultRead = std::expected<std::optional<ResultItem>, TdsError>;

class ResultStream {
 public:
  explicit ResultStream(DeadlineTokenStream tokens) : tokens_(std::move(tokens)) {}

  /// The next item; nothing at the end of the answer (and on every call after it, without
  /// reading). A token-stream error comes back unchanged; the server's first ERROR comes after
  /// every row. A row before any column list is dropped with `Protocol` "ROW token arrived before
  /// any column metadata".
  friend boost::asio::awaitable<std::expected<std::optional<ResultItem>, TdsError>> next_result_item(
      ResultStream& stream);

  /// `next_result_item` without a wait, for a reader that takes the rows already received before
  /// it awaits: true with the next item (or the end, or the error) in `out` when the bytes
  /// received hold it, false when it needs a wait (`next_result_item` then reads it; the tokens
  /// dropped on the way stay read). A row already in `out` lends its storage to the next row,
  /// written over it in place (a text keeps its buffer), so reading row after row into the same
  /// `out` allocates nothing. After false `out` holds an item of no meaning.
  friend bool try_next_result_item(ResultStream& stream, ResultRead& out);

  /// The rows that follow and are received whole, up to `max` of them, into `batch` (its columns,
  /// result index and count set; `rows` grown to `max` if it is shorter), without a wait: for a
  /// reader that takes rows by the batch, so that what each row costs besides its values is paid
  /// once per batch. 0 (and `count` 0) when what follows is anything else (a column list, a token
  /// to drop, the end, an error, a row a packet cuts, a row before any column list):
  /// `try_next_result_item` or `next_result_item` reads it then, and the batches may go on after.
  friend std::size_t try_next_result_rows(ResultStream& stream, ResultRowBatch& batch, std::size_t max);

  /// Reads up to the first result set's column list, which is left for `next_result_item`, or
  /// to the end of the answer. A failure (a server error at the end of an answer without result
  /// sets, or any read error) is returned and kept: the next read gives it again.
  friend boost::asio::awaitable<std::expected<void, TdsError>> skip_to_first_result_set(ResultStream& stream);

 private:
  /// The look-ahead token, read when there is none.
  boost::asio::awaitable<TokenStream::Item*> peek();

  /// Sets `out` from a token read and answers true, or answers false for a token dropped.
  bool take(TokenStream::Item& item, ResultRead& out);

  DeadlineTokenStream tokens_;
  /// The token read without a wait; its row storage goes back and forth with the reader's rows.
  TokenStream::Item scratch_;
  std::optional<TokenStream::Item> peeked_;
  bool finished_ = false;
  ResultColumns current_;
  std::optional<std::size_t> result_index_;
};

boost::asio::awaitable<std::expected<std::optional<ResultItem>, TdsError>> next_result_item(ResultStream& stream);
boost::asio::awaitable<std::expected<void, TdsError>> skip_to_first_result_set(ResultStream& stream);
bool try_next_result_item(ResultStream& stream, ResultRead& out);
std::size_t try_next_result_rows(ResultStream& stream, ResultRowBatch& batch, std::size_t max);

/// Reads the answer to its end: one list of rows per result set, in order (an empty list for a
/// result set without rows; none at all for an answer without result sets). On any error the rows
/// read so far are dropped and the error returned.
boost::asio::awaitable<std::expected<std::vector<std::vector<ResultRow>>, TdsError>> collect_result_sets(
    ResultStream& stream);

}  // namespace tesmark
