#pragma once
// A private X display for tests that open windows: Xvfb on a free display (1600×1000, 24 bits, no
// TCP), a session bus of its own with an unlocked keyring daemon on it, and HOME and the XDG
// folders in a temporary folder, so that a window program under test touches nothing of the
// machine's. `environment()` gives a child what it needs on top of the test's own environment:
// the display, the bus, the folders, software rendering and WebKit without compositing, GTK on
// X11 without the accessibility bus, WebKit's sandbox off when the tests run as root (it cannot
// run there), and, in a build with AddressSanitizer, LeakSanitizer's suppressions for the window
// system's libraries (testing/lsan-gui.supp) so that leaks of our own still show.
//
// Screenshots (`import -window root`) go to build/{preset}/test-artifacts/, where they stay after
// the test for a person to look at.
//
// Everything the rig starts is stopped, by its process id, when the rig goes. Not safe across
// threads.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tabrix::core::test {

class ServerProcess;

/// What the rig starts beside the display and the bus.
struct DisplayRigOptions {
  /// Whether an unlocked keyring daemon serves the Secret Service on the bus; without it the bus
  /// is free for a Secret Service of the test's own.
  bool keyring = true;
};

class DisplayRig {
 public:
  /// The first program the rig or the GUI tests need that is not installed, if any; a test skips
  /// with it.
  [[nodiscard]] static std::optional<std::string> missing_program();
  /// Whether `program` is found on the PATH.
  [[nodiscard]] static bool on_path(std::string_view program);

  /// Starts the display, the bus and (as `options` says) the keyring; `failure()` says what did
  /// not start.
  explicit DisplayRig(DisplayRigOptions options = {});
  ~DisplayRig();
  DisplayRig(const DisplayRig&) = delete;
  DisplayRig& operator=(const DisplayRig&) = delete;

  /// Empty when everything started.
  [[nodiscard]] const std::string& failure() const noexcept { return failure_; }
  /// ":N"
  [[nodiscard]] const std::string& display() const noexcept { return display_; }
  [[nodiscard]] const std::filesystem::path& home() const noexcept { return home_; }
  /// "NAME=value" entries for a child that opens windows on the rig's display.
  [[nodiscard]] std::vector<std::string> environment() const;

  /// Makes the rig's desktop open URLs of `scheme` with a program of the test's that appends each
  /// URL it is given, as one line, to `witness`: the outside witness of a program's opener.
  void witness_opener(std::string_view scheme, const std::filesystem::path& witness) const;

  /// Runs `argv` on the display and gives its standard output once it ended with 0 within
  /// `limit`; nothing otherwise.
  [[nodiscard]] std::optional<std::string> run(const std::vector<std::string>& argv,
                                               std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  /// The id of the first shown window whose name matches `name` (xdotool's pattern), once there is
  /// one, within `limit`; nothing otherwise. Asked again until then: a search also fails when a
  /// window goes away while it looks (another window of the program closing, say).
  [[nodiscard]] std::optional<std::string> shown_window(const std::string& name,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  /// The whole screen as build/{preset}/test-artifacts/{name}.png; nothing when `import` failed.
  [[nodiscard]] std::optional<std::filesystem::path> screenshot(std::string_view name) const;
  /// The text tesseract reads in the image at `png`; nothing when it failed.
  [[nodiscard]] std::optional<std::string> read_text(const std::filesystem::path& png) const;
  /// Answers GTK's print dialog, once it shows, as a person would: the file printer (the only
  /// one) chosen and Print pressed once its options have loaded; then waits for the PDF the
  /// printing writes at `pdf` (the printing program's working folder's "output.pdf") and renders
  /// its first page at 100 dpi as build/{preset}/test-artifacts/{name}.png. Nothing when a step
  /// failed within its bound.
  [[nodiscard]] std::optional<std::filesystem::path> print_to_file(const std::filesystem::path& pdf,
                                                                  std::string_view name) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::string display_;
  std::string bus_address_;
  std::string failure_;
  std::unique_ptr<ServerProcess> xvfb_;
  std::unique_ptr<ServerProcess> bus_;
  /// The keyring daemon, which is not our child: it forks away from the process the rig started.
  pid_t keyring_pid_ = -1;
};

/// The folder the tests keep their screenshots and other artifacts in (made when missing).
[[nodiscard]] std::filesystem::path test_artifacts_folder();

}  // namespace tabrix::core::test
