/*
 * Maps each bus message to the text key of the scope it concerns, which the publisher uses as its
 * Redis channel. scope_key visits the message with MessageKey, and an engine message is visited
 * once more with EventKey for the event inside it. Messages about the same dataset, report, tenant
 * or user share small helpers, so their keys come out identical.
 */
#include "tabrix-bus/scope_key.hpp"

#include <fmt/format.h>

#include <variant>

namespace tabrix::bus {
namespace {

// The tenant comes before the dataset: tenant 3 and dataset 42 give "tabrix:ds:3:42". The
// subscriber listens by kScopePattern alone, so a key that the pattern does not match would not
// come back from Redis.
std::string dataset_key(std::uint64_t tenant, std::uint64_t dataset) {
  return fmt::format("tabrix:ds:{}:{}", tenant, dataset);
}
std::string report_key(std::uint64_t tenant, std::uint64_t report) {
  return fmt::format("tabrix:rp:{}:{}", tenant, report);
}
std::string tenant_key(std::uint64_t tenant) { return fmt::format("tabrix:tenant:{}", tenant); }
std::string user_key(std::uint64_t user) { return fmt::format("tabrix:user:{}", user); }

// std::visit must be able to call this for every alternative of the event, so a new kind of event
// needs an overload here.
struct EventKey {
  std::string operator()(const core::events::RecordsChanged& e) const { return dataset_key(e.tenant, e.dataset_id); }
  std::string operator()(const core::events::DatasetReplaced& e) const { return dataset_key(e.tenant, e.dataset_id); }
  std::string operator()(const core::events::RowAccessChanged& e) const { return dataset_key(e.tenant, e.dataset_id); }
  std::string operator()(const core::events::DefinitionChanged& e) const { return report_key(e.tenant, e.report_id); }
  std::string operator()(const core::events::CatalogChanged& e) const { return fmt::format("tabrix:cat:{}", e.tenant); }
  std::string operator()(const core::events::ConnectionChanged& e) const {
    return fmt::format("tabrix:conn:{}", e.tenant);
  }
};

struct MessageKey {
  std::string operator()(const core::bus::Engine& m) const {
    // The cast exposes the event's underlying variant, so that std::visit gets the variant type
    // itself.
    return std::visit(EventKey{}, static_cast<const core::EngineEvent::variant&>(m.event));
  }
  std::string operator()(const core::bus::DatasetEdited& m) const { return dataset_key(m.tenant, m.dataset_id); }
  std::string operator()(const core::bus::Lock& m) const { return report_key(m.tenant, m.report_id); }
  std::string operator()(const core::bus::EditRequested& m) const { return report_key(m.tenant, m.report_id); }
  std::string operator()(const core::bus::Presence& m) const { return report_key(m.tenant, m.report_id); }
  std::string operator()(const core::bus::Revoked& m) const { return user_key(m.user_id); }
  // The client id is copied without escaping, so "a:b" gives "tabrix:client:a:b". The key is
  // therefore not meant to be split back at its colons.
  std::string operator()(const core::bus::ClientRevoked& m) const { return "tabrix:client:" + m.client_id; }
  std::string operator()(const core::bus::RefreshAll&) const { return "tabrix:all"; }
  // Keyed by the user, not by the connection the message names, so it shares its channel with
  // Revoked for the same user.
  std::string operator()(const core::bus::Reauth& m) const { return user_key(m.principal.user_id); }
  std::string operator()(const core::bus::TenantDeleted& m) const { return tenant_key(m.tenant); }
  std::string operator()(const core::bus::GrantsRevoked& m) const { return tenant_key(m.tenant); }
  std::string operator()(const core::bus::AccountChanged& m) const { return tenant_key(m.tenant); }
};

}  // namespace

std::string scope_key(const core::BusMsg& msg) {
  return std::visit(MessageKey{}, static_cast<const core::BusMsg::variant&>(msg));
}

}  // namespace tabrix::bus
