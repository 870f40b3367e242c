// Any text as a signed token and as a trust key's key text. A token's typ is read without a
// failure and never longer than 64 characters; without the private key no token verifies, and at
// the end of time it is still refused as malformed or invalid, never as expired (the signature is
// checked before the claims). Key text either parses as a P-256 key or is refused with a
// description that never quotes it: the input may be a piece of the refusal's fixed words (as
// "blic key" is of "not a PEM public key"), never appear beyond them.
//
// The same bytes, when they are JSON, stand for the claims of a token that verified, through the
// readers and checks behind the signature: the registered-claim checks refuse as expired exactly
// when a whole-number "exp" lies more than the leeway before now (at any now, without wrapping); the
// envelope, the grant's claims, a report or embed token's claims and a person's principal read
// back as themselves from what their writers make of them; the principals made of report and embed
// claims keep to their rules (a link or a user, an embed narrowed to its workspace); and a grant
// completed from its claims carries the ids as numbers (a text id
// only when it is an unsigned decimal within 64 bits), is stale only for a revoked user's older
// grant and keeps to the served cell.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <openssl/err.h>

#include "fuzz_support.hpp"
#include "platform/blocking_pool.hpp"
#include "tabrix-auth/claims.hpp"
#include "tabrix-auth/token_kinds.hpp"
#include "tabrix-auth/trust.hpp"
#include "tabrix-auth/verify.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-core/workspace/token_claims.hpp"
#include "tabrix-core/workspace/trust.hpp"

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

using Kind = auth::TokenError::Kind;
namespace json = core::json;

// --- Registered claims

constexpr std::int64_t kNows[] = {std::numeric_limits<std::int64_t>::min(), -1, 0, 1'714'557'600,
                                  std::numeric_limits<std::int64_t>::max()};

// A whole-number time claim and whether `now` lies beyond it by more than `leeway`, in exact
// arithmetic.
std::optional<bool> passed(const json::Object& claims, std::string_view name, std::int64_t now,
                           std::int64_t leeway) {
  const json::Value* value = claims.find(name);
  if (value == nullptr) return std::nullopt;
  const std::uint64_t* seconds = value->if_unsigned();
  if (seconds == nullptr) return std::nullopt;
  return static_cast<__int128>(now) > static_cast<__int128>(*seconds) + leeway;
}

bool all_present(const json::Object& claims, const auth::TokenValidation& validation) {
  for (const std::string& name : validation.required_claims)
    if (claims.find(name) == nullptr) return false;
  return true;
}

void check_registered(const json::Object& claims, const auth::TokenValidation& validation) {
  for (const std::int64_t now : kNows) {
    const auto checked = auth::check_registered_claims(claims, validation, now);
    const std::optional<bool> expired = passed(claims, "exp", now, validation.leeway_seconds);
    if (checked) {
      check(all_present(claims, validation));
      check(!validation.check_exp || claims.find("exp") == nullptr || expired == false);
      continue;
    }
    check(checked.error().kind == Kind::Invalid || checked.error().kind == Kind::Expired);
    if (checked.error().kind == Kind::Expired)
      check(validation.check_exp && all_present(claims, validation) && expired == true);
    else if (validation.check_exp && all_present(claims, validation)) check(expired != true);
  }
}

// --- Claims read from the payload

template <class T, auto Read>
std::optional<T> check_read_back(const json::Value& payload) {
  auto read = Read(payload);
  if (!read) {
    check(read.error().line == 0 && !read.error().message.empty());
    return std::nullopt;
  }
  const auto again = Read(json::write_json_value(*read));
  check(again.has_value() && *again == *read);
  return std::move(*read);
}

// The id of a text claim as an unsigned decimal with at most one "+" in front.
std::optional<std::uint64_t> decimal_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

std::optional<std::uint64_t> claimed_id(const core::IdClaim& claim) {
  if (const auto* number = std::get_if<std::uint64_t>(&claim)) return *number;
  return decimal_id(std::get<std::string>(claim));
}

// One user whose grants issued before kRevokedBefore are revoked.
constexpr std::uint64_t kRevokedUser = 7;
constexpr std::int64_t kRevokedBefore = 1'714'557'600;

const auth::TrustStore& fuzz_trust() {
  static const std::unique_ptr<auth::TrustStore> trust = [] {
    auto pool = std::make_shared<qvr::platform::BlockingPool>(1);
    auto store = std::make_unique<auth::TrustStore>(store::DocumentStore::memory(pool));
    core::TrustBlob blob;
    blob.revocations.push_back({kRevokedUser, *core::UtcDateTime::from_unix_seconds(kRevokedBefore)});
    (void)auth::install_trust_blob(*store, blob, std::nullopt);
    return store;
  }();
  return *trust;
}

void check_grant(const core::SupportCopyClaims& claims, const core::Envelope& envelope,
                 const auth::ClaimSettings& settings) {
  for (const core::IdClaim* id : {&claims.sub, &claims.ticket_id, &claims.source_tenant_id, &claims.report_id,
                                  &claims.target_tenant_id}) {
    const auto parsed = auth::parse_claim_id(*id);
    const std::optional<std::uint64_t> expected = claimed_id(*id);
    check(parsed.has_value() == expected.has_value());
    if (parsed) check(*parsed == *expected);
    else check(parsed.error().kind == Kind::Malformed && parsed.error().detail.ends_with("' is not a user id"));
  }
  const auto grant = auth::support_copy_grant_from_claims(claims, envelope, fuzz_trust(), settings);
  const std::optional<std::uint64_t> sub = claimed_id(claims.sub);
  const bool revoked = sub == kRevokedUser && envelope.iat < kRevokedBefore;
  if (!grant) {
    const Kind kind = grant.error().kind;
    check(kind == Kind::Malformed || kind == Kind::Invalid || kind == Kind::Stale || kind == Kind::Cell);
    if (kind == Kind::Stale) check(revoked);
    if (kind == Kind::Cell) check(settings.served_cell.has_value());
    return;
  }
  check(!revoked);
  check(grant->sub == sub && grant->ticket_id == claimed_id(claims.ticket_id) &&
        grant->source_tenant_id == claimed_id(claims.source_tenant_id) &&
        grant->report_id == claimed_id(claims.report_id) &&
        grant->target_tenant_id == claimed_id(claims.target_tenant_id));
  check(grant->sub != 0 && grant->ticket_id != 0 && grant->source_tenant_id != 0 && grant->report_id != 0 &&
        grant->target_tenant_id != 0 && grant->source_tenant_id != grant->target_tenant_id);
  check(grant->jti == envelope.jti.value_or("") && grant->iat == envelope.iat && grant->exp == envelope.exp);
  if (settings.served_cell) check(claims.cell && core::trim_white_space(*claims.cell) == *settings.served_cell);
}

// A report token's person names a user unless it opens a link, keeps the claims' lists and times,
// and is stale only for the revoked user's older token; an embed token's is the embed's own: a link
// to the same report without a client, or a person narrowed to the embed's workspace as a viewer
// at most.
void check_principals(const core::ReportClaims& claims, const auth::ClaimSettings& settings) {
  const bool revoked = !claims.link && claimed_id(claims.sub) == kRevokedUser && claims.iat < kRevokedBefore;
  const auto person = auth::principal_from_report_claims(claims, std::nullopt, fuzz_trust(), settings);
  if (person) {
    check(!revoked && person->link.has_value() == claims.link.has_value() && (person->link || person->user_id != 0));
    check(person->tenants.size() == claims.tenants.size() && person->memberships.size() == claims.memberships.size());
    check(person->iat == claims.iat && person->exp == claims.exp && person->jti == claims.jti && !person->embed);
  } else {
    const Kind kind = person.error().kind;
    check(kind == Kind::Malformed || kind == Kind::Invalid || kind == Kind::Stale || kind == Kind::Cell);
    if (kind == Kind::Stale) check(revoked);
    if (kind == Kind::Cell) check(settings.served_cell.has_value() && claims.link.has_value());
  }
  const auto embedded = auth::principal_from_embed_claims(claims, fuzz_trust(), settings);
  if (!embedded) return;
  check(claims.embed && !claims.ask && !claims.wb && embedded->embed);
  const core::EmbedScope& scope = *embedded->embed;
  check(scope.tenant_id != 0 && scope.report_id != 0 && (!scope.client_id || !scope.client_id->empty()));
  for (const std::string& origin : scope.origins) check(!origin.empty() && core::trim_white_space(origin) == origin);
  if (embedded->link) {
    check(embedded->link->tenant_id == scope.tenant_id && embedded->link->report_id == scope.report_id);
    check(!scope.client_id && !scope.group_id);
    return;
  }
  check(embedded->tenants == std::vector<std::uint64_t>{scope.tenant_id} && embedded->memberships.size() == 1);
  const core::Membership& only = embedded->memberships.front();
  check(only.tenant_id == scope.tenant_id && only.role <= core::AccountRole::Viewer && !only.save_as_dataset);
  check(only.owner_id != embedded->user_id);
}

void check_claims(std::string_view text) {
  const auto payload = json::parse_value(text);
  if (!payload) return;
  if (const json::Object* claims = payload->if_object()) {
    check_registered(*claims, auth::build_token_validation(auth::kReportTokenRule));
    auth::TokenValidation with_nbf = auth::build_token_validation(auth::kEmbedTokenRule);
    with_nbf.check_nbf = true;
    with_nbf.check_exp = false;
    check_registered(*claims, with_nbf);
  }

  const auto envelope = check_read_back<core::Envelope, core::read_envelope>(*payload);
  const auto by_text = core::read_token_claims<core::Envelope>(*payload);
  check(by_text.has_value() == envelope.has_value());
  const auto claims = check_read_back<core::SupportCopyClaims, core::read_support_copy_claims>(*payload);
  (void)check_read_back<core::Principal, core::read_principal>(*payload);
  if (const auto report = check_read_back<core::ReportClaims, core::read_report_claims>(*payload)) {
    check_principals(*report, {});
    check_principals(*report, auth::set_served_cell({}, "eu-1"));
  }
  if (!envelope || !claims) return;
  check_grant(*claims, *envelope, {});
  check_grant(*claims, *envelope, auth::set_served_cell({}, "eu-1"));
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
  check(verified.error().kind == Kind::Malformed || verified.error().kind == Kind::Invalid);

  const auto key = auth::VerificationKey::from_pem(auth::trust_key_pem(text));
  // Below eight bytes an input is too likely to be found by chance in a text not yet listed above.
  if (!key && size >= 8) check(beyond_fixed_text(key.error()).find(text) == std::string_view::npos);

  check_claims(text);
  return 0;
}
