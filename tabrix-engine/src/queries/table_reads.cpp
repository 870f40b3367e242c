#include "tabrix-engine/queries/table_reads.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tabrix-engine/queries/query_errors.hpp"
#include "tabrix-engine/views/filter_index_answers.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

}  // namespace

asio::awaitable<std::expected<ScopeCandidates, EngineError>> reader_candidates(const GenerationView& view,
                                                                               const core::RowFilter& filter) {
  IndexMemo memo;
  co_return co_await scope_candidates(view, memo, filter);
}

asio::awaitable<std::expected<TablePlan, query::QueryError>> table_candidates(
    const GenerationView& view, const core::RowFilter& filter, std::span<const query::IndexCondition> conditions,
    std::span<const query::ScanKey> keys) {
  // One memo for the row filter and the pushed columns: a column's index is loaded once.
  IndexMemo memo;
  auto planned = co_await scope_candidates(view, memo, filter);
  if (!planned) co_return std::unexpected(query_error_from_engine(std::move(planned.error())));
  TablePlan plan;
  plan.check = planned->check_rows;
  if (planned->narrowed) {
    plan.candidates = std::move(planned->narrowed);
    plan.notes.emplace_back("row access");
  }
  if (view.schema == nullptr) co_return plan;
  const core::DatasetSchema& schema = *view.schema;
  const bool dates_unanswered = schema.rows.date_time_mode == core::DateTimeMode::Zoned;

  // The column's usable one-field index, or null; an unknown column has none.
  const auto index_of = [&](const std::string& column)
      -> asio::awaitable<std::expected<std::shared_ptr<const core::IndexState>, query::QueryError>> {
    const core::FieldDef* field = core::find_field(schema, column);
    if (field == nullptr) co_return nullptr;
    // g++ 12 cannot take a braced list as a coroutine's argument here.
    std::vector<std::uint32_t> field_ids(1, field->field_id);
    auto index = co_await index_for_fields(view, memo, std::move(field_ids));
    if (!index) co_return std::unexpected(query_error_from_engine(std::move(index.error())));
    co_return std::move(*index);
  };

  for (const query::IndexCondition& condition : conditions) {
    auto index = co_await index_of(condition.column);
    if (!index) co_return std::unexpected(std::move(index.error()));
    if (*index == nullptr) continue;
    auto answer = answer_condition_from_index(schema, **index, condition, dates_unanswered);
    if (!answer) continue;
    plan.notes.push_back(describe_filter_condition(condition));
    if (std::ranges::find(plan.indexed_fields, condition.column) == plan.indexed_fields.end())
      plan.indexed_fields.push_back(condition.column);
    narrow_candidates(plan.candidates, std::move(*answer));
  }
  for (const query::ScanKey& key : keys) {
    if (!key.use_index || key.keys == nullptr) continue;
    auto index = co_await index_of(key.column);
    if (!index) co_return std::unexpected(std::move(index.error()));
    if (*index == nullptr) continue;
    auto answer = answer_join_keys_from_index(schema, **index, key);
    if (!answer) continue;
    plan.notes.push_back(fmt::format("{} in {} join keys", key.column, key.keys->size()));
    narrow_candidates(plan.candidates, std::move(*answer));
  }
  co_return plan;
}

}  // namespace tabrix::engine
