/*
 * Builds a private desktop for GUI tests: a virtual X screen, a session bus and, on request, an
 * unlocked keyring, with their files under one temporary folder. The constructor starts the screen
 * and the bus first, since the keyring daemon's environment needs the display number and bus
 * address they report through pipes. A step that fails leaves its reason in `failure_` and the
 * later steps unstarted. Tools such as xdotool and tesseract then run as child processes in the
 * rig's environment, and the window, screenshot and printing helpers build on that. The destructor
 * ends the servers before it deletes the folder.
 */
#include "tabrix-testing/display_rig.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "tabrix-testing/server_process.hpp"

namespace tabrix::core::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNeeded[] = {"Xvfb",   "dbus-daemon", "gnome-keyring-daemon", "xwininfo", "xprop", "xdotool",
                                   "import", "tesseract"};

}  // namespace

// Splits PATH at its colons and asks the system about each folder in turn. With
// "/opt/bin:/usr/bin" the first pass tests /opt/bin and cuts nine bytes off; the second finds no
// colon, takes "/usr/bin" whole and is the last.
bool DisplayRig::on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

namespace {

/// How long a server the rig starts has to say it is ready.
constexpr std::chrono::seconds kStartLimit{30};

/// The first line a child writes on the pipe it was given, without its end; what came of it when
/// none came whole within `kStartLimit`.
std::string first_line(int fd) {
  // One deadline covers all the reads, so a child that writes its line in small pieces cannot
  // stretch the wait.
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  std::string text;
  char buffer[256];
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    // A poll that times out or fails ends the loop, and so does a remainder under one millisecond,
    // which the cast cuts to zero.
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero means that the last writing end has closed, as when the child dies before it reports.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

/// Starts `argv`, "{fd}" in it standing for the writing end of a pipe the child keeps, and reads the first line it
/// writes there.
std::unique_ptr<ServerProcess> start_reporting(std::vector<std::string> argv, std::string& line,
                                               std::vector<std::string> environment = {}) {
  int ready[2];
  if (::pipe(ready) != 0) return nullptr;
  // With descriptor 7, "--print-address={fd}" becomes "--print-address=7"; the 4 is the length of
  // the placeholder.
  for (std::string& word : argv)
    if (const auto at = word.find("{fd}"); at != std::string::npos) word.replace(at, 4, std::to_string(ready[1]));
  auto process =
      std::make_unique<ServerProcess>(argv, ProcessSetup{.keep = ready[1], .environment = std::move(environment)});
  ::close(ready[1]);
  // The parent's copy of the writing end has to be closed by now. If it were open, a child that
  // died would not end the pipe and this would wait out the whole limit.
  line = first_line(ready[0]);
  ::close(ready[0]);
  // The process comes back even when it reported nothing, so callers test the line as well as the
  // pointer.
  return process;
}

}  // namespace

fs::path test_artifacts_folder() {
  const fs::path folder = TABRIX_TEST_ARTIFACTS;
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return folder;
}

std::optional<std::string> DisplayRig::missing_program() {
  for (const char* program : kNeeded)
    if (!DisplayRig::on_path(program)) return std::string(program);
  return std::nullopt;
}

DisplayRig::DisplayRig(DisplayRigOptions options) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "display-rig.XXXXXX").string();
  // mkdtemp writes the unique letters over the X's in place, so the pattern has to be a modifiable
  // string.
  if (::mkdtemp(pattern.data()) == nullptr) {
    failure_ = "no temporary folder";
    return;
  }
  root_ = pattern;
  home_ = root_ / "home";
  for (const fs::path& folder :
       {home_ / ".local/share", home_ / ".local/state", home_ / ".config", home_ / ".cache", root_ / "run"})
    fs::create_directories(folder);
  // The XDG runtime folder must be open to its owner alone; `replace` drops whatever else the
  // umask let through.
  fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);

  std::string number;
  // Xvfb picks a free display itself, so rigs running side by side do not meet on a fixed number.
  // A reported "99" becomes display ":99".
  xvfb_ = start_reporting(
      {"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"}, number);
  if (!xvfb_ || number.empty()) {
    failure_ = "Xvfb did not start";
    return;
  }
  display_ = ":" + number;

  bus_ = start_reporting({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                          "--address=unix:path=" + (root_ / "run" / "bus").string(), "--print-address={fd}"},
                         bus_address_);
  if (!bus_ || bus_address_.empty()) {
    failure_ = "the session bus did not start";
    return;
  }
  if (!options.keyring) return;

  // The daemon reads the password from its input up to the end, so the parent has to close its
  // writing end for that end to come.
  int password[2];
  if (::pipe(password) != 0) {
    failure_ = "no pipe for the keyring's password";
    return;
  }
  // Taken this late because the entries hold the display and the bus address, which are known once
  // both servers have reported.
  std::vector<std::string> keyring_environment = environment();
  ServerProcess keyring({"gnome-keyring-daemon", "--unlock", "--components=secrets"},
                        ProcessSetup{.input = password[0], .environment = keyring_environment});
  ::close(password[0]);
  (void)!::write(password[1], "display-rig-login", 17);
  ::close(password[1]);
  // It forks into the background; its first process returns. The one that stays is found by the
  // name it owns on the bus, once it owns it (an outside server starting, bounded).
  if (keyring.exit_within(kStartLimit) != 0) {
    failure_ = "the keyring daemon did not start";
    return;
  }
  const bool owned = wait_until(
      [&] {
        // While nobody owns the name the call fails and the next round asks again. In a reply
        // holding "uint32 4321" the number is read seven characters on, past the type, which gives
        // process 4321.
        const auto reply =
            run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"},
                std::chrono::seconds(5));
        const std::size_t at = reply ? reply->find("uint32 ") : std::string::npos;
        if (at == std::string::npos) return false;
        keyring_pid_ = static_cast<pid_t>(std::strtol(reply->c_str() + at + 7, nullptr, 10));
        return keyring_pid_ > 0;
      },
      std::chrono::seconds(10));
  if (!owned) failure_ = "the keyring daemon did not take its name on the bus";
}

// Ends the keyring before the bus it is registered on, and removes the folder last because the
// servers keep their files there. The keyring daemon has gone into the background, so it is ended
// by its process id. After an early return of the constructor, null pointers and an empty root
// skip what was not made.
DisplayRig::~DisplayRig() {
  if (keyring_pid_ > 0) {
    ::kill(keyring_pid_, SIGTERM);
    (void)wait_for_process_end(keyring_pid_, std::chrono::seconds(5));
  }
  if (bus_) bus_->stop(SIGTERM, std::chrono::seconds(5));
  if (xvfb_) xvfb_->stop(SIGTERM, std::chrono::seconds(5));
  std::error_code ignored;
  if (!root_.empty()) fs::remove_all(root_, ignored);
}

// Points HOME and the XDG folders into the rig, so that programs do not pick up the tester's own
// settings. The empty Wayland name and the x11 backend keep GTK on the virtual screen even inside
// a Wayland session.
std::vector<std::string> DisplayRig::environment() const {
  std::vector<std::string> entries = {
      "DISPLAY=" + display_,
      "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
      "HOME=" + home_.string(),
      "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
      "XDG_STATE_HOME=" + (home_ / ".local/state").string(),
      "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
      "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
      "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
      "WAYLAND_DISPLAY=",
      "LIBGL_ALWAYS_SOFTWARE=1",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
  };
  if (::geteuid() == 0) entries.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
#if defined(__SANITIZE_ADDRESS__)
  entries.emplace_back("LSAN_OPTIONS=suppressions=" TABRIX_LSAN_GUI_SUPPRESSIONS ":print_suppressions=0");
#endif
  return entries;
}

// Makes a script the default program for a URL scheme; it appends each URL it is given to the
// witness file as a line. For "mailto" the entry reads
// "x-scheme-handler/mailto=opened-witness.desktop". File names are fixed, so a second call
// replaces the first one's scheme and witness.
void DisplayRig::witness_opener(std::string_view scheme, const fs::path& witness) const {
  const fs::path applications = home_ / ".local/share/applications";
  fs::create_directories(applications);
  const fs::path program = root_ / "opened.sh";
  // The temporary stream closes at the end of the statement, so the script is whole before it
  // becomes executable.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << shell_quoted(witness.string()) << "\n";
  fs::permissions(program, fs::perms::owner_all);
  const std::string type = "x-scheme-handler/" + std::string(scheme);
  std::ofstream(applications / "opened-witness.desktop")
      << "[Desktop Entry]\nType=Application\nName=Witness\nExec=" << program.string() << " %u\nMimeType=" << type
      << ";\nNoDisplay=true\n";
  const std::string list = "[Default Applications]\n" + type + "=opened-witness.desktop\n";
  std::ofstream(applications / "mimeapps.list") << list;
  std::ofstream(home_ / ".config" / "mimeapps.list") << list;
}

std::optional<std::string> DisplayRig::run(const std::vector<std::string>& argv,
                                           std::chrono::milliseconds limit) const {
  ServerProcess tool(argv, ProcessSetup{.piped = true, .environment = environment()});
  const std::optional<int> code = tool.exit_within(limit);
  // A missing code also compares unequal to zero, so a timeout and a failed exit both give
  // nothing.
  if (code != 0) return std::nullopt;
  return tool.output();
}

// Each try gets the time still left rather than the full limit, so retries stay within the
// deadline. When several windows match, the first id printed is the one returned.
std::optional<std::string> DisplayRig::shown_window(const std::string& name, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    if (auto found = run({"xdotool", "search", "--sync", "--onlyvisible", "--name", name}, left))
      return found->substr(0, found->find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<fs::path> DisplayRig::screenshot(std::string_view name) const {
  const fs::path file = test_artifacts_folder() / (std::string(name) + ".png");
  if (!run({"import", "-window", "root", file.string()})) return std::nullopt;
  return file;
}

std::optional<std::string> DisplayRig::read_text(const fs::path& png) const {
  return run({"tesseract", png.string(), "stdout"});
}

std::optional<fs::path> DisplayRig::print_to_file(const fs::path& pdf, std::string_view name) const {
  const auto print = shown_window("^Print$");
  if (!print) return std::nullopt;
  if (!run({"xdotool", "windowfocus", "--sync", *print, "key", "--clearmodifiers", "Down"})) return std::nullopt;
  // Return does nothing until the file printer's options have loaded: pressed until the dialog goes.
  const bool printed = wait_until(
      [&] {
        (void)run({"xdotool", "windowfocus", "--sync", *print, "key", "--clearmodifiers", "Return"});
        // xdotool search exits with an error when nothing matches; that failure is the sign that
        // the dialog has gone.
        return !run({"xdotool", "search", "--onlyvisible", "--name", "^Print$"});
      },
      std::chrono::seconds(20));
  if (!printed) return std::nullopt;
  // Has no extension because pdftoppm adds ".png" itself, and -singlefile keeps it from adding a
  // page number as well.
  const fs::path page = test_artifacts_folder() / std::string(name);
  // WebKit writes the PDF after the dialog has gone; it is whole once poppler can render it.
  const bool rendered = wait_until(
      [&] {
        return fs::exists(pdf) && run({"pdftoppm", "-png", "-r", "100", "-f", "1", "-l", "1", "-singlefile",
                                       pdf.string(), page.string()});
      },
      std::chrono::seconds(30));
  if (!rendered) return std::nullopt;
  return fs::path(page.string() + ".png");
}

}  // namespace tabrix::core::test
