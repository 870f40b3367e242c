#include "tabrix-engine/views/index_rebuild.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "tabrix-engine/facade.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "platform/bounded.hpp"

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

namespace {

// The records added to one index since it was last settled. Each key is numbered, its slot, in
// the order it was first met, with the label the first of its records gave it; each record is
// held as its key's slot beside its id, in the order they came. Ids are grouped by key only once,
// when the index is settled or encoded: two flat arrays where a list per key took an allocation
// each time one of a hundred thousand lists grew, and a cache miss on every record.
struct StagedKeys {
  query::KeyIds keys;                    ///< the key texts, by slot
  std::string labels;                    ///< the slots' labels, one after the other
  std::vector<std::size_t> label_ends;   ///< per slot, where its label ends in `labels`
  std::vector<std::uint32_t> entry_slots;  ///< per record added, its key's slot
  std::vector<std::uint64_t> entry_ids;    ///< per record added, its id

  [[nodiscard]] std::string_view label(std::uint32_t slot) const noexcept {
    const std::size_t begin = slot == 0 ? 0 : label_ends[slot - 1];
    return std::string_view(labels).substr(begin, label_ends[slot] - begin);
  }
};

// The ids of the staged records grouped by slot, each group in the order the ids came: slot s
// holds ids[starts[s]] up to ids[starts[s + 1]].
struct SlotIds {
  std::vector<std::size_t> starts;
  std::unique_ptr<std::uint64_t[]> ids;  ///< as many as were staged, each written once

  [[nodiscard]] std::span<std::uint64_t> of(std::uint32_t slot) noexcept {
    return std::span(ids.get() + starts[slot], starts[slot + 1] - starts[slot]);
  }
};

// A counting sort of the staged records by slot, which keeps their order within a slot; the
// staged records are let go.
SlotIds ids_by_slot(StagedKeys& staged) {
  SlotIds grouped;
  grouped.starts.assign(staged.keys.size() + 1, 0);
  for (const std::uint32_t slot : staged.entry_slots) ++grouped.starts[slot + 1];
  for (std::size_t s = 1; s < grouped.starts.size(); ++s) grouped.starts[s] += grouped.starts[s - 1];
  grouped.ids = std::make_unique_for_overwrite<std::uint64_t[]>(staged.entry_ids.size());
  std::vector<std::size_t> next(grouped.starts.begin(), grouped.starts.end() - 1);
  for (std::size_t e = 0; e < staged.entry_ids.size(); ++e)
    grouped.ids[next[staged.entry_slots[e]]++] = staged.entry_ids[e];
  staged.entry_slots = {};
  staged.entry_ids = {};
  return grouped;
}

// Bytes that tell apart the cells of `filter`'s fields whenever their key texts may differ: a
// missing or null cell, a truth value, a number by its bits and a text by its length and bytes.
// A key text depends on nothing else, so equal bytes give equal keys and the key texts (number
// formatting, trimming, date normalising) are worked out once per distinct cells. The bytes are
// appended to `out`. A filter on one field whose cell is a number has the number's bits, in
// `number_bits`, as its identity instead, looked up as one word. None, appending nothing, for any
// other cell, whose key is always worked out.
enum class CellsIdentity : std::uint8_t { None, Number, Bytes };

CellsIdentity cells_identity(const core::FieldValues& fields, const core::FilterDef& filter, std::string& out,
                             std::uint64_t& number_bits) {
  const std::size_t begin = out.size();
  auto one = [&fields, &out](std::uint32_t field_id) {
    const auto it = fields.find(field_id);
    if (it == fields.end() || it->second.is_null()) {
      out += 'm';
      return true;
    }
    const core::CellValue& value = it->second;
    if (const std::optional<std::string_view> text = value.if_text()) {
      const auto length = static_cast<std::uint32_t>(text->size());
      out += 't';
      out.append(reinterpret_cast<const char*>(&length), sizeof length);
      out += *text;
      return true;
    }
    if (const bool* truth = value.if_bool()) {
      out += *truth ? 'T' : 'F';
      return true;
    }
    if (const std::optional<double> number = value.as_f64()) {
      out += 'n';
      out.append(reinterpret_cast<const char*>(&*number), sizeof *number);
      return true;
    }
    return false;
  };
  if (filter.fields.empty()) {
    const auto it = fields.find(filter.field_id);
    if (it != fields.end() && !it->second.is_null() && !it->second.if_text() && !it->second.if_bool())
      if (const std::optional<double> number = it->second.as_f64()) {
        std::memcpy(&number_bits, &*number, sizeof number_bits);
        return CellsIdentity::Number;
      }
    return one(filter.field_id) ? CellsIdentity::Bytes : CellsIdentity::None;
  }
  for (const core::FilterField& f : filter.fields)
    if (!one(f.field_id)) {
      out.resize(begin);
      return CellsIdentity::None;
    }
  return CellsIdentity::Bytes;
}

// Whether `state` is the index that `filter`'s delta entries change (the rule of
// `core::apply_index_delta`); a stored index of another filter takes none of them.
bool filter_owns_index(const core::IndexState& state, const core::FilterDef& filter) {
  return state.field_ids.size() < 2 ? filter.fields.size() < 2 && filter.field_id == state.field_id
                                    : filter.fields.size() >= 2 && filter.filter_id == state.filter_id;
}

// A posting already there keeps its label, as one made by the first of the records does.
void add_to_postings(std::map<std::string, core::Posting>& postings, StagedKeys& staged) {
  SlotIds grouped = ids_by_slot(staged);
  for (std::uint32_t slot = 0; slot < staged.keys.size(); ++slot) {
    auto [it, inserted] = postings.try_emplace(std::string(staged.keys.key(slot)));
    if (inserted) it->second.label = std::string(staged.label(slot));
    it->second.ids.insert_many(grouped.of(slot));
  }
}

// The first eight bytes of `key` as a number whose order is theirs (missing bytes as zeros): keys
// whose numbers differ are in that order, and only keys whose numbers are equal need comparing.
std::uint64_t key_order_prefix(std::string_view key) noexcept {
  std::uint64_t prefix = 0;
  const std::size_t n = std::min<std::size_t>(key.size(), 8);
  for (std::size_t i = 0; i < n; ++i) prefix |= std::uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
  return prefix;
}

}  // namespace

struct IndexBuilder::Added {
  StagedKeys keys;
  query::KeyIds by_cells;                   ///< the cells' identities met so far (`cells_identity`)
  std::vector<std::uint32_t> slot_of_cells;  ///< per identity in `by_cells`, its key's slot
  query::WordIds by_number;                 ///< the slot of each lone number's bits met so far
  std::string scratch;                      ///< the identities of the records being looked up
};

// An index's frame on its way. An index that held nothing before its staged keys has its keys put
// in key order once and its postings written in runs of about as many ids each, which may be
// written at once; every other index is encoded whole by `finish`.
struct IndexFrameInParts::State {
  core::IndexState index;
  bool staged = false;
  StagedKeys keys;
  SlotIds grouped;
  std::vector<std::uint32_t> order;  ///< the staged slots in key order
  std::vector<std::size_t> ends;     ///< per part, where its postings end in `order`
  std::vector<std::string> written;  ///< per part, its bytes of the payload; the first begins with the head
  std::vector<std::expected<void, core::FrameError>> outcomes;  ///< per part
};

IndexFrameInParts::IndexFrameInParts(std::unique_ptr<State> state) : state_(std::move(state)) {}
IndexFrameInParts::IndexFrameInParts(IndexFrameInParts&&) noexcept = default;
IndexFrameInParts& IndexFrameInParts::operator=(IndexFrameInParts&&) noexcept = default;
IndexFrameInParts::~IndexFrameInParts() = default;

std::size_t IndexFrameInParts::parts() const noexcept { return state_->ends.size(); }

void IndexFrameInParts::write_part(std::size_t k) {
  State& s = *state_;
  const std::size_t begin = k == 0 ? 0 : s.ends[k - 1];
  std::vector<core::PostingIds> postings;
  postings.reserve(s.ends[k] - begin);
  // A key's ids sorted and without repeats, as a set made of them holds them; the parts' slots
  // differ, so each sorts only ids of its own.
  for (std::size_t o = begin; o < s.ends[k]; ++o) {
    const std::uint32_t slot = s.order[o];
    std::span<std::uint64_t> ids = s.grouped.of(slot);
    if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) != ids.end()) {
      std::sort(ids.begin(), ids.end());
      ids = ids.first(static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin()));
    }
    postings.push_back(core::PostingIds{s.keys.keys.key(slot), s.keys.label(slot), ids});
  }
  if (k == 0)
    s.written[0] = core::index_payload_head(s.index.filter_id, s.index.field_id, s.index.field_ids, s.order.size());
  s.outcomes[k] = core::append_index_postings(s.written[k], postings);
}

std::expected<core::EncodedFrame, core::FrameError> IndexFrameInParts::finish() {
  State& s = *state_;
  if (!s.staged) return core::encode_index_frame(s.index);
  for (auto& outcome : s.outcomes)
    if (!outcome) return std::unexpected(std::move(outcome.error()));
  std::string& payload = s.written[0];
  std::size_t size = 0;
  for (const std::string& part : s.written) size += part.size();
  payload.reserve(size);
  for (std::size_t k = 1; k < s.written.size(); ++k) {
    payload += s.written[k];
    s.written[k] = {};
  }
  return core::encode_frame(core::FrameKind::IndexBinary, payload);
}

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

IndexBuilder::IndexBuilder(const IndexBuilder& other) = default;
IndexBuilder::IndexBuilder(IndexBuilder&& other) noexcept = default;
IndexBuilder& IndexBuilder::operator=(const IndexBuilder& other) = default;
IndexBuilder& IndexBuilder::operator=(IndexBuilder&& other) noexcept = default;
IndexBuilder::~IndexBuilder() = default;

void IndexBuilder::remove(const core::Record& record) {
  if (record.deleted) return;
  settle();
  // A deletion's delta entry, applied: the key is found by the same rules that placed the record.
  for (std::size_t i = 0; i < filters_.size() && i < indexes_.size(); ++i)
    if (auto entry = core::index_delta_entry(&record, nullptr, record.record_id, filters_[i]))
      core::apply_index_delta(indexes_[i], *entry);
}

std::size_t IndexBuilder::ready_indexes() {
  const std::size_t count = std::min(filters_.size(), indexes_.size());
  if (added_.size() < count) added_.resize(count);
  return count;
}

void IndexBuilder::add(const core::Record& record) {
  if (record.deleted) return;
  const std::size_t count = ready_indexes();
  for (std::size_t i = 0; i < count; ++i) add_run(i, std::span(&record, 1));
}

void IndexBuilder::add_to(std::size_t index, std::span<const core::Record> records) {
  if (index >= std::min({filters_.size(), indexes_.size(), added_.size()})) return;
  add_run(index, records);
}

void IndexBuilder::add_run(std::size_t i, std::span<const core::Record> records) {
  // The key and label of an insertion's delta entry; the label only matters for a key not yet
  // seen, since a posting keeps the label it was made with.
  Added& added = added_[i];
  const core::FilterDef& filter = filters_[i];
  StagedKeys& staged = added.keys;
  auto key_slot = [&staged, &filter](const core::Record& record) {
    const std::string key = core::index_key_text(record, filter);
    const auto [slot, fresh] = staged.keys.add(key);
    if (fresh) {
      staged.labels += core::index_label_text(record, filter);
      staged.label_ends.push_back(staged.labels.size());
    }
    return slot;
  };
  // The identities of a few records are worked out and their table slots asked for before the
  // first of them is looked up: a table of a hundred thousand keys is larger than the caches, and
  // each lookup would otherwise wait for memory in turn.
  struct Ahead {
    const core::Record* record;
    CellsIdentity kind;
    std::uint64_t hash;
    std::uint64_t number_bits;
    std::size_t begin;
    std::size_t end;
  };
  constexpr std::size_t kLookAhead = 16;
  std::array<Ahead, kLookAhead> ahead;
  for (std::size_t at = 0; at < records.size();) {
    std::size_t count = 0;
    added.scratch.clear();
    for (; at < records.size() && count < kLookAhead; ++at) {
      const core::Record& record = records[at];
      if (record.deleted) continue;
      Ahead& next = ahead[count++];
      next.record = &record;
      next.begin = added.scratch.size();
      next.kind = cells_identity(record.fields, filter, added.scratch, next.number_bits);
      next.end = added.scratch.size();
      if (next.kind == CellsIdentity::Number) {
        next.hash = added.by_number.hash(next.number_bits);
        added.by_number.prefetch(next.hash);
      } else if (next.kind == CellsIdentity::Bytes) {
        next.hash = added.by_cells.hash(std::string_view(added.scratch).substr(next.begin, next.end - next.begin));
        added.by_cells.prefetch(next.hash);
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      const Ahead& one = ahead[k];
      std::uint32_t slot = 0;
      switch (one.kind) {
        case CellsIdentity::Number:
          if (const std::optional<std::uint32_t> known = added.by_number.find(one.number_bits, one.hash)) {
            slot = *known;
          } else {
            slot = key_slot(*one.record);
            added.by_number.add(one.number_bits, slot, one.hash);
          }
          break;
        case CellsIdentity::Bytes: {
          const std::string_view cells = std::string_view(added.scratch).substr(one.begin, one.end - one.begin);
          const auto [number, fresh] = added.by_cells.add(cells, one.hash);
          if (fresh) added.slot_of_cells.push_back(key_slot(*one.record));
          slot = added.slot_of_cells[number];
          break;
        }
        case CellsIdentity::None:
          slot = key_slot(*one.record);
          break;
      }
      staged.entry_slots.push_back(slot);
      staged.entry_ids.push_back(one.record->record_id);
    }
  }
}

void IndexBuilder::settle() {
  for (std::size_t i = 0; i < added_.size() && i < indexes_.size() && i < filters_.size(); ++i)
    if (filter_owns_index(indexes_[i], filters_[i])) add_to_postings(indexes_[i].postings, added_[i].keys);
  added_.clear();
}

const std::vector<core::IndexState>& IndexBuilder::indexes() {
  settle();
  return indexes_;
}

std::vector<core::IndexState> IndexBuilder::take_indexes() {
  settle();
  return std::move(indexes_);
}

IndexFrameInParts IndexBuilder::take_index_frame_in_parts(std::size_t i, std::size_t parts, std::size_t least_ids) {
  auto s = std::make_unique<IndexFrameInParts::State>();
  s->index = std::move(indexes_[i]);
  if (i >= added_.size() || i >= filters_.size() || !filter_owns_index(s->index, filters_[i]))
    return IndexFrameInParts(std::move(s));
  StagedKeys keys = std::move(added_[i].keys);
  if (!s->index.postings.empty()) {
    add_to_postings(s->index.postings, keys);
    return IndexFrameInParts(std::move(s));
  }
  s->staged = true;
  s->keys = std::move(keys);
  const std::size_t ids = s->keys.entry_ids.size();
  s->grouped = ids_by_slot(s->keys);
  const StagedKeys& staged = s->keys;
  struct Ordered {
    std::uint64_t prefix;
    std::uint32_t slot;
  };
  std::vector<Ordered> order;
  order.reserve(staged.keys.size());
  for (std::uint32_t slot = 0; slot < staged.keys.size(); ++slot)
    order.push_back(Ordered{key_order_prefix(staged.keys.key(slot)), slot});
  std::sort(order.begin(), order.end(), [&staged](const Ordered& a, const Ordered& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return staged.keys.key(a.slot) < staged.keys.key(b.slot);
  });
  s->order.reserve(order.size());
  for (const Ordered& entry : order) s->order.push_back(entry.slot);
  const std::size_t count = std::clamp<std::size_t>(ids / std::max<std::size_t>(least_ids, 1), 1, std::max<std::size_t>(parts, 1));
  std::size_t seen = 0;
  for (std::size_t o = 0; o < s->order.size() && s->ends.size() + 1 < count; ++o) {
    const std::uint32_t slot = s->order[o];
    seen += s->grouped.starts[slot + 1] - s->grouped.starts[slot];
    if (seen * count >= ids * (s->ends.size() + 1)) s->ends.push_back(o + 1);
  }
  s->ends.push_back(s->order.size());
  s->written.resize(s->ends.size());
  s->outcomes.resize(s->ends.size());
  return IndexFrameInParts(std::move(s));
}

std::expected<core::EncodedFrame, core::FrameError> IndexBuilder::take_index_frame(std::size_t i) {
  IndexFrameInParts frame = take_index_frame_in_parts(i, 1);
  for (std::size_t k = 0; k < frame.parts(); ++k) frame.write_part(k);
  return frame.finish();
}

std::expected<std::vector<core::EncodedFrame>, core::FrameError> IndexBuilder::take_index_frames() {
  std::vector<core::EncodedFrame> frames;
  frames.reserve(indexes_.size());
  std::expected<void, core::FrameError> failed;
  for (std::size_t i = 0; i < indexes_.size() && failed; ++i) {
    auto frame = take_index_frame(i);
    if (frame) {
      frames.push_back(std::move(*frame));
    } else {
      failed = std::unexpected(std::move(frame.error()));
    }
  }
  indexes_.clear();
  added_.clear();
  if (!failed) return std::unexpected(std::move(failed.error()));
  return frames;
}

namespace {

using TakenFrame = std::pair<std::size_t, std::expected<core::EncodedFrame, core::FrameError>>;

// Index i's frame begun on the blocking pool: the builder is shared by the works of all its
// indexes, each taking only its own, and kept alive while they run. A frame of one part is
// finished right there. A failure travels as a value so that the wait answers with the failure of
// the first index in order, as a single pass over them would.
struct BeginIndexFrame {
  std::shared_ptr<IndexBuilder> builder;
  std::size_t index = 0;
  /// The most parts the frame is written in: the frame of a filter with a key per few records is
  /// most of an import's publication, and a part costs about a microsecond a key, so it is cut in
  /// as many parts as the pool runs at once (four parts of a hundred thousand keys took 20 to 35
  /// ms each where eight took 12 to 23).
  std::size_t parts = 1;

  struct Begun {
    std::shared_ptr<IndexFrameInParts> frame;
    std::optional<std::expected<core::EncodedFrame, core::FrameError>> finished;
  };

  std::expected<Begun, core::FrameError> operator()() const {
    auto frame = std::make_shared<IndexFrameInParts>(builder->take_index_frame_in_parts(index, parts));
    if (frame->parts() > 1) return Begun{std::move(frame), std::nullopt};
    if (frame->parts() == 1) frame->write_part(0);
    return Begun{nullptr, frame->finish()};
  }
};

struct WriteIndexFramePart {
  std::shared_ptr<IndexFrameInParts> frame;
  std::size_t part = 0;

  std::expected<bool, core::FrameError> operator()() const {
    frame->write_part(part);
    return true;
  }
};

struct FinishIndexFrame {
  std::shared_ptr<IndexFrameInParts> frame;
  std::size_t index = 0;

  std::expected<TakenFrame, core::FrameError> operator()() const { return TakenFrame(index, frame->finish()); }
};

boost::asio::awaitable<std::expected<bool, EngineError>> write_index_frame_part(Engine& engine, WriteIndexFramePart work) {
  co_return co_await run_blocking(engine, std::move(work));
}

boost::asio::awaitable<std::expected<TakenFrame, EngineError>> take_index_frame_at_once(Engine& engine,
                                                                                        BeginIndexFrame begin) {
  const std::size_t index = begin.index;
  auto begun = co_await run_blocking(engine, std::move(begin));
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  if (begun->finished) co_return TakenFrame(index, std::move(*begun->finished));
  std::shared_ptr<IndexFrameInParts> frame = std::move(begun->frame);
  const std::size_t parts = frame->parts();
  auto start = [&engine, &frame](std::size_t k) { return write_index_frame_part(engine, WriteIndexFramePart{frame, k}); };
  auto written = co_await qvr::platform::run_bounded<bool, EngineError>(parts, parts, start);
  if (!written) co_return std::unexpected(std::move(written.error()));
  FinishIndexFrame finish{std::move(frame), index};
  co_return co_await run_blocking(engine, std::move(finish));
}

// The frames of `builder`'s indexes, each encoded on threads of the pool of its own.
boost::asio::awaitable<std::expected<std::vector<core::EncodedFrame>, EngineError>> take_index_frames_at_once(
    Engine& engine, IndexBuilder builder) {
  auto shared = std::make_shared<IndexBuilder>(std::move(builder));
  const std::size_t count = shared->index_count();
  const std::size_t parts = engine.blocking_pool().threads();
  auto start = [&engine, &shared, parts](std::size_t i) {
    return take_index_frame_at_once(engine, BeginIndexFrame{shared, i, parts});
  };
  auto taken = co_await qvr::platform::run_bounded<TakenFrame, EngineError>(count, std::max<std::size_t>(count, 1), start);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  std::vector<std::optional<std::expected<core::EncodedFrame, core::FrameError>>> in_order(count);
  for (TakenFrame& one : *taken) in_order[one.first] = std::move(one.second);
  std::vector<core::EncodedFrame> frames;
  frames.reserve(count);
  for (auto& frame : in_order) {
    if (!*frame) co_return std::unexpected(corrupt_from_frame_error(frame->error()));
    frames.push_back(std::move(**frame));
  }
  co_return frames;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<core::IndexRef>, EngineError>> write_rebuilt_indexes(
    Engine& engine, IndexRebuildTarget target, IndexBuilder builder) {
  const std::vector<core::FilterDef> filters = builder.filters();
  auto frames = co_await take_index_frames_at_once(engine, std::move(builder));
  if (!frames) co_return std::unexpected(std::move(frames.error()));
  std::vector<EncodedIndexToWrite> files;
  files.reserve(filters.size());
  for (std::size_t i = 0; i < filters.size() && i < frames->size(); ++i)
    files.push_back(EncodedIndexToWrite{target.generation, filters[i].filter_id,
                                        first_index_generation(target.previous, filters[i].filter_id),
                                        std::move((*frames)[i])});
  auto written = co_await write_encoded_index_files(engine, target.tenant, target.dataset, std::move(files));
  if (!written) co_return std::unexpected(std::move(written.error()));
  std::vector<core::IndexRef> refs;
  refs.reserve(filters.size());
  for (std::size_t i = 0; i < written->size(); ++i) {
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
