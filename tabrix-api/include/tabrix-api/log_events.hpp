#pragma once
// The API's log events: trust-blob reads, the recording of opens, request tracing, internal engine
// failures, and the server state's opening and background pieces (the engine event forwarder and
// its queue, the bus relay, the first trust and connector revocation reads, the listener).
// Each event has a fixed level, target, message and field list (its definition below); its one
// emitting entry takes the field values, asks the tracing facility whether the event is enabled
// and emits it.
//
// Safe to call from any thread.

#include <cstdint>
#include <string_view>

#include "tabrix-core/trace.hpp"

namespace tabrix::api::log_events {

/// WARN `tabrix_api::auth` "trust blob read for a machine credential failed": error.
extern const core::trace::EventDef kMachineTrustBlobReadFailed;
void machine_trust_blob_read_failed(std::string_view error);

/// ERROR `tabrix_api::auth` "a route's declared credentials don't match its handler": what (the
/// thing the handler needed, e.g. "person to act as").
extern const core::trace::EventDef kRouteCredentialsMismatch;
void route_credentials_mismatch(std::string_view what);

/// WARN `tabrix_api::ws` "trust blob read on socket auth failed": error (the upgrade of a socket
/// and its "auth" message; emitted by `reload_trust_blob_on_demand`).
extern const core::trace::EventDef kSocketTrustBlobReadFailed;

/// WARN `tabrix_api::routes::session` "trust blob read on session exchange failed": error.
extern const core::trace::EventDef kSessionTrustBlobReadFailed;
void session_trust_blob_read_failed(std::string_view error);

/// WARN `tabrix_api::routes::support_copies` "trust blob read for a support copy grant failed": error.
extern const core::trace::EventDef kSupportCopyTrustBlobReadFailed;
void support_copy_trust_blob_read_failed(std::string_view error);

/// WARN `tabrix_api::activity` "recording opens failed": tenant, error.
extern const core::trace::EventDef kRecordingOpensFailed;
void recording_opens_failed(std::uint64_t tenant, std::string_view error);

/// Request tracing (`tabrix_api::http`): one pair of events per request; never a header, so no
/// credential reaches a log record.
/// DEBUG "started processing request": method, uri, version.
extern const core::trace::EventDef kStartedProcessingRequest;
void started_processing_request(std::string_view method, std::string_view uri, std::string_view version);
/// DEBUG "finished processing request": method, uri, version, status, latency_ms.
extern const core::trace::EventDef kFinishedProcessingRequest;
void finished_processing_request(std::string_view method, std::string_view uri, std::string_view version,
                                 std::uint64_t status, std::uint64_t latency_ms);
/// ERROR "response failed" for statuses 500 to 599: method, uri, version, classification (e.g.
/// "Status code: 500 Internal Server Error"), latency_ms.
extern const core::trace::EventDef kResponseFailed;
void response_failed(std::string_view method, std::string_view uri, std::string_view version,
                     std::string_view classification, std::uint64_t latency_ms);

/// ERROR `tabrix_api::error` "engine failure": error (the engine error's display).
extern const core::trace::EventDef kEngineFailure;
void engine_failure(std::string_view error);

/// WARN `tabrix_api::state` "the engine event forwarder is not running; a bus message was dropped"
/// (no field).
extern const core::trace::EventDef kForwarderNotRunning;
void forwarder_not_running();

/// WARN `tabrix_api::state` "engine events lagged": missed (events the forwarder never saw).
extern const core::trace::EventDef kEngineEventsLagged;
void engine_events_lagged(std::uint64_t missed);

/// WARN `tabrix_api::state` "bus lagged; telling every socket to resync": missed.
extern const core::trace::EventDef kBusLagged;
void bus_lagged(std::uint64_t missed);

/// WARN `tabrix_api::state` "lock sweep read failed": error (a report's stored edit lock that could
/// not be read or decoded; the next sweep tries again).
extern const core::trace::EventDef kLockSweepReadFailed;
void lock_sweep_read_failed(std::string_view error);

/// WARN `tabrix_api::ws::hub` "followed report access re-check failed": error, report (the report
/// stays followed).
extern const core::trace::EventDef kReportRecheckFailed;
void report_recheck_failed(std::string_view error, std::uint64_t report);

/// WARN `tabrix_api::ws::hub` "followed dataset access re-check failed": error, dataset (the
/// dataset stays followed).
extern const core::trace::EventDef kDatasetRecheckFailed;
void dataset_recheck_failed(std::string_view error, std::uint64_t dataset);

/// ERROR `tabrix_api::state` "initial trust blob read failed": error.
extern const core::trace::EventDef kInitialTrustBlobReadFailed;
void initial_trust_blob_read_failed(std::string_view error);

/// INFO `qvr_local_api` "local api listening": port.
extern const core::trace::EventDef kLocalApiListening;
void local_api_listening(std::uint64_t port);

/// ERROR `tabrix_api::state` "initial connector revocation file read failed": error.
extern const core::trace::EventDef kInitialConnectorRevocationReadFailed;
void initial_connector_revocation_read_failed(std::string_view error);

/// WARN `tabrix_api::routes::import` "an import was given up; nothing was stored": tenant,
/// dataset, error (the answer's message, e.g. "upload interrupted: connection reset"). A client
/// whose upload broke off never reads that answer, so the log is where an operator learns why.
extern const core::trace::EventDef kImportGivenUp;
void import_given_up(std::uint64_t tenant, std::uint64_t dataset, std::string_view error);

}  // namespace tabrix::api::log_events
