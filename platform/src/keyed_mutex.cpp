/*
 * Gives each 64-bit key its own async mutex, made on first use and dropped when its last user
 * leaves. A KeyedMutexUse counts one user of an entry in the shared map, and the guard that lock
 * returns carries both that use and the hold on the entry's mutex. The map's own std::mutex covers
 * only lookups and counts, and is not held across a co_await.
 */
#include "platform/keyed_mutex.hpp"

#include <mutex>
#include <unordered_map>

namespace qvr::platform {

namespace detail {

struct KeyedMutexEntry {
  AsyncMutex mutex;
  std::size_t users = 0;  // guarded by the state's mutex
};

struct KeyedMutexState {
  mutable std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<KeyedMutexEntry>> entries;
};

KeyedMutexUse::KeyedMutexUse(std::shared_ptr<KeyedMutexState> state, std::uint64_t key)
    : state_(std::move(state)), key_(key) {
  std::lock_guard lock(state_->mutex);
  auto& entry = state_->entries[key];
  if (!entry) entry = std::make_shared<KeyedMutexEntry>();
  ++entry->users;
  entry_ = entry;
}

KeyedMutexUse& KeyedMutexUse::operator=(KeyedMutexUse&& other) noexcept {
  if (this != &other) {
    leave();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
    key_ = other.key_;
  }
  return *this;
}

void KeyedMutexUse::leave() noexcept {
  if (!state_ || !entry_) return;
  std::lock_guard lock(state_->mutex);
  if (--entry_->users == 0) state_->entries.erase(key_);
  entry_.reset();
  state_.reset();
}

AsyncMutex& KeyedMutexUse::mutex() const { return entry_->mutex; }

}  // namespace detail

KeyedAsyncMutex::KeyedAsyncMutex() : state_(std::make_shared<detail::KeyedMutexState>()) {}

asio::awaitable<KeyedMutexGuard> KeyedAsyncMutex::lock(std::uint64_t key) {
  // Counted before the wait, so a waiter keeps the entry in the map: with one holder and one
  // waiter on key 7, users is 2, and the holder's leaving makes it 1 without erasing.
  detail::KeyedMutexUse use(state_, key);
  AsyncMutexGuard guard = co_await use.mutex().lock();
  co_return KeyedMutexGuard(std::move(use), std::move(guard));
}

std::size_t KeyedAsyncMutex::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace qvr::platform
