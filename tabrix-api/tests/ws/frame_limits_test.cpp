// The frame and message limits on a client's bytes, with small limits so that every case is a few
// bytes: where the first frame that breaks one begins, as the bytes come whole or one at a time.
#include "ws/frame_limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ws/client_frames.hpp"

namespace tabrix::api::ws::frame_limits_test {
namespace {

using test::client_frame_head;
constexpr std::uint8_t kContinuation = test::kContinuationFrame;
constexpr std::uint8_t kText = test::kTextFrame;
constexpr std::uint8_t kBinary = test::kBinaryFrame;
constexpr std::uint8_t kPing = test::kPingFrame;

/// A client frame: its head (masked unless told otherwise) and, when `with_payload`, `length`
/// payload bytes.
std::string frame(std::uint8_t opcode, std::uint64_t length, bool final = true, bool with_payload = true,
                  bool masked = true) {
  std::string out = client_frame_head(opcode, length, final, masked);
  if (with_payload) out.append(length, 'p');
  return out;
}

struct Case {
  const char* what;
  std::string bytes;
  /// The bytes handed on: all of them when no frame breaks a limit.
  std::size_t passed;
  /// The size of the head of the frame that breaks a limit; 0 when none does.
  std::size_t head = 0;
};

// Frames of at most 10 payload bytes, messages of at most 25.
constexpr std::uint64_t kFrame = 10;
constexpr std::uint64_t kMessage = 25;

std::vector<Case> cases() {
  const std::string whole = frame(kText, kFrame);
  const std::string first = frame(kText, kFrame, false);
  const std::string more = frame(kContinuation, kFrame, false);
  return {
      {"frames of the limit, unmasked too", whole + frame(kBinary, kFrame, true, true, false), 2 * whole.size() - 4},
      {"a frame one byte over, after a whole one", whole + frame(kBinary, kFrame + 1), whole.size(), 6},
      {"a message of the limit in three frames", first + more + frame(kContinuation, 5),
       first.size() + more.size() + frame(kContinuation, 5).size()},
      {"a message one byte over", first + more + frame(kContinuation, 6), first.size() + more.size(), 6},
      {"a ping inside a message counts toward none", first + more + frame(kPing, 5) + frame(kContinuation, 5),
       first.size() + more.size() + frame(kPing, 5).size() + frame(kContinuation, 5).size()},
      {"a new message starts its own count", first + more + frame(kContinuation, 5) + first,
       first.size() + more.size() + frame(kContinuation, 5).size() + first.size()},
      {"a 16-bit length over the limit", whole + frame(kBinary, 300, true, false), whole.size(), 8},
      {"a 64-bit length over the limit", frame(kBinary, std::uint64_t{1} << 40, true, false), 0, 14},
      {"a 64-bit length past every count", frame(kBinary, ~std::uint64_t{0}, true, false), 0, 14},
  };
}

std::span<const unsigned char> bytes_of(const std::string& text, std::size_t from = 0, std::size_t count = SIZE_MAX) {
  const std::size_t size = std::min(count, text.size() - from);
  return {reinterpret_cast<const unsigned char*>(text.data()) + from, size};
}

TEST(FrameSizeCheck, WholeBytesPassUpToTheHeadOfTheFirstFrameOverALimit) {
  for (const Case& c : cases()) {
    FrameSizeCheck check(kFrame, kMessage);
    EXPECT_EQ(check.follow(bytes_of(c.bytes)), c.passed) << c.what;
    EXPECT_EQ(check.broken(), c.head != 0) << c.what;
    if (check.broken()) {
      EXPECT_EQ(check.follow(bytes_of("x")), 0u) << c.what << ": broken stays broken";
    }
  }
}

TEST(FrameSizeCheck, BytesOneAtATimeStopAtTheLastByteOfTheSameHead) {
  for (const Case& c : cases()) {
    FrameSizeCheck check(kFrame, kMessage);
    std::size_t passed = 0;
    for (std::size_t at = 0; at < c.bytes.size() && !check.broken(); ++at) passed += check.follow(bytes_of(c.bytes, at, 1));
    // The head's bytes before its last were handed on before it could be judged.
    EXPECT_EQ(passed, c.head == 0 ? c.bytes.size() : c.passed + c.head - 1) << c.what;
    EXPECT_EQ(check.broken(), c.head != 0) << c.what;
  }
}

}  // namespace
}  // namespace tabrix::api::ws::frame_limits_test
