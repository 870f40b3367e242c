#pragma once
// The desktop program's one shared state: the settings document (the truth in memory from start
// on), the paths the desktop needs, the loopback API that serves its libraries (`LibraryHost`)
// and the documents a second launch handed over. From the settings it derives who acts on this
// computer (see tabrix-core/desktop/desktop_principal.hpp: a local profile, not a proof).
//
// Locks. The settings lock guards the document and nothing else; the pending-files lock guards
// the pending list alone; no operation holds both. The settings lock may be held while the host's
// `list_open_libraries` is called, never the reverse; `republish_principal` calls the host with
// no lock held. Every change is made under the settings lock and then saved by `save_settings`.
//
// Saving. One save mutex is held across copy, write, flush and rename, the copy taken inside it
// under the settings lock: two saves never share "settings.json.tmp" at once, and since each
// copies only once it holds the mutex, the last change always lands last. A save that finds its
// change already written by one that copied after it returns at once, so a burst of changes costs
// a few writes rather than one each. A failed save is logged
// (WARN `qvr_desktop_core::desktop` "could not save settings", field `error`) and otherwise
// ignored: the change stays in memory and the next save writes it. A settings file that existed
// but did not read is kept as "settings.json.unreadable" (one warning) just before the first save
// replaces it.
//
// The state is shared by reference count and safe to use from any thread; saves block on disk
// writes, so call the operations that save from a thread that may block.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "qvr-connect/api/api_client.hpp"
#include "qvr-desktop-core/desktop/carried_connections.hpp"
#include "qvr-desktop-core/desktop/library_host.hpp"
#include "qvr-desktop-core/settings/settings.hpp"
#include "qvr-desktop-core/desktop/run_registry.hpp"
#include "qvr-desktop-core/desktop/background_settings.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "tabrix-core/desktop/identity.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"

namespace qvr::desktop {

/// Who acts, as the web view is told.
struct AccessState {
  bool signed_in = false;  ///< a `signedInAt` is recorded and the account number is not 0
  std::string principal_name;
  std::vector<tabrix::core::WorkspaceAccess> memberships;
  std::uint64_t account_number = 0;
  bool has_account = false;  ///< the account number is not 0
  friend bool operator==(const AccessState&, const AccessState&) = default;
};

/// The sentence of "noLibrary".
inline constexpr std::string_view kNoLibraryMessage =
    "This library belongs to the members of its workspace: sign in as one of them to open it.";

/// Whether `path` names a report file: its full Unicode lower case ends in ".qvrr",
/// ".package.json" or ".qvr-report.json". Only the ending counts, so any folder and the ending
/// alone pass, while "a.qvrr " or "a.qvrr.bak" do not.
[[nodiscard]] bool is_report_file_name(std::string_view path);

struct DesktopStateOptions {
  /// The program's data folder: "settings.json" and the default library folders lie in it.
  std::filesystem::path data_folder;
  /// The origin of the shell's own pages, sent as "origin" on requests to the local API.
  std::string web_view_origin;
  std::shared_ptr<LibraryHost> host;
  /// Where "now" comes from (sign-in times, the 30 days of a sign-in, recent files).
  std::shared_ptr<const qvr::platform::Clock> clock = qvr::platform::real_clock();
  /// The files of the start's own command line, pending as given: unlike a second launch's
  /// (`add_pending_files`) they are not filtered, so the front end sees every one of them.
  std::vector<std::string> first_launch_files{};
  /// Where the desktop's own writes go (settings, library markers, moves and removals, recovery
  /// copies, report files it saves, carried connections); a crash test puts its layer here.
  std::shared_ptr<qvr::platform::FileSystem> file_system = qvr::platform::real_file_system();
};

class DesktopState {
 public:
  /// Reads "settings.json" in the data folder (`read_settings_file`) and builds the state around
  /// it, the first launch's files pending. Nothing is written until the first save. Blocking.
  [[nodiscard]] static std::shared_ptr<DesktopState> open(DesktopStateOptions options);

  /// A state over `loaded` as read from the data folder's settings file.
  DesktopState(DesktopStateOptions options, LoadedSettings loaded);
  DesktopState(const DesktopState&) = delete;
  DesktopState& operator=(const DesktopState&) = delete;

  [[nodiscard]] const std::filesystem::path& settings_path() const noexcept { return settings_path_; }
  [[nodiscard]] const std::filesystem::path& data_folder() const noexcept { return data_folder_; }
  [[nodiscard]] const std::string& web_view_origin() const noexcept { return web_view_origin_; }
  [[nodiscard]] LibraryHost& host() const noexcept { return *host_; }
  [[nodiscard]] const std::shared_ptr<const qvr::platform::Clock>& clock() const noexcept { return clock_; }
  [[nodiscard]] qvr::platform::FileSystem& file_system() const noexcept { return *file_system_; }
  /// The same, for what outlives a call (the shell's own files of the data folder).
  [[nodiscard]] const std::shared_ptr<qvr::platform::FileSystem>& shared_file_system() const noexcept {
    return file_system_;
  }

  /// A copy of the whole settings document.
  [[nodiscard]] Settings settings() const;
  /// Calls `f(Settings&)` under the settings lock and gives what it returns; `f` must not call
  /// back into this state. The caller saves afterwards when it changed something.
  template <class F>
  decltype(auto) with_settings(F&& f) {
    std::lock_guard lock(settings_mutex_);
    return std::forward<F>(f)(settings_);
  }
  template <class F>
  decltype(auto) with_settings(F&& f) const {
    std::lock_guard lock(settings_mutex_);
    return std::forward<F>(f)(std::as_const(settings_));
  }

  /// Writes a copy of the settings, taken under the save mutex, to the settings file.
  void save_settings();

  [[nodiscard]] AccessState desktop_access_state() const;
  [[nodiscard]] std::uint64_t current_account_number() const;
  /// The acting principal's first membership of `workspace_id`, else "noLibrary".
  [[nodiscard]] std::expected<tabrix::core::WorkspaceAccess, qvr::connect::CmdError> find_workspace_membership(
      std::uint64_t workspace_id) const;
  /// Closes each open library the acting principal has no membership of, then hands the principal
  /// to the host.
  void republish_principal();

  /// The identity replaces whatever was there, signed in now; saved; republished.
  AccessState identity_set(tabrix::core::Identity identity);
  /// No identity and no sign-in time; saved; republished.
  AccessState identity_clear();

  /// The background choices; `staysInTray` asks the host for its open libraries (under the
  /// settings lock) only when keep-running is in force and a library is scheduled.
  [[nodiscard]] BackgroundSettings background_settings() const;
  /// Stores the given choices (`startAtSignIn` also marks the question asked, unless
  /// `startAtSignInAsked` is given too), saves, and gives the new view.
  BackgroundSettings change_background_settings(const BackgroundSettingsChange& change);

  [[nodiscard]] bool is_scheduled_library(std::uint64_t workspace_id) const;
  /// Adds or removes the id; saves only when the set changed.
  void set_scheduled_library(std::uint64_t workspace_id, bool scheduled);
  /// The computer id, made (and saved) on first use.
  [[nodiscard]] std::string desktop_computer_id();
  /// Whether the background runner keeps the library open: it has scheduled refreshes and
  /// keep-running is on (or was never chosen). The one test of "kept open" for closing and for
  /// staying in the tray.
  [[nodiscard]] bool background_holds_library(std::uint64_t workspace_id) const;
  /// Closes the library unless `background_holds_library`.
  void library_close(std::uint64_t workspace_id);

  /// Keeps the arguments that name report files (`is_report_file_name`), appends them to the
  /// pending list in order and gives them back.
  std::vector<std::string> add_pending_files(std::span<const std::string> arguments);
  /// The whole pending list, leaving it empty.
  std::vector<std::string> host_take_pending_files();

  /// A client of the local API: "http://127.0.0.1:{port}/v1/", the launch key and the web-view
  /// origin, over one HTTP client that every copy shares. Requests are built with
  /// `qvr::connect::local_api_request` (path without a leading "/", `?owner=` on it).
  [[nodiscard]] qvr::connect::ApiClient local_api_client() const;

  /// The connections report files brought that nobody has used here yet, read from the data
  /// folder when the state was built.
  [[nodiscard]] CarriedConnections& carried_connections() const noexcept { return *carried_; }

  /// The write-back runs of this program run, with the latest progress of each.
  [[nodiscard]] const std::shared_ptr<WritebackRunRegistry>& writeback_runs() const noexcept { return writeback_runs_; }

 private:
  [[nodiscard]] tabrix::core::UtcDateTime now() const;
  [[nodiscard]] AccessState access_state_locked(const tabrix::core::UtcDateTime& now) const;
  [[nodiscard]] BackgroundSettings background_settings_locked() const;
  [[nodiscard]] bool background_holds_library_locked(std::uint64_t workspace_id) const;

  std::filesystem::path data_folder_;
  std::filesystem::path settings_path_;
  std::string web_view_origin_;
  std::shared_ptr<LibraryHost> host_;
  std::shared_ptr<const qvr::platform::Clock> clock_;
  std::shared_ptr<qvr::platform::FileSystem> file_system_;
  std::shared_ptr<const qvr::platform::HttpClient> http_;

  /// Held across a whole save, before the settings lock is taken for its copy.
  std::mutex save_mutex_;
  /// Taken by `republish_principal` alone: publications follow the changes in order.
  std::mutex republish_mutex_;
  /// Under `save_mutex_`: a failure to keep the unreadable file aside was logged.
  bool unreadable_warned_ = false;
  /// Under `save_mutex_`: the file did not read and has not been kept aside yet.
  bool keep_unreadable_ = false;
  /// Counts the calls of `save_settings`, each made after its change.
  std::atomic<std::uint64_t> save_requests_{0};
  /// Under `save_mutex_`: every call up to this count has its change on disk.
  std::uint64_t saved_through_ = 0;

  mutable std::mutex settings_mutex_;
  Settings settings_;

  std::mutex pending_mutex_;
  std::vector<std::string> pending_files_;

  std::shared_ptr<WritebackRunRegistry> writeback_runs_ = std::make_shared<WritebackRunRegistry>();
  std::unique_ptr<CarriedConnections> carried_;
};

}  // namespace qvr::desktop
