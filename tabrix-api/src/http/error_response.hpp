#pragma once
// The ways a refusal becomes a response: an `ApiError` as its JSON body, and a refused request
// body or query string as plain text. Every layer, guard and handler answers its refusals through
// these, so the forms are built in one place.
//
// Pure; safe on any thread.

#include "tabrix-api/error.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/http/json_body.hpp"
#include "tabrix-api/http/params/form.hpp"

namespace tabrix::api {

/// The error's status with its body (`ApiError::body_text`, compact) as "application/json", and
/// "retry-after" "1" for 429 and 503 whatever the details say of the wait. The only way an
/// `ApiError` becomes a response.
[[nodiscard]] http::Response api_error_response(ApiError error);

/// The rejection's status with its text as the whole body, "text/plain; charset=utf-8".
[[nodiscard]] http::Response body_rejection_response(BodyRejection rejection);

/// The query string's refusal: `QueryRejection::kStatus` with its body as
/// `QueryRejection::kContentType`.
[[nodiscard]] http::Response query_rejection_response(const QueryRejection& rejection);

}  // namespace tabrix::api
