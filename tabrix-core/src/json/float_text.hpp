#pragma once
// The float form of JSON text written straight into room the caller has made, for writers that
// make room for a whole token at once.

#include <cstddef>

namespace tabrix::core::json {

/// The most bytes `put_float` writes: a sign, "0.", four zeros and seventeen digits.
inline constexpr std::size_t kFloatTextMost = 32;

/// Writes `d` as `write_float` appends it, at `at` (room for `kFloatTextMost` bytes), and returns
/// the end of what it wrote.
char* put_float(char* at, double d) noexcept;

}  // namespace tabrix::core::json
