/*
 * Turns a compact signed token into its claims object, or into a TokenError from the first check
 * that refuses it. The entry that takes a TrustStore reads the header to choose a key and the
 * clock to get whole seconds, then hands the same token on to the entry that takes a key. That one
 * splits the token and reads the header again, so a caller that already holds a key can start
 * there. The signature comes before the claims: the payload is decoded and parsed only after the
 * signature over its text has verified.
 */
#include "tabrix-auth/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/text/base64url.hpp"

namespace tabrix::auth {
namespace {

// A token taken apart at its last two dots.
struct TokenParts {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  std::string_view signed_part;  // header "." payload, as written
};

struct JwsHeader {
  std::string alg;
  std::string kid;  // empty when the header has none
};

std::expected<TokenParts, TokenError> split_token(std::string_view token) {
  const std::size_t last = token.rfind('.');
  // Without the test for last == 0, last - 1 would wrap round to npos, search the whole token and
  // find the same dot again.
  const std::size_t second_last = last == std::string_view::npos || last == 0 ? std::string_view::npos
                                                                              : token.rfind('.', last - 1);
  if (second_last == std::string_view::npos)
    return std::unexpected(TokenError::malformed("the token is not three dot-separated parts"));
  // For "aa.bb.cc" the dots are at 5 and 2, which gives "aa", "bb", "cc" and the signed part
  // "aa.bb". A further dot stays in the header, where it is outside the base64url alphabet. All
  // four are views, so the token's text must outlive them.
  return TokenParts{token.substr(0, second_last), token.substr(second_last + 1, last - second_last - 1),
                    token.substr(last + 1), token.substr(0, last)};
}

// A header member that must be a text when present; null counts as absent.
std::expected<std::optional<std::string_view>, TokenError> header_text(const core::json::Object& header,
                                                                        std::string_view name) {
  const core::json::Value* value = header.find(name);
  // Absence is a success without a text, so callers test twice: first the expected, then the
  // optional inside it.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const auto text = value->if_text()) return *text;
  return std::unexpected(TokenError::malformed(fmt::format("the header's {} is not a text", name)));
}

// The texts kept are copied into JwsHeader, because the parsed JSON they are read from ends with
// this function.
std::expected<JwsHeader, TokenError> read_header(std::string_view segment) {
  const std::optional<std::string> bytes = core::decode_base64url(segment);
  if (!bytes) return std::unexpected(TokenError::malformed("the header is not base64url"));
  auto value = core::json::parse_value(*bytes);
  if (!value)
    return std::unexpected(TokenError::malformed(fmt::format("the header is not JSON: {}", value.error().to_string())));
  const core::json::Object* header = value->if_object();
  if (header == nullptr) return std::unexpected(TokenError::malformed("the header is not a JSON object"));

  JwsHeader out;
  const auto alg = header_text(*header, "alg");
  if (!alg) return std::unexpected(alg.error());
  if (!*alg) return std::unexpected(TokenError::malformed("the header has no alg"));
  // The name is not quoted back: it is outside text and not one of ours.
  if (std::find(kJwsAlgorithms.begin(), kJwsAlgorithms.end(), **alg) == kJwsAlgorithms.end())
    return std::unexpected(TokenError::malformed("the header's alg is not a known algorithm"));
  out.alg = std::string(**alg);
  // typ and cty are checked for their type and then dropped. A kid that is absent, null or ""
  // leaves out.kid empty, so the key lookup can't tell the three apart.
  for (const std::string_view name : {"kid", "typ", "cty"}) {
    const auto text = header_text(*header, name);
    if (!text) return std::unexpected(text.error());
    if (name == "kid" && *text) out.kid = std::string(**text);
  }
  return out;
}

}  // namespace

std::expected<core::json::Object, TokenError> verify_token_with_trust_keys(const TrustStore& trust,
                                                                           std::string_view token,
                                                                           const TokenValidation& validation,
                                                                           KeyUse key_set, const qvr::platform::Clock& clock) {
  const auto parts = split_token(token);
  if (!parts) return std::unexpected(parts.error());
  const auto header = read_header(parts->header);
  if (!header) return std::unexpected(header.error());
  // Another known algorithm stops here, before any key lookup. The key entry also applies
  // validation.algorithms, so a token that comes this way has to pass both.
  if (header->alg != "ES256") return std::unexpected(TokenError::invalid(fmt::format("alg {} is not ES256", header->alg)));
  // Held as a shared_ptr until the return, so the key lives through the verification that borrows
  // it by reference.
  const std::shared_ptr<const VerificationKey> key = trust.find_key(key_set, header->kid);
  if (key == nullptr) return std::unexpected(TokenError::unknown_key(header->kid));
  // Rounds down to the second already begun: 10.9 s becomes 10.
  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return verify_token_with_key(*key, token, validation, now);
}

std::expected<core::json::Object, TokenError> verify_token_with_key(const VerificationKey& key, std::string_view token,
                                                                    const TokenValidation& validation,
                                                                    std::int64_t now_seconds) {
  const auto parts = split_token(token);
  if (!parts) return std::unexpected(parts.error());
  const auto header = read_header(parts->header);
  if (!header) return std::unexpected(header.error());
  // In this function, refusals above this line concern a token that can't be read and are
  // malformed; from here on they are invalid.
  if (std::find(validation.algorithms.begin(), validation.algorithms.end(), header->alg) ==
      validation.algorithms.end())
    return std::unexpected(TokenError::invalid(fmt::format("alg {} is not accepted", header->alg)));

  const std::optional<std::string> signature = core::decode_base64url(parts->signature);
  if (!signature) return std::unexpected(TokenError::invalid("the signature is not base64url"));
  // The signature covers header and payload as written in the token, dot included, so the original
  // slice is passed and not the decoded bytes.
  if (!key.verify_es256(parts->signed_part, *signature))
    return std::unexpected(TokenError::invalid("the signature does not verify"));

  const std::optional<std::string> payload = core::decode_base64url(parts->payload);
  if (!payload) return std::unexpected(TokenError::invalid("the claims are not base64url"));
  auto claims = core::json::parse_value(*payload);
  if (!claims)
    return std::unexpected(TokenError::invalid(fmt::format("the claims are not JSON: {}", claims.error().to_string())));
  core::json::Object* object = claims->if_object();
  if (object == nullptr) return std::unexpected(TokenError::invalid("the claims are not a JSON object"));
  if (auto checked = check_registered_claims(*object, validation, now_seconds); !checked)
    return std::unexpected(std::move(checked.error()));
  // The object lives inside the local claims value, so it is moved out and not returned by
  // pointer.
  return std::move(*object);
}

}  // namespace tabrix::auth
