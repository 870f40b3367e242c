// Any bytes as the payload of a server's PRELOGIN answer to the certificate probe: the walk over
// its option list stays within the bytes it is given, and a longer answer never takes back an
// offer of encryption (the entry that decided lies before the added bytes and its data stays in
// range).

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "qvr-connect/drivers/certificate_probe.hpp"

using tabrix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> whole(data, size);
  const bool offers = qvr::connect::prelogin_answer_offers_encryption(whole);
  for (std::size_t cut = 0; cut <= size; ++cut) {
    if (qvr::connect::prelogin_answer_offers_encryption(whole.first(cut))) check(offers);
  }
  return 0;
}
