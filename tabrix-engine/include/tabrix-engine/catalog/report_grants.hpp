#pragma once
// The grants one person holds on the reports of a workspace, as the catalog keeps them: each
// report's entry maps user ids to that user's grant. Only these direct grants: what reaches the
// person through a group (`groupGrants`) or a folder is weighed by the sharing rules, not listed
// here.
//
// Two readings of the same list. Listing and removal want every grant the person holds, a lapsed
// one included, since it still sits in the catalog until someone takes it off; an access decision
// wants only the grants that still hold.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// One grant a person holds on one report. The grant's guest share is not carried.
struct UserReportGrant {
  std::uint64_t report_id = 0;
  std::uint64_t user_id = 0;  ///< the person holding the grant (the one asked for, where one is)
  std::uint64_t granted_by = 0;
  std::optional<core::UtcDateTime> expires_at;  ///< none: the grant does not lapse
  core::AccessLevel mode = core::AccessLevel::View;
  friend bool operator==(const UserReportGrant&, const UserReportGrant&) = default;
};

/// Whether a grant that lapses at `expires_at` still holds at `at`: it lapses at that very
/// instant, as every expiry of the system does.
[[nodiscard]] bool grant_holds_at(const std::optional<core::UtcDateTime>& expires_at, const core::UtcDateTime& at) noexcept;

/// The person's grants in `catalog`: one per report whose `grants` name `user`, in ascending
/// report id, reports marked deleted included, lapsed grants included.
[[nodiscard]] std::vector<UserReportGrant> report_grants_in(const core::Catalog& catalog, std::uint64_t user);

/// `report_grants_in` without the grants that no longer hold at `at` (`grant_holds_at`): what an
/// access decision over a catalog in hand weighs.
[[nodiscard]] std::vector<UserReportGrant> current_report_grants_in(const core::Catalog& catalog, std::uint64_t user,
                                                                    const core::UtcDateTime& at);

/// `report_grants_in` on the tenant's catalog as `load_catalog` reads it (none: an empty list).
/// The catalog's read error is returned unchanged. For listing and removal.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<UserReportGrant>, EngineError>> user_report_grants(
    const Engine& engine, std::uint64_t tenant, std::uint64_t user);

/// Every person grant on every report of `catalog` (reports marked deleted and lapsed grants
/// included), by report id and then user id, both ascending.
[[nodiscard]] std::vector<UserReportGrant> all_report_grants_in(const core::Catalog& catalog);

/// `all_report_grants_in` on the tenant's catalog read afresh by `load_catalog` (none: an empty
/// list), not through any cache: the workspace view lists who holds what as stored. The catalog's
/// read error is returned unchanged.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<UserReportGrant>, EngineError>> list_report_grants(
    const Engine& engine, std::uint64_t tenant);

/// `current_report_grants_in` on the tenant's catalog as `user_report_grants` reads it. For
/// access decisions.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<UserReportGrant>, EngineError>> current_report_grants(
    const Engine& engine, std::uint64_t tenant, std::uint64_t user, core::UtcDateTime at);

}  // namespace tabrix::engine
