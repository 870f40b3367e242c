/*
 * Wraps another object store and makes chosen writes fail, pause, stop or end the process. Each
 * write goes through draw, which counts it, runs the Before hooks and spends one unit of the write
 * budget; only then is the inner store called, and the After hooks follow. The hooks live in one
 * list under hooks_mutex_, and hooks_changed_ links a writer held at a hook with the threads that
 * wait for it or release it.
 */
#include "tabrix-store/fault_injecting_store.hpp"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

namespace tabrix::store {

// A star matches any run of characters, slashes and the empty run included. On a mismatch the last
// star takes one more character: "*ab" on "aab" fails at the second a, resumes from there and
// matches.
bool hook_pattern_matches(std::string_view pattern, std::string_view path) noexcept {
  // Iterative glob with one backtrack point: linear in practice, never recursive.
  std::size_t p = 0, s = 0, star = std::string_view::npos, resume = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = s;
    } else if (p < pattern.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

FaultInjectingStore::FaultInjectingStore(std::shared_ptr<ObjectStore> inner)
    : ForwardingStore("FaultInjectingStore", std::move(inner)) {}

void FaultInjectingStore::set_write_budget(std::optional<std::uint64_t> writes) {
  // -1 stands for no limit, so values are clamped to INT64_MAX before the cast; otherwise a huge
  // budget could turn negative and read as unlimited.
  budget_.store(writes ? static_cast<std::int64_t>(std::min<std::uint64_t>(*writes, INT64_MAX)) : -1);
}

std::optional<std::uint64_t> FaultInjectingStore::writes_left() const {
  std::int64_t b = budget_.load();
  if (b < 0) return std::nullopt;
  return static_cast<std::uint64_t>(b);
}

void FaultInjectingStore::add_hook(HookPoint point) {
  std::lock_guard lock(hooks_mutex_);
  std::erase_if(hooks_, [&](const ArmedHook& h) { return h.point.name == point.name; });
  hooks_.push_back(ArmedHook{std::move(point)});
}

void FaultInjectingStore::release_hook(std::string_view name) {
  {
    std::lock_guard lock(hooks_mutex_);
    for (ArmedHook& h : hooks_)
      if (h.point.name == name) h.released = true;
  }
  hooks_changed_.notify_all();
}

bool FaultInjectingStore::wait_for_hook(std::string_view name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(hooks_mutex_);
  // The condition is tested before the first wait, so a hook reached earlier returns true at once;
  // a name that is never armed runs into the timeout and gives false.
  return hooks_changed_.wait_for(lock, timeout, [&] {
    return std::ranges::any_of(hooks_, [&](const ArmedHook& h) { return h.point.name == name && h.reached; });
  });
}

namespace {

ObjectStoreError injected_fault(const ObjectPath& path) {
  return ObjectStoreError::generic("FaultInjectingStore", fmt::format("injected fault on write to {}", path.as_str()));
}

}  // namespace

std::expected<void, ObjectStoreError> FaultInjectingStore::pass_hooks(const ObjectPath& path, HookPoint::When when) {
  bool fail = false;
  std::unique_lock lock(hooks_mutex_);
  for (std::size_t i = 0; i < hooks_.size(); ++i) {
    // A hook fires once, and one released before a writer reaches it does not fire.
    if (hooks_[i].point.when != when || hooks_[i].reached || hooks_[i].released) continue;
    if (!hook_pattern_matches(hooks_[i].point.pattern, path.as_str())) continue;
    // With skip 2 the first two matches pass (0 < 2, 1 < 2) and the third fires.
    if (hooks_[i].matched++ < hooks_[i].point.skip) continue;
    // _exit runs no destructors or exit handlers and flushes no stdio buffers, so the process ends
    // as abruptly as in a crash.
    if (hooks_[i].point.action == HookPoint::Action::Exit) ::_exit(137);
    hooks_[i].reached = true;
    if (hooks_[i].point.action == HookPoint::Action::Fail) {
      // Spent at once: the write fails, no writer waits for a release.
      hooks_[i].released = true;
      fail = true;
      hooks_changed_.notify_all();
      continue;
    }
    if (hooks_[i].point.action == HookPoint::Action::Stop) {
      hooks_changed_.notify_all();
      ::raise(SIGSTOP);
      continue;
    }
    // Copied because the wait gives up the mutex, and a changed list could leave a reference into
    // it dangling.
    const std::string name = hooks_[i].point.name;
    hooks_changed_.notify_all();
    // The list may change while this writer waits; find the point again by its name.
    hooks_changed_.wait(lock, [&] {
      return std::ranges::none_of(hooks_, [&](const ArmedHook& h) { return h.point.name == name && !h.released; });
    });
  }
  if (fail) return std::unexpected(injected_fault(path));
  return {};
}

std::expected<void, ObjectStoreError> FaultInjectingStore::draw(const ObjectPath& path) {
  writes_seen_.fetch_add(1);
  if (auto passed = pass_hooks(path, HookPoint::When::Before); !passed) return passed;
  std::int64_t b = budget_.load();
  // A failed exchange reloads b, so concurrent writers cannot spend the same unit. A budget of 2
  // goes 2, 1, 0, and the third write fails. A write failed by a Before hook does not get here and
  // costs nothing.
  while (b != -1) {
    if (b == 0) return std::unexpected(injected_fault(path));
    if (budget_.compare_exchange_weak(b, b - 1)) break;
  }
  return {};
}

std::expected<PutResult, ObjectStoreError> FaultInjectingStore::put(const ObjectPath& path, std::string_view bytes,
                                                                    const PutMode& mode) {
  if (auto drawn = draw(path); !drawn) return std::unexpected(std::move(drawn.error()));
  auto put = inner().put(path, bytes, mode);
  // Runs whether or not the inner put succeeded; a failing After hook hides a write that may
  // already be in place.
  if (auto passed = pass_hooks(path, HookPoint::When::After); !passed)
    return std::unexpected(std::move(passed.error()));
  return put;
}

std::vector<DeleteResult> FaultInjectingStore::delete_stream(std::vector<DeleteResult> paths) {
  // Paths within the budget go to the inner store together; the rest fail in their places.
  std::vector<DeleteResult> allowed;
  std::vector<std::size_t> allowed_at;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Entries that come in as errors stay as they are and draw nothing from the budget.
    if (!paths[i]) continue;
    if (auto drawn = draw(*paths[i]); !drawn) {
      paths[i] = std::unexpected(std::move(drawn.error()));
      continue;
    }
    allowed.push_back(std::move(paths[i]));
    // Remembers where each result belongs: with a budget of 1 and three paths, only index 0 goes
    // inward, while 1 and 2 hold faults.
    allowed_at.push_back(i);
  }
  if (allowed.empty()) return paths;
  auto results = inner().delete_stream(std::move(allowed));
  for (std::size_t k = 0; k < allowed_at.size(); ++k) {
    paths[allowed_at[k]] = k < results.size() ? std::move(results[k])
                                              : DeleteResult(std::unexpected(ObjectStoreError::generic(
                                                    "FaultInjectingStore", "delete produced no result")));
    // Unlike in put, a delete that failed passes no After hooks.
    if (!paths[allowed_at[k]]) continue;
    if (auto passed = pass_hooks(*paths[allowed_at[k]], HookPoint::When::After); !passed)
      paths[allowed_at[k]] = std::unexpected(std::move(passed.error()));
  }
  return paths;
}

std::expected<void, ObjectStoreError> FaultInjectingStore::copy(const ObjectPath& from, const ObjectPath& to,
                                                                CopyMode mode) {
  if (auto drawn = draw(to); !drawn) return drawn;
  auto copied = inner().copy(from, to, mode);
  if (auto passed = pass_hooks(to, HookPoint::When::After); !passed) return passed;
  return copied;
}

std::expected<void, ObjectStoreError> FaultInjectingStore::append_lines(const ObjectPath& path, std::string_view lines) {
  if (auto drawn = draw(path); !drawn) return drawn;
  auto appended = inner().append_lines(path, lines);
  if (auto passed = pass_hooks(path, HookPoint::When::After); !passed) return passed;
  return appended;
}

}  // namespace tabrix::store
