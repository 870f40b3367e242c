// Any bytes as an index frame, binary or JSON by bit 0x40 of the mode byte (see fuzz_support.hpp).
// A refusal must say why; an accepted state must come back equal from the binary frame the encoder
// makes of it. Read for lookups, the same bytes are refused with the same text or give the same
// postings.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tabrix-core/storage/index_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tabrix;
  using core::FrameKind;
  using fuzz::check;
  const std::string_view bytes = fuzz::as_text(data, size);
  const FrameKind kind = fuzz::second_kind(bytes) ? FrameKind::Index : FrameKind::IndexBinary;
  const fuzz::FrameInput in = fuzz::frame_input(kind, bytes);

  auto state = core::decode_index_frame(in.frame, in.expected_checksum);
  auto postings = core::IndexFilePostings::read(in.frame, in.expected_checksum);
  check(postings.has_value() == state.has_value());
  if (!state) {
    check(!state.error().to_string().empty());
    check(postings.error().to_string() == state.error().to_string());
    return 0;
  }
  auto whole = postings->state();
  check(whole.has_value() && *whole == *state);
  auto encoded = core::encode_index_frame(*state);
  check(encoded.has_value());
  auto again = core::decode_index_frame(encoded->bytes, encoded->checksum);
  check(again.has_value() && *again == *state);
  auto encoded_again = core::encode_index_frame(*again);
  check(encoded_again.has_value() && encoded_again->bytes == encoded->bytes);
  return 0;
}
