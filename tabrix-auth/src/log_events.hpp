#pragma once
// The trust store's log events (keys it could not install and blob reads that left the previous
// keys in force) and the connector revocation store's (reads that left the previous copy in force). Each event has a fixed level, target, message and field list (its definition
// below); its one emitting entry takes the field values and hands them to the tracing facility
// when the event is enabled.
//
// Safe to call from any thread.

#include <string_view>

#include "tabrix-core/trace.hpp"
#include "tabrix-store/store_error.hpp"

namespace tabrix::auth::log_events {

/// ERROR `tabrix_auth::trust` "ignoring trust key with an unknown use": kid.
extern const core::trace::EventDef kTrustKeyUnknownUse;
void trust_key_unknown_use(std::string_view kid);

/// ERROR `tabrix_auth::trust` "ignoring trust key": error ("key {} has unsupported alg {}" or
/// "key {}: {}").
extern const core::trace::EventDef kTrustKeyIgnored;
void trust_key_ignored(std::string_view error);

/// WARN `tabrix_auth::trust` "trust blob is missing; no report token will verify": blob (its path).
extern const core::trace::EventDef kTrustBlobMissing;
void trust_blob_missing(std::string_view blob);

/// ERROR `tabrix_auth::trust` "trust blob is not valid JSON; keeping the previous copy": blob,
/// error (the reader's).
extern const core::trace::EventDef kTrustBlobInvalid;
void trust_blob_invalid(std::string_view blob, std::string_view error);

/// WARN `tabrix_auth::trust` "trust blob refresh failed; keeping the previous copy": error.
extern const core::trace::EventDef kTrustRefreshFailed;
void trust_refresh_failed(const store::StoreError& error);

/// ERROR `tabrix_auth::connector` "connector revocation file is not valid JSON; keeping the previous
/// copy": blob (its path), error (the reader's).
extern const core::trace::EventDef kConnectorRevocationsInvalid;
void connector_revocations_invalid(std::string_view blob, std::string_view error);

/// WARN `tabrix_auth::connector` "connector revocation file refresh failed; keeping the previous
/// copy": error.
extern const core::trace::EventDef kConnectorRevocationsRefreshFailed;
void connector_revocations_refresh_failed(const store::StoreError& error);

}  // namespace tabrix::auth::log_events
