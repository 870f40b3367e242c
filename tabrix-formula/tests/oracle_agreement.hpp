#pragma once
// Comparing our answers with an outside oracle's, sample by sample, for the formula tests.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tabrix::formula::test {

// Compares our answer for every sample with the oracle's and reports the first few disagreements.
inline void expect_agreement(std::string_view oracle, const std::vector<std::string>& samples,
                             const std::vector<std::string>& answers,
                             const std::function<std::string(const std::string&)>& ours,
                             const std::function<std::string(const std::string&)>& describe) {
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string got = ours(samples[i]);
    if (got == answers[i]) continue;
    if (++mismatches <= 10)
      ADD_FAILURE() << describe(samples[i]) << ": ours " << got << ", " << oracle << " " << answers[i];
  }
  EXPECT_EQ(mismatches, 0u) << "samples that disagree with " << oracle << ", of " << samples.size();
}

inline std::string double_bytes(double x) {
  std::string out(8, '\0');
  const auto u = std::bit_cast<std::uint64_t>(x);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(u >> (56 - 8 * i));
  return out;
}

inline double bytes_double(std::string_view bytes) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = u << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return std::bit_cast<double>(u);
}

}  // namespace tabrix::formula::test
