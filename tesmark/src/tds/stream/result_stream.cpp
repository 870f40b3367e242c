/*
 * Turns a token stream into result items: a start for each column list, the rows under it, then an
 * end or an error. ResultStream::take does the translation and passes over other tokens; the free
 * functions feed it from the look-ahead slot peeked_, from buffered tokens, or after a wait.
 * current_ and result_index_ carry the latest column list from call to call. peeked_ must be
 * emptied before newer tokens are read, or items would come out of order.
 */
#include "tesmark/tds/stream/result_stream.hpp"

namespace tesmark {
namespace {


TokenStream::Item result_token_item(std::variant<TokenStream::Item, TdsError> next) {
  if (next.index() == 1) return TokenStream::Item(std::unexpected(std::move(std::get<1>(next))));
  return std::move(std::get<0>(next));
}

}  // namespace

std::vector<ResultColumn> result_columns_from_metadata(std::span<const MetaDataColumn> columns) {
  std::vector<ResultColumn> out;
  out.reserve(columns.size());
  for (const MetaDataColumn& column : columns) out.push_back({column.col_name, column_type_of(column.base.ty)});
  return out;
}

// tokens_ reads through guarded_, which works on the deadline, so both are kept as members and the
// token stream is rebuilt last.
void DeadlineTokens::bound_waits_by(std::shared_ptr<CommandDeadline> deadline) {
  guarded_ = std::make_unique<DeadlineReader>(*reader_, *deadline);
  deadline_ = std::move(deadline);
  tokens_ = TokenStream(*guarded_, *context_);
}

DeadlineTokenStream deadline_token_stream(PacketReader& reader, ConnectionContext& context,
                                          std::optional<std::chrono::nanoseconds> bound,
                                          std::shared_ptr<qvr::platform::Clock> clock,
                                          std::shared_ptr<bool> out_of_sync) {
  return DeadlineTokenStream(DeadlineTokens(reader, context), bound, std::move(clock), std::move(out_of_sync));
}

// Repeated calls give the same item until a reader clears peeked_, which also ends the pointer's
// validity. After the end, an empty item fills the slot.
boost::asio::awaitable<TokenStream::Item*> ResultStream::peek() {
  if (!peeked_) {
    if (finished_) {
      peeked_.emplace();
    } else {
      auto next = co_await tokens_.next();
      peeked_.emplace(result_token_item(std::move(next)));
    }
  }
  co_return &*peeked_;
}

// Returns true once out holds something to hand over, and false for a token with no result of its
// own, leaving out as it was.
bool ResultStream::take(TokenStream::Item& item, ResultRead& out) {
  if (!item) {
    finished_ = true;
    out = ResultRead(std::nullopt);
    return true;
  }
  if (!*item) {
    out = ResultRead(std::unexpected(std::move(item->error())));
    return true;
  }
  StreamToken& token = **item;
  if (const auto* meta = token.get_if<StreamToken::Kind::ColMetaData>()) {
    current_ = std::make_shared<const std::vector<ResultColumn>>(result_columns_from_metadata((*meta)->columns));
    result_index_ = result_index_ ? *result_index_ + 1 : 0;
    out = ResultRead(ResultItem(ResultSetStart{current_, *result_index_}));
    return true;
  }
  auto* row = token.get_if<StreamToken::Kind::Row>();
  if (row == nullptr) return false;
  if (!current_) {
    out = ResultRead(std::unexpected(TdsError::protocol("ROW token arrived before any column metadata")));
    return true;
  }
  ResultRow* into = out && *out ? std::get_if<ResultRow>(&**out) : nullptr;
  if (into == nullptr) {
    out = ResultRead(ResultItem(ResultRow{}));
    into = &std::get<ResultRow>(**out);
  }
  // The values change places with the reader's row before, whose storage the next row reuses.
  std::swap(into->data, row->data);
  // Comparing the handles first spares a reference-count update on each row of the same set.
  if (into->columns != current_) into->columns = current_;
  into->result_index = result_index_.value_or(0);
  return true;
}

bool try_next_result_item(ResultStream& stream, ResultRead& out) {
  for (;;) {
    if (stream.peeked_) {
      TokenStream::Item item = std::move(*stream.peeked_);
      stream.peeked_.reset();
      if (stream.take(item, out)) return true;
      continue;
    }
    if (stream.finished_) {
      out = ResultRead(std::nullopt);
      return true;
    }
    // scratch_ lives across calls so that the next row can be decoded over storage it already
    // holds; false means a wait is needed.
    if (!stream.tokens_.try_next(stream.scratch_)) return false;
    if (stream.take(stream.scratch_, out)) return true;
  }
}

// Zero rows does not mean the end: the caller goes on with the item path, which reports starts,
// errors and the end. batch.rows is never shrunk here, so entries from batch.count on are
// leftovers.
std::size_t try_next_result_rows(ResultStream& stream, ResultRowBatch& batch, std::size_t max) {
  batch.count = 0;
  // A look-ahead token comes first, and a row with no column list is refused by the item path.
  if (stream.peeked_ || stream.finished_ || !stream.current_ || max == 0) return 0;
  if (batch.rows.size() < max) batch.rows.resize(max);
  batch.count = stream.tokens_.try_next_rows(std::span<TokenRow>(batch.rows.data(), max));
  if (batch.count == 0) return 0;
  if (batch.columns != stream.current_) batch.columns = stream.current_;
  batch.result_index = stream.result_index_.value_or(0);
  return batch.count;
}

boost::asio::awaitable<std::expected<std::optional<ResultItem>, TdsError>> next_result_item(ResultStream& stream) {
  ResultRead out(std::nullopt);
  for (;;) {
    if (try_next_result_item(stream, out)) co_return out;
    auto next = co_await stream.tokens_.next();
    TokenStream::Item item = result_token_item(std::move(next));
    if (stream.take(item, out)) co_return out;
  }
}

// The item it stops at stays in peeked_, so the first column list is still delivered as a
// ResultSetStart by the next read.
boost::asio::awaitable<std::expected<void, TdsError>> skip_to_first_result_set(ResultStream& stream) {
  for (;;) {
    TokenStream::Item* peeked = co_await stream.peek();
    if (!*peeked) co_return std::expected<void, TdsError>{};
    if (!**peeked) co_return std::unexpected((*peeked)->error());
    if ((**peeked)->kind() == StreamToken::Kind::ColMetaData) co_return std::expected<void, TdsError>{};
    stream.peeked_.reset();
  }
}

// A column list, two rows and another column list give one set of two rows and one empty set. An
// error drops the sets gathered so far.
boost::asio::awaitable<std::expected<std::vector<std::vector<ResultRow>>, TdsError>> collect_result_sets(
    ResultStream& stream) {
  std::vector<std::vector<ResultRow>> results;
  std::optional<std::vector<ResultRow>> current;
  for (;;) {
    auto item = co_await next_result_item(stream);
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (!*item) break;
    if (auto* row = std::get_if<ResultRow>(&**item)) {
      // No start precedes a row when the caller has taken it already.
      if (!current) current.emplace();
      current->push_back(std::move(*row));
    } else {
      if (current) results.push_back(std::move(*current));
      current.emplace();
    }
  }
  if (current) results.push_back(std::move(*current));
  co_return results;
}

}  // namespace tesmark
