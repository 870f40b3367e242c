#pragma once
// The query store's log events (target `tabrix_api::query::store`).

#include <cstdint>
#include <string_view>

#include "tabrix-core/trace.hpp"

namespace tabrix::api::log_events {

/// WARN "freeing a Workbench script's slots failed; they expire on their own": tenant, session,
/// error (the first failure).
extern const core::trace::EventDef kScriptSlotsFreeFailed;
void script_slots_free_failed(std::uint64_t tenant, std::string_view session, std::string_view error);

/// WARN "the query store's cancel subscription failed; cancels from other replicas miss this one
/// until it is back": error. Once per outage.
extern const core::trace::EventDef kCancelSubscriptionFailed;
void cancel_subscription_failed(std::string_view error);

}  // namespace tabrix::api::log_events
