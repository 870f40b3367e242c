/*
 * Runs a live dataset's query text through `run_query_text` and turns the kept result set into the
 * dataset's typed records. The projected result must pass two checks before a row is converted:
 * the definition's columns must still be there, and they must match the dataset's fields. One
 * refused row fails the whole run, so a caller gets either the complete result or an error. The
 * datasets read and their versions travel beside the rows, so that the caller can later tell
 * whether the result still stands.
 */
#include "query/live_query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "query/columns.hpp"
#include "query/query_text_run.hpp"
#include "tabrix-core/storage/operation.hpp"

namespace tabrix::api {

boost::asio::awaitable<std::expected<LiveRunOutput, ApiError>> run_live_query(
    ApiState state, core::Principal reader, std::shared_ptr<const core::DatasetSchema> schema, std::string text,
    std::uint64_t tenant, engine::ReadScope scope) {
  if (!schema || !schema->query_definition) co_return std::unexpected(invalid_error("not a query dataset"));
  const core::DatasetSchema& dataset = *schema;
  const core::QueryDefinition& definition = *dataset.query_definition;
  // Copied out before `state` is moved into the run below, after which its settings pointer can no
  // longer be relied on. The references to the schema stay good, since this coroutine keeps its
  // own `schema` pointer.
  const std::chrono::nanoseconds limit = state.settings->query.workbench_time_limit;
  QueryTextRun run{.time_limit = limit,
                   .state = std::move(state),
                   .person = std::move(reader),
                   .text = std::move(text),
                   .workspace_id = tenant,
                   .time_zone = definition.refresh.time_zone,
                   .result_set = definition.result_set,
                   .monotonic = nullptr,
                   .scope = std::move(scope)};
  auto ran = co_await run_query_text(std::move(run));
  if (!ran) {
    // The text run counts a result set of 0 as the first; the dataset's own number is the one its
    // owner knows.
    if (definition.result_set == 0 && ran.error().message == "the query has no result set 1")
      ran.error().message = "the query has no result set 0";
    co_return std::unexpected(std::move(ran.error()));
  }
  // Both are taken before `*ran` is moved into the projection, which leaves nothing to read there.
  std::vector<std::uint64_t> datasets_read = std::move(ran->datasets_read);
  std::map<std::uint64_t, std::uint64_t> versions_read = std::move(ran->versions);
  auto projected = query_columns_changed_error(std::move(*ran), definition.columns);
  if (!projected) co_return std::unexpected(std::move(projected.error()));
  if (!columns_match(projected->columns, dataset)) co_return std::unexpected(invalid_error(kLiveColumnsChangedText));

  std::vector<core::FieldType> kinds;
  kinds.reserve(dataset.fields.size());
  for (const core::FieldDef& field : dataset.fields) kinds.push_back(field.type);
  LiveRunOutput out;
  out.rows.reserve(projected->rows.size());
  // Incremented before use, so the first row gets record id 1 and n rows get ids 1 to n without
  // gaps.
  std::uint64_t n = 0;
  for (const std::vector<query::FormulaValue>& cells : projected->rows) {
    const core::json::Object record = result_row_record(projected->columns, cells, kinds);
    auto typed = core::row_to_record(record, dataset, ++n);
    if (!typed) co_return std::unexpected(invalid_error(std::move(typed.error())));
    out.rows.push_back(std::move(*typed));
  }
  out.datasets_read = std::move(datasets_read);
  out.versions_read = std::move(versions_read);
  co_return out;
}

}  // namespace tabrix::api
