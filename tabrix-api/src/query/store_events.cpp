/*
 * Defines the query store's two warning events and the functions that emit them, passing values by
 * position to match each event's field-name array.
 */
#include "query/store_events.hpp"

namespace tabrix::api::log_events {
namespace {

using core::trace::EventDef;
using core::trace::Level;

// The order must match the arguments of `script_slots_free_failed`, since the emit call passes
// values without names.
constexpr std::string_view kSlotFields[] = {"tenant", "session", "error"};
constexpr std::string_view kSubscriptionFields[] = {"error"};

}  // namespace

// The `extern` declaration in the included header gives this `constexpr` object external linkage;
// without it the definition would be local to this file.
constexpr EventDef kScriptSlotsFreeFailed{Level::Warn,
                                          "tabrix_api::query::store",
                                          "freeing a Workbench script's slots failed; they expire on their own",
                                          kSlotFields,
                                          __FILE__,
                                          __LINE__};
constexpr EventDef kCancelSubscriptionFailed{
    Level::Warn,
    "tabrix_api::query::store",
    "the query store's cancel subscription failed; cancels from other replicas miss this one until it is back",
    kSubscriptionFields,
    __FILE__,
    __LINE__};

void script_slots_free_failed(std::uint64_t tenant, std::string_view session, std::string_view error) {
  core::trace::emit_if_enabled(kScriptSlotsFreeFailed, tenant, session, error);
}

void cancel_subscription_failed(std::string_view error) {
  core::trace::emit_if_enabled(kCancelSubscriptionFailed, error);
}

}  // namespace tabrix::api::log_events
