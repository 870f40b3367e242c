#pragma once
// Pieces of the checks of a query text that several commands share: whether its findings keep it
// from being clear, and the refusal a text check gives. Pure; safe from any thread.

#include <concepts>
#include <span>
#include <string>

#include "qvr-connect/desktop/command_result.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"

namespace qvr::desktop {

/// Whether some finding has the severity "review", which keeps a text from being clear.
[[nodiscard]] bool has_review_finding(std::span<const qvr::connect::Finding> findings) noexcept;

/// "invalidText" with `message` as it is.
[[nodiscard]] qvr::connect::CmdError invalid_text_error(std::string message);

/// "invalidText" with the failure's own message (a binding or connector error).
template <class E>
  requires requires(const E& e) {
    { e.message } -> std::convertible_to<std::string>;
  }
[[nodiscard]] qvr::connect::CmdError invalid_text_error(const E& failure) {
  return invalid_text_error(std::string(failure.message));
}

}  // namespace qvr::desktop
