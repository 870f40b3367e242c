#include "tabrix-auth/claims.hpp"

#include <fmt/format.h>


#include "tabrix-auth/trust.hpp"
#include "tabrix-core/text/text.hpp"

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
  return std::unexpected(TokenError::malformed(fmt::format("'{}' is not a user id", text)));
}

}  // namespace

ClaimSettings set_served_cell(ClaimSettings settings, std::optional<std::string_view> cell) {
  settings.served_cell = claimed_cell(cell);
  return settings;
}

std::expected<std::uint64_t, TokenError> parse_claim_id(const core::IdClaim& id) {
  if (const auto* number = std::get_if<std::uint64_t>(&id)) return *number;
  return claim_id_of_text(std::get<std::string>(id));
}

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

std::expected<SupportCopyGrant, TokenError> support_copy_grant_from_claims(core::SupportCopyClaims claims,
                                                                           const core::Envelope& registered,
                                                                           const TrustStore& trust,
                                                                           const ClaimSettings& settings) {
  SupportCopyGrant grant;
  const std::pair<const core::IdClaim*, std::uint64_t*> ids[] = {
      {&claims.sub, &grant.sub},
      {&claims.ticket_id, &grant.ticket_id},
      {&claims.source_tenant_id, &grant.source_tenant_id},
      {&claims.report_id, &grant.report_id},
      {&claims.target_tenant_id, &grant.target_tenant_id},
  };
  for (const auto& [claim, id] : ids) {
    auto parsed = parse_claim_id(*claim);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    *id = *parsed;
  }
  for (const auto& [claim, id] : ids)
    if (*id == 0) return std::unexpected(TokenError::invalid("a support copy grant's ids must not be 0"));
  if (grant.target_tenant_id == grant.source_tenant_id)
    return std::unexpected(TokenError::invalid("a support copy grant's target is its source"));
  if (is_user_revoked(trust, grant.sub, registered.iat)) return std::unexpected(TokenError::stale());
  if (auto cell = check_named_cell(settings, claimed_cell(claims.cell)); !cell)
    return std::unexpected(std::move(cell.error()));
  grant.jti = registered.jti.value_or(std::string());
  grant.iat = registered.iat;
  grant.exp = registered.exp;
  return grant;
}

}  // namespace tabrix::auth
