#pragma once
// The slot of the browser sign-in under way: at most one cancel signal, which a new sign-in
// replaces. Replacing drops the old sender, which its waiting sign-in reads as cancelled. A program
// that stops closes the slot, so that no sign-in's listener keeps it waiting for a browser.
//
// Safe from any thread; the lock is held only to swap the sender.

#include <mutex>
#include <optional>

#include "platform/oneshot.hpp"

namespace qvr::shell {

class SigninSlot {
 public:
  /// Puts `cancel` in, dropping the signal that was there; once the slot is closed, drops
  /// `cancel` instead.
  void put(platform::OneShotSender<bool> cancel);
  /// Drops the signal that is there, and every one put in later.
  void close();
  /// Takes the signal out, leaving the slot empty; none when it was empty.
  [[nodiscard]] std::optional<platform::OneShotSender<bool>> take();
  [[nodiscard]] bool holds() const;

 private:
  mutable std::mutex mutex_;
  std::optional<platform::OneShotSender<bool>> cancel_;
  bool closed_ = false;
};

}  // namespace qvr::shell
