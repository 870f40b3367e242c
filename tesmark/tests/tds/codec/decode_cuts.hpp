#pragma once
// Decoders over buffered bytes must answer any cut of a value as a byte-by-byte reader would:
// with fewer bytes they ask for more (counted from the value's first byte, never past what the
// whole value takes) or give the very error the whole bytes give; following their asks from an
// empty buffer reaches the whole answer in a few calls, never decoding a byte twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "tesmark/tds/codec/decode_step.hpp"

namespace tesmark::test {

/// The answer for all of `bytes`, after checking every shorter cut of them against it.
template <class Decode>
auto decode_checking_cuts(const std::vector<std::uint8_t>& bytes, Decode decode) {
  const std::span<const std::uint8_t> all(bytes);
  auto whole = decode(all);
  // A finished value ends at its last byte; an error is decided at most at the end of the bytes.
  const std::size_t end = whole.done() ? whole.consumed() : bytes.size();
  for (std::size_t cut = 0; cut < end; ++cut) {
    auto step = decode(all.first(cut));
    SCOPED_TRACE(testing::Message() << "cut after " << cut << " of " << bytes.size() << " bytes");
    if (const NeedBytes* need = step.need()) {
      EXPECT_GT(need->total, cut);
      EXPECT_LE(need->total, end);
    } else if (const TdsError* error = step.error()) {
      if (whole.error() == nullptr) {
        ADD_FAILURE() << "refused a cut of a good value: " << error->display();
      } else {
        EXPECT_EQ(*error, *whole.error());
      }
    } else {
      ADD_FAILURE() << "finished a value on a cut of it";
    }
  }
  // Asking as told: each ask is for more than the last, and the last call finishes.
  std::size_t have = 0;
  int calls = 0;
  for (;;) {
    auto step = decode(all.first(std::min(have, bytes.size())));
    ++calls;
    const NeedBytes* need = step.need();
    if (need == nullptr || need->total > bytes.size()) break;
    EXPECT_GT(need->total, have);
    have = need->total;
    if (calls > 8) {
      ADD_FAILURE() << "more than 8 asks for one value";
      break;
    }
  }
  return whole;
}

}  // namespace tesmark::test
