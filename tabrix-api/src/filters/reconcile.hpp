#pragma once
// The report filter reconciliation: after a report is saved or deleted, the filters of the
// datasets it used before or uses now are brought in step with the fields that the workspace's
// live reports filter or group by (the source "report" of a filter). It never fails its caller:
// what goes wrong is logged (target `tabrix_api::filters`) and left for the next reconciliation.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <set>

namespace tabrix::api {

struct ApiState;

/// Reconciles each dataset of `datasets` in ascending order, one after another. `state` is
/// borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<void> reconcile_report_filters(const ApiState& state, std::uint64_t workspace,
                                                                   std::set<std::uint64_t> datasets);

}  // namespace tabrix::api
