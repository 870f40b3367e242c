#pragma once
// Stored generations for the view tests: chunk, delta, history, index and index-delta files
// written with the core encoders into the engine fixture's store, and the manifest entries that
// name them, so each test states only the records it cares about.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/entry_lines.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/lease.hpp"
#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::engine::test {

/// A filter on one field, added by hand; text filters fold case, as the index writer expects.
inline core::FilterDef single_filter(std::uint32_t filter_id, std::uint32_t field_id, core::FieldType type) {
  core::FilterDef f;
  f.filter_id = filter_id;
  f.field_id = field_id;
  f.value_type = type;
  f.case_fold = type == core::FieldType::Text;
  f.sources = {core::FilterSource::Manual};
  return f;
}

struct GenerationFixture : EngineFixture {
  static constexpr std::uint64_t kTenant = 3;
  static constexpr std::uint64_t kDataset = 7;

  /// A record with field 1 = `text`.
  static core::Record rec(std::uint64_t id, std::string text, std::uint64_t version = 1, bool deleted = false) {
    core::Record r;
    r.record_id = id;
    r.version = version;
    r.fields.insert_or_assign(1, core::CellValue(text));
    r.field_versions.insert_or_assign(1, version);
    r.deleted = deleted;
    return r;
  }
  static core::Record gone(std::uint64_t id, std::string text, std::uint64_t version = 2) {
    return rec(id, std::move(text), version, true);
  }

  void put_file(const std::string& relative, std::string bytes, std::uint64_t dataset = kDataset) {
    ASSERT_TRUE(run(store.put_object(dataset_subpath(kTenant, dataset, relative), std::move(bytes))));
  }
  void remove_file(const std::string& relative, std::uint64_t dataset = kDataset) {
    ASSERT_TRUE(run(store.delete_object(dataset_subpath(kTenant, dataset, relative))));
  }

  /// A chunk of `records` (ascending ids) at `path`; its range is theirs unless given.
  core::ChunkRef put_chunk(std::string path, const std::vector<core::Record>& records, std::uint64_t min = 0,
                           std::uint64_t max = 0, std::uint64_t dataset = kDataset) {
    auto frame = core::encode_chunk(records).value();
    core::ChunkRef ref;
    ref.path = std::move(path);
    ref.checksum = frame.checksum;
    ref.count = records.size();
    ref.bytes = frame.bytes.size();
    ref.min_record_id = min != 0 || records.empty() ? min : records.front().record_id;
    ref.max_record_id = max != 0 || records.empty() ? max : records.back().record_id;
    put_file(ref.path, std::move(frame.bytes), dataset);
    return ref;
  }

  template <class Entry>
  core::FileRef put_lines(core::FrameKind kind, std::string path, std::uint64_t seq, std::span<const Entry> entries,
                          std::uint64_t dataset = kDataset) {
    auto frame = core::encode_entries_frame(kind, entries).value();
    core::FileRef ref{std::move(path), seq, frame.checksum, entries.size(), frame.bytes.size()};
    put_file(ref.path, std::move(frame.bytes), dataset);
    return ref;
  }
  /// A delta file whose lines carry `records` in order.
  core::FileRef put_deltas(std::string path, std::uint64_t seq, const std::vector<core::Record>& records,
                           std::uint64_t dataset = kDataset) {
    std::vector<core::DeltaEntry> entries;
    for (const auto& r : records) entries.push_back({"op-" + std::to_string(r.record_id), r});
    return put_lines<core::DeltaEntry>(core::FrameKind::Delta, std::move(path), seq, entries, dataset);
  }
  core::FileRef put_history(std::string path, std::uint64_t seq, const std::vector<core::HistoryEntry>& entries) {
    return put_lines<core::HistoryEntry>(core::FrameKind::History, std::move(path), seq, entries);
  }
  core::FileRef put_index_deltas(std::string path, std::uint64_t seq,
                                 const std::vector<core::IndexDeltaEntry>& entries) {
    return put_lines<core::IndexDeltaEntry>(core::FrameKind::IndexDelta, std::move(path), seq, entries);
  }
  /// `state` in the binary index kind, or the JSON kind when `json_text` is given (its text).
  core::IndexRef put_index(std::string path, const core::IndexState& state, std::uint64_t built_through_seq = 0,
                           const std::string& json_text = {}) {
    auto frame = json_text.empty() ? core::encode_index_frame(state).value()
                                   : core::encode_frame(core::FrameKind::Index, json_text).value();
    core::IndexRef ref;
    ref.filter_id = state.filter_id;
    ref.field_id = state.field_id;
    ref.field_ids = state.field_ids;
    ref.path = std::move(path);
    ref.checksum = frame.checksum;
    ref.bytes = frame.bytes.size();
    ref.built_through_seq = built_through_seq;
    put_file(ref.path, std::move(frame.bytes));
    return ref;
  }

  /// Whether the dataset's lease can be taken at once (and is given back): a writer that kept it
  /// would make the next one wait on a clock that never moves.
  bool lease_is_free(std::uint64_t dataset = kDataset) {
    auto taken = run(store::acquire_lease(store, dataset_lease_path(kTenant, dataset), std::chrono::seconds(30),
                                          std::chrono::seconds(0), store::LeaseOptions{engine->shared_clock()}));
    if (!taken) return false;
    run(store::release_lease(std::move(*taken)));
    return true;
  }

  std::shared_ptr<const core::DatasetSchema> schema = std::make_shared<const core::DatasetSchema>();

  std::expected<std::shared_ptr<GenerationView>, EngineError> try_view(const core::DatasetManifest& m,
                                                                       std::uint64_t dataset = kDataset) {
    return run(view_for_generation(engine, schema, kTenant, dataset, m));
  }
  std::shared_ptr<GenerationView> view(const core::DatasetManifest& m, std::uint64_t dataset = kDataset) {
    auto built = try_view(m, dataset);
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? *built : nullptr;
  }
  /// The view of `m` read with `read_schema`, which becomes the fixture's schema.
  std::shared_ptr<GenerationView> view_as(const core::DatasetManifest& m, const core::DatasetSchema& read_schema) {
    schema = std::make_shared<const core::DatasetSchema>(read_schema);
    return view(m);
  }
};

}  // namespace tabrix::engine::test
