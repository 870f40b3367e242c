#pragma once
// The library event folder: how several running copies of the program that have one library
// folder open keep their live views (edit locks, edit requests, presence, dataset edits, engine
// change notices) in step without a shared Redis. Each copy writes the library's bus messages as
// files into the library's "events" folder and publishes on its own bus the files the others wrote.
//
// Files: one compact `BusMsg` text each, named "{:013}-{}-{:06}.json" from the wall time of writing
// in milliseconds, the writer's instance id (12 hex digits, new at every start) and its counter
// (the first file 000001; messages it passes over take no number), so names sort by time and,
// within one millisecond of one writer, by counter. A file is written under "{stem}.qvrtmp-{32 hex}"
// and put in place by an atomic replace (flushed, renamed, its folder flushed), so a reader never
// sees half of one, never takes the temporary file for an event, and a power loss leaves no empty
// event under a name. Only regular files are read: anything else at an event's name is passed
// over without a wait. Files go through the `FileSystem` given, the machine's own by default.
//
// Only the messages of the library's tenant travel: `engine` (the tenant of its event),
// `datasetEdited`, `lock`, `editRequested` and `presence`; every other kind is neither written nor
// published.
//
// Two tasks per library, spawned on strands of the runtime's executor:
// - the writer takes every message the bus delivers locally after the start and writes the ones
//   that travel, one file after the other, on the blocking pool;
// - the reader ticks every poll period on the runtime's clock (the first tick at once, missed
//   ticks caught up) and, on each tick, lists the folder on the blocking pool, deletes files last
//   written more than an hour ago (by the clock's wall time), and publishes, in name order, every
//   ".json" file it has not seen that another instance wrote; a file that does not read as a
//   message is passed over once. Files present when the sync starts are never published.
// A message the reader publishes comes back to the writer through the bus; the reader notes its
// text first in a queue of the last 512 such texts, and the writer, finding it there, does not
// write it back. Past 512 unanswered texts the oldest are forgotten and written again.
//
// The sync logs nothing and never stops on a failure (a write, a listing or a deletion that fails
// is passed over; an old file is tried again at the next tick). Both tasks end once the stop
// handle sends a value or is dropped; the writer also ends when the bus closes. A tick or a write
// that began is finished first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/file_system.hpp"
#include "platform/random.hpp"
#include "platform/watch.hpp"
#include "tabrix-api/server/server_state.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"

namespace qvr::local_api {

/// How many published texts the reader remembers for the writer.
inline constexpr std::size_t kForwardedTextsLimit = 512;
/// How old an event file may grow before any reader deletes it.
inline constexpr std::chrono::seconds kEventFileLifetime{3600};

/// The tenant a message concerns when it is one of the kinds that travel through the folder;
/// none for every other kind.
[[nodiscard]] std::optional<std::uint64_t> relayed_tenant(const tabrix::core::BusMsg& msg);

/// The name of an event file: "{millis:013}-{instance}-{counter:06}.json".
[[nodiscard]] std::string event_file_name(std::uint64_t unix_millis, std::string_view instance_id,
                                          std::uint64_t counter);

/// Starts the sync of the library of `tenant` over `events_folder` (created with its parents) on
/// `runtime` (its executor, blocking pool and clock, which must outlive the tasks), publishing on
/// `bus`. `poll_period` must be above zero. The instance id is drawn from `random`; the event files
/// are written and read through `file_system` (null: the machine's own).
///
/// Gives the stop handle, which the caller keeps while the library stays open; or the error of
/// creating the folder, and then nothing started. Blocks while it creates and lists the folder.
[[nodiscard]] std::expected<platform::WatchSender<bool>, std::error_code> start_event_sync(
    tabrix::bus::Bus bus, const tabrix::api::ServerRuntime& runtime, std::uint64_t tenant,
    std::filesystem::path events_folder, std::chrono::nanoseconds poll_period,
    std::shared_ptr<platform::Random> random = platform::entropy_random(),
    std::shared_ptr<platform::FileSystem> file_system = nullptr);

}  // namespace qvr::local_api
