#pragma once
// The report routes that change a report (under "/v1"): saving its definition, deleting it, and
// its keep mark. Each runs the steps' extraction (the person, the path id, `owner`, the body) and
// then, in this order:
//
// PUT "/reports/{id}" (`handler::put_report`, body `SaveBody`): the workspace's request permit, held until
// the answer is built (taken before the access check, as the save is specified); edit on the
// report, or for id 0 edit on the body's folder, or on the top level when it names none (a 403
// there becomes "only the owner or an admin can create reports at the top level", any other
// refusal stays); the datasets the current version uses (none for id 0 or when it does not load);
// `engine::save_report`, which checks the definition, the edit lock and the version the edit
// started from (its errors through `api_error_from_engine`: then nothing follows); the catalog's
// cache entry dropped; the filter reconciliation of the datasets used before, those the saved
// definition filters or groups by and those it uses, awaited; the saved version as
// `core::report_document_to_value` writes it.
//
// DELETE "/reports/{id}" (`handler::delete_report`): edit on the report; the datasets its current version
// uses (none when it does not load); `engine::delete_report`, which marks a new version deleted
// and leaves the edit lock alone (a report already deleted succeeds; its errors answered, then
// nothing follows); the catalog's cache entry dropped; the reconciliation of those datasets;
// {"message":"Report successfully deleted!"}.
//
// PUT "/reports/{id}/keep" (`put_report_keep`, body `KeepBody`): the keep route of
// routes/keep_mark.hpp for a report: edit on it, the mark on its catalog entry ("not found: report
// {id}" for a missing or deleted one), answered {"reportId","keep","keptBy","keptAt"}.
//
// Plain functions; any number of requests at once (the engine's conditional writes and the edit
// lock decide races).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>

#include "tabrix-api/error.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::core {
struct Principal;
}

namespace tabrix::api {

struct ApiState;


// PUT "/reports/{id}" is `handler::put_report`, DELETE "/reports/{id}" `handler::delete_report`
// (routes/route_handlers.hpp).
// PUT "/reports/{id}/keep" is `handler::put_report_keep` (routes/route_handlers.hpp).

/// The datasets the current version of `report` uses, ascending without repeats; none when it does
/// not load, whatever the reason (a change still follows, and its own checks answer). `state` is
/// borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::set<std::uint64_t>> report_datasets_before(const ApiState& state,
                                                                                    std::uint64_t workspace,
                                                                                    std::uint64_t report);

/// Whether `person` may create a report of `workspace` filed in `folder`: edit on that folder, or
/// at the top level (no folder) the owner's or an admin's role, refused there with 403 "only the
/// owner or an admin can create reports at the top level". What every way of making a report asks.
/// `state` is borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> authorize_report_create(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace, std::optional<std::uint64_t> folder);

/// What follows a stored change of a report: the workspace's catalog dropped from the access
/// caches, then the filter reconciliation of `datasets`, awaited (it never fails).
[[nodiscard]] boost::asio::awaitable<void> after_report_change(const ApiState& state, std::uint64_t workspace,
                                                               std::set<std::uint64_t> datasets);

}  // namespace tabrix::api
