#pragma once
// The checks that turn a verified token's claims into what the Report API works with: ids given as
// numbers or texts converted to numbers, roles read from their texts, the cell rule, the revocations
// of users and clients, and the results: a report or embed token's `Principal`, a support-copy
// grant's `SupportCopyGrant`. Every check stops at its first failure and returns it; nothing here
// logs.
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
#include "tabrix-core/workspace/principal.hpp"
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

/// A public link's scope, converted in this order, the first failure returned: `groupId` when
/// present (0: no group), `tenantId`, `reportId`; `cell` trimmed of Unicode white space, blank: none.
[[nodiscard]] std::expected<core::LinkScope, TokenError> link_scope_from_claim(const core::LinkClaim& claim);

/// A membership: `tenantId` converted; `role` matched to a role after its ASCII letters are
/// lower-cased, nothing trimmed (Invalid "unknown account role '<text as received>'"); `ownerId`
/// converted when present (0: none); `cell` trimmed, blank: none; `saveAsDataset` copied.
[[nodiscard]] std::expected<core::Membership, TokenError> membership_from_claim(const core::MembershipClaim& claim);

/// The cell rule for `person` in `workspace`: the named cell is the link's when `person` has a link
/// scope and `workspace` is the link's (none for any other workspace); otherwise the cell of the
/// person's first membership of `workspace` (none without one, even when `tenants` lists it).
[[nodiscard]] std::expected<void, TokenError> check_token_cell(const ClaimSettings& settings,
                                                               const core::Principal& person,
                                                               std::uint64_t workspace);

/// The session exchange's cell rule: ok without a served cell; a link principal passes when the
/// link's cell is the served one, any other when one of its memberships has it; else Cell, "the
/// token names no workspace in this Report API's cell '<served>'".
[[nodiscard]] std::expected<void, TokenError> check_session_cell(const ClaimSettings& settings,
                                                                 const core::Principal& person);

/// The principal of a report token's claims, in this order, the first failure returned:
/// 1. with a link claim: the link's scope (`link_scope_from_claim`) and its cell
///    (`check_named_cell`); the user id is 0 and `sub` is not read;
/// 2. without one: `sub` converted; 0 is Invalid "user id 0 is not a user";
/// 3. the user (0 for a link) revoked in `trust` after the token's `iat`: Stale;
/// 4. every `tenants` entry converted, in order; 5. every membership (`membership_from_claim`).
/// The principal holds `name` and `jti` as given, the lists in claim order, `iat`, `exp`, the link
/// scope and `ask` as handed in; the claims' embed, Ask and write-back claims play no part.
[[nodiscard]] std::expected<core::Principal, TokenError> principal_from_report_claims(
    core::ReportClaims claims, std::optional<core::AskScope> ask, const TrustStore& trust,
    const ClaimSettings& settings);

/// The principal of an embed token's claims, in this order, the first failure returned (each
/// Invalid unless said otherwise):
/// 1. an Ask or write-back claim: "an embed token is not an Ask or write-back token";
/// 2. no embed claim: "an embed token needs an embed claim";
/// 3. the embed's scope: `tenantId`, `reportId`, then `groupId` and `bookmarkId` when present
///    converted (group 0 and bookmark 0: none); `clientId` trimmed and kept even when blank;
///    `origins` each trimmed, blank ones dropped, order kept;
/// 4. a workspace or report id 0: "an embed token's ids must not be 0";
/// 5. a blank client: "an embed token's clientId must not be blank";
/// 6. a group without a client: "an embed token's groupId needs a clientId".
/// Through a person's token (no link claim): the client (as trimmed) revoked after `iat` is Stale;
/// then the person's principal (`principal_from_report_claims`, no Ask scope); no role of theirs in
/// the embed's workspace: "an embed token's tenant is not one of the user's"; `check_token_cell`
/// for it; then the principal is narrowed to that workspace alone: `tenants` just it, one
/// membership of it with role viewer (guest when the person is only a guest there), the owner when
/// known and not the person, the membership's cell, no SaveAsDataset.
/// Through a public link (a link claim): the link's scope; the embed must name the link's workspace
/// and report ("an embed token's link and embed name different reports") and neither a client nor a
/// group ("a public link's embed names no client or group"); then `principal_from_report_claims`,
/// not narrowed. Either way the principal carries the embed scope.
[[nodiscard]] std::expected<core::Principal, TokenError> principal_from_embed_claims(core::ReportClaims claims,
                                                                                   const TrustStore& trust,
                                                                                   const ClaimSettings& settings);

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
