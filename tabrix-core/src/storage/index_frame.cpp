/*
 * Writes and reads index frames, whose binary payload is a head (filter id, field id, field ids,
 * posting count) followed by postings of key, label, length and record-id bytes. Encoding starts
 * from an IndexState or from a span of PostingIds. Reading goes through one walk over the payload,
 * which either builds a whole IndexState or fills an IndexFilePostings, which keeps the payload
 * and finds postings by offset. Frames of the JSON kind are recognised by their kind byte and end
 * in the same two shapes. The key and label functions also serve the delta entries made for
 * changed records.
 */
#include "tabrix-core/storage/index_frame.hpp"
#include "storage/little_endian.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "tabrix-core/text/utf8.hpp"

namespace tabrix::core {
namespace {

using le::pass_on;

// The smallest posting: an empty key, an empty label and a zero id length.
constexpr std::size_t kMinPostingBytes = 4 + 4 + 8;
// A posting less its key, label and values whose ids lie in one container: the posting's sizes,
// the group count, the group's high half, the bitmap's cookie and count, the container's key,
// cardinality and offset.
constexpr std::size_t kOneContainerPostingBytes = kMinPostingBytes + 8 + 4 + 8 + 8;

// The text whose 32-bit length stands at `at` of a payload already read through.
std::string_view text_at(const std::string& payload, std::size_t at) noexcept {
  const auto length = static_cast<std::size_t>(le::load(payload.data() + at, 4));
  return std::string_view(payload).substr(at + 4, length);
}

std::expected<void, FrameError> put_text(std::string& out, std::string_view text) {
  // Checked before anything is appended: a longer size would lose its high bits in the 4-byte
  // length, and every later read would start at the wrong place.
  if (text.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(FrameError::index("a text of 4 GiB or more cannot be written"));
  le::append(out, text.size(), 4);
  out += text;
  return {};
}

}  // namespace

// A filter with a non-empty `fields` takes its key from those fields, and `field_id` is then not
// looked at. Text modes come from the filter's value types, not from the record. A field the
// record lacks is passed to cell_text as null, so that absence yields a key too.
std::string index_key_text(const Record& version, const FilterDef& filter) {
  if (!filter.fields.empty()) {
    std::vector<std::pair<std::uint32_t, TextMode>> parts;
    parts.reserve(filter.fields.size());
    for (const FilterField& f : filter.fields) parts.emplace_back(f.field_id, text_mode(f.value_type));
    return key_cells_text(version.fields, parts);
  }
  const auto it = version.fields.find(filter.field_id);
  return cell_text(text_mode(filter.value_type), it == version.fields.end() ? nullptr : &it->second);
}

// Takes the same branch as index_key_text, but passes no text mode: the filter's value types have
// no part in the label.
std::string index_label_text(const Record& version, const FilterDef& filter) {
  if (!filter.fields.empty()) {
    std::vector<std::uint32_t> ids;
    ids.reserve(filter.fields.size());
    for (const FilterField& f : filter.fields) ids.push_back(f.field_id);
    return key_values_text(version.fields, ids);
  }
  const auto it = version.fields.find(filter.field_id);
  return value_text(it == version.fields.end() ? nullptr : &it->second);
}

// A read that finds too few bytes fails before the cursor moves, here and in the two reads below.
std::expected<std::uint32_t, FrameError> FrameCursor::read_u32() {
  if (rest_.size() < 4) return std::unexpected(FrameError::truncated());
  const auto v = static_cast<std::uint32_t>(le::load(rest_.data(), 4));
  rest_.remove_prefix(4);
  return v;
}

std::expected<std::uint64_t, FrameError> FrameCursor::read_u64() {
  if (rest_.size() < 8) return std::unexpected(FrameError::truncated());
  const std::uint64_t v = le::load(rest_.data(), 8);
  rest_.remove_prefix(8);
  return v;
}

// `n` is compared at its full 64 bits before it is narrowed, so a huge length from a file cannot
// wrap to a small one. The view points into the cursor's buffer and copies nothing.
std::expected<std::string_view, FrameError> FrameCursor::read_bytes(std::uint64_t n) {
  if (n > rest_.size()) return std::unexpected(FrameError::truncated());
  const std::string_view bytes = rest_.substr(0, static_cast<std::size_t>(n));
  rest_.remove_prefix(static_cast<std::size_t>(n));
  return bytes;
}

// The returned view lives only as long as the bytes under the cursor. Malformed UTF-8 is an error
// as well, but then the cursor already stands past the text.
std::expected<std::string_view, FrameError> read_frame_text_view(FrameCursor& cursor) {
  FrameCursor start = cursor;
  auto length = cursor.read_u32();
  if (!length) return pass_on(std::move(length).error());
  auto bytes = cursor.read_bytes(*length);
  if (!bytes) {
    // The length has been consumed by now; stepping back makes a truncated text leave the cursor
    // untouched. With a length of 10 and 6 bytes left, the cursor returns to before the length.
    cursor = start;
    return pass_on(std::move(bytes).error());
  }
  if (auto fault = utf8::malformed_text(*bytes)) return std::unexpected(FrameError::index(std::move(*fault)));
  return *bytes;
}

// The copying form, for a text that must outlive the buffer.
std::expected<std::string, FrameError> read_frame_text(FrameCursor& cursor) {
  auto text = read_frame_text_view(cursor);
  if (!text) return pass_on(std::move(text).error());
  return std::string(*text);
}

namespace {

std::expected<void, FrameError> put_key_and_label(std::string& payload, std::string_view key, std::string_view label) {
  if (auto r = put_text(payload, key); !r) return r;
  return put_text(payload, label);
}

}  // namespace

// The posting count is written ahead of the postings, so the caller must append exactly that many.
// A head with two field ids takes 4 + 4 + 4 + 8 + 8 = 28 bytes.
std::string index_payload_head(std::uint32_t filter_id, std::uint32_t field_id, std::span<const std::uint32_t> field_ids,
                               std::size_t postings) {
  std::string payload;
  le::append(payload, filter_id, 4);
  le::append(payload, field_id, 4);
  le::append(payload, field_ids.size(), 4);
  for (std::uint32_t id : field_ids) le::append(payload, id, 4);
  le::append(payload, postings, 8);
  return payload;
}

// Writes the postings in the order given. On an error the payload keeps what was appended before
// it, so the caller has to discard it.
std::expected<void, FrameError> append_index_postings(std::string& payload, std::span<const PostingIds> postings) {
  // Room for every posting whose ids share one container, so that the payload of many small
  // postings is not copied over and over as it grows.
  std::size_t room = payload.size();
  // Two bytes per id stand for the low half of each. A key of 3 bytes, a label of 5 and 10 ids
  // reserve 44 + 3 + 5 + 20 = 72 bytes. This is only an estimate: ids spread over more containers
  // may make the string grow further.
  for (const PostingIds& posting : postings)
    room += kOneContainerPostingBytes + posting.key.size() + posting.label.size() + 2 * posting.ids.size();
  payload.reserve(room);
  // The bytes of postings a few places on are asked for early: postings in key order lie anywhere
  // in memory, and a payload of many small ones would otherwise wait for memory at each.
  constexpr std::size_t kAhead = 8;
  for (std::size_t p = 0; p < postings.size(); ++p) {
    if (p + kAhead < postings.size()) {
      const PostingIds& later = postings[p + kAhead];
      __builtin_prefetch(later.key.data());
      __builtin_prefetch(later.label.data());
      __builtin_prefetch(later.ids.data());
    }
    const PostingIds& posting = postings[p];
    if (auto r = put_key_and_label(payload, posting.key, posting.label); !r) return r;
    // The byte length precedes the ids but is known only after they are written, so eight zero
    // bytes hold its place. An offset is kept and not a pointer, because the appends may move the
    // buffer.
    const std::size_t length_at = payload.size();
    le::append(payload, 0, 8);
    RecordIdSet::serialize_ascending_to(posting.ids, payload);
    // The 8 bytes of the length field are not part of the length: with length_at 20 and a final
    // size of 58, 30 is stored.
    le::store(payload.data() + length_at, payload.size() - length_at - 8, 8);
  }
  return {};
}

namespace {

// Same layout as append_index_postings, but the length is asked for beforehand, so serialized_size
// must agree with what serialize_to appends.
std::expected<std::string, FrameError> state_payload(const IndexState& state) {
  std::string payload = index_payload_head(state.filter_id, state.field_id, state.field_ids, state.postings.size());
  for (const auto& [key, posting] : state.postings) {
    if (auto r = put_key_and_label(payload, key, posting.label); !r) return pass_on(std::move(r).error());
    le::append(payload, posting.ids.serialized_size(), 8);
    posting.ids.serialize_to(payload);
  }
  return payload;
}

// Whether `frame` is of the JSON kind, told apart before the frame checks: every other byte is
// judged against the binary kind, so that its errors name the kind that is written today.
bool json_index_frame(std::string_view frame) {
  // The size is tested first so that the kind byte exists when it is read; a shorter frame counts
  // as binary and is left to decode_frame to judge.
  return frame.size() >= frame_layout::kHeaderSize &&
         static_cast<std::uint8_t>(frame[frame_layout::kKindOffset]) == static_cast<std::uint8_t>(FrameKind::Index);
}

}  // namespace

std::expected<EncodedFrame, FrameError> encode_index_frame(const IndexState& state) {
  auto payload = state_payload(state);
  if (!payload) return pass_on(std::move(payload).error());
  return encode_frame(FrameKind::IndexBinary, *payload);
}

// Builds the same kind of frame without an IndexState. The keys need not ascend here, since
// IndexFilePostings puts them in order on reading.
std::expected<EncodedFrame, FrameError> encode_index_frame(std::uint32_t filter_id, std::uint32_t field_id,
                                                           std::span<const std::uint32_t> field_ids,
                                                           std::span<const PostingIds> postings) {
  std::string payload = index_payload_head(filter_id, field_id, field_ids, postings.size());
  if (auto r = append_index_postings(payload, postings); !r) return pass_on(std::move(r).error());
  return encode_frame(FrameKind::IndexBinary, payload);
}

namespace {

// The walk over a binary index payload that both of its readings take, with every check and error
// of the format in the file's order: the head into `head`, then `on_posting(at, key, label, ids)`
// for each posting (`at` where it begins in `payload`), which checks or reads the record-id bytes.
template <class OnPosting>
std::expected<void, FrameError> walk_binary_payload(std::string_view payload, IndexState& head, OnPosting on_posting) {
  FrameCursor in(payload);
  auto filter_id = in.read_u32();
  if (!filter_id) return pass_on(std::move(filter_id).error());
  auto field_id = in.read_u32();
  if (!field_id) return pass_on(std::move(field_id).error());
  auto count = in.read_u32();
  if (!count) return pass_on(std::move(count).error());
  head.filter_id = *filter_id;
  head.field_id = *field_id;
  // Refuses a count the payload cannot hold before memory is reserved for it, and lets the loop
  // below use each read without a check. The product is formed in 64 bits, so it cannot wrap.
  if (std::uint64_t{*count} * 4 > in.remaining()) return std::unexpected(FrameError::truncated());
  head.field_ids.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) head.field_ids.push_back(*in.read_u32());

  auto postings = in.read_u64();
  if (!postings) return pass_on(std::move(postings).error());
  // Divides because a 64-bit count times 16 could wrap. With 100 bytes left at most 6 postings
  // fit, so a count of 7 is refused at once.
  if (*postings > in.remaining() / kMinPostingBytes) return std::unexpected(FrameError::truncated());
  for (std::uint64_t p = 0; p < *postings; ++p) {
    const std::size_t at = payload.size() - in.remaining();
    auto key = read_frame_text_view(in);
    if (!key) return pass_on(std::move(key).error());
    auto label = read_frame_text_view(in);
    if (!label) return pass_on(std::move(label).error());
    auto length = in.read_u64();
    if (!length) return pass_on(std::move(length).error());
    auto bytes = in.read_bytes(*length);
    if (!bytes) return pass_on(std::move(bytes).error());
    if (auto taken = on_posting(at, *key, *label, *bytes); !taken) return pass_on(std::move(taken).error());
  }
  // Bytes left after the last posting mean that the count and the content disagree.
  if (in.remaining() != 0) return std::unexpected(FrameError::index(fmt::format("{} trailing bytes", in.remaining())));
  return {};
}

// The whole decode of a binary payload: each posting's record ids read in the one walk, a key
// given twice keeping its later posting.
std::expected<IndexState, FrameError> read_binary_state(std::string_view payload) {
  IndexState state;
  auto walked = walk_binary_payload(payload, state, [&](std::size_t, std::string_view key, std::string_view label,
                                                        std::string_view bytes) -> std::expected<void, FrameError> {
    auto ids = RecordIdSet::deserialize(bytes);
    if (!ids) return std::unexpected(FrameError::zstd(std::move(ids).error()));
    // Key and label are views into the caller's payload, so the state takes its own copies.
    state.postings.insert_or_assign(std::string(key), Posting{std::string(label), std::move(*ids)});
    return {};
  });
  if (!walked) return pass_on(std::move(walked).error());
  return state;
}

}  // namespace

// The kind is settled first because decode_frame has to be told which one to expect. Either kind
// yields the same IndexState.
std::expected<IndexState, FrameError> decode_index_frame(std::string_view frame,
                                                         std::optional<std::uint32_t> expected_checksum) {
  const bool json_kind = json_index_frame(frame);
  auto payload = decode_frame(json_kind ? FrameKind::Index : FrameKind::IndexBinary, frame, expected_checksum);
  if (!payload) return pass_on(std::move(payload).error());
  if (!json_kind) return read_binary_state(*payload);
  auto state = read_index_state_json(*payload);
  if (!state) return std::unexpected(FrameError::json(std::move(state).error()));
  return std::move(*state);
}

// A JSON frame is decoded to a state and written out again as a binary payload in memory, so that
// lookups deal with one layout only.
std::expected<IndexFilePostings, FrameError> IndexFilePostings::read(std::string_view frame,
                                                                     std::optional<std::uint32_t> expected_checksum) {
  if (json_index_frame(frame)) {
    auto state = decode_index_frame(frame, expected_checksum);
    if (!state) return pass_on(std::move(state).error());
    return of_state(*state);
  }
  auto payload = decode_frame(FrameKind::IndexBinary, frame, expected_checksum);
  if (!payload) return pass_on(std::move(payload).error());
  return of_payload(std::move(*payload));
}

std::expected<IndexFilePostings, FrameError> IndexFilePostings::of_state(const IndexState& state) {
  auto payload = state_payload(state);
  if (!payload) return pass_on(std::move(payload).error());
  return of_payload(std::move(*payload));
}

// Checks every posting's record-id bytes but keeps no set, only the offset where each posting
// begins. The result has strictly ascending keys, which lower_bound and state() rely on.
std::expected<IndexFilePostings, FrameError> IndexFilePostings::of_payload(std::string payload) {
  IndexFilePostings out;
  IndexState head;
  bool ordered = true;
  std::string_view previous;
  auto walked = walk_binary_payload(payload, head, [&](std::size_t at, std::string_view key, std::string_view,
                                                       std::string_view bytes) -> std::expected<void, FrameError> {
    if (auto ids = RecordIdSet::check_serialized(bytes); !ids) return std::unexpected(FrameError::zstd(std::move(ids).error()));
    // An equal key also clears the flag, because duplicates have to go through put_in_order. The
    // first posting has no predecessor and is exempt; otherwise an empty first key would count as
    // out of order.
    if (!out.offsets_.empty() && !(previous < key)) ordered = false;
    previous = key;
    out.offsets_.push_back(at);
    return {};
  });
  if (!walked) return pass_on(std::move(walked).error());
  out.filter_id_ = head.filter_id;
  out.field_id_ = head.field_id;
  out.field_ids_ = std::move(head.field_ids);
  // Offsets, not views, stay valid across the move.
  out.payload_ = std::move(payload);
  // Has to follow the move, since the sorting reads its keys from payload_.
  if (!ordered) out.put_in_order();
  return out;
}

// Only the offsets are rearranged; the payload stays as it is, including the bytes of postings
// that are dropped.
void IndexFilePostings::put_in_order() {
  // Stable, so that of equal keys the one written later stays last, and is the one kept.
  std::ranges::stable_sort(offsets_, {}, [this](std::size_t at) { return text_at(payload_, at); });
  // Keys b, a, b at offsets 20, 60 and 100 sort to 60, 20, 100, and 60 and 100 are kept. A
  // separate list is filled because key() still reads offsets_ during the loop.
  std::vector<std::size_t> kept;
  kept.reserve(offsets_.size());
  for (std::size_t i = 0; i < offsets_.size(); ++i)
    if (i + 1 == offsets_.size() || key(i) != key(i + 1)) kept.push_back(offsets_[i]);
  offsets_ = std::move(kept);
}

IndexState IndexFilePostings::head() const { return IndexState{filter_id_, field_id_, field_ids_, {}}; }

// `at` counts postings, not bytes, and is not checked: it must be below the number of offsets. The
// view must not be used after this object is changed, moved or destroyed.
std::string_view IndexFilePostings::key(std::size_t at) const noexcept { return text_at(payload_, offsets_[at]); }

std::string_view IndexFilePostings::label(std::size_t at) const noexcept {
  const std::size_t from = offsets_[at];
  return text_at(payload_, from + 4 + key(at).size());
}

std::string_view IndexFilePostings::ids_bytes(std::size_t at) const noexcept {
  // The 8 covers the two 4-byte lengths. For a posting at 100 with a key of 3 bytes and a label of
  // 5, the ids' length stands at 116 and their bytes start at 124.
  const std::size_t from = offsets_[at] + 8 + key(at).size() + label(at).size();
  const auto length = static_cast<std::size_t>(le::load(payload_.data() + from, 8));
  return std::string_view(payload_).substr(from + 8, length);
}

// Builds a new set on each call and caches nothing, so a caller that needs the ids repeatedly
// should hold on to the result.
std::expected<RecordIdSet, FrameError> IndexFilePostings::ids(std::size_t at) const {
  auto ids = RecordIdSet::deserialize(ids_bytes(at));
  if (!ids) return std::unexpected(FrameError::zstd(std::move(ids).error()));
  return std::move(*ids);
}

// If the read fails, `into` is left as it was. An empty target takes the set over by a move, which
// spares a union.
std::expected<void, FrameError> IndexFilePostings::add_ids(std::size_t at, RecordIdSet& into) const {
  auto read = ids(at);
  if (!read) return pass_on(std::move(read).error());
  if (into.empty())
    into = std::move(*read);
  else
    into |= *read;
  return {};
}

// Gives the first posting whose key is not below `wanted`, or the posting count if all are below.
// For keys a, c, e and `wanted` d, the middle c moves low to 2, then e moves high to 2, and 2 is
// returned.
std::size_t IndexFilePostings::lower_bound(std::string_view wanted) const noexcept {
  std::size_t low = 0, high = offsets_.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (key(middle) < wanted)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

std::optional<std::size_t> IndexFilePostings::find(std::string_view wanted) const noexcept {
  const std::size_t at = lower_bound(wanted);
  // The end is tested first, as key() may not be called with it.
  if (at == offsets_.size() || key(at) != wanted) return std::nullopt;
  return at;
}

// Counts capacities and not sizes, so spare room in the buffers is included.
std::size_t IndexFilePostings::held_bytes() const noexcept {
  return sizeof(*this) + payload_.capacity() + offsets_.capacity() * sizeof(std::size_t) +
         field_ids_.capacity() * sizeof(std::uint32_t);
}

std::expected<IndexState, FrameError> IndexFilePostings::state() const {
  IndexState out = head();
  for (std::size_t at = 0; at < offsets_.size(); ++at) {
    auto read = ids(at);
    if (!read) return pass_on(std::move(read).error());
    // Keys ascend without repeats, so each new one belongs at the end, which is what the hint
    // says.
    out.postings.emplace_hint(out.postings.end(), std::string(key(at)), Posting{std::string(label(at)), std::move(*read)});
  }
  return out;
}

// A null `previous` stands for a record that did not exist before, a null `next` for one that is
// gone. There is no entry when both are null.
std::optional<IndexDeltaEntry> index_delta_entry(const Record* previous, const Record* next, std::uint64_t record_id,
                                                 const FilterDef& filter) {
  if (previous == nullptr && next == nullptr) return std::nullopt;
  std::optional<std::string> old_key;
  std::optional<std::string> new_key;
  if (previous != nullptr) old_key = index_key_text(*previous, filter);
  if (next != nullptr) new_key = index_key_text(*next, filter);
  // With the same key on both sides the record stays in its posting, and nothing is recorded.
  if (old_key && new_key && *old_key == *new_key) return std::nullopt;
  IndexDeltaEntry entry;
  entry.field_id = filter.field_id;
  // The filter id is set only for filters over two or more fields; in other entries the field id
  // stands alone.
  if (filter.fields.size() >= 2) entry.filter_id = filter.filter_id;
  entry.record_id = record_id;
  entry.old_key = std::move(old_key);
  entry.new_key = std::move(new_key);
  // The label describes the new key, so an entry for a removed record has none.
  if (next != nullptr) entry.label = index_label_text(*next, filter);
  return entry;
}

}  // namespace tabrix::core
