// The shell's own files, the windows' places and the cloud session, cut at every file operation of
// a run of changes and restarted after a power loss or a kill: a fresh reader finds each as it was
// after the acknowledged changes (or the one in flight too), whole; a signed-out session stays out.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/cloud_session.hpp"
#include "shell/state/window_state.hpp"
#include "tabrix-testing/step_crash_check.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::shell::shell_files_power_loss_test {
namespace {

namespace fs = std::filesystem;
using platform::FileSystem;
using platform::test::StepPath;
using platform::test::StepWriter;

// Labels whose places outlive their windows, so that a fresh reader sees them.
constexpr const char* kKeptLabels[] = {"main", "signin", "about"};

// Not there before the first change, which makes it.
fs::path window_data_folder(const fs::path& root) { return root / "data"; }

// Every fifth change closes a document window (its entry goes); the others move a kept window.
StepWriter window_writer(std::shared_ptr<FileSystem> files, const fs::path& root) {
  auto state = std::make_shared<WindowStateFile>(window_data_folder(root), std::move(files));
  return [state](std::size_t step) {
    const int n = static_cast<int>(step);
    if (step % 5 == 4) return state->closed("doc-" + std::to_string(step), WindowPlace{n, n, 300, 200});
    return state->remember(kKeptLabels[step % 3], WindowPlace{n * 10, n * 20, 800 + n, 600 + n, step % 2 == 0});
  };
}

std::string window_reading(const fs::path& root) {
  const WindowStateFile state(window_data_folder(root));
  std::string text;
  bool any = false;
  for (const char* label : kKeptLabels) {
    const auto place = state.restored(label);
    any = any || place.has_value();
    text += std::string(label) + "=" +
            (place ? std::to_string(place->x) + "," + std::to_string(place->y) + "," + std::to_string(place->width) +
                         "," + std::to_string(place->height) + (place->maximized ? " max" : "")
                   : "-") +
            ";";
  }
  std::error_code ec;
  // Every change keeps at least one kept place, so a file without one was not read.
  if (!any && fs::exists(window_data_folder(root) / kWindowStateFileName, ec)) return "unreadable";
  return text;
}

// 2027-01-01T00:00:00Z, standing still: every run gives its cookies the same expiry.
std::shared_ptr<platform::ManualClock> session_clock() {
  return std::make_shared<platform::ManualClock>(platform::Clock::wall_time_point{std::chrono::seconds(1798761600)});
}

platform::SecretBytes session_key() { return platform::SecretBytes(std::string(32, 'k')); }

fs::path session_path(const fs::path& root) { return root / "cloud-session.bin"; }

const platform::CookieUrl kSessionApi{"https", "api.quorvia.localhost", 443, "/api/v1/session"};

// Every sixth change signs out (the jar emptied, the file removed); the others set a cookie and save.
StepWriter session_writer(std::shared_ptr<FileSystem> files, const fs::path& root) {
  auto file = std::make_shared<const cloud::CloudSessionFile>(session_path(root), session_key(), std::move(files));
  std::shared_ptr<platform::CookieJar> jar = file->load(session_clock());
  return [file, jar](std::size_t step) {
    if (step % 6 == 5) return file->clear(*jar);
    const std::string cookie = "c" + std::to_string(step % 4) + "=v" + std::to_string(step) + "; Max-Age=86400";
    return jar->store(cookie, kSessionApi) && file->save(*jar);
  };
}

std::string session_reading(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(session_path(root), ec)) return "no file";
  const cloud::CloudSessionFile file(session_path(root), session_key());
  const auto jar = file.load(session_clock());
  std::string text;
  for (const platform::Cookie& cookie : jar->cookies()) text += cookie.name + "=" + cookie.value + ";";
  // Every save holds a cookie: a file that loads none did not read.
  return text.empty() ? "unreadable" : text;
}

const StepPath kShellFilePaths[] = {
    {"window-state", 20, nullptr, window_writer, window_reading, nullptr},
    {"cloud-session", 18, nullptr, session_writer, session_reading, nullptr},
};

TEST(DurabilityShellFiles, EveryCutLeavesTheAcknowledgedChangesWhole) {
  // A window-state write stopped by a cut logs its warning.
  tabrix::core::trace::test::CaptureLog quiet(std::nullopt);
  platform::test::expect_every_cut_sound(kShellFilePaths);
}

}  // namespace
}  // namespace qvr::shell::shell_files_power_loss_test
