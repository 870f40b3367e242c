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

boost::asio::awaitable<std::expected<std::optional<ResultItem>, TdsError>> next_result_item(ResultStream& stream) {
  using Result = std::expected<std::optional<ResultItem>, TdsError>;
  for (;;) {
    TokenStream::Item item;
    if (stream.peeked_) {
      item = std::move(*stream.peeked_);
      stream.peeked_.reset();
    } else if (!stream.finished_) {
      auto next = co_await stream.tokens_.next();
      item = result_token_item(std::move(next));
    }
    if (!item) {
      stream.finished_ = true;
      co_return Result(std::nullopt);
    }
    if (!*item) co_return Result(std::unexpected(std::move(item->error())));
    StreamToken& token = **item;
    if (const auto* meta = token.get_if<StreamToken::Kind::ColMetaData>()) {
      stream.current_ = std::make_shared<const std::vector<ResultColumn>>(result_columns_from_metadata((*meta)->columns));
      stream.result_index_ = stream.result_index_ ? *stream.result_index_ + 1 : 0;
      co_return Result(ResultItem(ResultSetStart{stream.current_, *stream.result_index_}));
    }
    if (auto* row = token.get_if<StreamToken::Kind::Row>()) {
      if (!stream.current_) co_return Result(std::unexpected(TdsError::protocol("ROW token arrived before any column metadata")));
      co_return Result(ResultItem(ResultRow{stream.current_, std::move(row->data), stream.result_index_.value_or(0)}));
    }
  }
}

boost::asio::awaitable<std::expected<void, TdsError>> skip_to_first_result_set(ResultStream& stream) {
  for (;;) {
    TokenStream::Item* peeked = co_await stream.peek();
    if (!*peeked) co_return std::expected<void, TdsError>{};
    if (!**peeked) co_return std::unexpected((*peeked)->error());
    if ((**peeked)->kind() == StreamToken::Kind::ColMetaData) co_return std::expected<void, TdsError>{};
    stream.peeked_.reset();
  }
}

boost::asio::awaitable<std::expected<std::vector<std::vector<ResultRow>>, TdsError>> collect_result_sets(
    ResultStream& stream) {
  std::vector<std::vector<ResultRow>> results;
  std::optional<std::vector<ResultRow>> current;
  for (;;) {
    auto item = co_await next_result_item(stream);
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (!*item) break;
    if (auto* row = std::get_if<ResultRow>(&**item)) {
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
