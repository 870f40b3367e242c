/*
 * Works out which records a table read has to look at, using indexes to narrow them before rows
 * are read. table_candidates starts from the reader's row filter, then applies the pushed
 * conditions and lastly the join keys, each narrowing the same candidate set and leaving a note in
 * the plan. An index that is absent or cannot answer narrows nothing and is no error, whereas a
 * failed load or a corrupt file ends the planning. reader_candidates does the row filter step
 * alone.
 */
#include "tabrix-engine/queries/table_reads.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tabrix-engine/queries/query_errors.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "views/filter_index_answers.hpp"
#include "views/view_loading.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

}  // namespace

asio::awaitable<std::expected<ScopeCandidates, EngineError>> reader_candidates(const GenerationView& view,
                                                                               const core::RowFilter& filter) {
  // The memo lives for this call only, so indexes loaded here are not shared with a later
  // table_candidates.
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
  // Copied whether or not the filter narrowed anything, because the index may not have settled the
  // filter for each row.
  plan.check = planned->check_rows;
  if (planned->narrowed) {
    plan.candidates = std::move(planned->narrowed);
    plan.notes.emplace_back("row access");
  }
  // Conditions and keys name columns, which cannot be resolved without a schema, so the plan then
  // holds the row filter's part alone.
  if (view.schema == nullptr) co_return plan;
  const core::DatasetSchema& schema = *view.schema;
  // Goes to the condition answers only; the join key answers do not take it.
  const bool dates_unanswered = schema.rows.date_time_mode == core::DateTimeMode::Zoned;

  // The column's usable one-field index as its file holds it, with the records changed since
  // that file was written (none when no index-delta file came after it): every new version of the
  // generation reads the same file from the cache, where the file with its delta files applied
  // would be read, decoded and patched again for each. An unknown column has no index. The file is
  // read for lookups, so that an answer reads the records of only the keys it takes.
  struct ColumnIndex {
    // At most one of file and state is set. Both null means the column has no usable index, which
    // present() reports.
    std::shared_ptr<const core::IndexFilePostings> file;
    std::shared_ptr<const core::IndexState> state;  // an index found otherwise, decoded whole
    std::optional<ChangedKeys> changed;
    // Filled for text columns read from a file, and null otherwise.
    std::shared_ptr<const std::vector<std::string>> unsettled;
    [[nodiscard]] const ChangedKeys* changes() const { return changed ? &*changed : nullptr; }
    [[nodiscard]] bool present() const { return file != nullptr || state != nullptr; }
  };
  using Answer = std::expected<std::optional<core::RecordIdSet>, query::QueryError>;
  // Only file reads can meet a bad frame, as they decode while answering. The error is turned into
  // an engine corruption error first, so it reaches the script like the others.
  const auto from_file = [](std::expected<std::optional<core::RecordIdSet>, core::FrameError> read) -> Answer {
    if (!read) return std::unexpected(query_error_from_engine(corrupt_from_frame_error(read.error())));
    return std::move(*read);
  };
  const auto condition_answer = [&](const ColumnIndex& index, const query::IndexCondition& condition) -> Answer {
    if (index.file)
      return from_file(answer_condition_from_index(schema, *index.file, condition, dates_unanswered, index.changes(),
                                                   index.unsettled.get()));
    return answer_condition_from_index(schema, *index.state, condition, dates_unanswered, index.changes(),
                                       index.unsettled.get());
  };
  const auto keys_answer = [&](const ColumnIndex& index, const query::ScanKey& key) -> Answer {
    if (index.file) return from_file(answer_join_keys_from_index(schema, *index.file, key, index.changes()));
    return answer_join_keys_from_index(schema, *index.state, key, index.changes());
  };
  // The captures live in the closure, not in the coroutine's frame, so index_of must outlive every
  // call. It does, as each call is awaited on the spot within this function.
  const auto index_of = [&](const std::string& column) -> asio::awaitable<std::expected<ColumnIndex, query::QueryError>> {
    const core::FieldDef* field = core::find_field(schema, column);
    if (field == nullptr) co_return ColumnIndex{};
    // g++ 12 cannot take a braced list as a coroutine's argument here.
    std::vector<std::uint32_t> field_ids(1, field->field_id);
    const core::FilterDef* filter = core::find_filter(schema, field_ids);
    const auto& refs = view.manifest->indexes;
    const auto ref = filter == nullptr ? refs.end() : std::ranges::find_if(refs, [&](const core::IndexRef& r) {
      // field_ids holds one id here, so an index over two or more fields can never equal it.
      // Without the size test, such an index could match through its field_id alone.
      return r.filter_id == filter->filter_id &&
             (r.field_ids.size() >= 2 ? r.field_ids == field_ids : r.field_id == field->field_id);
    });
    // Also reached when the schema has no filter for the column, since ref is then the end. Past
    // this block, filter is therefore known to be non-null.
    if (ref == refs.end()) {
      auto index = co_await index_for_fields(view, memo, std::move(field_ids));
      if (!index) co_return std::unexpected(query_error_from_engine(std::move(index.error())));
      co_return ColumnIndex{nullptr, std::move(*index), std::nullopt, nullptr};
    }
    auto file = co_await load_index_file(view, *ref);
    if (!file) co_return std::unexpected(query_error_from_engine(std::move(file.error())));
    // A missing file or one that no longer fits the schema counts as no index: the column narrows
    // nothing, and the read goes on.
    if (*file == nullptr || !index_fits_schema(schema, (*file)->head())) co_return ColumnIndex{};
    std::optional<ChangedKeys> changed;
    if (index_has_later_deltas(view, *ref)) {
      changed.emplace();
      changed->reserve(view.overlay->size());
      // Deleted records are listed without a key, the others with their present one. An overlay
      // with record 5 deleted and record 9 edited gives 5 with none and 9 with its new key text,
      // which lets the answer correct what the older file says of them.
      for (const auto& [id, record] : *view.overlay)
        changed->emplace_back(id, record.deleted ? std::nullopt
                                                 : std::optional<std::string>(core::index_key_text(record, *filter)));
    }
    // Must run before the return below, which moves the file pointer away.
    auto unsettled = field->type == core::FieldType::Text ? index_file_unsettled_keys(view, *ref, **file) : nullptr;
    co_return ColumnIndex{std::move(*file), nullptr, std::move(changed), std::move(unsettled)};
  };

  for (const query::IndexCondition& condition : conditions) {
    auto index = co_await index_of(condition.column);
    if (!index) co_return std::unexpected(std::move(index.error()));
    if (!index->present()) continue;
    auto answer = condition_answer(*index, condition);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // No answer differs from an answer with no records: the first leaves the candidates alone, the
    // second still narrows them.
    if (!*answer) continue;
    plan.notes.push_back(describe_filter_condition(condition));
    // Two conditions on one column, such as a lower and an upper bound, leave two notes but a
    // single entry here. Join keys add a note and no entry.
    if (std::ranges::find(plan.indexed_fields, condition.column) == plan.indexed_fields.end())
      plan.indexed_fields.push_back(condition.column);
    narrow_candidates(plan.candidates, std::move(**answer));
  }
  for (const query::ScanKey& key : keys) {
    // Tested before index_of, so no index is loaded for a key that will not use it.
    if (!key.use_index || key.keys == nullptr) continue;
    auto index = co_await index_of(key.column);
    if (!index) co_return std::unexpected(std::move(index.error()));
    if (!index->present()) continue;
    auto answer = keys_answer(*index, key);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!*answer) continue;
    // The note gives the number of keys, not the keys themselves: 40 keys on column "region" read
    // as "region in 40 join keys".
    plan.notes.push_back(fmt::format("{} in {} join keys", key.column, key.keys->size()));
    narrow_candidates(plan.candidates, std::move(**answer));
  }
  co_return plan;
}

}  // namespace tabrix::engine
