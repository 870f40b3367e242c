/*
 * Turns the manifest of a live result into a small JSON object, or into nothing when there is no
 * such result to describe.
 */
#include "live/live_summary.hpp"

#include <string>
#include <variant>

#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::engine {

std::optional<core::json::Value> live_result_summary(std::uint64_t version, const core::DatasetManifest* manifest,
                                                     bool latest) {
  if (manifest == nullptr) return std::nullopt;
  const auto* live = std::get_if<core::manifest_origin::LiveResult>(&manifest->origin);
  if (live == nullptr) return std::nullopt;
  core::json::Object summary;
  // One slot for each member appended below; keep the count in step when adding one.
  summary.reserve(5);
  summary.push_back_unchecked("version", version);
  // As a text: a 64-bit run id does not survive a reader that takes every number as a double.
  summary.push_back_unchecked("runId", std::to_string(live->run_id));
  summary.push_back_unchecked("createdAt", core::Rfc3339Text(manifest->created_at).view());
  // The key is written even without an expiry, with null as its value, so the object has the same
  // five members every time.
  summary.push_back_unchecked("expiresAt", manifest->expires_at
                                               ? core::json::Value(core::Rfc3339Text(*manifest->expires_at).view())
                                               : core::json::Value());
  summary.push_back_unchecked("latest", latest);
  return core::json::Value(std::move(summary));
}

}  // namespace tabrix::engine
