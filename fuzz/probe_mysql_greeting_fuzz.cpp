// Any bytes as the payload of a MySQL server's greeting to the certificate probe: the search for
// the end of the version text and the read of the capability word stay within the bytes given,
// and a greeting that offers TLS holds the capability bit where the reading says it is.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "qvr-connect/drivers/certificate_probe.hpp"

using tabrix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  if (!qvr::connect::mysql_greeting_offers_tls(payload)) return 0;
  check(size >= 16);
  const auto zero = std::find(payload.begin() + 1, payload.end(), 0);
  const std::size_t word = zero == payload.end() ? 15 : static_cast<std::size_t>(zero - payload.begin()) + 15;
  check(word < size && (payload[word] & 0x08) != 0);
  return 0;
}
