#include "tabrix-auth/log_events.hpp"

namespace tabrix::auth::log_events {
namespace {

using core::trace::emit_if_enabled;
using core::trace::EventDef;
using core::trace::Level;

constexpr std::string_view kTrustTarget = "tabrix_auth::trust";
constexpr std::string_view kKid[] = {"kid"};
constexpr std::string_view kError[] = {"error"};
constexpr std::string_view kBlob[] = {"blob"};
constexpr std::string_view kBlobError[] = {"blob", "error"};

}  // namespace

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

void trust_key_unknown_use(std::string_view kid) { emit_if_enabled(kTrustKeyUnknownUse, kid); }

void trust_key_ignored(std::string_view error) { emit_if_enabled(kTrustKeyIgnored, error); }

void trust_blob_missing(std::string_view blob) { emit_if_enabled(kTrustBlobMissing, blob); }

void trust_blob_invalid(std::string_view blob, std::string_view error) {
  emit_if_enabled(kTrustBlobInvalid, blob, error);
}

void trust_refresh_failed(const store::StoreError& error) {
  if (core::trace::enabled(kTrustRefreshFailed)) core::trace::emit_values(kTrustRefreshFailed, error.to_string());
}

}  // namespace tabrix::auth::log_events
