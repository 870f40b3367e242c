/*
 * Counts the rows of a view that a filter lets through, either as one total or split by the texts
 * of one field. Both kinds of query first get a plan from scope_candidates, which may narrow the
 * rows to a set of record ids and says whether rows still need checking one by one. Answers come
 * from the manifest, the id set or a field index where the plan allows it, and from a walk over
 * the record batches otherwise. The overloads taking a ReadScope open the view first and pass it
 * on. Two helpers at the end build composite keys from several texts.
 */
#include "tabrix-engine/queries/view_counts.hpp"

#include <utility>

#include <fmt/format.h>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/record_filter.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "views/field_folds.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

// Takes the tally as an rvalue because the labels are moved out of it, so it must not be read
// afterwards. Entries with a count of zero are dropped.
std::vector<FieldValueCount> counts_of(FieldTally&& tally) {
  std::vector<FieldValueCount> out;
  out.reserve(tally.size());
  for (auto& [key, entry] : tally)
    if (entry.second > 0) out.push_back({key, std::move(entry.first), entry.second});
  return out;
}

}  // namespace

asio::awaitable<std::expected<std::uint64_t, EngineError>> query_view_rows(const GenerationView& view,
                                                                           const core::RowFilter& filter) {
  if (std::holds_alternative<core::NoRows>(filter)) co_return 0;
  if (std::holds_alternative<core::AllRows>(filter)) co_return view.manifest->record_count;
  // The same reduced filter goes to the planner and to the row test below, so both judge by
  // identical conditions.
  const core::RowFilter open = without_all_values_entries(filter);
  IndexMemo memo;
  auto plan = co_await scope_candidates(view, memo, open);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  if (plan->narrowed) co_return plan->narrowed->size();
  // With no narrowing and no row check, the filter excludes nothing, so the manifest's total is
  // the answer without reading a record.
  if (!plan->check_rows) co_return view.manifest->record_count;
  const std::span<const core::FieldDef> fields = view_fields(view);
  std::uint64_t count = 0;
  auto walked = co_await for_each_record_batch(view, false, [&](std::vector<core::Record> batch) {
    for (const core::Record& row : batch)
      if (core::filter_matches(open, fields, row)) ++count;
    return std::expected<void, EngineError>{};
  });
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return count;
}

// NoRows is answered before the view is opened, so it yields 0 even for a dataset that would fail
// to open. The opened view stays in this coroutine's frame until the inner query, which holds only
// a reference to it, has finished.
asio::awaitable<std::expected<std::uint64_t, EngineError>> query_view_rows(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::optional<std::uint64_t> at_version,
    std::uint64_t tenant, std::uint64_t dataset, const core::RowFilter& filter) {
  if (std::holds_alternative<core::NoRows>(filter)) co_return 0;
  auto view = co_await open_dataset_view(scope, at_version, std::move(engine), tenant, dataset);
  if (!view) co_return std::unexpected(std::move(view.error()));
  co_return co_await query_view_rows(**view, filter);
}

asio::awaitable<std::expected<std::vector<FieldValueCount>, EngineError>> query_generation_rows(
    const GenerationView& view, const core::RowFilter& filter, std::string_view field_name) {
  // A view without a schema is treated like an unknown field. This comes before the NoRows
  // shortcut, so a wrong field name is an error whatever the filter is.
  const core::FieldDef* field = view.schema == nullptr ? nullptr : core::find_field(*view.schema, field_name);
  if (field == nullptr) co_return std::unexpected(EngineError::invalid(fmt::format("unknown field '{}'", field_name)));
  if (std::holds_alternative<core::NoRows>(filter)) co_return std::vector<FieldValueCount>{};
  const core::RowFilter open = without_all_values_entries(filter);
  IndexMemo memo;
  auto plan = co_await scope_candidates(view, memo, open);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // A reference into the plan, so the plan must stay in place and unmoved until the walk below is
  // over.
  const std::optional<core::RecordIdSet>& candidates = plan->narrowed;

  // Index postings know record ids but not the other cells of a row, so they can only answer when
  // no row needs checking against the filter.
  if (!plan->check_rows) {
    // g++ 12 cannot take a braced list as a coroutine's argument here.
    std::vector<std::uint32_t> field_ids(1, field->field_id);
    auto index = co_await index_for_fields(view, memo, std::move(field_ids));
    if (!index) co_return std::unexpected(std::move(index.error()));
    // A null index is not an error: control falls through to the walk over the records.
    if (*index != nullptr) {
      std::vector<FieldValueCount> out;
      for (const auto& [key, posting] : (*index)->postings) {
        std::uint64_t count = posting.ids.size();
        if (candidates) {
          // Intersecting changes the set in place, so a copy is cut down and the index stays
          // intact. With posting ids {1, 4, 7} and candidates {4, 7, 9} the count is 2.
          core::RecordIdSet seen = posting.ids;
          seen &= *candidates;
          count = seen.size();
        }
        if (count > 0) out.push_back({key, posting.label, count});
      }
      co_return out;
    }
  }

  const FieldSelector selector{field->field_id, core::text_mode(field->type)};
  // Holds a pointer to the local filter, which therefore has to outlive the walk.
  const Visibility visibility{false, nullptr, plan->check_rows, &open, view_fields(view)};
  FieldTally tally;
  auto walked = co_await for_each_record_batch(view, false, [&](std::vector<core::Record> batch) {
    // Rows outside the candidate set leave the batch before the tally sees it, since the tally is
    // not told about candidates.
    if (candidates) std::erase_if(batch, [&](const core::Record& row) { return !candidates->contains(row.record_id); });
    tally_visible_field_texts(std::move(batch), selector, visibility, tally);
    return std::expected<void, EngineError>{};
  });
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return counts_of(std::move(tally));
}

// Unlike the row total, this opens the view even for NoRows, because the field name can only be
// checked against the view's schema.
asio::awaitable<std::expected<std::vector<FieldValueCount>, EngineError>> query_generation_rows(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::optional<std::uint64_t> at_version,
    std::uint64_t tenant, std::uint64_t dataset, const core::RowFilter& filter, std::string_view field_name) {
  auto view = co_await open_dataset_view(scope, at_version, std::move(engine), tenant, dataset);
  if (!view) co_return std::unexpected(std::move(view.error()));
  co_return co_await query_generation_rows(**view, filter, field_name);
}

// Joins the texts in the order of the positions, not of the texts: texts {a, b, c} with positions
// {2, 0} give c, the separator, then a. Each position must be below the number of texts, as
// nothing checks it here. No positions give an empty key.
std::string join_tuple_key(std::span<const std::string> texts, std::span<const std::size_t> positions) {
  std::string key;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i > 0) key += core::kKeySeparator;
    key += texts[positions[i]];
  }
  return key;
}

// Builds the key straight from a row's cells, in the order of the field ids. A missing cell still
// takes its place between separators, so the parts keep their positions.
std::string row_tuple_key(std::span<const std::uint32_t> field_ids, std::span<const core::FieldDef> fields,
                          const core::FieldValues& values) {
  std::string key;
  for (std::size_t i = 0; i < field_ids.size(); ++i) {
    if (i > 0) key += core::kKeySeparator;
    // A field id with no definition is rendered as Text.
    core::FieldType type = core::FieldType::Text;
    for (const core::FieldDef& f : fields)
      if (f.field_id == field_ids[i]) {
        type = f.type;
        break;
      }
    const auto cell = values.find(field_ids[i]);
    key += core::cell_text(core::text_mode(type), cell == values.end() ? nullptr : &cell->second);
  }
  return key;
}

}  // namespace tabrix::engine
