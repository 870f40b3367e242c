#pragma once
// A store decorator for tests of work that reads several documents at once: it makes reads of
// chosen paths fail, and holds the first reads of others back until every path listed before them
// in `finish_order` has been read, so that reads started together finish in that order. A hold
// gives up after ten seconds of real time and says so in `held_too_long` (the reads it waited for
// never came). Every held read keeps a thread of the store's pool: give it a pool with a thread
// for each hold and one more.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-store/forwarding_store.hpp"

namespace tabrix::api::test {

class SteeredStore final : public store::ForwardingStore {
 public:
  explicit SteeredStore(std::shared_ptr<store::ObjectStore> inner) : ForwardingStore("SteeredStore", std::move(inner)) {}

  std::expected<store::GetResult, store::ObjectStoreError> get(const store::ObjectPath& path,
                                                               const store::GetOptions& options) override {
    using namespace std::chrono_literals;
    const std::string key(path.as_str());
    {
      std::unique_lock lock(mutex_);
      if (failing.contains(key)) return std::unexpected(store::ObjectStoreError::generic("SteeredStore", "read refused"));
      const auto held = std::ranges::find(finish_order, key);
      if (held != finish_order.end() && !read_.contains(key)) {
        const std::vector<std::string> before(finish_order.begin(), held);
        const bool ready = changed_.wait_for(lock, 10s, [&] {
          return std::ranges::all_of(before, [&](const std::string& p) { return read_.contains(p); });
        });
        if (!ready) held_too_long = true;
      }
    }
    auto got = ForwardingStore::get(path, options);
    {
      std::lock_guard lock(mutex_);
      if (read_.insert(key).second) finished.push_back(key);
    }
    changed_.notify_all();
    return got;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    failing.clear();
    finish_order.clear();
    finished.clear();
    read_.clear();
    held_too_long = false;
  }

  // Set by the test while no request runs.
  std::set<std::string> failing;
  std::vector<std::string> finish_order;
  /// Each path once, in the order its first read finished.
  std::vector<std::string> finished;
  bool held_too_long = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> read_;
};

}  // namespace tabrix::api::test
