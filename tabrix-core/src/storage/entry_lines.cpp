/*
 * Packs entries as JSON lines into a frame, and reads such lines back into entries. The three
 * encoders share one template, while reading starts from a payload already taken out of its frame,
 * so the caller decodes the frame first.
 */
#include "tabrix-core/storage/entry_lines.hpp"

#include <string>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/lines.hpp"

namespace tabrix::core {
namespace {

// The kind is passed on without being compared with Entry; the caller must pair the two.
template <class Entry>
std::expected<EncodedFrame, FrameError> frame_of(FrameKind kind, std::span<const Entry> entries) {
  std::string payload;
  json::append_json_lines(payload, entries);
  return encode_frame(kind, payload);
}

}  // namespace

std::expected<EncodedFrame, FrameError> encode_entries_frame(FrameKind kind, std::span<const DeltaEntry> entries) {
  return frame_of(kind, entries);
}
std::expected<EncodedFrame, FrameError> encode_entries_frame(FrameKind kind, std::span<const HistoryEntry> entries) {
  return frame_of(kind, entries);
}
std::expected<EncodedFrame, FrameError> encode_entries_frame(FrameKind kind,
                                                             std::span<const IndexDeltaEntry> entries) {
  return frame_of(kind, entries);
}

template <class Entry>
std::expected<std::vector<Entry>, FrameError> read_entry_lines(std::string_view payload) {
  // The default dialect refuses a line of white space alone: in a stored frame such a line is
  // damage, not padding.
  bool (*direct)(std::string_view, Entry&) = nullptr;
  // The choice is made at compile time because the direct reader fits only DeltaEntry; a plain
  // `if` would not compile for the other types.
  if constexpr (std::same_as<Entry, DeltaEntry>) direct = read_written_delta_entry;
  auto entries = json::read_json_lines<Entry>(payload, {}, direct);
  if (!entries) return std::unexpected(FrameError::json(std::move(entries).error()));
  return std::move(*entries);
}

// The template's body is visible only in this source, so an entry type without a line here fails
// at link time.
template std::expected<std::vector<DeltaEntry>, FrameError> read_entry_lines<DeltaEntry>(std::string_view);
template std::expected<std::vector<IndexDeltaEntry>, FrameError> read_entry_lines<IndexDeltaEntry>(std::string_view);
template std::expected<std::vector<HistoryEntry>, FrameError> read_entry_lines<HistoryEntry>(std::string_view);

}  // namespace tabrix::core
