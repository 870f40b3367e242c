/*
 * Keeps each window's last place by label, in memory and in one JSON file in the data folder. The
 * constructor loads the file, restored looks a label up, and remember and closed change the map
 * and rewrite the whole file. One mutex guards the map and the write together, so files land in
 * the order of the changes. A failed write returns false but leaves the map changed, so the place
 * still counts for this run.
 */
#include "shell/state/window_state.hpp"

#include <fmt/format.h>

#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/atomic_replace.hpp"
#include "platform/regular_file.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::shell {
namespace {

namespace fs = std::filesystem;
namespace json = tabrix::core::json;
namespace trace = tabrix::core::trace;

constexpr std::string_view kWindowStateErrorField[] = {"error"};
constexpr trace::EventDef kWindowStateSaveFailed{trace::Level::Warn,
                                                 "qvr_shell::state",
                                                 "could not save the windows' places; they are kept for this run only",
                                                 kWindowStateErrorField,
                                                 __FILE__,
                                                 __LINE__};

constexpr json::FieldForm kWindowPlaceFields[] = {
    json::field<&WindowPlace::x>("x"),
    json::field<&WindowPlace::y>("y"),
    json::field<&WindowPlace::width>("width"),
    json::field<&WindowPlace::height>("height"),
    json::field<&WindowPlace::maximized>("maximized").defaulted(),
    json::field<&WindowPlace::visible>("visible").defaulted(),
    json::field<&WindowPlace::decorated>("decorated").defaulted(),
    json::field<&WindowPlace::fullscreen>("fullscreen").defaulted(),
};
constexpr json::RecordForm kWindowPlace{"struct WindowPlace", kWindowPlaceFields, /*array_form=*/false};

}  // namespace

// Found by argument-dependent lookup from the generic reader and writer.
const json::RecordForm& json_form(std::type_identity<WindowPlace>) { return kWindowPlace; }

WindowStateFile::WindowStateFile(fs::path data_folder, std::shared_ptr<platform::FileSystem> file_system)
    : path_(std::move(data_folder)), file_system_(file_system ? std::move(file_system) : platform::real_file_system()) {
  // An unreadable or unparsable file leaves the map empty, and the windows start without a stored
  // place.
  const auto bytes = platform::read_regular_file(*file_system_, path_ / kWindowStateFileName, kMaxWindowStateBytes);
  if (!bytes) return;
  auto places = json::read_json_text<std::map<std::string, WindowPlace>>(*bytes);
  if (!places) return;
  places_ = std::move(*places);
  // Left by a run that ended before its window closed: such a label never comes back.
  std::erase_if(places_, [](const auto& entry) { return !kept_after_close(entry.first); });
}

std::optional<WindowPlace> WindowStateFile::restored(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto found = places_.find(std::string(label));
  if (found == places_.end()) return std::nullopt;
  return found->second;
}

bool WindowStateFile::remember(std::string_view label, const WindowPlace& place) {
  std::lock_guard lock(mutex_);
  places_.insert_or_assign(std::string(label), place);
  return write_locked();
}

bool WindowStateFile::closed(std::string_view label, const WindowPlace& last) {
  // remember takes mutex_ itself, so it is called before the lock below.
  if (kept_after_close(label)) return remember(label, last);
  std::lock_guard lock(mutex_);
  // The map did not change, so the file is left alone and this counts as success.
  if (places_.erase(std::string(label)) == 0) return true;
  return write_locked();
}

// "main" is kept, while "workbench-3" and "doc-7" are forgotten once closed; the constructor
// applies the same rule to what it loads.
bool WindowStateFile::kept_after_close(std::string_view label) {
  return !label.starts_with("workbench-") && !label.starts_with("doc-");
}

// The caller must hold mutex_, as places_ and failure_logged_ are used here.
bool WindowStateFile::write_locked() {
  std::string error;
  fs::path unmade;
  if (const int err = platform::make_durable_folders(*file_system_, path_, unmade)) {
    error = fmt::format("{}: {}", unmade.string(), std::error_code(err, std::system_category()).message());
  } else {
    const std::string text = json::write_json_text(places_);
    platform::AtomicReplaceOptions options;
    options.file_system = file_system_.get();
    // Both names lie in the same folder, since a rename is atomic only within one file system.
    auto written =
        platform::atomic_replace(path_ / kWindowStateFileName, path_ / kWindowStateTempFileName, text, options);
    if (written) {
      failure_logged_ = false;
      return true;
    }
    error = fmt::format("{}: {}", written.error().path.string(), written.error().error.message());
  }
  // Logs only the first failure in a row: two failures, a success and a failure give two log
  // entries.
  if (!std::exchange(failure_logged_, true)) trace::emit_values(kWindowStateSaveFailed, std::string_view(error));
  return false;
}

}  // namespace qvr::shell
