/*
 * Holds the desktop's settings and what follows from them: who is signed in, which workspaces they
 * belong to and which libraries the background keeps open. A change is made in memory first, then
 * `save_settings` writes a copy to the file, and a change of identity is then published to the
 * host. Functions ending in `_locked` expect the caller to hold `settings_mutex_`; the others take
 * it themselves, so they must not be called with it held. Saving, publishing and pending files
 * each have a mutex of their own.
 */
#include "qvr-desktop-core/desktop/desktop_state.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "desktop/writeback_lists.hpp"
#include "qvr-connect/api/api_paths.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::desktop {
namespace {

namespace fs = std::filesystem;
namespace core = tabrix::core;
namespace trace = tabrix::core::trace;

constexpr std::string_view kTarget = "qvr_desktop_core::desktop";
constexpr std::string_view kErrorField[] = {"error"};
constexpr std::string_view kPathField[] = {"path"};
constexpr std::string_view kPathErrorFields[] = {"path", "error"};
constexpr trace::EventDef kSaveFailed{trace::Level::Warn, kTarget, "could not save settings", kErrorField,
                                      __FILE__, __LINE__};
constexpr trace::EventDef kUnreadableKept{trace::Level::Warn, kTarget,
                                          "the settings file could not be read; it is kept aside and the "
                                          "defaults replace it",
                                          kPathField, __FILE__, __LINE__};
constexpr trace::EventDef kUnreadableLost{trace::Level::Warn, kTarget,
                                          "the settings file could not be read nor kept aside; changes are "
                                          "not saved until it can be",
                                          kPathErrorFields, __FILE__, __LINE__};

std::string describe(const platform::AtomicReplaceError& error) {
  return fmt::format("{}: {}", error.path.string(), error.error.message());
}

}  // namespace

// The file is read before the object exists, so the constructor gets both the settings and how the
// read went. The path must be built before `options` is moved.
std::shared_ptr<DesktopState> DesktopState::open(DesktopStateOptions options) {
  LoadedSettings loaded = read_settings_file(options.data_folder / kSettingsFileName);
  return std::make_shared<DesktopState>(std::move(options), std::move(loaded));
}

// `settings_path_` and `carried_` are built from members set here, not from the moved `options`.
// Members are initialised in the order the class declares them, so `data_folder_`, `clock_` and
// `file_system_` must be declared ahead of those that use them.
DesktopState::DesktopState(DesktopStateOptions options, LoadedSettings loaded)
    : data_folder_(std::move(options.data_folder)),
      settings_path_(data_folder_ / kSettingsFileName),
      web_view_origin_(std::move(options.web_view_origin)),
      host_(std::move(options.host)),
      clock_(std::move(options.clock)),
      file_system_(options.file_system ? std::move(options.file_system) : platform::real_file_system()),
      http_(std::make_shared<const platform::HttpClient>()),
      keep_unreadable_(loaded.state == SettingsFileState::Unreadable),
      settings_(std::move(loaded.settings)),
      pending_files_(std::move(options.first_launch_files)),
      carried_(std::make_unique<CarriedConnections>(data_folder_, clock_, file_system_)) {}

core::UtcDateTime DesktopState::now() const {
  return core::UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->wall_now()));
}

Settings DesktopState::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

// Call this after the change is in memory. Calls that wait together share one write: if 4, 5 and 6
// arrive while 3 is writing, 4 takes the lock next, reads the count as 6, writes and sets
// `saved_through_` to 6, and then 5 and 6 return at once. Failures are logged, not returned.
void DesktopState::save_settings() {
  const std::uint64_t request = save_requests_.fetch_add(1) + 1;
  std::lock_guard save(save_mutex_);
  // Read under `save_mutex_`, so a write that covers this call has already finished.
  if (saved_through_ >= request) return;
  if (keep_unreadable_) {
    // What did not read may still be the user's only record of their libraries: it goes aside
    // rather than under the first save, and while it cannot go aside no save replaces it.
    const fs::path kept = data_folder_ / kSettingsUnreadableFileName;
    // Durable with the save's own folder sync that follows.
    const std::error_code ec(file_system_->rename(settings_path_, kept), std::system_category());
    if (ec) {
      // Warned of once, though each later save tries the rename again.
      if (!unreadable_warned_) trace::emit_values(kUnreadableLost, std::string_view(kept.native()), std::string_view(ec.message()));
      unreadable_warned_ = true;
      return;
    }
    // Cleared only after the file has gone aside. Were it left set, the next save would move a
    // good settings file over the kept one.
    keep_unreadable_ = false;
    trace::emit_values(kUnreadableKept, std::string_view(kept.native()));
  }
  std::uint64_t covered = 0;
  Settings copy;
  {
    std::lock_guard lock(settings_mutex_);
    // Read before the copy: every call counted here made its change before it was counted, so
    // the copy holds it.
    covered = save_requests_.load();
    copy = settings_;
  }
  // `settings_mutex_` is free again by now, so readers do not wait for the disk; `save_mutex_`
  // still keeps writes apart.
  if (auto written = write_settings_file(copy, settings_path_, file_system_.get()); !written) {
    const std::string error = describe(written.error());
    trace::emit_values(kSaveFailed, std::string_view(error));
    // `saved_through_` stays as it was, so a call waiting behind this one makes its own attempt.
    return;
  }
  // May be higher than `request`, when more calls were counted before the copy was made.
  saved_through_ = covered;
}

// Account number 0 means no account. Being signed in takes an account and a `signed_in_at`, so
// `has_account` can be true while `signed_in` is false.
AccessState DesktopState::access_state_locked(const core::UtcDateTime& now) const {
  core::ActingPrincipal principal = signed_in_principal(settings_, now);
  AccessState state;
  state.signed_in = settings_.signed_in_at.has_value() && principal.account_number != 0;
  state.has_account = principal.account_number != 0;
  state.principal_name = std::move(principal.name);
  state.memberships = std::move(principal.memberships);
  state.account_number = principal.account_number;
  return state;
}

AccessState DesktopState::desktop_access_state() const {
  const core::UtcDateTime at = now();
  std::lock_guard lock(settings_mutex_);
  return access_state_locked(at);
}

std::uint64_t DesktopState::current_account_number() const { return desktop_access_state().account_number; }

std::expected<core::WorkspaceAccess, connect::CmdError> DesktopState::find_workspace_membership(
    std::uint64_t workspace_id) const {
  // A copy of this call's own, so the match can be moved out of it.
  AccessState state = desktop_access_state();
  for (core::WorkspaceAccess& access : state.memberships)
    if (access.workspace_id == workspace_id) return std::move(access);
  return std::unexpected(connect::CmdError{"noLibrary", std::string(kNoLibraryMessage), std::nullopt, std::nullopt,
                                        std::nullopt});
}

void DesktopState::republish_principal() {
  // Held from reading the state to publishing it, so that a later change's principal is never
  // overtaken by an earlier one's.
  std::lock_guard republishing(republish_mutex_);
  AccessState state = desktop_access_state();
  // Open libraries that the current principal is no member of are closed before the identity is
  // set. This goes straight to the host, not through `library_close`, so a library held for the
  // background closes as well.
  for (const std::uint64_t open : host_->list_open_libraries()) {
    const bool member = std::any_of(state.memberships.begin(), state.memberships.end(),
                                    [&](const core::WorkspaceAccess& access) { return access.workspace_id == open; });
    if (!member) host_->close_library(open);
  }
  host_->set_desktop_identity(
      core::ActingPrincipal{std::move(state.principal_name), std::move(state.memberships), state.account_number});
}

// The order matters: `republish_principal` works from the settings in memory, so they must change
// first. A save that fails does not stop the new identity from taking effect.
AccessState DesktopState::identity_set(core::Identity identity) {
  const core::UtcDateTime at = now();
  with_settings([&](Settings& settings) {
    settings.identity = std::move(identity);
    settings.signed_in_at = at;
  });
  save_settings();
  republish_principal();
  return desktop_access_state();
}

// Only the identity and its time go; scheduled libraries, the computer id and the background
// choices stay.
AccessState DesktopState::identity_clear() {
  with_settings([](Settings& settings) {
    settings.identity.reset();
    settings.signed_in_at.reset();
  });
  save_settings();
  republish_principal();
  return desktop_access_state();
}

BackgroundSettings DesktopState::background_settings_locked() const {
  BackgroundSettings view;
  // Never set counts as on, the same default as in `background_holds_library_locked`.
  view.keep_running = settings_.keep_running.value_or(true);
  view.start_at_sign_in = settings_.start_at_sign_in;
  view.start_at_sign_in_asked = settings_.start_at_sign_in_asked;
  view.scheduled_libraries = settings_.scheduled_libraries.size();
  // One open, scheduled library is enough: with 7 scheduled, open libraries 3 and 7 give true, 3
  // alone gives false. The host is asked while `settings_mutex_` is held, so its answer must not
  // wait on these settings.
  if (view.keep_running && view.scheduled_libraries != 0) {
    const auto open = host_->list_open_libraries();
    view.stays_in_tray = std::any_of(open.begin(), open.end(),
                                     [&](std::uint64_t id) { return background_holds_library_locked(id); });
  }
  return view;
}

BackgroundSettings DesktopState::background_settings() const {
  std::lock_guard lock(settings_mutex_);
  return background_settings_locked();
}

BackgroundSettings DesktopState::change_background_settings(const BackgroundSettingsChange& change) {
  with_settings([&](Settings& settings) {
    if (change.keep_running) settings.keep_running = *change.keep_running;
    // Choosing either way, on or off, also records that the question was asked.
    if (change.start_at_sign_in) {
      settings.start_at_sign_in = *change.start_at_sign_in;
      settings.start_at_sign_in_asked = true;
    }
    // Comes last so that an explicit value wins: a change with `start_at_sign_in` true and
    // `start_at_sign_in_asked` false ends with asked false.
    if (change.start_at_sign_in_asked) settings.start_at_sign_in_asked = *change.start_at_sign_in_asked;
  });
  save_settings();
  return background_settings();
}

bool DesktopState::is_scheduled_library(std::uint64_t workspace_id) const {
  std::lock_guard lock(settings_mutex_);
  return settings_.scheduled_libraries.contains(workspace_id);
}

void DesktopState::set_scheduled_library(std::uint64_t workspace_id, bool scheduled) {
  // True only when the set really changed, so repeating a call does not write the file.
  const bool changed = with_settings([&](Settings& settings) {
    return scheduled ? settings.scheduled_libraries.insert(workspace_id).second
                     : settings.scheduled_libraries.erase(workspace_id) != 0;
  });
  if (changed) save_settings();
}

// The id is made on first need and saved at once, so that later runs find the same one; calls that
// find it there write nothing.
std::string DesktopState::desktop_computer_id() {
  ComputerId id = with_settings([](Settings& settings) { return ensure_computer_id(settings); });
  if (id.created) save_settings();
  return std::move(id.id);
}

// Uses the settings as they are under the caller's lock; `background_holds_library` would take
// that lock a second time.
bool DesktopState::background_holds_library_locked(std::uint64_t workspace_id) const {
  return settings_.keep_running.value_or(true) && settings_.scheduled_libraries.contains(workspace_id);
}

bool DesktopState::background_holds_library(std::uint64_t workspace_id) const {
  std::lock_guard lock(settings_mutex_);
  return background_holds_library_locked(workspace_id);
}

void DesktopState::library_close(std::uint64_t workspace_id) {
  // A library held for the background stays open, and the host is not told of the request.
  if (!background_holds_library(workspace_id)) host_->close_library(workspace_id);
}

// Returns what this call added, not the whole queue; arguments that are not report file names are
// dropped.
std::vector<std::string> DesktopState::add_pending_files(std::span<const std::string> arguments) {
  std::vector<std::string> kept;
  for (const std::string& argument : arguments)
    if (is_report_file_name(argument)) kept.push_back(argument);
  std::lock_guard lock(pending_mutex_);
  pending_files_.insert(pending_files_.end(), kept.begin(), kept.end());
  return kept;
}

std::vector<std::string> DesktopState::host_take_pending_files() {
  std::lock_guard lock(pending_mutex_);
  // Taking and emptying happen under one lock, so no file is handed out twice and none added
  // meanwhile is lost.
  return std::exchange(pending_files_, {});
}

// Port and launch key are asked of the host on each call, so a client holds the values of that
// moment; the HTTP client is shared by all of them.
connect::ApiClient DesktopState::local_api_client() const {
  connect::ApiClient client;
  client.base = connect::api_paths::local_api_base(host_->port());
  client.token = host_->launch_key();
  client.origin = web_view_origin_;
  client.http = http_;
  return client;
}

}  // namespace qvr::desktop
