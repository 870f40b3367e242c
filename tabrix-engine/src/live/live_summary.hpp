#pragma once
// The `live` member of report responses: which live result a reader sees, when it was made and
// until when it is kept. Built by hand, member by member, so that its order is fixed here and
// nowhere else.

#include <cstdint>
#include <optional>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"

namespace tabrix::engine {

/// The summary of the live result that `manifest` (null for none) holds, shown as `version` and
/// with `latest` as the caller decides: an object with, in this order, "version" (a number),
/// "runId" (the run id's decimal digits, as a text), "createdAt", "expiresAt" (UTC date-time texts
/// as the JSON writer writes instants; "expiresAt" null without an expiry) and "latest". Nothing
/// when there is no manifest or its rows are kept in the store rather than a live result's.
/// `manifest` is read during the call only. Pure; safe from any thread.
[[nodiscard]] std::optional<core::json::Value> live_result_summary(std::uint64_t version,
                                                                   const core::DatasetManifest* manifest, bool latest);

}  // namespace tabrix::engine
