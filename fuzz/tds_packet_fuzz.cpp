// Any bytes through the TDS packet framer, arriving in slices whose sizes the input's first byte
// picks: every packet it gives holds exactly its announced payload, the bytes it takes are whole
// packets, it never waits on eight or more bytes of a packet shorter than its header, and the
// room it makes never exceeds what arrived plus one announced packet.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tesmark/tds/codec/packet.hpp"

using tabrix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t slice = std::size_t{data[0]} % 64 + 1;
  ++data;
  --size;
  tesmark::ReceiveBuffer buffer;
  std::size_t fed = 0;
  std::size_t taken = 0;
  while (true) {
    auto r = tesmark::PacketCodec::decode(buffer);
    if (!r) return 0;
    if (*r) {
      const tesmark::Packet& p = **r;
      check(p.header.length >= 8);
      check(p.payload.size() == p.header.length - 8u);
      taken += p.header.length;
      check(taken + buffer.size() == fed);
      continue;
    }
    const auto held = buffer.readable();
    if (held.size() >= 8) check(((held[2] << 8) | held[3]) > static_cast<int>(held.size()));
    check(held.size() + buffer.writable().size() <= held.size() + 65535 + 8 + fed);
    if (fed == size) return 0;
    const std::size_t n = std::min({slice, size - fed, buffer.writable().size()});
    check(n > 0);
    std::copy_n(data + fed, n, buffer.writable().begin());
    buffer.commit(n);
    fed += n;
  }
}
