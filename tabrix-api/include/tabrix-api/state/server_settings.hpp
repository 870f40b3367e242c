#pragma once
// The API server's settings: one record, built with its defaults by `default_server_settings`,
// changed only by whoever opens the server state (the desktop sets `allowed_origins` to its web
// views' origins and `report_session_from_header` to false) and then shared read-only by every
// part of the API for the life of the server. Every setting is read from here; each has one name
// (where another name is in use for the same setting, it is given in the member's comment).
//
// Defaults not yet in the record: the readers of the texts "memory://", "tabrix" and "trust", the
// address "127.0.0.1:0", three optional values, a 60-second duration and the counts 500,000 and
// 1,073,741,824 are not built; each joins the record, under its reader's name, with that reader.
//
// A plain value; safe to read from any number of threads once built.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

/// The body limit of every route whose table row gives none (2 MiB): room for any JSON body
/// record a client writes by hand, while a client cannot make the server hold more than that of
/// a request it has not yet looked at.
inline constexpr std::uint64_t kOrdinaryBodyLimit = std::uint64_t{2} << 20;

/// The Query Workbench's settings, handed whole to the query store.
struct QuerySettings {
  /// The Redis server the bus, the replay guard and the query store connect to; none keeps all
  /// three in this process (the desktop's case).
  std::optional<std::string> redis_url;
  std::chrono::seconds workbench_time_limit{30};         ///< of one POST "/query" script
  std::chrono::seconds query_text_time_limit{300};       ///< of every `run_query_text`
  std::uint64_t statement_row_limit = 50'000'000;        ///< rows one statement may read
  std::uint64_t max_row_limit = 100'000;                 ///< largest row limit of a run, at least 1
  std::uint64_t temp_table_bytes = 268'435'456;          ///< of one temporary table
  std::uint64_t temp_tab_bytes = 536'870'912;            ///< of one query tab's temporary tables
  std::uint64_t temp_workspace_bytes = 2'147'483'648;    ///< of one workspace's temporary tables
  std::uint64_t user_scripts = 3;                        ///< scripts one user may run at once
  std::uint64_t workspace_scripts = 10;                  ///< scripts one workspace may run at once
  /// Threads one query statement's work may run on, at most 8; 0: the cores the process may run
  /// on, at most 8 (`query::default_query_workers`).
  std::uint64_t query_workers = 0;
  friend bool operator==(const QuerySettings&, const QuerySettings&) = default;
};

/// Also called `ServerConfig`.
struct ServerSettings {
  std::string trust_file = "report-token-trust.json";
  /// Also called `connector_revocations_path`.
  std::string revocation_file = "connector-revocations.json";
  std::optional<std::string> served_cell;
  /// The CORS allow-list and the origins the browser-write guard accepts; none allows no origin.
  std::optional<std::vector<std::string>> allowed_origins;
  /// Its presence turns the strict-transport-security header on; what its two texts hold is the
  /// front door's business.
  std::optional<std::pair<std::string, std::string>> transport_security;
  /// With it, requests must carry this id in "x-azure-fdid".
  std::optional<std::string> front_door_id;
  /// The key a scheduler presents.
  std::optional<std::string> scheduler_key;
  /// Sent by "/health" as `x-min-desktop-version`.
  std::optional<std::string> min_desktop_version;
  /// Also called `connector_revocation_refresh_interval`.
  std::chrono::seconds connector_refresh_period{60};
  /// Also called `trust_refresh_interval`.
  std::chrono::seconds trust_refresh_period{60};
  /// Lifetime of every access cache entry.
  std::chrono::seconds access_cache_ttl{30};

  // Request limits.
  std::uint64_t tenant_request_permits = 32;
  /// Also called `tenant_upload_budget_kib`; 1 KiB a permit.
  std::uint64_t tenant_byte_pool_kib = 65'536;
  double commit_rate_per_second = 20.0;
  double commit_burst = 40.0;
  std::uint64_t sockets_per_user = 200;
  std::chrono::seconds tenant_permit_wait{5};

  /// The engine's caches (shared_cache_bytes; cache_bytes_4, _5 and _6 are the delta-file, index
  /// and chunk budgets; document_ttl and cache_idle the two lifetimes).
  engine::CacheSettings engine_cache_settings;
  QuerySettings query;

  bool force_transport_security = false;
  /// Also called `accept_bearer_sessions`: a bearer report token is taken as the session token.
  bool report_session_from_header = true;
  /// The engine's home; 255 means unset (the engine then takes 1).
  std::uint8_t home = 255;

  /// How long a Redis command waits for its reply before it counts as failed.
  std::chrono::milliseconds redis_reply_timeout{2'000};
  /// How long a WebSocket may stay open without authenticating.
  std::chrono::seconds socket_auth_period{10};
  /// The body limit of routes without one of their own (`kOrdinaryBodyLimit`).
  std::uint64_t ordinary_body_limit = kOrdinaryBodyLimit;

  // What one HTTP connection may hold of the server (http/server.hpp). Without these a client
  // that opens connections and sends little or nothing keeps their descriptors forever.
  /// How long a request head may take to arrive whole, from the connection's start or from the
  /// first byte of a later request.
  std::chrono::milliseconds request_head_timeout{30'000};
  /// How long a request body may go without a byte before it counts as broken off.
  std::chrono::milliseconds body_progress_timeout{60'000};
  /// How long a kept-alive connection waits for the first byte of its next request.
  std::chrono::milliseconds keep_alive_timeout{60'000};
  /// How long an answer may go without its client taking a byte of it, and a WebSocket message
  /// without being sent whole, before the connection is dropped. A minute, as for a body's bytes:
  /// a browser or script that is still there takes bytes far sooner, and one that stopped reading
  /// must not hold its descriptor and the kernel's buffers for longer than that.
  std::chrono::milliseconds write_progress_timeout{60'000};
  /// The most connections open at once, HTTP and upgraded WebSockets together; past it the HTTP
  /// connection that has waited longest for a request head is closed to make room, and when none
  /// waits the new connection is closed at once. None: half the process's open-file limit when
  /// the server starts (`http::connection_cap`), which leaves the other half to the store's files,
  /// the pools and Redis.
  std::optional<std::uint64_t> max_connections;
};

/// Every setting at its default. Also called `server_settings_defaults`. Cannot fail.
[[nodiscard]] ServerSettings default_server_settings();

}  // namespace tabrix::api
