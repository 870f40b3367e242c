/*
 * Defines the store's log events as constants and emits them through the tracing facility. A
 * caller passes raw values to one function per event, which checks that the event is enabled
 * before it turns an error into text. Values reach the tracer by position, so the field-name
 * arrays and the argument order must agree. Nothing here keeps state or returns a result, so a
 * caller goes on the same way whether or not anyone listens.
 */
#include "log_events.hpp"

#include "file_ops.hpp"

namespace tabrix::store::log_events {
namespace {

using core::trace::EventDef;
using core::trace::Level;

constexpr std::string_view kShared = "tabrix_store::shared";
constexpr std::string_view kLease = "tabrix_store::lease";

constexpr std::string_view kLock[] = {"lock"};
constexpr std::string_view kPathError[] = {"path", "error"};
constexpr std::string_view kFileError[] = {"file", "error"};

// The error's text is built only when someone listens.
void emit_store_error(const EventDef& def, std::string_view path, const StoreError& error) {
  if (core::trace::enabled(def)) core::trace::emit_values(def, path, error.to_string());
}

}  // namespace

// A constexpr variable has internal linkage by default; the extern declaration in the header, seen
// first, is what lets other files link to these definitions.
constexpr EventDef kWriteLockBroken{Level::Warn, kShared, "broke a write lock left by a stopped writer", kLock,
                                    __FILE__, __LINE__};
constexpr EventDef kLeftoverRemovalFailed{Level::Warn, kShared, "could not remove a file left by a stopped writer",
                                          kFileError, __FILE__, __LINE__};
constexpr EventDef kLeaseRenewalFailed{Level::Warn, kLease, "lease renewal failed; treating the lease as lost",
                                       kPathError, __FILE__, __LINE__};
constexpr EventDef kLeaseReleaseFailed{Level::Debug, kLease, "lease release failed; it will expire", kPathError,
                                       __FILE__, __LINE__};

void write_lock_broken(std::string_view lock_file) { core::trace::emit_if_enabled(kWriteLockBroken, lock_file); }

void leftover_removal_failed(std::string_view file, int error) {
  if (core::trace::enabled(kLeftoverRemovalFailed))
    core::trace::emit_values(kLeftoverRemovalFailed, file, file_ops::error_text(error));
}

void lease_renewal_failed(std::string_view path, const StoreError& error) {
  emit_store_error(kLeaseRenewalFailed, path, error);
}

void lease_release_failed(std::string_view path, const StoreError& error) {
  emit_store_error(kLeaseReleaseFailed, path, error);
}

}  // namespace tabrix::store::log_events
