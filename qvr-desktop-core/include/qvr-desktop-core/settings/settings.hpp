#pragma once
// The desktop's per-user settings, "settings.json" in its data folder: who signed in and when,
// where libraries live when not in their default folder, which libraries have scheduled
// refreshes, the recent documents, the background choices, this installation's computer id and the
// approvals of typed query texts.
//
// The file, in the forms mechanism's pretty text (two spaces a level, "key": value, empty {} and
// [] on one line, no final line feed), members in this order:
//   identity            Identity or null; always written (null when none)
//   signedInAt          date-time or null; always written
//   libraryFolders      {"<workspace id>": "<folder>"}, ascending ids; always written; a name
//                       given twice keeps the later; a name that is not a u64 refuses the file
//   recent              [RecentFile], newest first, at most 20; always written
//   keepRunning         true, false or null; left out when not chosen (which counts as true)
//   startAtSignIn       bool, absent false; always written
//   startAtSignInAsked  bool, absent false; always written
//   computerId          text, absent ""; always written
//   scheduledLibraries  [u64], read as a set, written ascending; always written
//   typedTexts          [TypedTextApproval], oldest first; left out when empty
// Unknown members are skipped and not kept; a member given twice, null where the table does not
// allow it, or any other refusal refuses the whole file. The document is only ever an object.
// Its entries, which the web view's commands also answer with (compact, every member always and in
// declaration order): RecentFile {"path","name","openedAt"}, also read from the array of the three
// values ("struct RecentFile with 3 elements"), all required; TypedTextApproval {"userId",
// "textHash","target","approvedAt"}, every member required. Unknown members are skipped.
//
// Everything here but the file functions is pure. Nothing here locks: the desktop state holds
// the in-memory document under its lock (desktop/desktop_state.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/atomic_replace.hpp"
#include "tabrix-core/desktop/identity.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::desktop {

/// The file's name in the data folder.
inline constexpr std::string_view kSettingsFileName = "settings.json";
/// The temporary file every save writes first, beside the settings file.
inline constexpr std::string_view kSettingsTempFileName = "settings.json.tmp";
/// Where a settings file that did not read is kept before the first save replaces it.
inline constexpr std::string_view kSettingsUnreadableFileName = "settings.json.unreadable";
/// The most entries of `recent`.
inline constexpr std::size_t kMaxRecentFiles = 20;
/// How long a sign-in counts: 30 days.
inline constexpr std::int64_t kSignInSeconds = 2'592'000;

/// One document of the recent list.
struct RecentFile {
  std::string path;
  std::string name;
  tabrix::core::UtcDateTime opened_at;
  friend bool operator==(const RecentFile&, const RecentFile&) = default;
};

/// The approval, on this computer, of a typed query text for one person and one target.
struct TypedTextApproval {
  std::uint64_t user_id = 0;  ///< who approved; 0 for the local principal
  std::string text_hash;
  std::string target;  ///< what the text runs against, as the review of typed texts names it
  tabrix::core::UtcDateTime approved_at;
  friend bool operator==(const TypedTextApproval&, const TypedTextApproval&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<RecentFile>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<TypedTextApproval>);

/// The settings document in memory; the default value is a fresh installation's.
struct Settings {
  std::optional<tabrix::core::Identity> identity;
  std::optional<tabrix::core::UtcDateTime> signed_in_at;
  /// Workspace id → the folder of its library where it is not the default one.
  std::map<std::uint64_t, std::string> library_folders;
  std::vector<RecentFile> recent;  ///< newest first
  std::optional<bool> keep_running;              ///< none: never chosen, which counts as true
  bool start_at_sign_in = false;
  bool start_at_sign_in_asked = false;
  std::string computer_id;                       ///< empty until `ensure_computer_id` makes it
  std::set<std::uint64_t> scheduled_libraries;   ///< workspaces with a scheduled refresh
  std::vector<TypedTextApproval> typed_texts;  ///< oldest first
  friend bool operator==(const Settings&, const Settings&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<Settings>);

/// The document's text, as the file holds it.
[[nodiscard]] std::string settings_text(const Settings& settings);

/// What reading the file found.
enum class SettingsFileState : std::uint8_t {
  Missing,     ///< nothing at the path: a fresh installation
  Read,        ///< read whole
  Unreadable,  ///< something is there that did not read or parse: the defaults stand in
};

struct LoadedSettings {
  Settings settings;  ///< the defaults unless `state` is Read
  SettingsFileState state = SettingsFileState::Missing;
};

/// Reads the settings file at `path`. Never fails: whatever keeps the file from reading gives the
/// defaults, silently, and leaves the file alone; a file of more than 64 MiB, and anything at the
/// name but a regular file (a FIFO is not waited on), is not read at all.
/// Blocking (a file read).
[[nodiscard]] LoadedSettings read_settings_file(const std::filesystem::path& path);

/// `read_settings_file(path).settings`.
[[nodiscard]] Settings load_settings(const std::filesystem::path& path);

/// Writes `settings` whole to `path` through the atomic replace, its temporary file
/// "settings.json.tmp" beside `path`: readers and crashes meet the old document or the new one.
/// A text that is not valid UTF-8 (a folder path from a foreign file system) is not written: the
/// error is `std::errc::illegal_byte_sequence` for `path` and the file stays as it was. Two
/// writers at once (threads or processes) take turns on the temporary file, but which lands last
/// is theirs to order (the desktop state's save mutex). The file operations go to `file_system`
/// (null: the machine's own). Blocking (disk writes and flushes).
[[nodiscard]] std::expected<void, qvr::platform::AtomicReplaceError> write_settings_file(
    const Settings& settings, const std::filesystem::path& path, qvr::platform::FileSystem* file_system = nullptr);

struct ComputerId {
  std::string id;        ///< "<name>/<12 lower-case hex digits>"
  bool created = false;  ///< made by this call: the caller saves the settings
};

/// The computer id of `settings`, made and stored first when it has none: `platform::computer_name`
/// trimmed ("computer" when blank), "/", and 12 hex digits of a random version-4 UUID.
[[nodiscard]] ComputerId ensure_computer_id(Settings& settings);

/// Records that the document at `path` (exact text; case counts) was used at `now` under `name`:
/// any entry of the path goes, the new one comes first, and the list keeps its first 20.
void note_recent_file(std::vector<RecentFile>& recent, std::string path, std::string name,
                      const tabrix::core::UtcDateTime& now);

/// Copies, in order, of the entries whose path still exists (its attributes can be read); the
/// list is not changed. Blocking (file-system lookups).
[[nodiscard]] std::vector<RecentFile> existing_recent_files(
    const std::vector<RecentFile>& recent);

/// The folder of workspace `workspace_id`'s library: the recorded one, else
/// `data_folder`/"libraries"/"<id>". Neither is looked at on disk.
[[nodiscard]] std::filesystem::path library_folder_path(const Settings& settings,
                                                        const std::filesystem::path& data_folder,
                                                        std::uint64_t workspace_id);

/// Who acts at `now`: the identity (its name, workspaces and `userId`) when `identity` and
/// `signedInAt` are both there and `now` - `signedInAt` is at most 30 days (a sign-in in the future
/// counts), else the local principal. The stored identity is not changed either way.
[[nodiscard]] tabrix::core::ActingPrincipal signed_in_principal(const Settings& settings,
                                                                const tabrix::core::UtcDateTime& now);

}  // namespace qvr::desktop
