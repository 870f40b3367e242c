/*
 * Holds small query helpers, of which only the text list comparison looks at its arguments.
 */
#include "tabrix-api/routes/query_checks.hpp"

namespace tabrix::api {

core::json::Value replay_query_summary_json(const core::ReplayQueryDoc&, const core::Principal&, std::uint64_t) {
  return {};
}

std::expected<void, ApiError> require_save_as_dataset(const core::Principal&, std::uint64_t) { return {}; }

// Length and order count: {a, b} and {b, a} differ.
bool text_lists_differ(std::span<const std::string> a, std::span<const std::string> b) noexcept {
  return !std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace tabrix::api
