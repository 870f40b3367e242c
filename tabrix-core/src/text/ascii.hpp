#pragma once
// Character classes of the ASCII texts that the stored forms spell numbers and names in.

namespace tabrix::core {

[[nodiscard]] constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace tabrix::core
