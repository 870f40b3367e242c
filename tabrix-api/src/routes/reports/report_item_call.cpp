/*
 * Turns a request on something kept under a report into a person and plain ids. It stops at the
 * first step that refuses, so a handler gets either a complete call or a response ready to send.
 */
#include "routes/reports/report_item_call.hpp"

#include <utility>

#include "routes/steps.hpp"
#include "tabrix-api/credentials/route_check.hpp"
#include "tabrix-api/http/error_response.hpp"
#include "tabrix-api/http/params/form.hpp"
#include "tabrix-api/http/params/records.hpp"

namespace tabrix::api {

std::expected<ReportItemCall, http::Response> extract_report_item_call(RouteRequest& request, std::string_view item) {
  ReportItemCall call;
  auto person = acting_person(request);
  if (!person) return std::unexpected(api_error_response(std::move(person.error())));
  call.person = std::move(*person);
  auto report = path_id(request);
  if (!report) return std::unexpected(std::move(report.error()));
  call.report = *report;
  // A path without this capture is not an error: `item` keeps its 0.
  if (request.capture(item)) {
    auto id = path_id(request, item);
    if (!id) return std::unexpected(std::move(id.error()));
    call.item = *id;
  }
  auto query = read_query_params<OwnerQuery>(request.head.target);
  if (!query) return std::unexpected(query_rejection_response(query.error()));
  call.workspace = request_workspace(call.person, query->owner);
  return call;
}

}  // namespace tabrix::api
