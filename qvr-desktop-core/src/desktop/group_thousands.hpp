#pragma once
// How counts are shown to users. Pure; safe from any thread.

#include <cstdint>
#include <string>

namespace qvr::desktop {

/// `value` in decimal with "," before each group of three digits counted from the right:
/// 0 → "0", 1000 → "1,000", 2^64−1 → "18,446,744,073,709,551,615".
[[nodiscard]] std::string group_thousands(std::uint64_t value);

}  // namespace qvr::desktop
