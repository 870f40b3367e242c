#pragma once
// The crash-point harness: one write path of the engine driven again and again over a copy of one
// prepared library folder, each time cut at another file operation, and judged after the cut by
// the program's own code opened afresh on what the cut left.
//
// A path is five functions over a `CrashLibrary` (an engine over the routed document store on a
// shared file store in the folder): `prepare` lays out the folder once, on the machine's own
// files; `drive` runs the path's operations through the engine, noting in a `CrashLedger` which
// changes it started and which the engine acknowledged; `check` looks at the reopened library and
// notes in `CrashFindings` what it sees of each change and what it cannot read; `next_write`
// writes once more; `read_back` reads everything back after it. The harness runs, for each crash
// point:
// 1. a fresh copy of the prepared folder, a power-loss layer over it (power_loss_file_system.hpp),
//    stopped at the point's operation `k`, and `drive` over a library on that layer;
// 2. the layer dropped with the library, the folder restarted after a power loss, or for some
//    points after a kill (every byte the system had kept);
// 3. a library of fresh objects over the machine's own files, its clock a minute on: `check`, the
//    maintenance sweep (`sweep`: by default the store's removal of what stopped writers left, at
//    any age), a look for the store's own files that the sweep left, and `next_write`;
// 4. that library dropped and another of fresh objects opened, its clock a minute past the last:
//    `read_back`. What a cut leaves may read well until the next write builds on it (a number the
//    next write steps over, a file it names), and what the writing library holds in memory may
//    hide what the disk says, so the reading comes after the write and from nothing cached.
// The points: first the whole drive without a cut (a power loss after its last acknowledgement),
// then k = 1, 2, ... up to the drive's operation count with a power loss, the same with a kill,
// while three quarters of the budget last, and random k (seeded) for the rest: a third cut before
// a power loss, a third before a kill, and a third where operation k alone fails (EIO) and the
// drive goes on as a program that lives past a failed write does, with a power loss after it.
//
// A change acknowledged and not seen is lost; a change seen more than once is doubled; what is
// half-visible, unreadable, a change nobody made, a failed sweep, next write or read-back is torn;
// what the sweep removed, and what it left of the store's own files, is leftover (the latter also
// a failure). A point is failed when it adds to lost, doubled or torn, or leaves a store file.
//
// Runs on the calling thread; the libraries' pools have threads of their own. Not for concurrent
// use on one path: each run works in a temporary folder of its own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/step_crash_points.hpp"

namespace qvr::platform::test {
class PowerLossFileSystem;
}

namespace tabrix::engine::test {

/// The instant the drive's library's manual clock stands at: far past the machine's own clock, so
/// that every file the drive writes is old by the engine's clock and a clean-up that removes
/// unreferenced files by age removes them.
[[nodiscard]] std::chrono::system_clock::time_point crash_library_start();
/// The instant the reopened library's clock stands at: a minute after the drive's, as a program
/// restarted after a crash would be. A dataset lease of the cut drive (30 seconds) has lapsed by
/// then, so the reopened program does not wait on a holder that is gone; an edit lock (5 minutes)
/// is still held.
[[nodiscard]] std::chrono::system_clock::time_point crash_library_reopened();

/// An engine over the routed document store on a shared file store in `root`, whose file
/// operations go through `file_system` (null: the machine's own): what a driver and a check work
/// with. Its blocking pool has one thread; its clock is manual, at `start`; its randomness is
/// seeded by `seed`. Everything is built anew for each library and stopped with it.
class CrashLibrary {
 public:
  CrashLibrary(const std::filesystem::path& root, std::shared_ptr<qvr::platform::FileSystem> file_system,
               const EngineSettings& settings, std::uint64_t seed,
               std::chrono::system_clock::time_point start = crash_library_start());
  ~CrashLibrary();
  CrashLibrary(const CrashLibrary&) = delete;
  CrashLibrary& operator=(const CrashLibrary&) = delete;

  /// Runs `a` on the library's io_context to its end. While nothing at all happens for a tenth of
  /// a second and no call is under way on the pool (a writer waiting for a lease whose holder is
  /// gone, for a deadline on the clock), the clock moves on ten seconds, as it would for a program
  /// that waits: the manual clock never moves by itself, and a wait measured on it would never
  /// end. A slow file call never moves it.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    if constexpr (std::is_void_v<T>) {
      run_to_end(std::move(a));
    } else {
      std::optional<T> out;
      run_to_end(store::test::detail::keep_result(std::move(a), out));
      return std::move(*out);
    }
  }
  void run_to_end(boost::asio::awaitable<void> a);

  std::filesystem::path root;
  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::ManualClock> clock;
  std::shared_ptr<qvr::platform::BlockingPool> pool;
  std::shared_ptr<store::SharedFileStore> files;
  store::DocumentStore store;
  std::shared_ptr<Engine> engine;
};

/// What a drive started and what of it the engine acknowledged, in order. A change is named by a
/// text of the path's own ("report 12 version 3"), the same in the drive and in the check.
class CrashLedger {
 public:
  /// The drive is about to ask for `change`.
  void attempt(std::string change);
  /// The engine answered success for `change` (attempted first when it was not).
  void acknowledge(const std::string& change);

  [[nodiscard]] const std::vector<std::string>& attempted() const noexcept { return attempted_; }
  [[nodiscard]] const std::vector<std::string>& acknowledged() const noexcept { return acknowledged_; }
  [[nodiscard]] bool was_attempted(std::string_view change) const;
  [[nodiscard]] bool was_acknowledged(std::string_view change) const;

 private:
  std::vector<std::string> attempted_;
  std::vector<std::string> acknowledged_;
};

/// What a check saw after one cut. The harness judges the counts against the ledger; the other
/// findings are the check's own judgement.
class CrashFindings {
 public:
  /// `change` is present `times` more times in the reopened library. A change the check knows is
  /// superseded by a later one it saw (an overwritten name) it reports as seen once.
  void saw(const std::string& change, std::uint64_t times = 1);
  /// Something half-visible or unreadable: a listing that fails, a document that does not read.
  void torn(std::string what);
  /// An acknowledged change the check found missing in a way `saw` cannot say.
  void lost(std::string what);
  /// A change found applied twice in a way `saw` cannot say.
  void doubled(std::string what);

  [[nodiscard]] const std::map<std::string, std::uint64_t>& seen() const noexcept { return seen_; }
  [[nodiscard]] const std::vector<std::string>& torn_findings() const noexcept { return torn_; }
  [[nodiscard]] const std::vector<std::string>& lost_findings() const noexcept { return lost_; }
  [[nodiscard]] const std::vector<std::string>& doubled_findings() const noexcept { return doubled_; }

 private:
  std::map<std::string, std::uint64_t> seen_;
  std::vector<std::string> torn_;
  std::vector<std::string> lost_;
  std::vector<std::string> doubled_;
};

/// One write path under the harness. All but `sweep` and `settings` are required.
struct CrashPath {
  /// The path's name in the summary line ("report-save"): no spaces.
  std::string name;
  /// Lays out the folder every point starts from, on the machine's own files; it counts as durable.
  std::function<void(CrashLibrary&)> prepare;
  /// Runs the path's operations, noting them in the ledger. Must not throw; a failed operation
  /// (the cut makes every later file operation fail) is simply not acknowledged.
  std::function<void(CrashLibrary&, CrashLedger&)> drive;
  /// Looks at the reopened library; runs before the sweep.
  std::function<void(CrashLibrary&, const CrashLedger&, CrashFindings&)> check;
  /// Writes once more through the engine: empty on success, else what failed.
  std::function<std::string(CrashLibrary&, const CrashLedger&)> next_write;
  /// After the next write, on a library of fresh objects: reads everything back as a reader after
  /// it would (every listing and each thing it lists, every version kept, the siblings of what was
  /// written): empty when all of it reads and tells of what the ledger and the next write did,
  /// else what failed.
  std::function<std::string(CrashLibrary&, const CrashLedger&)> read_back;
  /// The maintenance sweep of the reopened library: how many files it removed, or what failed.
  /// None: the store's `remove_leftovers` over the whole store at age 0.
  std::function<std::expected<std::uint64_t, std::string>(CrashLibrary&)> sweep = {};
  /// The engine settings of every library of the path.
  EngineSettings settings = {};
};

/// One step of a drive that moves a path's state along a line of states: the step's change, what
/// runs it, and the path's state once it took effect. For a step of several writes, the states the
/// path may show while it is half done (`midway`): a repeat of the step would complete them, so a
/// cut there loses nothing that was acknowledged.
struct CrashStep {
  std::string change;
  /// Runs the step through the engine: true when the engine acknowledged it.
  std::function<bool(CrashLibrary&)> run;
  std::string state;
  std::vector<std::string> midway = {};
};

/// A path whose drive is a line of steps, each run once the one before it was acknowledged, and
/// whose check compares the reopened library's state (`observe`: a text of the path's own, the
/// same for the same state) with the states of the line: it must be the state after the
/// acknowledged steps, after the one step asked for beyond them, or midway through that one. The
/// steps the state tells of count as seen; a state the line never passes through is torn.
struct SteppedPath {
  std::string name;
  std::function<void(CrashLibrary&)> prepare;
  /// The state `prepare` leaves.
  std::string prepared_state;
  std::vector<CrashStep> steps;
  /// The state of the reopened library, or what could not be read (torn).
  std::function<std::expected<std::string, std::string>(CrashLibrary&)> observe;
  std::function<std::string(CrashLibrary&, const CrashLedger&)> next_write;
  /// After the next write, on a library of fresh objects, `observe` must read still; this gets the
  /// state it read and reads back the rest: empty when that state tells of the next write and
  /// everything else reads, else what failed.
  std::function<std::string(CrashLibrary&, const CrashLedger&, const std::string& state)> read_back;
  std::function<std::expected<std::uint64_t, std::string>(CrashLibrary&)> sweep = {};
  EngineSettings settings = {};
};

/// The `CrashPath` that drives and checks `path` as `SteppedPath` says.
[[nodiscard]] CrashPath stepped_crash_path(SteppedPath path);

/// How many points and from which seed.
struct CrashSettings {
  /// Crash points per path; the whole uncut drive counts as one.
  std::uint64_t points = 200;
  std::uint64_t seed = 20270101;
  /// Stands between the drive and the power-loss layer when set: a test's deliberately broken file
  /// system, to show that the harness finds what it breaks. Gets the layer, gives what the store
  /// is to use.
  std::function<std::shared_ptr<qvr::platform::FileSystem>(std::shared_ptr<qvr::platform::test::PowerLossFileSystem>)>
      wrap;
  /// Whether the points in order make each operation alone fail (EIO) while the drive goes on,
  /// with a power loss after it, instead of cutting there: for a path whose writers must not count
  /// a write done that failed, even where the failed write left its change in place.
  bool failures_in_order = false;
  /// Whether the run prints its summary line: a run that shows a broken file system is found
  /// keeps its counts out of what scripts/durability adds up.
  bool print_summary = true;

  /// `points` from TABRIX_DURABILITY_POINTS and `seed` from TABRIX_DURABILITY_SEED when they hold
  /// numbers, else the defaults above.
  [[nodiscard]] static CrashSettings from_environment();
};

/// The counts of one path's run: the summary line's counts (`summary(name)` gives the line) and
/// the points that failed.
struct CrashTally : qvr::platform::test::DurabilityCounts {
  /// Points that failed.
  std::uint64_t failed_points = 0;
  /// The drive's operation count without a cut.
  std::uint64_t operations = 0;
  /// The first few failed points, each with what was wrong and the operations carried out before
  /// the cut.
  std::vector<std::string> failures;

  /// Whether no point failed.
  [[nodiscard]] bool clean() const noexcept { return failed_points == 0; }
};

/// The counts for a failure message ("200 points, 195 acknowledged, 0 lost, ..."): never in
/// the summary line's form, which scripts/durability would add up a second time.
[[nodiscard]] std::string crash_counts(const CrashTally& tally);

/// Runs `path` over `settings.points` crash points (see the header comment) and prints its summary
/// line on standard output (unless `settings.print_summary` is false). A driver that acknowledges nothing without a cut, or a check that
/// fails without one, fails the first point like any other.
[[nodiscard]] CrashTally run_crash_points(const CrashPath& path, const CrashSettings& settings = CrashSettings::from_environment());

}  // namespace tabrix::engine::test
