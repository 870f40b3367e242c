#pragma once
// Decimal texts that probe the edges of the connector's decimal: the largest magnitude and one
// past it, signs, leading zeros, points at every place, exponents, and lengths clustered at 28, 29
// and 30 digits. Python's decimal module judges them in the decimal tests; the PostgreSQL tests
// send them through the server's numeric type.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::connect::decimal_test {

// 2^96 - 1 and 2^96.
constexpr std::string_view kLargest = "79228162514264337593543950335";
constexpr std::string_view kTooLarge = "79228162514264337593543950336";

// The cases the oracle reads: signs, leading zeros, points at every place, exponents of both
// signs and letter cases, and 28, 29 and 30 digits either side of the point.
inline std::vector<std::string> decimal_oracle_texts() {
  std::mt19937_64 random(20241229);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  const auto digits = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>('0' + pick(10));
    return out;
  };
  std::vector<std::string> out = {std::string(kLargest), std::string(kTooLarge), "-" + std::string(kLargest),
                                  "-" + std::string(kTooLarge), "7922816251426433759354395033.5",
                                  "0.0000000000000000000000000005", "-0", "0.00", "1e-28", "1e-29", "5e28"};
  while (out.size() < 60000) {
    std::string text;
    const int sign = pick(3);
    if (sign == 1) text += '-';
    if (sign == 2) text += '+';
    if (pick(4) == 0) text += std::string(static_cast<std::size_t>(1 + pick(4)), '0');
    // Lengths cluster at the edges that matter: up to 30 digits, often exactly 28 or 29.
    const int lengths[] = {0, 1, 2, 5, 12, 27, 28, 29, 30};
    const int whole = pick(3) == 0 ? lengths[pick(9)] : pick(16);
    const int fraction = pick(3) == 0 ? lengths[pick(9)] : pick(12);
    text += digits(whole);
    if (fraction > 0 || pick(6) == 0) text += '.';
    text += digits(fraction);
    if (whole == 0 && fraction == 0) text += digits(1 + pick(3));
    if (pick(4) == 0 && !text.ends_with('.')) {
      text += pick(2) == 0 ? 'e' : 'E';
      const int esign = pick(3);
      if (esign == 1) text += '-';
      if (esign == 2) text += '+';
      text += std::to_string(pick(5) == 0 ? pick(60) : pick(8));
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace qvr::connect::decimal_test
