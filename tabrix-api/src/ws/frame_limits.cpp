#include "ws/frame_limits.hpp"

#include <limits>

#include "tabrix-core/text/utf8.hpp"

namespace tabrix::api::ws {
namespace {

// The length of a frame head from its second byte: two bytes, the extended payload length (none,
// 16 or 64 bits) and the masking key when the mask bit is set.
std::size_t frame_head_size(unsigned char second) noexcept {
  const unsigned char length = second & 0x7F;
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  return 2 + extended + ((second & 0x80) != 0 ? 4 : 0);
}

std::uint64_t frame_payload_length(const std::array<unsigned char, 14>& head) noexcept {
  const unsigned char length = head[1] & 0x7F;
  const int extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (extended == 0) return length;
  std::uint64_t value = 0;
  for (int i = 0; i < extended; ++i) value = (value << 8) | head[2 + static_cast<std::size_t>(i)];
  return value;
}

}  // namespace

std::size_t FrameSizeCheck::follow(std::span<const unsigned char> bytes) noexcept {
  if (broken_) return 0;
  std::size_t at = 0;
  // Where in `bytes` the head being read began; a head begun in earlier bytes began before them.
  constexpr std::size_t kBegunBefore = std::numeric_limits<std::size_t>::max();
  std::size_t head_start = kBegunBefore;
  while (at < bytes.size()) {
    if (payload_left_ > 0) {
      const std::size_t skipped =
          static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size() - at));
      payload_left_ -= skipped;
      at += skipped;
      continue;
    }
    if (head_size_ == 0) head_start = at;
    head_[head_size_++] = bytes[at++];
    if (head_size_ < 2 || head_size_ < frame_head_size(head_[1])) continue;
    judge_head();
    if (broken_) return head_start == kBegunBefore ? 0 : head_start;
  }
  return bytes.size();
}

void FrameSizeCheck::judge_head() noexcept {
  const std::uint64_t length = frame_payload_length(head_);
  const unsigned char opcode = head_[0] & 0x0F;
  head_size_ = 0;
  payload_left_ = length;
  if (opcode >= 8) return;
  if (length > frame_limit_) {
    broken_ = true;
    return;
  }
  // Both terms are within their limits, so the sum cannot wrap.
  const std::uint64_t message = (opcode == 0 ? message_ : 0) + length;
  if (message > message_limit_) {
    broken_ = true;
    return;
  }
  message_ = message;
}

bool is_text_message(std::string_view text) noexcept { return core::utf8::is_well_formed(text); }

}  // namespace tabrix::api::ws
