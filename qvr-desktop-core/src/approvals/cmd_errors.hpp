#pragma once
// The refusals of the approvals and typed-text rules: a code, a sentence and, for the refusals
// that the web view shows in detail, a JSON value.

#include <optional>
#include <string>
#include <utility>

#include "qvr-connect/desktop/command_result.hpp"
#include "tabrix-core/json/value.hpp"

namespace qvr::desktop {

[[nodiscard]] inline qvr::connect::CmdError approvals_error(std::string code, std::string message,
                                                            std::optional<tabrix::core::json::Value> detail = {}) {
  return qvr::connect::CmdError{std::move(code), std::move(message), std::nullopt, std::nullopt, std::move(detail)};
}

}  // namespace qvr::desktop
