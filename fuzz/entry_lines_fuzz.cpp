// Any bytes as a deltas, history or index-deltas frame, read as entry lines: index deltas with bit
// 0x40 of the mode byte (see fuzz_support.hpp), else history with bit 0x20, else deltas. A refusal
// must say why; accepted entries must come back equal from the frame the encoder makes of them, and
// delta lines read straight must read as the general way reads them.

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tabrix-core/json/lines.hpp"
#include "tabrix-core/storage/entry_lines.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

template <class Entry>
void check_entry_lines(core::FrameKind kind, std::string_view bytes) {
  const fuzz::FrameInput in = fuzz::frame_input(kind, bytes);
  auto payload = core::decode_frame(kind, in.frame, in.expected_checksum);
  if (!payload) return;
  auto entries = core::read_entry_lines<Entry>(*payload);
  // Delta lines in the writer's form are read straight: the general way reads the same entries,
  // or refuses with the same text.
  if constexpr (std::same_as<Entry, core::DeltaEntry>) {
    auto general = core::json::read_json_lines<Entry>(*payload);
    check(general.has_value() == entries.has_value());
    if (general && entries) check(*general == *entries);
    if (!general && !entries) check(core::FrameError::json(general.error()).to_string() == entries.error().to_string());
  }
  if (!entries) {
    const auto* json = entries.error().template get_if<core::FrameError::Json>();
    check(json != nullptr && json->error.line >= 1);
    return;
  }
  auto encoded = core::encode_entries_frame(kind, *entries);
  check(encoded.has_value());
  auto written = core::decode_frame(kind, encoded->bytes, encoded->checksum);
  check(written.has_value());
  auto again = core::read_entry_lines<Entry>(*written);
  check(again.has_value() && *again == *entries);
  auto encoded_again = core::encode_entries_frame(kind, *again);
  check(encoded_again.has_value() && encoded_again->bytes == encoded->bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  if (fuzz::second_kind(bytes))
    check_entry_lines<core::IndexDeltaEntry>(core::FrameKind::IndexDelta, bytes);
  else if (!bytes.empty() && (static_cast<std::uint8_t>(bytes[0]) & 0x20) != 0)
    check_entry_lines<core::HistoryEntry>(core::FrameKind::History, bytes);
  else
    check_entry_lines<core::DeltaEntry>(core::FrameKind::Delta, bytes);
  return 0;
}
