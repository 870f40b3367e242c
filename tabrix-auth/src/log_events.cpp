/*
 * Binds fixed event definitions to the functions that emit them. Events whose values are already
 * text go straight to emit_if_enabled, while those carrying a store error pass through
 * emit_store_error, which does its own enabled check before formatting. A function must pass its
 * values in the order in which its definition's field-name array lists them.
 */
#include "log_events.hpp"

namespace tabrix::auth::log_events {
namespace {

using core::trace::emit_if_enabled;
using core::trace::EventDef;
using core::trace::Level;

constexpr std::string_view kTrustTarget = "tabrix_auth::trust";
constexpr std::string_view kConnectorTarget = "tabrix_auth::connector";
// Field names shared by the definitions below. Adding or reordering a name here means changing the
// arguments of each function whose event uses the array.
constexpr std::string_view kKid[] = {"kid"};
constexpr std::string_view kError[] = {"error"};
constexpr std::string_view kBlob[] = {"blob"};
constexpr std::string_view kBlobError[] = {"blob", "error"};

// The store error's text is built only when someone listens.
void emit_store_error(const EventDef& def, const store::StoreError& error) {
  if (core::trace::enabled(def)) core::trace::emit_values(def, error.to_string());
}

}  // namespace

// A constexpr variable at namespace scope has internal linkage by default. The extern declarations
// in the header give these definitions external linkage, so that include must stay.
constexpr EventDef kTrustKeyUnknownUse{Level::Error, kTrustTarget, "ignoring trust key with an unknown use", kKid,
                                       __FILE__, __LINE__};
constexpr EventDef kTrustKeyIgnored{Level::Error, kTrustTarget, "ignoring trust key", kError, __FILE__, __LINE__};
constexpr EventDef kTrustBlobMissing{Level::Warn, kTrustTarget, "trust blob is missing; no report token will verify",
                                     kBlob, __FILE__, __LINE__};
constexpr EventDef kTrustBlobInvalid{Level::Error, kTrustTarget,
                                     "trust blob is not valid JSON; keeping the previous copy", kBlobError, __FILE__,
                                     __LINE__};
constexpr EventDef kTrustRefreshFailed{Level::Warn, kTrustTarget,
                                       "trust blob refresh failed; keeping the previous copy", kError, __FILE__,
                                       __LINE__};

// Content that was read but could not be parsed is logged at Error, with the path and the reader's
// message; a read that failed is logged below at Warn, with the error alone.
constexpr EventDef kConnectorRevocationsInvalid{Level::Error, kConnectorTarget,
                                                "connector revocation file is not valid JSON; keeping the previous copy",
                                                kBlobError, __FILE__, __LINE__};
constexpr EventDef kConnectorRevocationsRefreshFailed{
    Level::Warn, kConnectorTarget, "connector revocation file refresh failed; keeping the previous copy", kError,
    __FILE__, __LINE__};

void trust_key_unknown_use(std::string_view kid) { emit_if_enabled(kTrustKeyUnknownUse, kid); }

void trust_key_ignored(std::string_view error) { emit_if_enabled(kTrustKeyIgnored, error); }

void trust_blob_missing(std::string_view blob) { emit_if_enabled(kTrustBlobMissing, blob); }

void trust_blob_invalid(std::string_view blob, std::string_view error) {
  emit_if_enabled(kTrustBlobInvalid, blob, error);
}

// Takes the error object rather than its text, which leaves the formatting to emit_store_error.
void trust_refresh_failed(const store::StoreError& error) { emit_store_error(kTrustRefreshFailed, error); }

void connector_revocations_invalid(std::string_view blob, std::string_view error) {
  emit_if_enabled(kConnectorRevocationsInvalid, blob, error);
}

void connector_revocations_refresh_failed(const store::StoreError& error) {
  emit_store_error(kConnectorRevocationsRefreshFailed, error);
}

}  // namespace tabrix::auth::log_events
