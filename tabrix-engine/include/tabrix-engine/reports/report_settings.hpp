#pragma once
// A report's public link settings and its Embedding setting, both held on the report's entry of
// the workspace catalog and written through `update_catalog` (20 attempts; the checks run again on
// every fresh read, and each successful write sends one `catalogChanged` event).
//
// Neither makes a link token: the token, its creator and creation time, the last opening and the
// tracked recipients belong to the link's minting and are carried over untouched, so that a link
// switched off and on again opens under the same token.
//
// Both borrow `engine` until their coroutine ends and may run from many tasks and processes at
// once; the catalog's conditional write alone serialises them.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// What a manager sets on a report's public link; the rest of the link is carried over.
struct PublicLinkSettings {
  bool enabled = false;
  std::optional<core::UtcDateTime> expires_at;  ///< none: the link does not end
  std::optional<std::uint64_t> group_id;        ///< none or 0: no group
  std::uint64_t by = 0;                         ///< the acting person
};

/// Sets the public link of `report` in `tenant`'s catalog, at the engine's clock's now:
/// - an `expires_at` not later than now: Invalid "the end date has already passed", nothing read;
/// then, on each fresh catalog:
/// - a group other than 0 that the catalog lacks: NotFound "group {id}" (also when disabling);
/// - a report the catalog lacks or marks deleted: NotFound "report {report}";
/// - enabling while `core::public_blocked_by` is not empty: PublicNotAllowed with those ids;
/// - else the link becomes `enabled`, `group_id` (0 stored as none), `expires_at`, `setBy` `by`
///   and `setAt` now, with the previous record's token, `createdBy`, `createdAt`, `openedAt` and
///   recipients (none, 0, none, none and empty without one).
/// Gives a copy of the report's summary as written. Other errors as `update_catalog`.
[[nodiscard]] boost::asio::awaitable<std::expected<core::ReportSummary, EngineError>> set_public_link(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, PublicLinkSettings settings);

/// Sets the Embedding setting of `report` in `tenant`'s catalog to `signed_in` and `origins`
/// (already normalised: `core::normalize_origins`), set by `by` at `at`; `signed_in` false with no
/// origins removes the setting. A report the catalog lacks or marks deleted: NotFound "report
/// {report}". Gives a copy of the report's summary as written. Other errors as `update_catalog`.
[[nodiscard]] boost::asio::awaitable<std::expected<core::ReportSummary, EngineError>> set_embed_setting(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, bool signed_in, std::vector<std::string> origins,
    std::uint64_t by, core::UtcDateTime at);

}  // namespace tabrix::engine
