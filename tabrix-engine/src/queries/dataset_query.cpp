/*
 * Reads one page of a dataset's rows, narrowed by a row filter and by lists of accepted texts per
 * field. query_dataset passes a filter that admits every row, query_dataset_with passes its
 * caller's; both open a view at the wanted version and end in query_dataset_rows. There indexes
 * shrink a set of candidate ids where they exist, and what they leave open becomes a predicate run
 * on the rows the scan reads.
 */
#include "tabrix-engine/queries/dataset_query.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/record_filter.hpp"
#include "tabrix-engine/views/row_scopes.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

/// An equality entry on a field without a usable index: tested on each row read.
struct RowCondition {
  std::uint32_t field_id = 0;
  core::TextMode mode = 0;
  std::vector<std::string> texts;  ///< normalised in the field's type
};

// A row without the cell is still compared, through the text cell_text gives for null. One equal
// text is enough, and an empty list matches no row.
bool condition_holds(const RowCondition& condition, const core::Record& row) {
  const auto cell = row.fields.find(condition.field_id);
  const std::string text = core::cell_text(condition.mode, cell == row.fields.end() ? nullptr : &cell->second);
  return std::ranges::find(condition.texts, text) != condition.texts.end();
}

// The version and generation are set even with no rows, so a caller can tell which state was read.
DatasetRowPage empty_page(const GenerationView& view) {
  return DatasetRowPage{{}, std::nullopt, view.manifest->version, view.manifest->generation};
}

}  // namespace

asio::awaitable<std::expected<DatasetRowPage, EngineError>> query_dataset_rows(
    const GenerationView& view, const core::RowFilter& filter, std::uint64_t cursor, std::uint64_t limit,
    const std::optional<FieldValues>& field_values) {
  if (std::holds_alternative<core::NoRows>(filter)) co_return empty_page(view);
  const core::RowFilter open = without_all_values_entries(filter);
  IndexMemo memo;
  auto plan = co_await scope_candidates(view, memo, open);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // No set means unrestricted and an empty set means no row can match, so the two must stay apart
  // down to the scan, which gets a null pointer only for the first.
  std::optional<core::RecordIdSet> candidates = std::move(plan->narrowed);
  std::vector<RowCondition> conditions;
  if (field_values) {
    for (const auto& entry : *field_values) {
      const std::string& name = entry.first;
      const std::vector<std::string>& texts = entry.second;
      const core::FieldDef* field = view.schema == nullptr ? nullptr : core::find_field(*view.schema, name);
      if (field == nullptr) co_return std::unexpected(EngineError::invalid(fmt::format("unknown field '{}'", name)));
      const core::TextMode mode = core::text_mode(field->type);
      std::vector<std::string> normalised;
      normalised.reserve(texts.size());
      // Brought to the same form as condition_holds gives the cell, since the two are compared for
      // plain equality.
      for (const std::string& text : texts) normalised.push_back(core::text_by_mode(mode, text));
      std::vector<std::uint32_t> field_ids{field->field_id};
      auto index = co_await index_for_fields(view, memo, std::move(field_ids));
      if (!index) co_return std::unexpected(std::move(index.error()));
      if (*index == nullptr) {
        conditions.push_back({field->field_id, mode, std::move(normalised)});
        continue;
      }
      narrow_candidates(candidates, postings_of(**index, normalised));
    }
  }
  // False when the plan leaves nothing of the row filter to test, which spares each row the
  // filter.
  const bool check = plan->check_rows;
  const std::span<const core::FieldDef> fields = view_fields(view);
  // Captures by reference, which holds because the locals stay in this coroutine's frame while the
  // scan is awaited.
  const RecordPredicate passes = [&](const core::Record& row) {
    for (const RowCondition& condition : conditions)
      if (!condition_holds(condition, row)) return false;
    return !check || core::filter_matches(open, fields, row);
  };
  auto page = co_await scan_version_rows(view, cursor, static_cast<std::size_t>(limit),
                                         candidates ? &*candidates : nullptr, false, passes);
  if (!page) co_return std::unexpected(std::move(page.error()));
  DatasetRowPage out = empty_page(view);
  out.rows = std::move(page->rows);
  out.next_cursor = page->next;
  co_return out;
}

asio::awaitable<std::expected<DatasetRowPage, EngineError>> query_dataset_with(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::optional<std::uint64_t> at_version,
    std::uint64_t tenant, std::uint64_t dataset, std::uint64_t cursor, std::uint64_t limit,
    const std::optional<FieldValues>& field_values, const core::RowFilter& filter) {
  auto view = co_await open_dataset_view(scope, at_version, std::move(engine), tenant, dataset);
  if (!view) co_return std::unexpected(std::move(view.error()));
  co_return co_await query_dataset_rows(**view, filter, cursor, limit, field_values);
}

asio::awaitable<std::expected<DatasetRowPage, EngineError>> query_dataset(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::optional<std::uint64_t> at_version,
    std::uint64_t tenant, std::uint64_t dataset, std::uint64_t cursor, std::uint64_t limit,
    const std::optional<FieldValues>& field_values) {
  // The temporary filter lives until the awaited call ends; handing back the awaitable without
  // co_await would leave the callee a dangling reference.
  co_return co_await query_dataset_with(std::move(engine), scope, at_version, tenant, dataset, cursor, limit,
                                        field_values, core::AllRows{});
}

}  // namespace tabrix::engine
