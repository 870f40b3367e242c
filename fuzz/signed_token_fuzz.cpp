// Any text as a signed token and as a trust key's key text. A token's typ is read without a
// failure and never longer than 64 characters; without the private key no token verifies, and at
// the end of time it is still refused as malformed or invalid, never as expired (the signature is
// checked before the claims). Key text either parses as a P-256 key or is refused with a
// description that never quotes it: the input may be a piece of the refusal's fixed words (as
// "blic key" is of "not a PEM public key"), never appear beyond them.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <openssl/err.h>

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

// What a key text's refusal says of its own: the reader's texts, each perhaps followed by OpenSSL's
// reason in parentheses.
constexpr std::string_view kKeyRefusals[] = {
    "the key text is too long", "cannot read the key text", "not a PEM public key",
    "not an elliptic-curve key", "not a key on the P-256 curve",
};

// Every reason text OpenSSL has (from its table, never from the input): the reasons of each library
// (numbered below 1200) and the common ones, which carry flags in their code.
const std::unordered_set<std::string_view>& openssl_reasons() {
  static const std::unordered_set<std::string_view> reasons = [] {
    std::unordered_set<std::string_view> out;
    constexpr unsigned long kFlags[] = {0, ERR_RFLAG_FATAL, ERR_RFLAG_COMMON, ERR_RFLAG_FATAL | ERR_RFLAG_COMMON};
    for (unsigned long lib = 0; lib <= ERR_LIB_USER; ++lib)
      for (unsigned long reason = 1; reason < 1200; ++reason)
        for (const unsigned long flags : kFlags)
          if (const char* text = ERR_reason_error_string(ERR_PACK(lib, 0, reason | flags))) out.insert(text);
    return out;
  }();
  return reasons;
}

// The part of a key text's refusal that is not one of the fixed texts above: empty for every
// refusal the reader makes now.
std::string_view beyond_fixed_text(std::string_view refusal) {
  if (refusal.ends_with(')')) {
    const std::size_t open = refusal.rfind(" (");
    if (open != std::string_view::npos &&
        openssl_reasons().contains(refusal.substr(open + 2, refusal.size() - open - 3)))
      refusal = refusal.substr(0, open);
  }
  for (const std::string_view own : kKeyRefusals)
    if (refusal == own) return {};
  return refusal;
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
  // Below eight bytes an input is too likely to be found by chance in a text not yet listed above.
  if (!key && size >= 8) check(beyond_fixed_text(key.error()).find(text) == std::string_view::npos);
  return 0;
}
