#pragma once
// The answer of an operation that returns JSON, as a route's handler gives it.
//
// Plain values and functions; safe on any thread.

#include <expected>

#include "tabrix-api/error.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::api {

/// What an operation that answers JSON returns: the answer's value or its refusal.
using OperationAnswer = std::expected<core::json::Value, ApiError>;

/// The value as 200 "application/json", compact and in its members' order; the refusal through
/// `api_error_response`.
[[nodiscard]] http::Response operation_response(OperationAnswer answer);

}  // namespace tabrix::api
