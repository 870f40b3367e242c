// Any bytes as a frame of the codec (see fuzz_support.hpp for the mode byte). A refusal must say
// why; an accepted payload must be no longer than the frame declares, come back from a frame the
// encoder makes of it, and the frame must still be refused under another kind or another recorded
// checksum.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tabrix-core/storage/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tabrix;
  using core::FrameError;
  using core::FrameKind;
  using fuzz::check;
  const std::string_view bytes = fuzz::as_text(data, size);
  const FrameKind kind = fuzz::second_kind(bytes) ? FrameKind::History : FrameKind::Delta;
  const fuzz::FrameInput in = fuzz::frame_input(kind, bytes);

  auto payload = core::decode_frame(kind, in.frame, in.expected_checksum);
  if (!payload) {
    check(!in.wrapped);
    check(!payload.error().to_string().empty());
    return 0;
  }
  if (in.wrapped) check(*payload == bytes.substr(1));

  namespace layout = core::frame_layout;
  std::uint64_t declared = 0;
  for (std::size_t i = 0; i < 8; ++i)
    declared |= std::uint64_t{static_cast<unsigned char>(in.frame[layout::kLengthOffset + i])} << (8 * i);
  check(payload->size() <= declared);

  const FrameKind other = kind == FrameKind::Delta ? FrameKind::Chunk : FrameKind::Delta;
  auto wrong_kind = core::decode_frame(other, in.frame);
  check(!wrong_kind && wrong_kind.error().get_if<FrameError::KindMismatch>() != nullptr);

  auto encoded = core::encode_frame(kind, *payload);
  check(encoded.has_value());
  auto again = core::decode_frame(kind, encoded->bytes, encoded->checksum);
  check(again.has_value() && *again == *payload);
  auto wrong_checksum = core::decode_frame(kind, encoded->bytes, encoded->checksum ^ 1);
  check(!wrong_checksum && wrong_checksum.error().get_if<FrameError::ChecksumMismatch>() != nullptr);
  return 0;
}
