#pragma once
// The store's log events: what failed or was repaired and what the store does instead (and, at the
// debug level, failures that need no one's attention, such as a lease release that will expire by
// itself). The store never stops on them. Each event has a fixed level, target, message and field
// list (its definition below); its one emitting entry takes the field values and hands them to the
// tracing facility when the event is enabled, so whoever runs the process decides where they go.
//
// Safe to call from any thread.

#include <string_view>

#include "tabrix-core/trace.hpp"
#include "tabrix-store/store_error.hpp"

namespace tabrix::store::log_events {

/// WARN `tabrix_store::shared` "broke a write lock left by a stopped writer": lock (the lock
/// file's path).
extern const core::trace::EventDef kWriteLockBroken;
void write_lock_broken(std::string_view lock_file);

/// WARN `tabrix_store::shared` "could not remove a file left by a stopped writer": file (its
/// path), error (the system's text for `error`, an errno value).
extern const core::trace::EventDef kLeftoverRemovalFailed;
void leftover_removal_failed(std::string_view file, int error);

/// WARN `tabrix_store::lease` "lease renewal failed; treating the lease as lost": path (the lease
/// document's), error.
extern const core::trace::EventDef kLeaseRenewalFailed;
void lease_renewal_failed(std::string_view path, const StoreError& error);

/// DEBUG `tabrix_store::lease` "lease release failed; it will expire": path, error.
extern const core::trace::EventDef kLeaseReleaseFailed;
void lease_release_failed(std::string_view path, const StoreError& error);

}  // namespace tabrix::store::log_events
