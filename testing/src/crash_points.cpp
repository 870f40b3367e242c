#include "tabrix-testing/crash_points.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/power_loss_file_system.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::engine::test {

namespace {

using qvr::platform::test::PowerLossFileSystem;

// Failed points whose story the tally keeps: enough to see a pattern, short enough to read.
constexpr std::size_t kFailuresKept = 3;
// The operations shown before a cut: the last ones, where a broken order shows.
constexpr std::size_t kJournalShown = 40;

std::uint64_t path_seed(std::uint64_t seed, std::string_view name) {
  // FNV-1a: the same name gives the same points on every machine, unlike std::hash.
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return seed ^ h;
}

void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::remove_all(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

std::expected<std::uint64_t, std::string> default_sweep(CrashLibrary& library) {
  auto removed = library.run(library.store.remove_leftovers("", std::chrono::seconds(0)));
  if (!removed) return std::unexpected(removed.error().to_string());
  return *removed;
}

// How one point is cut and restarted.
struct PointPlan {
  std::uint64_t stop_at = 0;  ///< 0: no cut
  bool power_loss = true;
  /// The operation `stop_at` alone fails (EIO) and the drive goes on, as a program that lives on
  /// past a failed write does; the power loss comes after the drive.
  bool fail_once = false;
};

std::string shown_plan(const PointPlan& plan) {
  const char* restart = plan.power_loss ? "power loss" : "kill";
  if (plan.stop_at == 0) return fmt::format("no cut, then a {}", restart);
  if (plan.fail_once) return fmt::format("operation {} alone failed, then a {} after the drive", plan.stop_at, restart);
  return fmt::format("cut at operation {}, then a {}", plan.stop_at, restart);
}

// What one point found, before it is added to the tally: its counts (`points` 1, `operations` what
// the drive carried out) and what was wrong.
struct PointOutcome {
  CrashTally counts;
  std::vector<std::string> problems;
};

void judge(const CrashLedger& ledger, const CrashFindings& findings, PointOutcome& out) {
  const auto& seen = findings.seen();
  auto times = [&](const std::string& change) {
    const auto found = seen.find(change);
    return found == seen.end() ? std::uint64_t{0} : found->second;
  };
  for (const std::string& change : ledger.attempted()) {
    const std::uint64_t n = times(change);
    if (n == 0 && ledger.was_acknowledged(change)) {
      ++out.counts.lost;
      out.problems.push_back("lost: " + change);
    } else if (n > 1) {
      ++out.counts.doubled;
      out.problems.push_back(fmt::format("doubled: {} seen {} times", change, n));
    }
  }
  for (const auto& [change, n] : seen) {
    if (!ledger.was_attempted(change)) {
      ++out.counts.torn;
      out.problems.push_back(fmt::format("torn: {} seen {} times, never asked for", change, n));
    }
  }
  const auto note = [&](const std::vector<std::string>& found, std::uint64_t& count, std::string_view kind) {
    count += found.size();
    for (const auto& what : found) out.problems.push_back(fmt::format("{}: {}", kind, what));
  };
  note(findings.lost_findings(), out.counts.lost, "lost");
  note(findings.doubled_findings(), out.counts.doubled, "doubled");
  note(findings.torn_findings(), out.counts.torn, "torn");
}

PointOutcome run_point(const CrashPath& path, const CrashSettings& settings, const std::filesystem::path& prepared,
                       const std::filesystem::path& work, const PointPlan& plan, std::uint64_t seed,
                       std::vector<std::string>& journal) {
  PointOutcome out;
  out.counts.points = 1;
  copy_folder(prepared, work);
  CrashLedger ledger;
  {
    auto layer = std::make_shared<PowerLossFileSystem>(work);
    if (plan.fail_once)
      layer->fail_at(plan.stop_at, EIO);
    else
      layer->stop_at(plan.stop_at);
    std::shared_ptr<qvr::platform::FileSystem> file_system = layer;
    if (settings.wrap) file_system = settings.wrap(layer);
    {
      CrashLibrary library(work, file_system, path.settings, seed);
      path.drive(library, ledger);
    }
    file_system.reset();
    out.counts.operations = layer->operations();
    journal = layer->journal();
    plan.power_loss ? layer->restart_after_power_loss() : layer->restart_after_kill();
  }
  out.counts.acknowledged = ledger.acknowledged().size();

  // Dropped before the read-back, so that nothing it holds in memory answers for the disk.
  std::optional<CrashLibrary> reopened(std::in_place, work, nullptr, path.settings, seed + 1, crash_library_reopened());
  CrashFindings findings;
  path.check(*reopened, ledger, findings);
  judge(ledger, findings, out);

  auto removed = path.sweep ? path.sweep(*reopened) : default_sweep(*reopened);
  if (removed) {
    out.counts.leftover += *removed;
  } else {
    ++out.counts.torn;
    out.problems.push_back("torn: the sweep fails: " + removed.error());
  }
  for (const auto& [name, bytes] : qvr::platform::test::folder_contents(work)) {
    if (store::is_internal_file_name(std::filesystem::path(name).filename().native())) {
      ++out.counts.leftover;
      out.problems.push_back("left over after the sweep: " + name);
    }
  }
  if (const std::string failed = path.next_write(*reopened, ledger); !failed.empty()) {
    ++out.counts.torn;
    out.problems.push_back("torn: the next write fails: " + failed);
    return out;
  }
  const auto later = reopened->clock->wall_now() + std::chrono::minutes(1);
  reopened.reset();
  CrashLibrary fresh(work, nullptr, path.settings, seed + 2, later);
  if (const std::string failed = path.read_back(fresh, ledger); !failed.empty()) {
    ++out.counts.torn;
    out.problems.push_back("torn: the read-back after the next write fails: " + failed);
  }
  return out;
}

std::string failure_story(const CrashPath& path, const PointPlan& plan, const PointOutcome& out,
                          const std::vector<std::string>& journal) {
  std::string story = fmt::format("{}: {}:", path.name, shown_plan(plan));
  for (const auto& problem : out.problems) story += "\n  " + problem;
  story += "\n  the operations carried out";
  const std::size_t first = journal.size() > kJournalShown ? journal.size() - kJournalShown : 0;
  if (first > 0) story += fmt::format(" (the last {} of {})", kJournalShown, journal.size());
  story += ":";
  for (std::size_t i = first; i < journal.size(); ++i) story += fmt::format("\n    {}: {}", i + 1, journal[i]);
  return story;
}

}  // namespace

std::chrono::system_clock::time_point crash_library_start() {
  // 2100-01-01T00:00:00Z
  return std::chrono::system_clock::time_point{std::chrono::seconds(4'102'444'800)};
}

std::chrono::system_clock::time_point crash_library_reopened() { return crash_library_start() + std::chrono::minutes(1); }

CrashLibrary::CrashLibrary(const std::filesystem::path& library_root,
                           std::shared_ptr<qvr::platform::FileSystem> file_system, const EngineSettings& settings,
                           std::uint64_t seed, std::chrono::system_clock::time_point start)
    : root(library_root),
      clock(std::make_shared<qvr::platform::ManualClock>(start)),
      pool(std::make_shared<qvr::platform::BlockingPool>(1)),
      files([&] {
        store::SharedFileStoreOptions options;
        options.file_system = std::move(file_system);
        auto opened = store::SharedFileStore::open(library_root, std::move(options));
        if (!opened) std::abort();  // the folder was made by the harness: only a broken machine fails here
        return std::move(*opened);
      }()),
      store(store::DocumentStore::routed(std::make_shared<store::TenantRouter>(files), pool)),
      engine(std::make_shared<Engine>(store, settings, clock, qvr::platform::seeded_random(seed))) {}

void CrashLibrary::run_to_end(boost::asio::awaitable<void> a) {
  // The clock moves only when nothing is left to run but waits on it: a file call still under way
  // on the pool (however long a loaded machine makes it) is not idleness, else a lease could run
  // out in the middle of a write that a live program would finish in time.
  constexpr auto kIdle = std::chrono::milliseconds(100);
  constexpr auto kStep = std::chrono::seconds(10);
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done) {
    if (io.run_one_for(kIdle) != 0) continue;
    if (io.stopped()) throw std::logic_error("the coroutine never ended");
    if (pool->calls_under_way() != 0 || io.poll_one() != 0) continue;
    clock->advance(kStep);
  }
  if (failure) std::rethrow_exception(failure);
}

CrashLibrary::~CrashLibrary() {
  // Whatever the drive left queued runs out (or fails) before the store and pool go.
  io.restart();
  io.poll();
}

void CrashLedger::attempt(std::string change) {
  if (!was_attempted(change)) attempted_.push_back(std::move(change));
}

void CrashLedger::acknowledge(const std::string& change) {
  attempt(change);
  if (!was_acknowledged(change)) acknowledged_.push_back(change);
}

bool CrashLedger::was_attempted(std::string_view change) const {
  return std::ranges::find(attempted_, change) != attempted_.end();
}

bool CrashLedger::was_acknowledged(std::string_view change) const {
  return std::ranges::find(acknowledged_, change) != acknowledged_.end();
}

void CrashFindings::saw(const std::string& change, std::uint64_t times) {
  if (times > 0) seen_[change] += times;
}
void CrashFindings::torn(std::string what) { torn_.push_back(std::move(what)); }
void CrashFindings::lost(std::string what) { lost_.push_back(std::move(what)); }
void CrashFindings::doubled(std::string what) { doubled_.push_back(std::move(what)); }

CrashPath stepped_crash_path(SteppedPath stepped) {
  auto line = std::make_shared<const SteppedPath>(std::move(stepped));
  CrashPath path;
  path.name = line->name;
  path.prepare = line->prepare;
  path.next_write = line->next_write;
  path.read_back = [line](CrashLibrary& library, const CrashLedger& ledger) -> std::string {
    auto observed = line->observe(library);
    if (!observed) return observed.error();
    return line->read_back(library, ledger, *observed);
  };
  path.sweep = line->sweep;
  path.settings = line->settings;
  path.drive = [line](CrashLibrary& library, CrashLedger& ledger) {
    for (const CrashStep& step : line->steps) {
      ledger.attempt(step.change);
      if (!step.run(library)) return;
      ledger.acknowledge(step.change);
    }
  };
  path.check = [line](CrashLibrary& library, const CrashLedger& ledger, CrashFindings& findings) {
    auto observed = line->observe(library);
    if (!observed) return findings.torn(observed.error());
    const auto& steps = line->steps;
    const std::size_t acknowledged = ledger.acknowledged().size();
    const std::size_t attempted = ledger.attempted().size();
    auto state_after = [&](std::size_t done) -> const std::string& {
      return done == 0 ? line->prepared_state : steps[done - 1].state;
    };
    // The latest state of the line that matches, the steps before it taken as seen: a match
    // before the acknowledged steps shows them lost, one midway shows the next step not taken.
    for (std::size_t done = attempted + 1; done-- > 0;) {
      const bool midway = done < steps.size() && std::ranges::find(steps[done].midway, *observed) != steps[done].midway.end();
      if (state_after(done) != *observed && !(midway && done < attempted)) continue;
      for (std::size_t i = 0; i < done; ++i) findings.saw(steps[i].change);
      return;
    }
    findings.torn(fmt::format("a state the steps never pass through: {} (after the {} acknowledged steps: {})",
                              *observed, acknowledged, state_after(acknowledged)));
  };
  return path;
}

CrashSettings CrashSettings::from_environment() {
  CrashSettings settings;
  const qvr::platform::test::DurabilitySettings read =
      qvr::platform::test::durability_settings(settings.points, settings.seed);
  settings.points = read.points;
  settings.seed = read.seed;
  return settings;
}

std::string crash_counts(const CrashTally& tally) {
  return fmt::format("{} points, {} acknowledged, {} lost, {} doubled, {} torn, {} leftover, {} failed", tally.points,
                     tally.acknowledged, tally.lost, tally.doubled, tally.torn, tally.leftover, tally.failed_points);
}

CrashTally run_crash_points(const CrashPath& path, const CrashSettings& settings) {
  CrashTally tally;
  core::test::TempFolder scratch;
  const std::filesystem::path prepared = scratch.path() / "prepared";
  const std::filesystem::path work = scratch.path() / "work";
  std::filesystem::create_directories(prepared);
  const std::uint64_t seed = path_seed(settings.seed, path.name);
  {
    // A seed no point's library draws from: the prepared folder's random names (chunk files named
    // by a drawn id) must not come again in the first point's drive.
    CrashLibrary library(prepared, nullptr, path.settings, seed - 1);
    path.prepare(library);
  }
  std::mt19937_64 random(seed);
  std::vector<std::string> journal;
  auto point = [&](const PointPlan& plan) {
    PointOutcome out = run_point(path, settings, prepared, work, plan, seed + tally.points, journal);
    tally.points += out.counts.points;
    tally.acknowledged += out.counts.acknowledged;
    tally.lost += out.counts.lost;
    tally.doubled += out.counts.doubled;
    tally.torn += out.counts.torn;
    tally.leftover += out.counts.leftover;
    if (!out.problems.empty()) {
      ++tally.failed_points;
      if (tally.failures.size() < kFailuresKept) tally.failures.push_back(failure_story(path, plan, out, journal));
    }
    return out;
  };

  const PointOutcome whole = point(PointPlan{0, true});
  tally.operations = whole.counts.operations;
  if (whole.counts.acknowledged == 0) {
    ++tally.failed_points;
    tally.failures.push_back(path.name + ": the drive acknowledged nothing without a cut");
  }
  const std::uint64_t n = tally.operations;
  // A quarter of the budget stays for random points, so that a drive too long for one pass in
  // order is still cut after kills and in its later operations.
  const std::uint64_t in_order = settings.points - settings.points / 4;
  if (settings.failures_in_order) {
    for (std::uint64_t k = 1; k <= n && tally.points < in_order; ++k) point(PointPlan{k, true, true});
  } else {
    for (const bool power_loss : {true, false})
      for (std::uint64_t k = 1; k <= n && tally.points < in_order; ++k) point(PointPlan{k, power_loss});
  }
  while (tally.points < settings.points && n > 0) {
    const std::uint64_t k = 1 + random() % n;
    const std::uint64_t kind = random() % 3;
    point(PointPlan{k, kind != 1, kind == 2});
  }
  if (settings.print_summary) {
    std::fputs((tally.summary(path.name) + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  return tally;
}

}  // namespace tabrix::engine::test
