#pragma once
// A saved query as lists show it (GET "/saved-queries", GET "/query/catalog"), with the caller's
// rights on it.
//
// A plain function over what it is given; it keeps no state and is safe to call from any thread.

#include <cstdint>

#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

/// Whether `principal` may see a saved query in `folder` owned by `owner`: every shared one, and
/// one in "mine" only when it is the principal's own.
[[nodiscard]] bool saved_query_visible(core::SavedQueryFolder folder, std::uint64_t owner,
                                       const core::Principal& principal) noexcept;

/// A saved query as lists show it, with the caller's rights: {"savedQueryId", "name", "folder"
/// ("shared" or "mine"), "ownerUserId", "updatedAt" (RFC 3339 UTC, "Z", 0/3/6/9 fraction digits),
/// "canSave", "canDelete"} in that order.
///
/// Rights: a query in "mine" may be saved and deleted by its owner only. A shared query seen through
/// a public link is never saved, and deleted by its owner only. Otherwise a shared query is deleted
/// by its owner or by an admin or owner of `tenant`, and saved by an admin or owner of `tenant`, or
/// by its owner while the owner is an editor or above there (without a membership of `tenant`,
/// while `tenant` is among the person's `tenants`).
[[nodiscard]] core::json::Value saved_query_summary(const core::SavedQuerySummary& query,
                                                    const core::Principal& principal, std::uint64_t tenant);

}  // namespace tabrix::api
