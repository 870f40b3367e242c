/*
 * Turns the decoded claims of a token into the principal, scope or grant that callers work with,
 * stopping with a TokenError at the first check that fails. Signatures and expiry are not checked
 * here, so the claims must come from a token that was already verified. Report tokens and embed
 * tokens share principal_from_report_claims; the embed path checks its scope before calling it and
 * narrows the person afterwards. Ids pass through one conversion that accepts numbers or decimal
 * text, and cells are trimmed before they are compared with the served cell. The trust store is
 * the one piece of shared state, asked for revocations of users and clients.
 */
#include "tabrix-auth/claims.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "tabrix-auth/trust.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/workspace/membership.hpp"

namespace tabrix::auth {
namespace {

// A claimed cell as the rule compares it: trimmed, and none when blank.
std::optional<std::string> claimed_cell(const std::optional<std::string_view>& cell) {
  if (!cell) return std::nullopt;
  const std::string_view trimmed = core::trim_white_space(*cell);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<std::uint64_t, TokenError> claim_id_of_text(const std::string& text) {
  if (const auto id = core::parse_unsigned_decimal(text)) return *id;
  // Tenant, report and other text ids come through here as well, so they share this wording.
  return std::unexpected(TokenError::malformed(fmt::format("'{}' is not a user id", text)));
}

// Each id claim converted into its place, in order; the first failure stops the conversion.
std::expected<void, TokenError> convert_ids(
    std::initializer_list<std::pair<const core::IdClaim*, std::uint64_t*>> ids) {
  for (const auto& [claim, id] : ids) {
    auto parsed = parse_claim_id(*claim);
    // Places earlier in the list have been written by now, so a caller must drop its half-filled
    // result on failure.
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    *id = *parsed;
  }
  return {};
}

// The same for optional ids, where 0 means none as well.
std::expected<void, TokenError> convert_optional_ids(
    std::initializer_list<std::pair<const std::optional<core::IdClaim>*, std::optional<std::uint64_t>*>> ids) {
  for (const auto& [claim, id] : ids) {
    // Starts at 0 for each claim, so an absent claim, the number 0 and the text "0" all end as
    // none, while "17" becomes 17.
    std::uint64_t parsed = 0;
    if (*claim)
      if (auto r = convert_ids({{&**claim, &parsed}}); !r) return r;
    *id = parsed == 0 ? std::nullopt : std::optional<std::uint64_t>(parsed);
  }
  return {};
}

// Returns the unexpected wrapper itself, so functions with different value types can return it
// directly.
std::unexpected<TokenError> invalid(std::string_view text) {
  return std::unexpected(TokenError::invalid(std::string(text)));
}

// Makes an owned copy, which stays valid when the person's memberships are replaced. It does not
// trim, because membership_from_claim has already done so.
std::optional<std::string> cell_of(const std::optional<std::string_view>& cell) {
  if (!cell) return std::nullopt;
  return std::string(*cell);
}

// The embed claim's scope, steps 3 to 6 of an embed token's checks.
std::expected<core::EmbedScope, TokenError> embed_scope_from_claim(const core::EmbedClaim& claim) {
  core::EmbedScope scope;
  // Conversion comes before the zero checks below, so an unreadable id is Malformed while a
  // readable 0 is Invalid.
  if (auto ids = convert_ids({{&claim.tenant_id, &scope.tenant_id}, {&claim.report_id, &scope.report_id}}); !ids)
    return std::unexpected(std::move(ids.error()));
  // A blank client id is kept as an empty text rather than turned into none, so that the check
  // below can refuse it.
  if (claim.client_id) scope.client_id = std::string(core::trim_white_space(*claim.client_id));
  // Blank origins are dropped without an error, so a list holding nothing else leaves the scope
  // with no origins.
  for (const std::string& origin : claim.origins)
    if (const std::string_view trimmed = core::trim_white_space(origin); !trimmed.empty())
      scope.origins.emplace_back(trimmed);
  if (auto ids = convert_optional_ids({{&claim.group_id, &scope.group_id}, {&claim.bookmark_id, &scope.bookmark_id}});
      !ids)
    return std::unexpected(std::move(ids.error()));
  if (scope.tenant_id == 0 || scope.report_id == 0) return invalid("an embed token's ids must not be 0");
  if (scope.client_id && scope.client_id->empty()) return invalid("an embed token's clientId must not be blank");
  // A group id of 0 has already become none, so it needs no client.
  if (scope.group_id && !scope.client_id) return invalid("an embed token's groupId needs a clientId");
  return scope;
}

// An embed shown by a person's token sees its one workspace, no more than a viewer, whatever the
// person may do there otherwise.
void narrow_to_embed_workspace(core::Principal& person, std::uint64_t workspace, core::AccountRole role) {
  // The owner and cell are looked up while the person still has the full memberships, which are
  // replaced at the end. A Manager becomes a Viewer here, and a Guest stays a Guest.
  core::Membership only{.tenant_id = workspace,
                        .role = role > core::AccountRole::Guest ? core::AccountRole::Viewer : core::AccountRole::Guest,
                        .owner_id = core::workspace_owner_of(person, workspace),
                        .save_as_dataset = false,
                        .cell = cell_of(core::membership_cell_of(person, workspace))};
  // An owner id that names the person themself is dropped, leaving an owner just where it is
  // someone else.
  if (only.owner_id == person.user_id) only.owner_id.reset();
  person.tenants = {workspace};
  person.memberships = {std::move(only)};
}

}  // namespace

// The cell is trimmed in the same way as claimed cells, which lets later checks use plain
// equality. A blank one becomes none, and that turns the cell checks off.
ClaimSettings set_served_cell(ClaimSettings settings, std::optional<std::string_view> cell) {
  settings.served_cell = claimed_cell(cell);
  return settings;
}

// A 0 passes through unchanged; whether it means none or is an error is decided by the callers.
std::expected<std::uint64_t, TokenError> parse_claim_id(const core::IdClaim& id) {
  if (const auto* number = std::get_if<std::uint64_t>(&id)) return *number;
  return claim_id_of_text(std::get<std::string>(id));
}

// The named cell must already be trimmed, as the comparison is byte for byte. When "eu1" is
// served, "eu1" passes while "EU1" and no cell at all are refused. Without a served cell
// everything passes, whatever the token names.
std::expected<void, TokenError> check_named_cell(const ClaimSettings& settings,
                                                 const std::optional<std::string>& named) {
  if (!settings.served_cell) return {};
  const std::string& served = *settings.served_cell;
  if (!named)
    return std::unexpected(TokenError::cell(
        fmt::format("the token names no cell for this workspace; this Report API serves cell '{}'", served)));
  if (*named == served) return {};
  return std::unexpected(TokenError::cell(
      fmt::format("this workspace lives in cell '{}', not in this Report API's cell '{}'", *named, served)));
}

// Converts without judging: principal_from_report_claims compares the cell with the served one,
// and principal_from_embed_claims compares the ids with those of the embed claim.
std::expected<core::LinkScope, TokenError> link_scope_from_claim(const core::LinkClaim& claim) {
  core::LinkScope scope;
  if (auto group = convert_optional_ids({{&claim.group_id, &scope.group_id}}); !group)
    return std::unexpected(std::move(group.error()));
  if (auto ids = convert_ids({{&claim.tenant_id, &scope.tenant_id}, {&claim.report_id, &scope.report_id}}); !ids)
    return std::unexpected(std::move(ids.error()));
  scope.cell = claimed_cell(claim.cell);
  return scope;
}

// An unreadable id is Malformed and an unknown role Invalid. An owner id of 0 and a blank cell
// both become none.
std::expected<core::Membership, TokenError> membership_from_claim(const core::MembershipClaim& claim) {
  core::Membership membership;
  if (auto tenant = convert_ids({{&claim.tenant_id, &membership.tenant_id}}); !tenant)
    return std::unexpected(std::move(tenant.error()));
  const auto role = core::parse_account_role(claim.role);
  // The refusal quotes the issuer's text as it was sent, not the lower-cased one that was matched.
  if (!role) return std::unexpected(TokenError::invalid(fmt::format("unknown account role '{}'", claim.role)));
  membership.role = *role;
  if (auto owner = convert_optional_ids({{&claim.owner_id, &membership.owner_id}}); !owner)
    return std::unexpected(std::move(owner.error()));
  membership.save_as_dataset = claim.save_as_dataset;
  membership.cell = claimed_cell(claim.cell);
  return membership;
}

// Asks about one workspace, so a person with memberships in several cells can pass for one
// workspace and fail for another.
std::expected<void, TokenError> check_token_cell(const ClaimSettings& settings, const core::Principal& person,
                                                 std::uint64_t workspace) {
  return check_named_cell(settings, cell_of(core::membership_cell_of(person, workspace)));
}

std::expected<void, TokenError> check_session_cell(const ClaimSettings& settings, const core::Principal& person) {
  if (!settings.served_cell) return {};
  const std::string& served = *settings.served_cell;
  // For a link the memberships are not looked at. A person passes when at least one membership
  // lies in the served cell: with workspaces in "eu1" and "us1", both services accept the session,
  // and check_token_cell then decides for a single workspace. An absent cell does not equal the
  // served one.
  const bool served_here = person.link ? person.link->cell == served
                                       : std::ranges::any_of(person.memberships, [&](const core::Membership& m) {
                                           return m.cell == served;
                                         });
  if (served_here) return {};
  return std::unexpected(
      TokenError::cell(fmt::format("the token names no workspace in this Report API's cell '{}'", served)));
}

std::expected<core::Principal, TokenError> principal_from_report_claims(core::ReportClaims claims,
                                                                        std::optional<core::AskScope> ask,
                                                                        const TrustStore& trust,
                                                                        const ClaimSettings& settings) {
  core::Principal person;
  if (claims.link) {
    auto link = link_scope_from_claim(*claims.link);
    if (!link) return std::unexpected(std::move(link.error()));
    // A link names a single workspace, so its cell can be settled here. A person may have several,
    // so theirs is left to check_token_cell or check_session_cell.
    if (auto cell = check_named_cell(settings, link->cell); !cell) return std::unexpected(std::move(cell.error()));
    person.link = std::move(*link);
  } else {
    // The subject is read just for tokens without a link; a link token leaves user_id at its
    // default.
    auto user = parse_claim_id(claims.sub);
    if (!user) return std::unexpected(std::move(user.error()));
    if (*user == 0) return invalid("user id 0 is not a user");
    person.user_id = *user;
  }
  // Comes before the tenants and memberships are converted, so a revoked token is reported as
  // stale even if one of those cannot be read.
  if (is_user_revoked(trust, person.user_id, claims.iat)) return std::unexpected(TokenError::stale());
  person.tenants.reserve(claims.tenants.size());
  for (const core::IdClaim& tenant : claims.tenants) {
    auto id = parse_claim_id(tenant);
    if (!id) return std::unexpected(std::move(id.error()));
    person.tenants.push_back(*id);
  }
  person.memberships.reserve(claims.memberships.size());
  for (const core::MembershipClaim& claim : claims.memberships) {
    auto membership = membership_from_claim(claim);
    // One bad membership refuses the whole token instead of being left out.
    if (!membership) return std::unexpected(std::move(membership.error()));
    person.memberships.push_back(std::move(*membership));
  }
  person.name = std::move(claims.name);
  person.jti = std::move(claims.jti);
  person.iat = claims.iat;
  person.exp = claims.exp;
  person.ask = std::move(ask);
  return person;
}

std::expected<core::Principal, TokenError> principal_from_embed_claims(core::ReportClaims claims,
                                                                       const TrustStore& trust,
                                                                       const ClaimSettings& settings) {
  if (claims.wb || claims.ask) return invalid("an embed token is not an Ask or write-back token");
  if (!claims.embed) return invalid("an embed token needs an embed claim");
  // The scope owns copies of its texts, so it survives the claims being moved into
  // principal_from_report_claims further down.
  auto scope = embed_scope_from_claim(*claims.embed);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const std::uint64_t workspace = scope->tenant_id;
  if (claims.link) {
    auto link = link_scope_from_claim(*claims.link);
    if (!link) return std::unexpected(std::move(link.error()));
    // Both claims carry their own tenant and report ids. They must agree, or the link would admit
    // to one report while the embed names another.
    if (link->tenant_id != workspace || link->report_id != scope->report_id)
      return invalid("an embed token's link and embed name different reports");
    if (scope->client_id || scope->group_id) return invalid("a public link's embed names no client or group");
    // The link's cell is checked inside this call. No narrowing follows, as it applies to a
    // person's memberships.
    auto person = principal_from_report_claims(std::move(claims), std::nullopt, trust, settings);
    if (!person) return person;
    person->embed = std::move(*scope);
    return person;
  }
  // Has to run before the claims are moved on the next step, and it spares the full conversion for
  // a revoked client.
  if (scope->client_id && is_client_revoked(trust, *scope->client_id, claims.iat))
    return std::unexpected(TokenError::stale());
  auto person = principal_from_report_claims(std::move(claims), std::nullopt, trust, settings);
  if (!person) return person;
  // Read before narrowing, which needs the person's real role to tell a guest from the rest. No
  // role means the person has no membership in the embed's workspace.
  const auto role = core::membership_level_of(*person, workspace);
  if (!role) return invalid("an embed token's tenant is not one of the user's");
  if (auto cell = check_token_cell(settings, *person, workspace); !cell)
    return std::unexpected(std::move(cell.error()));
  narrow_to_embed_workspace(*person, workspace, *role);
  person->embed = std::move(*scope);
  return person;
}

std::expected<SupportCopyGrant, TokenError> support_copy_grant_from_claims(core::SupportCopyClaims claims,
                                                                           const core::Envelope& registered,
                                                                           const TrustStore& trust,
                                                                           const ClaimSettings& settings) {
  SupportCopyGrant grant;
  // All five ids are converted before any is tested for 0, so an unreadable one is Malformed even
  // when another is 0.
  if (auto ids = convert_ids({{&claims.sub, &grant.sub},
                              {&claims.ticket_id, &grant.ticket_id},
                              {&claims.source_tenant_id, &grant.source_tenant_id},
                              {&claims.report_id, &grant.report_id},
                              {&claims.target_tenant_id, &grant.target_tenant_id}});
      !ids)
    return std::unexpected(std::move(ids.error()));
  for (const std::uint64_t id : {grant.sub, grant.ticket_id, grant.source_tenant_id, grant.report_id,
                                 grant.target_tenant_id})
    if (id == 0) return std::unexpected(TokenError::invalid("a support copy grant's ids must not be 0"));
  if (grant.target_tenant_id == grant.source_tenant_id)
    return std::unexpected(TokenError::invalid("a support copy grant's target is its source"));
  // The subject is the user whose revocation counts, measured against the issue time in the
  // envelope.
  if (is_user_revoked(trust, grant.sub, registered.iat)) return std::unexpected(TokenError::stale());
  // The claim still holds the cell as sent, so it is trimmed here before the exact comparison.
  if (auto cell = check_named_cell(settings, claimed_cell(claims.cell)); !cell)
    return std::unexpected(std::move(cell.error()));
  // An absent jti becomes an empty text and is not refused here, so a caller that relies on the id
  // must test for that.
  grant.jti = registered.jti.value_or(std::string());
  grant.iat = registered.iat;
  grant.exp = registered.exp;
  return grant;
}

}  // namespace tabrix::auth
