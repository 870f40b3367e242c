#pragma once
// A decorator over any object store that fails writes once a budget is spent, and that stops a
// writer at named hook points: the crash, failure and pause tests of every layer above the store
// use it to stop a multi-document step at each write in turn. Points inside a file store's put are
// reached through `WriteHooks` (shared_file_store.hpp).
//
// A hook point fires once, on the first write to a path that its pattern matches after `skip`
// such writes went by, just before the write reaches the inner store or just after it returned.
// `Block` holds the writing thread until the test releases the point (a writer paused by a stall
// or a sleeping machine); `Stop` stops the whole process with SIGSTOP, as a frozen machine is, until
// something sends it SIGCONT; `Exit` ends the whole process at once with `_exit(137)`, skipping
// every destructor and flush (a writer killed between two writes); `Fail` fails that one write with
// the injected fault and lets every other pass (a store that refuses one write of a multi-document
// step: before, the write never reaches the inner store; after, it did and its answer is lost).
// Hook points are safe to add, wait for and release from any thread while writes run.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-store/forwarding_store.hpp"

namespace tabrix::store {

/// Whether `path` matches `pattern`, where "*" stands for any run of characters ("/" included)
/// and every other character for itself.
[[nodiscard]] bool hook_pattern_matches(std::string_view pattern, std::string_view path) noexcept;

/// Where a hook point stops a write, and what it does there.
struct HookPoint {
  enum class When : std::uint8_t { Before, After };
  enum class Action : std::uint8_t { Block, Stop, Exit, Fail };

  std::string name;     ///< how the test waits for and releases the point
  std::string pattern;  ///< matched against the object path of each write (`hook_pattern_matches`)
  When when = When::Before;
  Action action = Action::Block;
  std::uint64_t skip = 0;  ///< matching writes that pass before the point fires
};

class FaultInjectingStore final : public ForwardingStore {
 public:
  /// Passes everything to `inner`; no budget until one is set.
  explicit FaultInjectingStore(std::shared_ptr<ObjectStore> inner);

  /// Lets `writes` more writes through (puts, appends, each path of a delete, copies; a rename is a copy and
  /// a delete), then fails every later one with the Generic error of "FaultInjectingStore"
  /// "injected fault on write to {path}" without touching `inner`. Nothing: no limit.
  void set_write_budget(std::optional<std::uint64_t> writes);
  /// The writes still allowed; nothing when there is no limit.
  [[nodiscard]] std::optional<std::uint64_t> writes_left() const;

  /// Arms `point`; a point of the same name replaces it.
  void add_hook(HookPoint point);
  /// Lets the writer blocked at `name` go on, and lets every later write pass it (a point not yet
  /// reached never fires).
  void release_hook(std::string_view name);
  /// Waits up to `timeout` of real time until a writer has reached `name`; whether one has.
  [[nodiscard]] bool wait_for_hook(std::string_view name, std::chrono::milliseconds timeout);
  /// Writes seen so far (puts, appends, each path of a delete, copies), including refused ones.
  [[nodiscard]] std::uint64_t writes_seen() const noexcept { return writes_seen_.load(); }

  // Writes draw from the budget; everything else passes through unchanged.
  std::expected<PutResult, ObjectStoreError> put(const ObjectPath& path, std::string_view bytes,
                                                 const PutMode& mode) override;
  std::vector<DeleteResult> delete_stream(std::vector<DeleteResult> paths) override;
  std::expected<void, ObjectStoreError> copy(const ObjectPath& from, const ObjectPath& to,
                                             CopyMode mode) override;
  std::expected<void, ObjectStoreError> append_lines(const ObjectPath& path, std::string_view lines) override;
  // display(): "FaultInjectingStore({inner's display form})"

 private:
  struct ArmedHook {
    HookPoint point;
    std::uint64_t matched = 0;
    bool reached = false;
    bool released = false;
  };

  /// Draws one write from the budget, or gives the injected fault for `path`.
  [[nodiscard]] std::expected<void, ObjectStoreError> draw(const ObjectPath& path);
  /// Runs the hook points of `when` that a write to `path` fires; the injected fault when one of
  /// them is a `Fail` point.
  [[nodiscard]] std::expected<void, ObjectStoreError> pass_hooks(const ObjectPath& path, HookPoint::When when);

  /// -1: no limit.
  std::atomic<std::int64_t> budget_{-1};
  std::atomic<std::uint64_t> writes_seen_{0};
  std::mutex hooks_mutex_;
  std::condition_variable hooks_changed_;
  std::vector<ArmedHook> hooks_;
};

}  // namespace tabrix::store
