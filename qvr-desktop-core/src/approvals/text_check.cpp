/*
 * Tells whether a scan's findings include one that asks for a person's review, and builds the
 * "invalidText" refusal that text checks return.
 */
#include "approvals/text_check.hpp"

#include <algorithm>

#include "approvals/cmd_errors.hpp"

namespace qvr::desktop {

bool has_review_finding(std::span<const qvr::connect::Finding> findings) noexcept {
  return std::ranges::any_of(findings, [](const qvr::connect::Finding& f) { return f.severity == "review"; });
}

qvr::connect::CmdError invalid_text_error(std::string message) {
  return approvals_error("invalidText", std::move(message));
}

}  // namespace qvr::desktop
