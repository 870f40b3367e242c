#pragma once
// The extraction of a route on one item kept under a report: a version
// ("/reports/{id}/versions/{version}") or a saved version ("/reports/{id}/saved-versions/{vid}").
// In the steps' order, the first refusal answering: the person (`acting_person`), the path's `id`
// then the item's capture (`path_id`: plain-text 400), `OwnerQuery`; then the workspace
// (`request_workspace`). A plain function; any number of requests at once.

#include <cstdint>
#include <expected>
#include <string_view>

#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

/// One request on an item of a report, taken apart.
struct ReportItemCall {
  core::Principal person;
  std::uint64_t report = 0;
  /// The capture `item` of the path; 0 when the route's path has none (a list).
  std::uint64_t item = 0;
  std::uint64_t workspace = 0;
};

/// The request taken apart as the header says, or the refusal to answer.
[[nodiscard]] std::expected<ReportItemCall, http::Response> extract_report_item_call(RouteRequest& request,
                                                                                   std::string_view item);

}  // namespace tabrix::api
