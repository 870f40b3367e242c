/*
 * Holds the fixed part of each log event as a compile-time EventDef (level, target, message, field
 * names, source position) and the functions that callers use to emit them. A call passes its
 * arguments straight to emit_if_enabled together with one definition, so the level and wording are
 * set here and the caller supplies just the values. The values travel separately from their names,
 * so the order of a name list and the order of the arguments in the matching function must be
 * changed together. The functions keep no state and need no order of calls.
 */
#include "tabrix-api/log_events.hpp"

namespace tabrix::api::log_events {
namespace {

using core::trace::EventDef;
using core::trace::emit_if_enabled;
using core::trace::Level;

// The name lists are constants at namespace scope, so they last for the whole run and a definition
// can refer to them at any time. Several events share one list, so adding a name here changes
// every definition that uses it, and each matching emit call then needs a further value.
constexpr std::string_view kError[] = {"error"};
constexpr std::string_view kWhat[] = {"what"};
// The tenant comes first, as in the argument order of recording_opens_failed.
constexpr std::string_view kTenantError[] = {"tenant", "error"};
constexpr std::string_view kRequest[] = {"method", "uri", "version"};
// Five names for five values: a request answered with status 200 after 12 ms passes 200 fourth and
// 12 fifth.
constexpr std::string_view kFinished[] = {"method", "uri", "version", "status", "latency_ms"};
// Differs from kFinished in its fourth name: a failed response carries a text classification where
// a finished one carries a numeric status.
constexpr std::string_view kFailed[] = {"method", "uri", "version", "classification", "latency_ms"};
constexpr std::string_view kMissed[] = {"missed"};
constexpr std::string_view kPort[] = {"port"};
// Here the error comes before the id, the reverse of kTenantError; report_recheck_failed passes
// its values in this same order.
constexpr std::string_view kErrorReport[] = {"error", "report"};
constexpr std::string_view kErrorDataset[] = {"error", "dataset"};
constexpr std::string_view kTenantDatasetError[] = {"tenant", "dataset", "error"};

}  // namespace

// __FILE__ and __LINE__ expand where the definition stands, so the event carries this position and
// not that of the code that called the function. Moving a definition changes the line it reports.
constexpr EventDef kMachineTrustBlobReadFailed{Level::Warn, "tabrix_api::auth",
                                               "trust blob read for a machine credential failed", kError,
                                               __FILE__, __LINE__};
// An Error, unlike the trust blob reads around it, which are Warn: it tells of a disagreement
// between a route's declaration and its handler, described in the text passed as "what".
constexpr EventDef kRouteCredentialsMismatch{Level::Error, "tabrix_api::auth",
                                             "a route's declared credentials don't match its handler", kWhat,
                                             __FILE__, __LINE__};
constexpr EventDef kSocketTrustBlobReadFailed{Level::Warn, "tabrix_api::ws", "trust blob read on socket auth failed",
                                              kError, __FILE__, __LINE__};
constexpr EventDef kSessionTrustBlobReadFailed{Level::Warn, "tabrix_api::routes::session",
                                               "trust blob read on session exchange failed", kError, __FILE__,
                                               __LINE__};
constexpr EventDef kSupportCopyTrustBlobReadFailed{Level::Warn, "tabrix_api::routes::support_copies",
                                                   "trust blob read for a support copy grant failed", kError,
                                                   __FILE__, __LINE__};

constexpr EventDef kRecordingOpensFailed{Level::Warn, "tabrix_api::activity", "recording opens failed",
                                         kTenantError, __FILE__, __LINE__};

// Both request events are Debug, so a log kept at Info shows neither, while kResponseFailed still
// appears as an Error.
constexpr EventDef kStartedProcessingRequest{Level::Debug, "tabrix_api::http", "started processing request",
                                              kRequest, __FILE__, __LINE__};
constexpr EventDef kFinishedProcessingRequest{Level::Debug, "tabrix_api::http", "finished processing request",
                                               kFinished, __FILE__, __LINE__};
constexpr EventDef kResponseFailed{Level::Error, "tabrix_api::http", "response failed", kFailed, __FILE__, __LINE__};
// The empty list means the event has no fields, which is why forwarder_not_running passes the
// definition alone.
constexpr EventDef kForwarderNotRunning{Level::Warn, "tabrix_api::state",
                                        "the engine event forwarder is not running; a bus message was dropped", {},
                                        __FILE__, __LINE__};
constexpr EventDef kEngineEventsLagged{Level::Warn, "tabrix_api::state", "engine events lagged", kMissed, __FILE__,
                                       __LINE__};
constexpr EventDef kBusLagged{Level::Warn, "tabrix_api::state", "bus lagged; telling every socket to resync", kMissed,
                              __FILE__, __LINE__};
constexpr EventDef kLockSweepReadFailed{Level::Warn, "tabrix_api::state", "lock sweep read failed", kError, __FILE__,
                                       __LINE__};
constexpr EventDef kReportRecheckFailed{Level::Warn, "tabrix_api::ws::hub", "followed report access re-check failed",
                                        kErrorReport, __FILE__, __LINE__};
constexpr EventDef kDatasetRecheckFailed{Level::Warn, "tabrix_api::ws::hub",
                                         "followed dataset access re-check failed", kErrorDataset, __FILE__, __LINE__};
// An Error, while the trust blob reads on machine credentials, session exchange and support copy
// grants are Warn.
constexpr EventDef kInitialTrustBlobReadFailed{Level::Error, "tabrix_api::state", "initial trust blob read failed",
                                               kError, __FILE__, __LINE__};
// The target does not begin with "tabrix_api" as the others do, so a log filter on that prefix
// leaves this event out.
constexpr EventDef kLocalApiListening{Level::Info, "qvr_local_api", "local api listening", kPort, __FILE__, __LINE__};
constexpr EventDef kInitialConnectorRevocationReadFailed{Level::Error, "tabrix_api::state",
                                                         "initial connector revocation file read failed", kError,
                                                         __FILE__, __LINE__};

constexpr EventDef kEngineFailure{Level::Error, "tabrix_api::error", "engine failure", kError, __FILE__, __LINE__};

void machine_trust_blob_read_failed(std::string_view error) { emit_if_enabled(kMachineTrustBlobReadFailed, error); }

void route_credentials_mismatch(std::string_view what) { emit_if_enabled(kRouteCredentialsMismatch, what); }

void session_trust_blob_read_failed(std::string_view error) { emit_if_enabled(kSessionTrustBlobReadFailed, error); }

void support_copy_trust_blob_read_failed(std::string_view error) {
  emit_if_enabled(kSupportCopyTrustBlobReadFailed, error);
}

void recording_opens_failed(std::uint64_t tenant, std::string_view error) {
  emit_if_enabled(kRecordingOpensFailed, tenant, error);
}

void started_processing_request(std::string_view method, std::string_view uri, std::string_view version) {
  emit_if_enabled(kStartedProcessingRequest, method, uri, version);
}

// The three texts share a type, and so do the two numbers, so the compiler does not notice a swap:
// passing 12 and 200 for a status of 200 and a latency of 12 ms would log status 12.
void finished_processing_request(std::string_view method, std::string_view uri, std::string_view version,
                                 std::uint64_t status, std::uint64_t latency_ms) {
  emit_if_enabled(kFinishedProcessingRequest, method, uri, version, status, latency_ms);
}

// The classification stands between the version and the latency, and as a fourth text in a row it
// can be swapped with its neighbours without a compile error.
void response_failed(std::string_view method, std::string_view uri, std::string_view version,
                     std::string_view classification, std::uint64_t latency_ms) {
  emit_if_enabled(kResponseFailed, method, uri, version, classification, latency_ms);
}

void engine_failure(std::string_view error) { emit_if_enabled(kEngineFailure, error); }

void forwarder_not_running() { emit_if_enabled(kForwarderNotRunning); }

void engine_events_lagged(std::uint64_t missed) { emit_if_enabled(kEngineEventsLagged, missed); }

void bus_lagged(std::uint64_t missed) { emit_if_enabled(kBusLagged, missed); }

void lock_sweep_read_failed(std::string_view error) { emit_if_enabled(kLockSweepReadFailed, error); }

// The error leads and the id follows, to match kErrorReport; dataset_recheck_failed below has the
// same shape.
void report_recheck_failed(std::string_view error, std::uint64_t report) {
  emit_if_enabled(kReportRecheckFailed, error, report);
}

void dataset_recheck_failed(std::string_view error, std::uint64_t dataset) {
  emit_if_enabled(kDatasetRecheckFailed, error, dataset);
}

void initial_trust_blob_read_failed(std::string_view error) { emit_if_enabled(kInitialTrustBlobReadFailed, error); }

void local_api_listening(std::uint64_t port) { emit_if_enabled(kLocalApiListening, port); }

void initial_connector_revocation_read_failed(std::string_view error) {
  emit_if_enabled(kInitialConnectorRevocationReadFailed, error);
}

// This definition stands beside its function, not in the block above, but it still has to come
// first, because a constant must be declared before it is used.
constexpr EventDef kImportGivenUp{Level::Warn, "tabrix_api::routes::import", "an import was given up; nothing was stored",
                                 kTenantDatasetError, __FILE__, __LINE__};
// Tenant and dataset are both plain 64-bit integers, so a caller that swaps them compiles and logs
// each id under the other's name.
void import_given_up(std::uint64_t tenant, std::uint64_t dataset, std::string_view error) {
  emit_if_enabled(kImportGivenUp, tenant, dataset, error);
}

}  // namespace tabrix::api::log_events
