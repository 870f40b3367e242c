#include "approvals/text_check.hpp"

#include <algorithm>

#include "approvals/cmd_errors.hpp"

namespace qvr::desktop {

bool has_review_finding(std::span<const tabrix::core::Finding> findings) noexcept {
  return std::ranges::any_of(findings, [](const tabrix::core::Finding& f) { return f.severity == "review"; });
}

tabrix::core::CmdError invalid_text_error(std::string message) {
  return approvals_error("invalidText", std::move(message));
}

}  // namespace qvr::desktop
