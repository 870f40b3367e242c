#pragma once
// The desktop's own command records: what the web view's commands answer with (host information,
// recent documents, recovery copies, background settings, a library's location, an update offer,
// a document added to a library, a dataset's refresh status, a source object's description) and
// the typed arguments the commands read out of their JSON arguments.
//
// JSON forms, compact, every member always and in declaration order; an absent optional member is
// written as null:
// - HostInfo {"localApi","localWs","launchKey","cloudProxy","cloud":{"apiBase","reportBase",
//   "reportWs","siteOrigin"},"version","commit","platform","appData","updatesConfigured",
//   "localOnly"}.
// - RecentFile {"path","name","openedAt"} and Recovery {"id","path","savedAt"}: also read, from an
//   object or the array of the three values ("struct RecentFile with 3 elements"); all required
//   but Recovery's `path`, which is empty when missing. Unknown members are skipped.
// - TypedTextApproval {"userId","textHash","target","approvedAt"}: also read, every member
//   required.
// - BackgroundSettings {"keepRunning","startAtSignIn","startAtSignInAsked","scheduledLibraries",
//   "staysInTray"}.
// - BackgroundSettingsChange, read only: the three booleans of the settings that change, each
//   absent (missing or null) when that setting stays; also read as an array of up to three.
// - LibraryLocation {"workspaceId","folder","marker":{LibraryMarker},"shared"}: a folder that is
//   not valid UTF-8 cannot be written ("path contains invalid UTF-8 characters").
// - UpdateOffer {"version","notes"}; no offer is written as null.
// - DocumentAddResult {"reportId","datasets":[["Sales",7],…],"notes":[…]}.
// - DatasetRefreshStatus {"lastRunAt","lastStatus","lastMessage","lastRows","nextDueAt",
//   "reloadSinceAt","claim"}: unlike the stored RefreshState, all seven every time.
// - ObjectDescription {"name","type":"view","columns":[…],"parameters":[…],
//   "notSelectableReason"}.
// - A list of texts (the databases a connection reaches) ["sales","hr"].
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/desktop/identity.hpp"
#include "qvr-connect/desktop/library_records.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "qvr-connect/desktop/source_read.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::connect {

/// The addresses of the cloud services.
struct CloudBases {
  std::string api_base;
  std::string report_base;
  std::string report_ws;
  std::string site_origin;
  friend bool operator==(const CloudBases&, const CloudBases&) = default;
};

/// What the web view needs to know of the program it runs in.
struct HostInfo {
  std::string local_api;    ///< http://127.0.0.1:<port>/v1/
  std::string local_ws;     ///< ws://127.0.0.1:<port>/v1/ws
  std::string launch_key;   ///< this run's key, which the web view presents to the local API
  std::string cloud_proxy;  ///< http://127.0.0.1:<proxy port>
  CloudBases cloud;
  std::string version;
  std::string commit;    ///< the source revision of the build
  std::string platform;  ///< the operating system's word
  std::string app_data;  ///< the program's data folder
  bool updates_configured = false;
  bool local_only = false;  ///< the desktop works without the cloud services
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

/// The build's cloud mode: "off" for a desktop that works without the cloud services.
inline constexpr std::string_view kCloudMode = "off";

/// Whether `cloud_mode`, trimmed of white space, is "off" in any ASCII case: no report routes, no
/// report bases, no cells, and the front end told it works locally.
[[nodiscard]] bool is_cloud_mode_off(std::string_view cloud_mode) noexcept;

/// The host information of this build: the local API at `local_api_port` and the cloud proxy at
/// `cloud_proxy_port`, both on 127.0.0.1; version "0.1.0", commit "dev", platform "linux", updates
/// not configured; local only when `is_cloud_mode_off(cloud_mode)`.
[[nodiscard]] HostInfo make_host_info(std::uint16_t local_api_port, std::uint16_t cloud_proxy_port,
                                      std::string launch_key, CloudBases cloud, std::string app_data,
                                      std::string_view cloud_mode = kCloudMode);

/// One document of the recent list.
struct RecentFile {
  std::string path;
  std::string name;
  tabrix::core::UtcDateTime opened_at;
  friend bool operator==(const RecentFile&, const RecentFile&) = default;
};

/// One saved recovery copy of an open document.
struct Recovery {
  std::string id;
  std::string path;  ///< empty when the copy was of a document never saved
  tabrix::core::UtcDateTime saved_at;
  friend bool operator==(const Recovery&, const Recovery&) = default;
};

/// The approval, on this computer, of a typed query text for one person and one target.
struct TypedTextApproval {
  std::uint64_t user_id = 0;  ///< who approved; 0 for the local principal
  std::string text_hash;
  std::string target;  ///< what the text runs against, as the review of typed texts names it
  tabrix::core::UtcDateTime approved_at;
  friend bool operator==(const TypedTextApproval&, const TypedTextApproval&) = default;
};

/// How the program runs in the background.
struct BackgroundSettings {
  bool keep_running = false;           ///< keeps running after its last window closes
  bool start_at_sign_in = false;       ///< starts when the user signs in
  bool start_at_sign_in_asked = false; ///< the user has been asked about starting at sign-in
  std::uint64_t scheduled_libraries = 0;  ///< libraries with scheduled refreshes
  bool stays_in_tray = false;
  friend bool operator==(const BackgroundSettings&, const BackgroundSettings&) = default;
};

/// The settings a `background_settings_set` changes: only those with a value.
struct BackgroundSettingsChange {
  std::optional<bool> keep_running;
  std::optional<bool> start_at_sign_in;
  std::optional<bool> start_at_sign_in_asked;
  friend bool operator==(const BackgroundSettingsChange&, const BackgroundSettingsChange&) = default;
};

/// Where a library opened or moved to.
struct LibraryLocation {
  std::uint64_t workspace_id = 0;
  std::string folder;  ///< the library folder's path; written only when it is valid UTF-8
  LibraryMarker marker;
  bool shared = false;  ///< the folder lies on a share
  friend bool operator==(const LibraryLocation&, const LibraryLocation&) = default;
};

/// A newer version of the program that may be installed.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;  ///< its release notes
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

/// What adding a report file to the open library made of it.
struct DocumentAddResult {
  std::uint64_t report_id = 0;  ///< the report the document became
  /// One pair for each dataset the document brought in: its name, then its id in the library.
  std::vector<std::pair<std::string, std::uint64_t>> datasets;
  std::vector<std::string> notes;
  friend bool operator==(const DocumentAddResult&, const DocumentAddResult&) = default;
};

/// The refresh status of one library dataset as the web view shows it.
struct DatasetRefreshStatus {
  std::optional<tabrix::core::UtcDateTime> last_run_at;
  tabrix::core::RefreshStatus last_status = tabrix::core::RefreshStatus::Never;
  std::string last_message;
  std::uint64_t last_rows = 0;
  std::optional<tabrix::core::UtcDateTime> next_due_at;
  std::optional<tabrix::core::OffsetDateTime> reload_since_at;  ///< written with the offset it was given in
  std::optional<tabrix::core::RefreshClaim> claim;
  friend bool operator==(const DatasetRefreshStatus&, const DatasetRefreshStatus&) = default;
};

/// The status shown for a dataset whose stored refresh state is `state`.
[[nodiscard]] DatasetRefreshStatus dataset_refresh_status(const tabrix::core::RefreshState& state);

/// One object of a source database, as the resolve and describe commands answer.
struct ObjectDescription {
  std::string name;
  tabrix::core::ObjectKind type = tabrix::core::ObjectKind::Table;
  std::vector<ColumnDescription> columns;
  std::vector<ParameterDescription> parameters;
  /// Why the object cannot be read; none when it can.
  std::optional<std::string> not_selectable_reason;
  friend bool operator==(const ObjectDescription&, const ObjectDescription&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<CloudBases>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<HostInfo>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<RecentFile>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<Recovery>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<TypedTextApproval>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<BackgroundSettings>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<BackgroundSettingsChange>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<LibraryLocation>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<UpdateOffer>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<DocumentAddResult>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<DatasetRefreshStatus>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<ObjectDescription>);

/// `items` as one compact JSON array of strings, in list order.
[[nodiscard]] std::string write_string_list(const std::vector<std::string>& items);

/// `location` as compact JSON text, or "path contains invalid UTF-8 characters" when its folder is
/// not valid UTF-8 (nothing is written then). Every other record here is written by
/// `json::write_json_text`, which cannot fail.
[[nodiscard]] std::expected<std::string, tabrix::core::json::Error> write_library_location(
    const LibraryLocation& location);

// Typed command arguments. `args` is the command's parsed JSON arguments (an object); the argument
// is the value of one key of it, read as the record with the record's own reading settings. Any
// failure is the text "invalid args `<key>` for command `<command>`: <reason>", where the reason
// is "command <command> missing required key <key>" when `args` has no such key, and otherwise the
// reader's refusal.

/// The text of an argument that failed for `reason`: "invalid args `<key>` for command
/// `<command>`: <reason>".
[[nodiscard]] std::string command_arg_error(std::string_view command, std::string_view key, std::string_view reason);
/// The text of an argument missing from `args`.
[[nodiscard]] std::string command_arg_missing(std::string_view command, std::string_view key);

/// The `change` argument of `background_settings_set`.
[[nodiscard]] std::expected<BackgroundSettingsChange, std::string> read_background_settings_change_arg(
    const tabrix::core::json::Value& args);
/// The `identity` argument of `identity_set`.
[[nodiscard]] std::expected<tabrix::core::Identity, std::string> read_identity_arg(
    const tabrix::core::json::Value& args);
/// The `job` argument of `import_run`.
[[nodiscard]] std::expected<ImportJob, std::string> read_import_job_arg(const tabrix::core::json::Value& args);
/// The `read` argument of `query_read`.
[[nodiscard]] std::expected<QueryRead, std::string> read_query_read_arg(const tabrix::core::json::Value& args);

}  // namespace qvr::connect
