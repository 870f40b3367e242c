/*
 * Builds the 429 for a request permit that was not obtained.
 */
#include "tabrix-api/state/request_permit.hpp"

namespace tabrix::api {

ApiError tenant_request_limit_error() {
  return {429, "limit", "too many concurrent requests for this tenant", {}};
}

}  // namespace tabrix::api
