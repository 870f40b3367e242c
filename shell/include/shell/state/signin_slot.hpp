#pragma once
// The slot of the browser sign-in under way: at most one cancel signal, which a new sign-in
// replaces. Replacing drops the old sender, which its waiting sign-in reads as cancelled.
//
// Safe from any thread; the lock is held only to swap the sender.

#include <mutex>
#include <optional>

#include "platform/oneshot.hpp"

namespace qvr::shell {

class SigninSlot {
 public:
  /// Puts `cancel` in, dropping the signal that was there.
  void put(platform::OneShotSender<bool> cancel);
  /// Takes the signal out, leaving the slot empty; none when it was empty.
  [[nodiscard]] std::optional<platform::OneShotSender<bool>> take();
  [[nodiscard]] bool holds() const;

 private:
  mutable std::mutex mutex_;
  std::optional<platform::OneShotSender<bool>> cancel_;
};

}  // namespace qvr::shell
