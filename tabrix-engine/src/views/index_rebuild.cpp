#include "tabrix-engine/views/index_rebuild.hpp"

#include <algorithm>
#include <utility>

#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "tabrix-engine/facade.hpp"
#include "tabrix-engine/commits/publication.hpp"

namespace tabrix::engine {
namespace {

constexpr std::size_t kRebuildPage = 8192;

// Only a filter on a combination names its fields in the index; the commit path's delta entries
// and the index readers tell the two kinds apart by this.
std::vector<std::uint32_t> indexed_field_ids(const core::FilterDef& filter) {
  std::vector<std::uint32_t> ids;
  if (filter.fields.size() < 2) return ids;
  ids.reserve(filter.fields.size());
  for (const core::FilterField& f : filter.fields) ids.push_back(f.field_id);
  return ids;
}

std::uint32_t first_index_generation(const std::vector<core::IndexRef>& previous, std::uint32_t filter_id) {
  std::uint32_t highest = 0;
  for (const core::IndexRef& ref : previous)
    if (ref.filter_id == filter_id) highest = std::max(highest, ref.index_generation);
  // The writer moves past taken names itself; wrapping to 0 would only hand it a name to skip.
  return highest == UINT32_MAX ? highest : highest + 1;
}

std::uint64_t last_seq(const core::DatasetManifest& manifest) {
  std::uint64_t seq = 0;
  for (const core::FileRef& f : manifest.deltas) seq = std::max(seq, f.seq);
  for (const core::FileRef& f : manifest.index_deltas) seq = std::max(seq, f.seq);
  return seq;
}

}  // namespace

IndexBuilder::IndexBuilder(std::vector<core::FilterDef> filters) : filters_(std::move(filters)) {
  indexes_.reserve(filters_.size());
  for (const core::FilterDef& filter : filters_) {
    core::IndexState state;
    state.filter_id = filter.filter_id;
    state.field_id = filter.field_id;
    state.field_ids = indexed_field_ids(filter);
    indexes_.push_back(std::move(state));
  }
}

IndexBuilder::IndexBuilder(std::vector<core::FilterDef> filters, std::vector<core::IndexState> indexes)
    : filters_(std::move(filters)), indexes_(std::move(indexes)) {}

void IndexBuilder::remove(const core::Record& record) {
  if (record.deleted) return;
  // A deletion's delta entry, applied: the key is found by the same rules that placed the record.
  for (std::size_t i = 0; i < filters_.size() && i < indexes_.size(); ++i)
    if (auto entry = core::index_delta_entry(&record, nullptr, record.record_id, filters_[i]))
      core::apply_index_delta(indexes_[i], *entry);
}

void IndexBuilder::add(const core::Record& record) {
  if (record.deleted) return;
  // An insertion's delta entry, applied: the same key and label rules as the commit path.
  for (std::size_t i = 0; i < filters_.size() && i < indexes_.size(); ++i)
    if (auto entry = core::index_delta_entry(nullptr, &record, record.record_id, filters_[i]))
      core::apply_index_delta(indexes_[i], *entry);
}

boost::asio::awaitable<std::expected<std::vector<core::IndexRef>, EngineError>> write_rebuilt_indexes(
    Engine& engine, IndexRebuildTarget target, IndexBuilder builder) {
  const std::vector<core::FilterDef> filters = builder.filters();
  std::vector<core::IndexState> indexes = builder.take_indexes();
  std::vector<IndexToWrite> files;
  files.reserve(filters.size());
  for (std::size_t i = 0; i < filters.size(); ++i)
    files.push_back(IndexToWrite{target.generation, filters[i].filter_id,
                                 first_index_generation(target.previous, filters[i].filter_id), std::move(indexes[i])});
  auto written = co_await write_index_files(engine, target.tenant, target.dataset, std::move(files));
  if (!written) co_return std::unexpected(std::move(written.error()));
  std::vector<core::IndexRef> refs;
  refs.reserve(filters.size());
  for (std::size_t i = 0; i < filters.size(); ++i) {
    WrittenIndexFile& file = (*written)[i];
    core::IndexRef ref;
    ref.filter_id = filters[i].filter_id;
    ref.field_id = filters[i].field_id;
    ref.field_ids = indexed_field_ids(filters[i]);
    ref.index_generation = file.index_generation;
    ref.path = std::move(file.path);
    ref.checksum = file.checksum;
    ref.bytes = file.bytes;
    ref.built_through_seq = target.built_through_seq;
    refs.push_back(std::move(ref));
  }
  co_return refs;
}

boost::asio::awaitable<std::expected<std::vector<core::IndexRef>, EngineError>> rebuild_indexes_blocking(
    const GenerationView& view, std::vector<core::FilterDef> filters) {
  IndexBuilder builder(std::move(filters));
  const RecordPredicate accept_all = [](const core::Record&) { return true; };
  std::uint64_t cursor = 0;
  for (;;) {
    auto page = co_await scan_version_rows(view, cursor, kRebuildPage, nullptr, false, accept_all);
    if (!page) co_return std::unexpected(std::move(page.error()));
    const std::optional<std::uint64_t> next = page->next;
    auto add_page = [builder = std::move(builder),
                     rows = std::move(page->rows)]() mutable -> std::expected<IndexBuilder, core::FrameError> {
      for (const core::Record& row : rows) builder.add(row);
      return std::move(builder);
    };
    auto added = co_await run_blocking(*view.engine, std::move(add_page));
    if (!added) co_return std::unexpected(std::move(added.error()));
    builder = std::move(*added);
    if (!next) break;
    cursor = *next;
  }
  IndexRebuildTarget target{view.tenant_id, view.dataset_id, view.manifest->generation, last_seq(*view.manifest),
                            view.manifest->indexes};
  co_return co_await write_rebuilt_indexes(*view.engine, std::move(target), std::move(builder));
}

}  // namespace tabrix::engine
