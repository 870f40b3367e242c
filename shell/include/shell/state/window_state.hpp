#pragma once
// The windows' places kept across runs in ".window-state.json" of the data folder: for each label
// its size, position and the states a person can change (maximised, shown, decorations, full
// screen). A window made again under a kept label comes back as it was left. Windows whose labels
// never come back ("workbench-…", "doc-…") lose their entry when they close, so the file does not
// grow with every Workbench or document window ever opened.
//
// The file: {"main":{"x":…,"y":…,"width":…,"height":…,"maximized":…,"visible":…,"decorated":…,
// "fullscreen":…},…}, one member per label. Unknown members are passed over; a place without its
// position or size is a damaged file; a missing state flag takes its default.
//
// Safe from any number of threads; every change is written whole through an atomic replace, on
// disk with its name before the call returns (blocking: call it where blocking is allowed, such as
// the UI thread on a close or a move that has settled, not per pixel of a drag). The writes go
// through the `FileSystem` given, the machine's own by default.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.hpp"

namespace qvr::shell {

struct WindowPlace {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowPlace&, const WindowPlace&) = default;
};

class WindowStateFile {
 public:
  /// Reads `data_folder`/".window-state.json" once (at most `kMaxWindowStateBytes`, a regular file
  /// only); a missing, unreadable, longer or malformed file starts empty (and is replaced by the
  /// next change). Entries of labels that are not kept after close, left by a run that ended before
  /// their windows closed, are dropped. Blocking (reads the file).
  explicit WindowStateFile(std::filesystem::path data_folder,
                           std::shared_ptr<platform::FileSystem> file_system = platform::real_file_system());

  /// The kept place of `label`, if any.
  [[nodiscard]] std::optional<WindowPlace> restored(std::string_view label) const;
  /// Keeps `place` for `label` and writes the file; false when the write failed. A failure is
  /// logged once, not again at each change after it, until a write succeeds.
  bool remember(std::string_view label, const WindowPlace& place);
  /// A window closed: keeps its last place, or drops its entry when its label never comes back.
  bool closed(std::string_view label, const WindowPlace& last);

  /// Whether a label's entry outlives its window ("main", "signin": yes; "workbench-…", "doc-…": no).
  [[nodiscard]] static bool kept_after_close(std::string_view label);

 private:
  bool write_locked();

  std::filesystem::path path_;
  std::shared_ptr<platform::FileSystem> file_system_;
  mutable std::mutex mutex_;
  std::map<std::string, WindowPlace> places_;
  bool failure_logged_ = false;
};

/// The file's name in the data folder, and the temporary name its replacement is written under.
inline constexpr std::string_view kWindowStateFileName = ".window-state.json";
inline constexpr std::string_view kWindowStateTempFileName = ".window-state.json.tmp";
/// The most of the file that is read; a longer file is taken as damaged.
inline constexpr std::size_t kMaxWindowStateBytes = 1024 * 1024;

}  // namespace qvr::shell
