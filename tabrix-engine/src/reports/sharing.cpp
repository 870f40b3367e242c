/*
 * Makes random URL-safe ids and turns a stored public link into the view that is written out as
 * JSON. The view adds the tenant and report ids and works out whether the link has expired at the
 * time the caller passes in.
 */
#include "tabrix-engine/reports/sharing.hpp"

#include <cstdint>
#include <vector>

#include "platform/random.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {

static_assert(kUrlSafeAlphabet.size() == 64, "one character per value of six bits");

// Each byte gives one character through its lowest six bits, so 0xC1 picks index 1. Since 256 is a
// multiple of 64, evenly spread bytes give evenly spread characters, and an id of 22 characters
// carries 132 bits.
std::string random_url_safe_id(qvr::platform::TokenSource& tokens, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  tokens.fill(bytes);
  std::string id(length, '\0');
  for (std::size_t i = 0; i < length; ++i) id[i] = kUrlSafeAlphabet[bytes[i] & 0x3F];
  return id;
}

std::string random_url_safe_id(const Engine& engine, std::size_t length) {
  return random_url_safe_id(engine.token_source(), length);
}

// A link expires at the exact moment of its end date, and one without an end date does not expire.
// Expiry leaves "enabled" as stored, so readers must look at both. A link without a token shows an
// empty one.
PublicLinkView public_link_view(const core::PublicLink& link, std::uint64_t tenant_id, std::uint64_t report_id,
                                const core::UtcDateTime& now) {
  return PublicLinkView{
      .tenant_id = tenant_id,
      .report_id = report_id,
      .token = link.token.value_or(std::string()),
      .enabled = link.enabled,
      .group_id = link.group_id,
      .expires_at = link.expires_at,
      .expired = link.expires_at.has_value() && *link.expires_at <= now,
      .created_by = link.created_by,
      .created_at = link.created_at,
      .opened_at = link.opened_at,
  };
}

namespace {
using core::json::field;
constexpr core::json::FieldForm kPublicLinkViewFields[] = {
    field<&PublicLinkView::tenant_id>("tenantId"),
    field<&PublicLinkView::report_id>("reportId"),
    field<&PublicLinkView::token>("token"),
    field<&PublicLinkView::enabled>("enabled"),
    field<&PublicLinkView::group_id>("groupId"),
    field<&PublicLinkView::expires_at>("expiresAt"),
    field<&PublicLinkView::expired>("expired"),
    field<&PublicLinkView::created_by>("createdBy"),
    field<&PublicLinkView::created_at>("createdAt"),
    field<&PublicLinkView::opened_at>("openedAt"),
};
constexpr core::json::RecordForm kPublicLinkView{"struct PublicLinkView", kPublicLinkViewFields};
}  // namespace

const core::json::RecordForm& json_form(std::type_identity<PublicLinkView>) { return kPublicLinkView; }

}  // namespace tabrix::engine
