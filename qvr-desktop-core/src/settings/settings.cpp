/*
 * Turns the settings into a JSON document and back, and works on the loaded value. One field table
 * per record names its keys, and json_form hands that table out by type. Reading reports a state
 * beside the settings, so that a file that is there but can't be used is told apart from one that
 * was read. The functions that note a recent file or make a computer id change only the value in
 * memory: the caller has to write the file afterwards to keep the change.
 */
#include "qvr-desktop-core/settings/settings.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/machine_name.hpp"
#include "platform/random.hpp"
#include "platform/regular_file.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::desktop {
namespace {

namespace fs = std::filesystem;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
using json::field;

constexpr json::FieldForm kRecentFileFields[] = {
    field<&RecentFile::path>("path"),
    field<&RecentFile::name>("name"),
    field<&RecentFile::opened_at>("openedAt"),
};
constexpr json::RecordForm kRecentFile{"struct RecentFile", kRecentFileFields};

constexpr json::FieldForm kTypedTextApprovalFields[] = {
    field<&TypedTextApproval::user_id>("userId"),
    field<&TypedTextApproval::text_hash>("textHash"),
    field<&TypedTextApproval::target>("target"),
    field<&TypedTextApproval::approved_at>("approvedAt"),
};
constexpr json::RecordForm kTypedTextApproval{"struct TypedTextApproval", kTypedTextApprovalFields};

// The quoted names are the keys on disk. A member can be renamed freely, but a renamed key no
// longer matches the files already written.
constexpr json::FieldForm kSettingsFields[] = {
    field<&Settings::identity>("identity"),
    field<&Settings::signed_in_at>("signedInAt"),
    field<&Settings::library_folders>("libraryFolders").defaulted(),
    field<&Settings::recent>("recent").defaulted(),
    field<&Settings::keep_running>("keepRunning").skip_if_empty(),
    field<&Settings::start_at_sign_in>("startAtSignIn").defaulted(),
    field<&Settings::start_at_sign_in_asked>("startAtSignInAsked").defaulted(),
    field<&Settings::computer_id>("computerId").defaulted(),
    field<&Settings::scheduled_libraries>("scheduledLibraries").defaulted(),
    field<&Settings::typed_texts>("typedTexts").defaulted().skip_if_empty(),
};
// The file is an object only: an array of the values would be a document nobody wrote.
constexpr json::RecordForm kSettings{"struct Settings", kSettingsFields, /*array_form=*/false};

/// Far beyond what the document's own bounds allow (20 recent files, 2,000 approvals): a larger
/// file is not a settings file, and is not read into memory.
constexpr std::size_t kMaxSettingsBytes = 64U << 20U;

}  // namespace

// The type_identity argument carries a type and no value, so a table can be chosen by overload
// before any record exists.
const json::RecordForm& json_form(std::type_identity<RecentFile>) { return kRecentFile; }
const json::RecordForm& json_form(std::type_identity<TypedTextApproval>) { return kTypedTextApproval; }
const json::RecordForm& json_form(std::type_identity<Settings>) { return kSettings; }

std::string settings_text(const Settings& settings) { return json::write_json_pretty(settings); }

LoadedSettings read_settings_file(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, not what it points to, so a dangling link counts as present and
  // isn't taken for a missing file.
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return {};
  LoadedSettings loaded;
  // Set before the attempt, so that both early returns below report Unreadable with default
  // settings. Only a complete parse changes it to Read.
  loaded.state = SettingsFileState::Unreadable;
  const auto bytes = platform::read_regular_file(platform::file_system_or_real(nullptr), path, kMaxSettingsBytes);
  if (!bytes) return loaded;
  auto settings = json::read_json_text<Settings>(*bytes);
  if (!settings) return loaded;
  loaded.settings = std::move(*settings);
  loaded.state = SettingsFileState::Read;
  return loaded;
}

// Drops the state, so a missing file and an unreadable one both come back as default settings. A
// caller that has to tell them apart needs read_settings_file.
Settings load_settings(const fs::path& path) { return read_settings_file(path).settings; }

std::expected<void, platform::AtomicReplaceError> write_settings_file(const Settings& settings, const fs::path& path,
                                                                       platform::FileSystem* file_system) {
  const std::string text = settings_text(settings);
  // Written as it is, a text that is not UTF-8 would make a file that no later start reads, and
  // the user would lose every setting with it.
  if (!core::utf8::is_well_formed(text))
    return std::unexpected(
        platform::AtomicReplaceError{path, std::make_error_code(std::errc::illegal_byte_sequence)});
  platform::AtomicReplaceOptions options;
  options.file_system = file_system;
  // The temporary file sits in the target's own folder, which keeps both on one file system, as
  // replacing by rename needs.
  return platform::atomic_replace(path, path.parent_path() / kSettingsTempFileName, text, options);
}

// The flag is true only when the id was made by this call, which tells the caller there is
// something new to save. Later calls on the same settings return the same id with false.
ComputerId ensure_computer_id(Settings& settings) {
  if (!settings.computer_id.empty()) return {settings.computer_id, false};
  const auto tokens = platform::secure_token_source();
  settings.computer_id = core::make_computer_id(platform::computer_name(platform::process_environment()),
                                                  platform::secure_uuid(*tokens));
  return {settings.computer_id, true};
}

void note_recent_file(std::vector<RecentFile>& recent, std::string path, std::string name,
                      const core::UtcDateTime& now) {
  // Erasing first keeps one entry per path: with A, B, C in the list, opening C again gives C, A,
  // B. It also has to come before the insert, which moves `path` away. Paths are compared exactly.
  std::erase_if(recent, [&](const RecentFile& entry) { return entry.path == path; });
  recent.insert(recent.begin(), RecentFile{std::move(path), std::move(name), now});
  // The newest entry is at the front, so cutting the end drops the oldest.
  if (recent.size() > kMaxRecentFiles) recent.resize(kMaxRecentFiles);
}

std::vector<RecentFile> existing_recent_files(const std::vector<RecentFile>& recent) {
  std::vector<RecentFile> existing;
  for (const RecentFile& entry : recent) {
    std::error_code ec;
    // The error code overload keeps a failing lookup from throwing. A status that can't be
    // determined counts as not existing, so the entry is left out of the result while the list
    // passed in stays as it was.
    if (fs::exists(fs::status(fs::path(entry.path), ec))) existing.push_back(entry);
  }
  return existing;
}

// A folder recorded for the workspace wins. Without one, workspace 7 gets libraries/7 under the
// data folder. The path is only computed, not created.
fs::path library_folder_path(const Settings& settings, const fs::path& data_folder, std::uint64_t workspace_id) {
  if (const auto it = settings.library_folders.find(workspace_id); it != settings.library_folders.end())
    return fs::path(it->second);
  return data_folder / "libraries" / std::to_string(workspace_id);
}

core::ActingPrincipal signed_in_principal(const Settings& settings, const core::UtcDateTime& now) {
  if (!settings.identity || !settings.signed_in_at) return {};
  const auto then_time = settings.signed_in_at->to_sys_time();
  const auto now_time = now.to_sys_time();
  // The age may equal kSignInSeconds and still count. If either time has no sys_time form, the
  // difference of their Unix seconds is compared instead.
  const bool fresh = then_time && now_time
                         ? *now_time - *then_time <= std::chrono::seconds(kSignInSeconds)
                         : now.unix_seconds() - settings.signed_in_at->unix_seconds() <= kSignInSeconds;
  // A stale sign-in gives the same empty principal as no sign-in at all.
  if (!fresh) return {};
  return core::ActingPrincipal{settings.identity->name, settings.identity->workspaces, settings.identity->user_id};
}

}  // namespace qvr::desktop
