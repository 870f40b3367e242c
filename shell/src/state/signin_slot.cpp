/*
 * Holds at most one sign-in's cancel sender under a mutex; put replaces it, take hands it out, and
 * close empties the slot for good.
 */
#include "shell/state/signin_slot.hpp"

#include <utility>

namespace qvr::shell {

void SigninSlot::put(platform::OneShotSender<bool> cancel) {
  std::optional<platform::OneShotSender<bool>> old(std::move(cancel));
  {
    std::lock_guard lock(mutex_);
    // Once closed, the new sender stays in old and is dropped, so a late sign-in is woken at once.
    if (!closed_) std::swap(old, cancel_);
  }
  // The dropped sender closes here, outside the lock, which wakes its sign-in.
}

void SigninSlot::close() {
  std::optional<platform::OneShotSender<bool>> old;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    old = std::exchange(cancel_, std::nullopt);
  }
}

std::optional<platform::OneShotSender<bool>> SigninSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(cancel_, std::nullopt);
}

bool SigninSlot::holds() const {
  std::lock_guard lock(mutex_);
  return cancel_.has_value();
}

}  // namespace qvr::shell
