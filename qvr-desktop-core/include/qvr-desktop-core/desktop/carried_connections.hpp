#pragma once
// The connections that report files brought to this computer's libraries and that nobody has used
// here yet: "carried-connections.json" in the data folder, a JSON array of entries
// {"workspaceId","connectionId","addedAt"}, in the order they were added.
//
// Why: a report file names the server its connection reads from. Until a person has used such a
// connection on this computer (tested it, given it a password, run an import, a refresh or a read
// through it), nothing reads through it unattended: the scheduled pass and "Refresh now" pass over
// a dataset whose connection is listed (refresh/refresh_runner.hpp).
//
// The list is read once, when it is opened, at most 16 MiB; a file that does not read (too large,
// not JSON, not this document) is kept aside as "carried-connections.json.unreadable" and the list
// starts empty, with one warning (WARN `qvr_desktop_core::connections` "the carried connections
// file could not be read; it is kept aside and the list starts empty", field `path`). Every change
// replaces the file whole through the atomic replace ("carried-connections.json.tmp" beside it)
// under the one mutex that also guards the list, so the last change always lands last; a failed
// write is WARN "could not save the carried connections" {`error`} and the change stays in memory
// for the next write.
//
// Safe from any thread; the changes block on disk writes (call them from a thread that may
// block). Nothing here logs a connection's settings.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::desktop {

/// The file's name in the data folder.
inline constexpr std::string_view kCarriedConnectionsFileName = "carried-connections.json";
/// The temporary file each write goes through.
inline constexpr std::string_view kCarriedConnectionsTempFileName = "carried-connections.json.tmp";
/// Where a file that did not read is kept.
inline constexpr std::string_view kCarriedConnectionsUnreadableFileName = "carried-connections.json.unreadable";
/// The largest file read.
inline constexpr std::size_t kMaxCarriedConnectionsBytes = 16U << 20U;

/// One connection a report file brought: connection `connection_id` of workspace `workspace_id`'s
/// library (the computer tenant's number for the computer's own).
struct CarriedConnectionEntry {
  std::uint64_t workspace_id = 0;
  std::string connection_id;
  tabrix::core::UtcDateTime added_at;
  friend bool operator==(const CarriedConnectionEntry&, const CarriedConnectionEntry&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<CarriedConnectionEntry>);

class CarriedConnections {
 public:
  /// The list of "carried-connections.json" in `data_folder` (see the header; blocking), dated by
  /// `clock`, written through `file_system` (null: the machine's own).
  CarriedConnections(std::filesystem::path data_folder, std::shared_ptr<const platform::Clock> clock,
                     std::shared_ptr<platform::FileSystem> file_system = nullptr);
  CarriedConnections(const CarriedConnections&) = delete;
  CarriedConnections& operator=(const CarriedConnections&) = delete;

  /// Whether connection `connection_id` (exact bytes) of `workspace_id` is listed.
  [[nodiscard]] bool is_listed(std::uint64_t workspace_id, std::string_view connection_id) const;
  /// Lists the connection, dated now, unless it is listed already (then nothing is written).
  void note(std::uint64_t workspace_id, std::string_view connection_id);
  /// Takes the connection off the list; writes only when it was listed.
  void lift(std::uint64_t workspace_id, std::string_view connection_id);
  /// Takes connection `connection_id` off the list in every workspace (a password is kept per
  /// connection id, not per workspace); writes only when one was listed.
  void lift_everywhere(std::string_view connection_id);
  /// The list as it stands.
  [[nodiscard]] std::vector<CarriedConnectionEntry> entries() const;

 private:
  /// Writes `entries_` whole; the mutex is held.
  void write_locked();

  std::filesystem::path data_folder_;
  std::shared_ptr<const platform::Clock> clock_;
  std::shared_ptr<platform::FileSystem> file_system_;
  mutable std::mutex mutex_;
  std::vector<CarriedConnectionEntry> entries_;
};

}  // namespace qvr::desktop
