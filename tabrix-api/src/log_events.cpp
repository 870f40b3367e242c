#include "tabrix-api/log_events.hpp"

#include <array>

namespace tabrix::api::log_events {
namespace {

using core::trace::EventDef;
using core::trace::FieldValue;
using core::trace::Level;

constexpr std::string_view kError[] = {"error"};
constexpr std::string_view kTenantError[] = {"tenant", "error"};

void emit_error(const EventDef& def, std::string_view error) {
  if (!core::trace::enabled(def)) return;
  const std::array<FieldValue, 1> values{FieldValue(error)};
  core::trace::emit(def, values);
}

}  // namespace

constexpr EventDef kMachineTrustBlobReadFailed{Level::Warn, "tabrix_api::auth",
                                               "trust blob read for a machine credential failed", kError,
                                               __FILE__, __LINE__};
constexpr EventDef kSessionTrustBlobReadFailed{Level::Warn, "tabrix_api::routes::session",
                                               "trust blob read on session exchange failed", kError, __FILE__,
                                               __LINE__};

constexpr EventDef kRecordingOpensFailed{Level::Warn, "tabrix_api::activity", "recording opens failed",
                                         kTenantError, __FILE__, __LINE__};

void machine_trust_blob_read_failed(std::string_view error) { emit_error(kMachineTrustBlobReadFailed, error); }

void session_trust_blob_read_failed(std::string_view error) { emit_error(kSessionTrustBlobReadFailed, error); }

void recording_opens_failed(std::uint64_t tenant, std::string_view error) {
  if (!core::trace::enabled(kRecordingOpensFailed)) return;
  const std::array<FieldValue, 2> values{FieldValue(tenant), FieldValue(error)};
  core::trace::emit(kRecordingOpensFailed, values);
}

}  // namespace tabrix::api::log_events
