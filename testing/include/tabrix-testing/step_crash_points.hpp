#pragma once
// Crash points over a write path made of a sequence of changes to files of one folder (a settings
// file, a session file, a credential file): the sequence is run over the power-loss file system
// and cut at every one of its counted file operations, then at random ones, each cut followed by a
// restart after a power loss or after a kill. After each restart fresh objects of the real code
// read the folder, and the reading must be what the clean run read after the changes that were
// acknowledged, or after the one in flight too; then the change in flight (with none in flight,
// the last change) is made again with fresh objects over the machine's own files, dropped, and
// fresh objects must read it where the clean run's same change ended, with the same files (what a
// killed writer left over removed).
//
// A change must be idempotent from where any cut leaves it (setting a value, removing an entry),
// as the change in flight is made again.
//
// Counts: `acknowledged` the changes reported done before a cut, summed over the points; `lost` the
// points whose reading is that of fewer changes than were acknowledged; `doubled` that of more
// than the one in flight; `torn` a reading the clean run never had (half a file, an unreadable
// one); `leftover` the points that left files the clean run never had, which the next change
// removed. A point whose next change fails, ends elsewhere or leaves such files is a fault.
//
// Not safe to share across threads; each run uses folders of its own under the system's temporary
// folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.hpp"

namespace qvr::platform::test {

/// How many crash points a path gets and the seed of its random ones: TABRIX_DURABILITY_POINTS
/// (else `default_points`) and TABRIX_DURABILITY_SEED (else `default_seed`). A path is cut at every
/// operation of its clean run whatever the count. Every crash harness reads its counts here, so
/// that scripts/durability sets them alike for all.
struct DurabilitySettings {
  std::uint64_t points = 0;
  std::uint64_t seed = 0;
};
[[nodiscard]] DurabilitySettings durability_settings(std::uint64_t default_points = 200,
                                                    std::uint64_t default_seed = 144);

struct DurabilityCounts {
  std::uint64_t points = 0;
  std::uint64_t acknowledged = 0;
  std::uint64_t lost = 0;
  std::uint64_t doubled = 0;
  std::uint64_t torn = 0;
  std::uint64_t leftover = 0;

  /// "durability path={name} points=… acknowledged=… lost=… doubled=… torn=… leftover=…", the line
  /// the durability script sums; every crash harness prints it.
  [[nodiscard]] std::string summary(const std::string& name) const;
};

/// Makes the `step`-th change (from 0) and says whether it was reported done.
using StepWriter = std::function<bool(std::size_t step)>;

struct StepPath {
  std::string name;
  std::size_t steps = 0;
  /// Lays out what is there before the first change, with the machine's own files (may be empty).
  std::function<void(const std::filesystem::path& root)> prepare;
  /// Fresh objects of the code under test over `files` in `root`, as a writer of the changes; it
  /// is dropped before the restart.
  std::function<StepWriter(std::shared_ptr<FileSystem> files, const std::filesystem::path& root)> open;
  /// What fresh objects of the real code read in `root`, as one text (an unreadable file must read
  /// differently from every state a clean run passes through).
  std::function<std::string(const std::filesystem::path& root)> observe;
  /// What the time a restart takes does to `root` before the change in flight is made again (a
  /// test ages the files a sweep removes once they are old); may be empty.
  std::function<void(const std::filesystem::path& root)> elapse;
};

struct StepRunResult {
  DurabilityCounts counts;
  /// How many counted file operations the clean run made.
  std::uint64_t operations = 0;
  /// One text per faulty point (the first few): what was read and expected, and the operations
  /// carried out before the cut.
  std::vector<std::string> faults;
  /// Why the path could not be run at all (its clean run failed); empty when it ran.
  std::string broken;
};

/// Runs `path` as the header says: every operation of the clean run cut under a power loss and
/// under a kill, then random cuts (either restart) up to `settings.points` in all.
[[nodiscard]] StepRunResult run_step_crash_points(const StepPath& path, const DurabilitySettings& settings);

/// The same order of cuts for a write that checks itself: `point(k, power_loss)` runs the write
/// over a fresh layer stopped at its `k`-th counted operation, restarts after a power loss or a
/// kill, checks what it finds and says whether the stop was reached (false: the write made fewer
/// than `k` operations). The cuts go k = 1, 2, ... until one is not reached, under a power loss and
/// then under a kill, then at random operations among those with random restarts (seeded by
/// `settings.seed`) until `settings.points` points ran in all. Once `failed()` says so no further
/// point runs.
struct CutPoints {
  std::uint64_t points = 0;
  /// The points of the first pass under each restart, the one that was not reached among them.
  std::uint64_t in_order_after_power_loss = 0;
  std::uint64_t in_order_after_kill = 0;
};
[[nodiscard]] CutPoints run_cut_points(const DurabilitySettings& settings,
                                       const std::function<bool(std::uint64_t k, bool power_loss)>& point,
                                       const std::function<bool()>& failed);

}  // namespace qvr::platform::test
