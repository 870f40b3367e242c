#include "tabrix-api/filters/reconcile.hpp"

#include "tabrix-api/state/api_state.hpp"

namespace tabrix::api {

// Not reconciling yet: the passes land with their tests.
boost::asio::awaitable<void> reconcile_report_filters(const ApiState& state, std::uint64_t workspace,
                                                     std::set<std::uint64_t> datasets) {
  (void)state;
  (void)workspace;
  (void)datasets;
  co_return;
}

}  // namespace tabrix::api
