/*
 * Defines the JSON shape of the records exchanged with the web view's commands, and reads typed
 * arguments out of a command's JSON. Each record has a constant field table, a RecordForm naming
 * it, and a json_form overload through which the JSON layer finds it by type. The read_..._arg
 * functions share read_arg, which turns a missing key or an unreadable value into one error text.
 * Smaller helpers fill HostInfo and DatasetRefreshStatus and write a few values as JSON text.
 */
#include "qvr-connect/desktop/command_records.hpp"

#include <fmt/format.h>

#include "qvr-connect/api/api_paths.hpp"
#include "tabrix-core/desktop/version_status.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// The strings are the keys the other side sees, so renaming a member is harmless while changing a
// string changes the format. The other tables here work the same way.
constexpr FieldForm kCloudBasesFields[] = {
    field<&CloudBases::api_base>("apiBase"),
    field<&CloudBases::report_base>("reportBase"),
    field<&CloudBases::report_ws>("reportWs"),
    field<&CloudBases::site_origin>("siteOrigin"),
};
// The form refers to the array above it, so the array has to be declared first; both are constants
// with static storage, which lets json_form return a reference.
constexpr RecordForm kCloudBases{"struct CloudBases", kCloudBasesFields};

constexpr FieldForm kHostInfoFields[] = {
    field<&HostInfo::local_api>("localApi"),
    field<&HostInfo::local_ws>("localWs"),
    field<&HostInfo::launch_key>("launchKey"),
    field<&HostInfo::cloud_proxy>("cloudProxy"),
    field<&HostInfo::cloud>("cloud"),
    field<&HostInfo::version>("version"),
    field<&HostInfo::commit>("commit"),
    field<&HostInfo::platform>("platform"),
    field<&HostInfo::app_data>("appData"),
    field<&HostInfo::updates_configured>("updatesConfigured"),
    field<&HostInfo::local_only>("localOnly"),
};
constexpr RecordForm kHostInfo{"struct HostInfo", kHostInfoFields};

constexpr FieldForm kRecentFileFields[] = {
    field<&RecentFile::path>("path"),
    field<&RecentFile::name>("name"),
    field<&RecentFile::opened_at>("openedAt"),
};
constexpr RecordForm kRecentFile{"struct RecentFile", kRecentFileFields};

// path alone is marked as defaulted, so a record without it can still be read, while id and
// savedAt have no such mark.
constexpr FieldForm kRecoveryFields[] = {
    field<&Recovery::id>("id"),
    field<&Recovery::path>("path").defaulted(),
    field<&Recovery::saved_at>("savedAt"),
};
constexpr RecordForm kRecovery{"struct Recovery", kRecoveryFields};

constexpr FieldForm kTypedTextApprovalFields[] = {
    field<&TypedTextApproval::user_id>("userId"),
    field<&TypedTextApproval::text_hash>("textHash"),
    field<&TypedTextApproval::target>("target"),
    field<&TypedTextApproval::approved_at>("approvedAt"),
};
constexpr RecordForm kTypedTextApproval{"struct TypedTextApproval", kTypedTextApprovalFields};

constexpr FieldForm kBackgroundSettingsFields[] = {
    field<&BackgroundSettings::keep_running>("keepRunning"),
    field<&BackgroundSettings::start_at_sign_in>("startAtSignIn"),
    field<&BackgroundSettings::start_at_sign_in_asked>("startAtSignInAsked"),
    field<&BackgroundSettings::scheduled_libraries>("scheduledLibraries"),
    field<&BackgroundSettings::stays_in_tray>("staysInTray"),
};
constexpr RecordForm kBackgroundSettings{"struct BackgroundSettings", kBackgroundSettingsFields};

// Holds three of the five keys of BackgroundSettings. scheduledLibraries and staysInTray are left
// out, so a change cannot carry them.
constexpr FieldForm kBackgroundSettingsChangeFields[] = {
    field<&BackgroundSettingsChange::keep_running>("keepRunning"),
    field<&BackgroundSettingsChange::start_at_sign_in>("startAtSignIn"),
    field<&BackgroundSettingsChange::start_at_sign_in_asked>("startAtSignInAsked"),
};
constexpr RecordForm kBackgroundSettingsChange{"struct BackgroundSettingsChange", kBackgroundSettingsChangeFields};

constexpr FieldForm kLibraryLocationFields[] = {
    field<&LibraryLocation::workspace_id>("workspaceId"),
    field<&LibraryLocation::folder>("folder"),
    field<&LibraryLocation::marker>("marker"),
    field<&LibraryLocation::shared>("shared"),
};
constexpr RecordForm kLibraryLocation{"struct LibraryLocation", kLibraryLocationFields};

constexpr FieldForm kUpdateOfferFields[] = {
    field<&UpdateOffer::version>("version"),
    field<&UpdateOffer::notes>("notes"),
};
constexpr RecordForm kUpdateOffer{"struct UpdateOffer", kUpdateOfferFields};

constexpr FieldForm kDocumentAddResultFields[] = {
    field<&DocumentAddResult::report_id>("reportId"),
    field<&DocumentAddResult::datasets>("datasets"),
    field<&DocumentAddResult::notes>("notes"),
};
constexpr RecordForm kDocumentAddResult{"struct DocumentAddResult", kDocumentAddResultFields};

// Has the same members that dataset_refresh_status copies out of a RefreshState; a new one has to
// be added in both places.
constexpr FieldForm kDatasetRefreshStatusFields[] = {
    field<&DatasetRefreshStatus::last_run_at>("lastRunAt"),
    field<&DatasetRefreshStatus::last_status>("lastStatus"),
    field<&DatasetRefreshStatus::last_message>("lastMessage"),
    field<&DatasetRefreshStatus::last_rows>("lastRows"),
    field<&DatasetRefreshStatus::next_due_at>("nextDueAt"),
    field<&DatasetRefreshStatus::reload_since_at>("reloadSinceAt"),
    field<&DatasetRefreshStatus::claim>("claim"),
};
constexpr RecordForm kDatasetRefreshStatus{"struct DatasetRefreshStatus", kDatasetRefreshStatusFields};

constexpr FieldForm kObjectDescriptionFields[] = {
    field<&ObjectDescription::name>("name"),
    field<&ObjectDescription::type>("type"),
    field<&ObjectDescription::columns>("columns"),
    field<&ObjectDescription::parameters>("parameters"),
    field<&ObjectDescription::not_selectable_reason>("notSelectableReason"),
};
constexpr RecordForm kObjectDescription{"struct ObjectDescription", kObjectDescriptionFields};

// One typed argument out of a command's arguments; every failure names the command and the key,
// since the web view reports the text as it stands.
template <class T>
std::expected<T, std::string> read_arg(const json::Value& args, std::string_view command, std::string_view key) {
  // Arguments that are not an object at all are treated like an object without the key, so both
  // end in the missing-key message.
  const auto* object = args.if_object();
  const json::Value* arg = object == nullptr ? nullptr : object->find(key);
  if (arg == nullptr) return std::unexpected(command_arg_missing(command, key));
  // The value is read in the dialect chosen for T, and the reader's own error text becomes the
  // reason in the message.
  auto read = json::read_json_value<T>(*arg, json::document_dialect<T>());
  if (!read) return std::unexpected(command_arg_error(command, key, read.error().to_string()));
  return std::move(*read);
}

}  // namespace

const json::RecordForm& json_form(std::type_identity<CloudBases>) { return kCloudBases; }
const json::RecordForm& json_form(std::type_identity<HostInfo>) { return kHostInfo; }
const json::RecordForm& json_form(std::type_identity<RecentFile>) { return kRecentFile; }
const json::RecordForm& json_form(std::type_identity<Recovery>) { return kRecovery; }
const json::RecordForm& json_form(std::type_identity<TypedTextApproval>) { return kTypedTextApproval; }
const json::RecordForm& json_form(std::type_identity<BackgroundSettings>) { return kBackgroundSettings; }
const json::RecordForm& json_form(std::type_identity<BackgroundSettingsChange>) { return kBackgroundSettingsChange; }
const json::RecordForm& json_form(std::type_identity<LibraryLocation>) { return kLibraryLocation; }
const json::RecordForm& json_form(std::type_identity<UpdateOffer>) { return kUpdateOffer; }
const json::RecordForm& json_form(std::type_identity<DocumentAddResult>) { return kDocumentAddResult; }
const json::RecordForm& json_form(std::type_identity<DatasetRefreshStatus>) { return kDatasetRefreshStatus; }
const json::RecordForm& json_form(std::type_identity<ObjectDescription>) { return kObjectDescription; }

// Ignores outer white space and ASCII case, so " OFF " counts as off, but the whole word must
// match: "offline" does not.
bool is_cloud_mode_off(std::string_view cloud_mode) noexcept {
  return core::equal_ignoring_ascii_case(core::trim_white_space(cloud_mode), "off");
}

HostInfo make_host_info(std::uint16_t local_api_port, std::uint16_t cloud_proxy_port, std::string launch_key,
                        CloudBases cloud, std::string app_data, std::string_view cloud_mode) {
  // Values are given by position, in the order of the HostInfo field table. Several neighbours are
  // strings, so a swapped pair would still compile and only show up under the wrong key. commit,
  // platform and updatesConfigured are fixed here; localOnly is true just when the cloud mode is
  // off.
  return HostInfo{api_paths::local_api_base(local_api_port),
                  fmt::format("ws://127.0.0.1:{}/v1/ws", local_api_port),
                  std::move(launch_key),
                  fmt::format("http://127.0.0.1:{}", cloud_proxy_port),
                  std::move(cloud),
                  std::string(core::kDesktopVersion),
                  "dev",
                  "linux",
                  std::move(app_data),
                  false,
                  is_cloud_mode_off(cloud_mode)};
}

// Copies by position, so the order must follow the members of DatasetRefreshStatus. The state is
// left as it was.
DatasetRefreshStatus dataset_refresh_status(const core::RefreshState& state) {
  return DatasetRefreshStatus{state.last_run_at, state.last_status, state.last_message, state.last_rows,
                              state.next_due_at, state.reload_since_at, state.claim};
}

// A Linux path may hold any bytes but zero, while JSON text has to be valid Unicode. The folder is
// therefore checked before writing, and a malformed one is returned as a data error instead of
// being written in altered form.
std::expected<std::string, json::Error> write_library_location(const LibraryLocation& location) {
  if (!core::utf8::is_well_formed(location.folder)) {
    return std::unexpected(json::Error{json::Error::Category::Data, "path contains invalid UTF-8 characters", 0, 0, {}});
  }
  return json::write_json_text(location);
}

// Gives a JSON array of strings: the items a and b become ["a","b"], and an empty list becomes [].
std::string write_string_list(const std::vector<std::string>& items) { return json::write_json_text(items); }

// The key comes before the command in the text although the parameters are the other way round, as
// in "invalid args `job` for command `import_run`: ..." for import_run and job.
std::string command_arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Wraps its reason in command_arg_error, so both names appear twice: "invalid args `job` for
// command `import_run`: command import_run missing required key job".
std::string command_arg_missing(std::string_view command, std::string_view key) {
  return command_arg_error(command, key, fmt::format("command {} missing required key {}", command, key));
}

// The command name only goes into error texts; the key is what is looked up in args, so it must
// match what the web view sends. The three readers below follow the same rule.
std::expected<BackgroundSettingsChange, std::string> read_background_settings_change_arg(const json::Value& args) {
  return read_arg<BackgroundSettingsChange>(args, "background_settings_set", "change");
}

std::expected<core::Identity, std::string> read_identity_arg(const json::Value& args) {
  return read_arg<core::Identity>(args, "identity_set", "identity");
}

// ImportJob, like QueryRead and Identity, has its JSON form defined elsewhere; read_arg needs one
// for whatever type it is given.
std::expected<ImportJob, std::string> read_import_job_arg(const json::Value& args) {
  return read_arg<ImportJob>(args, "import_run", "job");
}

std::expected<QueryRead, std::string> read_query_read_arg(const json::Value& args) {
  return read_arg<QueryRead>(args, "query_read", "read");
}

}  // namespace qvr::connect
