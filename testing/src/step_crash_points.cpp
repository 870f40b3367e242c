/*
 * Checks that a sequence of changes to a folder survives being cut off at any file operation. A
 * clean run first records what the folder reads as and which names it holds after each change.
 * Then a fresh copy of the prepared folder is run up to a chosen operation, restarted as after a
 * power loss or a kill, and compared with those records; if that agrees, a change is made again to
 * see that work can go on. run_cut_points drives the same kind of search for a test that brings
 * its own check.
 */
#include "tabrix-testing/step_crash_points.hpp"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "tabrix-testing/power_loss_file_system.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::platform::test {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

constexpr std::size_t kFaultsKept = 5;

// Falls back to `otherwise` when the variable is unset, empty or has something after the number,
// such as 12x.
std::uint64_t variable_or(const char* name, std::uint64_t otherwise) {
  const char* set = std::getenv(name);
  if (set == nullptr || *set == '\0') return otherwise;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(set, &end, 10);
  return *end == '\0' ? value : otherwise;
}

Names names_in(const fs::path& root) {
  Names names;
  for (auto& [name, bytes] : folder_contents(root)) names.insert(name);
  return names;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

// A fresh copy of the prepared folder at `to`.
void copy_prepared(const fs::path& prepared, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(prepared, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// run_clean has to succeed before run_point is called, since the recorded readings and names are
// indexed by the number of changes. `path_` is a reference, so the StepPath must outlive the
// runner.
class StepRunner {
 public:
  StepRunner(const StepPath& path, const fs::path& work) : path_(path), prepared_(work / "prepared"), at_(work / "at") {
    fs::create_directories(prepared_);
    if (path_.prepare) path_.prepare(prepared_);
  }

  // The clean run's readings after each change and every name it had; false when a change failed.
  bool run_clean(StepRunResult& result) {
    copy_prepared(prepared_, at_);
    auto layer = std::make_shared<PowerLossFileSystem>(at_);
    // Entry 0 is the prepared folder before any change, so entry i belongs to i finished changes.
    readings_.push_back(path_.observe(at_));
    names_.push_back(names_in(at_));
    {
      StepWriter writer = path_.open(layer, at_);
      for (std::size_t i = 0; i < path_.steps; ++i) {
        if (!writer(i)) {
          result.broken = "change " + std::to_string(i) + " failed without a cut:" + joined(layer->journal());
          return false;
        }
        readings_.push_back(path_.observe(at_));
        names_.push_back(names_in(at_));
      }
    }
    // Read after the writer is gone, so operations made while it closes are counted as cut points
    // too.
    result.operations = layer->operations();
    for (const Names& names : names_) known_.insert(names.begin(), names.end());
    return true;
  }

  void run_point(std::uint64_t k, bool power_loss, StepRunResult& result) {
    copy_prepared(prepared_, at_);
    auto layer = std::make_shared<PowerLossFileSystem>(at_);
    layer->stop_at(k);
    std::size_t acknowledged = 0;
    std::string fault;
    {
      StepWriter writer = path_.open(layer, at_);
      for (; acknowledged < path_.steps; ++acknowledged) {
        const bool done = writer(acknowledged);
        // Asked before `done`: a change during which the cut fell is not acknowledged, whatever
        // the writer returned, and may be found either made or not made.
        if (layer->stopped()) break;
        if (!done) {
          fault = "change " + std::to_string(acknowledged) + " failed before the cut";
          break;
        }
      }
    }
    const std::vector<std::string> journal = layer->journal();
    power_loss ? layer->restart_after_power_loss() : layer->restart_after_kill();
    DurabilityCounts& counts = result.counts;
    ++counts.points;
    counts.acknowledged += acknowledged;

    const std::string seen = path_.observe(at_);
    const bool sound = seen == readings_[acknowledged] ||
                       (acknowledged < path_.steps && seen == readings_[acknowledged + 1]);
    // With 2 changes acknowledged, readings 2 and 3 are sound. A match with 0 or 1 means an
    // acknowledged change was lost, a match with 4 or later counts as doubled, and no match at all
    // as torn.
    if (!sound) {
      std::size_t j = 0;
      while (j < readings_.size() && readings_[j] != seen) ++j;
      if (j == readings_.size()) {
        ++counts.torn;
      } else if (j < acknowledged) {
        ++counts.lost;
      } else {
        ++counts.doubled;
      }
      fault = "read " + seen + " where " + std::to_string(acknowledged) + " changes were acknowledged (" +
              readings_[acknowledged] + ")";
    }
    // Names the clean run did not have at any point are counted but are no fault by themselves;
    // `finish` decides whether they outlast the next write.
    Names strays;
    for (const std::string& name : names_in(at_))
      if (!known_.contains(name)) strays.insert(name);
    if (!strays.empty()) ++counts.leftover;

    if (fault.empty()) fault = finish(acknowledged);
    // Faults beyond the first kFaultsKept are not described, while the counts go on.
    if (!fault.empty() && result.faults.size() < kFaultsKept)
      result.faults.push_back(path_.name + ", cut at operation " + std::to_string(k) + " then " +
                              (power_loss ? "a power loss" : "a kill") + ": " + fault + "; operations:" +
                              joined(journal));
  }

 private:
  // The change in flight made again with fresh objects over the machine's own files, or with none
  // in flight the last change again (what a cut after it left must take a next write too): why it
  // did not end where the clean run's same change did; empty when it did.
  std::string finish(std::size_t from) {
    if (path_.elapse) path_.elapse(at_);
    if (path_.steps == 0) return {};
    // With 3 steps and all 3 acknowledged there is no change in flight, so change 2 is made again.
    // Its expected end is entry 3 in either case.
    from = std::min(from, path_.steps - 1);
    {
      StepWriter writer = path_.open(real_file_system(), at_);
      if (!writer(from)) return "change " + std::to_string(from) + " failed after the restart";
    }
    const std::size_t end = from + 1;
    if (const std::string reading = path_.observe(at_); reading != readings_[end])
      return "change " + std::to_string(from) + " made again read " + reading + " instead of " + readings_[end];
    if (const Names left = names_in(at_); left != names_[end]) {
      std::string names;
      for (const std::string& name : left)
        if (!names_[end].contains(name)) names += " " + name;
      return "change " + std::to_string(from) + " made again left" +
             (names.empty() ? std::string(" fewer files") : names);
    }
    return {};
  }

  const StepPath& path_;
  fs::path prepared_;
  fs::path at_;
  /// What the clean run read, and the names it had, after each number of changes.
  std::vector<std::string> readings_;
  std::vector<Names> names_;
  /// Every name the clean run had at any point.
  Names known_;
};

}  // namespace

DurabilitySettings durability_settings(std::uint64_t default_points, std::uint64_t default_seed) {
  return {variable_or("TABRIX_DURABILITY_POINTS", default_points), variable_or("TABRIX_DURABILITY_SEED", default_seed)};
}

std::string DurabilityCounts::summary(const std::string& name) const {
  return "durability path=" + name + " points=" + std::to_string(points) + " acknowledged=" +
         std::to_string(acknowledged) + " lost=" + std::to_string(lost) + " doubled=" + std::to_string(doubled) +
         " torn=" + std::to_string(torn) + " leftover=" + std::to_string(leftover);
}

StepRunResult run_step_crash_points(const StepPath& path, const DurabilitySettings& settings) {
  StepRunResult result;
  tabrix::core::test::TempFolder work;
  StepRunner runner(path, work.path());
  if (!runner.run_clean(result)) return result;
  // With 12 operations this makes 24 points, even if fewer were asked for. Asking for 100 adds 76
  // drawn at random below, and the seed makes the draw repeatable.
  for (const bool power_loss : {true, false})
    for (std::uint64_t k = 1; k <= result.operations; ++k) runner.run_point(k, power_loss, result);
  std::mt19937_64 random(settings.seed);
  // Zero operations would leave nothing to draw from and make the remainder below a division by
  // zero.
  while (result.counts.points < settings.points && result.operations > 0) {
    const std::uint64_t k = 1 + random() % result.operations;
    runner.run_point(k, (random() & 1) == 0, result);
  }
  return result;
}

CutPoints run_cut_points(const DurabilitySettings& settings, const std::function<bool(std::uint64_t, bool)>& point,
                         const std::function<bool()>& failed) {
  CutPoints run;
  std::uint64_t operations = 0;
  for (const bool power_loss : {true, false}) {
    std::uint64_t& in_order = power_loss ? run.in_order_after_power_loss : run.in_order_after_kill;
    for (std::uint64_t k = 1; !failed(); ++k) {
      ++run.points;
      ++in_order;
      // The number of operations is not known here, so `point` tells it by returning false: false
      // at 9 means 8 operations. That last call is counted in the totals as well, and the second
      // pass sets the number the random draw uses.
      if (!point(k, power_loss)) {
        operations = k - 1;
        break;
      }
    }
  }
  std::mt19937_64 random(settings.seed);
  while (run.points < settings.points && operations > 0 && !failed()) {
    const std::uint64_t k = 1 + random() % operations;
    ++run.points;
    point(k, (random() & 1) == 0);
  }
  return run;
}

}  // namespace qvr::platform::test
