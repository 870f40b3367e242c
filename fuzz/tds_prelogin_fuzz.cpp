// Any bytes as a server's PRELOGIN answer: it reads or fails with one of the reader's own errors,
// and an answer it reads, written back by the client's encoder and read again, gives the same
// record (the encoder writes every option the record holds but the nonce and the required
// encryption that a strict one stands for).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "tesmark/tds/codec/prelogin.hpp"

using tabrix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = tesmark::PreloginMessage::decode(std::span<const std::uint8_t>(data, size));
  if (!m) {
    const tesmark::TdsError& e = m.error();
    check(e.kind() == tesmark::TdsError::Kind::Protocol ||
          (e.kind() == tesmark::TdsError::Kind::Io && e.io_kind() == tesmark::IoErrorKind::UnexpectedEof &&
           e.text() == "failed to fill whole buffer"));
    return 0;
  }
  std::vector<std::uint8_t> out;
  check(m->encode(out).has_value());
  auto again = tesmark::PreloginMessage::decode(out);
  check(again.has_value());
  tesmark::PreloginMessage expected = *m;
  expected.nonce.reset();
  if (expected.encryption == tesmark::EncryptionMode::Strict) expected.encryption = tesmark::EncryptionMode::Required;
  check(*again == expected);
  return 0;
}
