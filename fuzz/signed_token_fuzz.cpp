// Any text as a signed token and as a trust key's key text. A token's typ is read without a
// failure and never longer than 64 characters; without the private key no token verifies, and at
// the end of time it is still refused as malformed or invalid, never as expired (the signature is
// checked before the claims). Key text either parses as a P-256 key or is refused with a
// description that never quotes it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tabrix-auth/token_kinds.hpp"
#include "tabrix-auth/trust.hpp"
#include "tabrix-auth/verify.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

constexpr std::string_view kKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEONnokeRCqTrX0RzPETpZGuh5Si76\n"
    "jXXz8hjT1h1LFtkf34mYmRaDe0ljKJgYlQqEvAkg4fGZBKkPcZ8JlE7lIw==\n"
    "-----END PUBLIC KEY-----\n";

const auth::VerificationKey& fuzz_key() {
  static const std::shared_ptr<const auth::VerificationKey> key = *auth::VerificationKey::from_pem(kKeyPem);
  return *key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (const auto typ = auth::peek_token_typ(text)) check(core::char_count(*typ) <= 64);

  const auto verified =
      auth::verify_token_with_key(fuzz_key(), text, auth::build_token_validation(auth::kReportTokenRule),
                                   std::numeric_limits<std::int64_t>::max());
  check(!verified.has_value());
  using Kind = auth::TokenError::Kind;
  check(verified.error().kind == Kind::Malformed || verified.error().kind == Kind::Invalid);

  const auto key = auth::VerificationKey::from_pem(auth::trust_key_pem(text));
  if (!key && size >= 8) check(key.error().find(text) == std::string::npos);
  return 0;
}
