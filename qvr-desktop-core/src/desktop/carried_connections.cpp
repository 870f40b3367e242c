/*
 * Keeps a list of connections, each with its workspace and the time it was added, in memory and in
 * a JSON file in the data folder. The constructor reads the file once; from then on the list in
 * memory gives the answers, and each change to it rewrites the whole file. One mutex guards the
 * list and stays held through the write, so writes follow the order of the changes. A failed write
 * is logged but does not undo the change in memory, so the next write that succeeds carries it
 * too.
 */
#include "qvr-desktop-core/desktop/carried_connections.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "desktop/small_files.hpp"
#include "platform/atomic_replace.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::desktop {
namespace {

namespace fs = std::filesystem;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
namespace trace = tabrix::core::trace;

constexpr std::string_view kCarriedTarget = "qvr_desktop_core::connections";
constexpr std::string_view kCarriedPathField[] = {"path"};
constexpr std::string_view kCarriedErrorField[] = {"error"};
constexpr trace::EventDef kCarriedUnreadableKept{trace::Level::Warn, kCarriedTarget,
                                          "the carried connections file could not be read; it is kept aside and "
                                          "the list starts empty",
                                          kCarriedPathField, __FILE__, __LINE__};
constexpr trace::EventDef kCarriedSaveFailed{trace::Level::Warn, kCarriedTarget, "could not save the carried connections",
                                      kCarriedErrorField, __FILE__, __LINE__};

// These names are the file's format: a list already on disk is read by them.
constexpr json::FieldForm kCarriedEntryFields[] = {
    json::field<&CarriedConnectionEntry::workspace_id>("workspaceId"),
    json::field<&CarriedConnectionEntry::connection_id>("connectionId"),
    json::field<&CarriedConnectionEntry::added_at>("addedAt"),
};
constexpr json::RecordForm kCarriedEntry{"struct CarriedConnectionEntry", kCarriedEntryFields, /*array_form=*/false};

// The list in the file, or none when something is there that does not read as the list.
std::optional<std::vector<CarriedConnectionEntry>> read_carried_list(const fs::path& path) {
  auto bytes = read_file_bytes(path, kMaxCarriedConnectionsBytes);
  if (!bytes) {
    // Only a missing file means an empty list. Any other error leaves open what the file holds, so
    // it gives none and the constructor moves the file aside.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::vector<CarriedConnectionEntry>{};
    return std::nullopt;
  }
  auto list = json::read_json_text<std::vector<CarriedConnectionEntry>>(*bytes);
  if (!list) return std::nullopt;
  return std::move(*list);
}

// Both parts must match: one connection id in two workspaces makes two entries.
bool same_carried_entry(const CarriedConnectionEntry& entry, std::uint64_t workspace_id, std::string_view connection_id) {
  return entry.workspace_id == workspace_id && entry.connection_id == connection_id;
}

}  // namespace

const json::RecordForm& json_form(std::type_identity<CarriedConnectionEntry>) { return kCarriedEntry; }

// Without a `file_system` the real one is used. `clock` has no such fallback, and `note` needs it.
CarriedConnections::CarriedConnections(fs::path data_folder, std::shared_ptr<const platform::Clock> clock,
                                       std::shared_ptr<platform::FileSystem> file_system)
    : data_folder_(std::move(data_folder)),
      clock_(std::move(clock)),
      file_system_(file_system ? std::move(file_system) : platform::real_file_system()) {
  const fs::path path = data_folder_ / kCarriedConnectionsFileName;
  // A missing file gives an empty list, which is still a value, so a first start ends here and
  // moves nothing.
  if (auto list = read_carried_list(path)) {
    entries_ = std::move(*list);
    return;
  }
  // Kept, not overwritten: it may hold the only record of what a file brought.
  const fs::path kept = data_folder_ / kCarriedConnectionsUnreadableFileName;
  // Durable with the next write's folder sync.
  const bool moved = file_system_->rename(path, kept) == 0;
  // Names the place where the file lies now: the kept name when the rename worked, otherwise the
  // old one. `entries_` stays empty either way.
  trace::emit_values(kCarriedUnreadableKept, std::string_view(moved ? kept.native() : path.native()));
}

bool CarriedConnections::is_listed(std::uint64_t workspace_id, std::string_view connection_id) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(entries_, [&](const auto& e) { return same_carried_entry(e, workspace_id, connection_id); });
}

void CarriedConnections::note(std::uint64_t workspace_id, std::string_view connection_id) {
  // Read before the lock is taken, so two calls at once may add their entries in another order
  // than their times.
  const core::UtcDateTime now = core::UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->wall_now()));
  std::lock_guard lock(mutex_);
  // Noting a listed pair again keeps its first `added_at` and writes nothing.
  if (std::ranges::any_of(entries_, [&](const auto& e) { return same_carried_entry(e, workspace_id, connection_id); }))
    return;
  entries_.push_back({workspace_id, std::string(connection_id), now});
  write_locked();
}

void CarriedConnections::lift(std::uint64_t workspace_id, std::string_view connection_id) {
  std::lock_guard lock(mutex_);
  // The file is written only when an entry went.
  if (std::erase_if(entries_, [&](const auto& e) { return same_carried_entry(e, workspace_id, connection_id); }) > 0)
    write_locked();
}

void CarriedConnections::lift_everywhere(std::string_view connection_id) {
  std::lock_guard lock(mutex_);
  // Drops the id in every workspace with one write: lifting "a" from (1, "a"), (2, "a"), (2, "b")
  // leaves (2, "b").
  if (std::erase_if(entries_, [&](const auto& e) { return e.connection_id == connection_id; }) > 0) write_locked();
}

// A copy, which the caller can walk without the lock while the list changes.
std::vector<CarriedConnectionEntry> CarriedConnections::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// The caller holds `mutex_`. That keeps `entries_` still while it is turned into text, and keeps
// two writes from using the one temporary file together.
void CarriedConnections::write_locked() {
  std::filesystem::path unmade;
  // A failure here shows as the replace's own below.
  (void)platform::make_durable_folders(*file_system_, data_folder_, unmade);
  const std::string text = json::write_json_pretty(entries_);
  platform::AtomicReplaceOptions options;
  options.file_system = file_system_.get();
  auto written = platform::atomic_replace(data_folder_ / kCarriedConnectionsFileName,
                                          data_folder_ / kCarriedConnectionsTempFileName, text, options);
  // The log is the only sign of a failure: `note` and the lifts return nothing.
  if (!written) {
    const std::string error = fmt::format("{}: {}", written.error().path.string(), written.error().error.message());
    trace::emit_values(kCarriedSaveFailed, std::string_view(error));
  }
}

}  // namespace qvr::desktop
