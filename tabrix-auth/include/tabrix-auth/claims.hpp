#pragma once
// The checks that turn a verified token's claims into what the Report API works with, as far as a
// support-copy grant needs them: ids given as numbers or texts converted to numbers, the cell rule,
// the revocation of the grant's user, and the checked `SupportCopyGrant`.
//
// The cell rule: a Report API may serve one named cell; every workspace lives in one cell, and a
// token states the cell of each workspace it names. With a served cell, a token is good only for a
// workspace whose stated cell is the served one; without one, every cell check passes.
//
// Every check here is a pure function of its arguments, apart from the revocation lookup, which
// takes the trust store's read lock for one lookup: any number of requests may check at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tabrix-auth/token_kinds.hpp"
#include "tabrix-core/workspace/token_claims.hpp"

namespace tabrix::auth {

class TrustStore;

/// The claim-check settings of one Report API, fixed when its state is built: the cell it serves,
/// trimmed and never blank, or none (the default, and what the desktop's servers keep).
struct ClaimSettings {
  std::optional<std::string> served_cell;
  friend bool operator==(const ClaimSettings&, const ClaimSettings&) = default;
};

/// `settings` serving `cell` trimmed of Unicode white space; an absent or blank `cell` leaves no
/// served cell (replacing any earlier one, as a present cell does).
[[nodiscard]] ClaimSettings set_served_cell(ClaimSettings settings, std::optional<std::string_view> cell);

/// The id a claim names: the number form unchanged, or a text of ASCII digits after an optional
/// "+" within 64 bits. Any other text (empty, signed "-", with other characters, too large) is
/// Malformed "'<text as received>' is not a user id", whatever the id stands for.
[[nodiscard]] std::expected<std::uint64_t, TokenError> parse_claim_id(const core::IdClaim& id);

/// The cell rule for one workspace whose stated cell (already trimmed; none when the token states
/// none) is `named`: ok without a served cell or when `named` is exactly the served cell; else
/// Cell, "this workspace lives in cell '<named>', not in this Report API's cell '<served>'", or
/// without a named cell "the token names no cell for this workspace; this Report API serves cell
/// '<served>'".
[[nodiscard]] std::expected<void, TokenError> check_named_cell(const ClaimSettings& settings,
                                                               const std::optional<std::string>& named);

/// The checked content of a support-copy grant token.
struct SupportCopyGrant {
  std::string jti;  ///< the token's id; empty when it has none
  std::uint64_t sub = 0;
  std::uint64_t ticket_id = 0;
  std::uint64_t source_tenant_id = 0;
  std::uint64_t report_id = 0;
  std::uint64_t target_tenant_id = 0;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  friend bool operator==(const SupportCopyGrant&, const SupportCopyGrant&) = default;
};

/// Completes a support-copy grant from its verified claims and the token's registered claims
/// (`registered`: its jti, iat and exp), in this order, the first failure returned:
/// 1. `sub`, `ticketId`, `sourceTenantId`, `reportId`, `targetTenantId` converted (`parse_claim_id`);
/// 2. any of them 0: Invalid "a support copy grant's ids must not be 0";
/// 3. target workspace equal to the source: Invalid "a support copy grant's target is its source";
/// 4. `sub` revoked in `trust` after `iat`: Stale;
/// 5. the grant's `cell`, trimmed (blank: none), through `check_named_cell`.
[[nodiscard]] std::expected<SupportCopyGrant, TokenError> support_copy_grant_from_claims(
    core::SupportCopyClaims claims, const core::Envelope& registered, const TrustStore& trust,
    const ClaimSettings& settings);

}  // namespace tabrix::auth
