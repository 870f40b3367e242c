/*
 * Turns refusals into responses through text_response, which sets the content type. Only an
 * ApiError can add another field, the wait that its retry_after derives from the status.
 */
#include "http/error_response.hpp"

namespace tabrix::api {

http::Response api_error_response(ApiError error) {
  http::Response out = http::text_response(error.status, "application/json", error.body_text());
  if (auto wait = error.retry_after()) out.fields.add("retry-after", std::string(*wait));
  return out;
}

http::Response body_rejection_response(BodyRejection rejection) {
  return http::text_response(rejection.status, http::kPlainText, std::move(rejection.text));
}

http::Response query_rejection_response(const QueryRejection& rejection) {
  return http::text_response(QueryRejection::kStatus, QueryRejection::kContentType, rejection.body());
}

}  // namespace tabrix::api
