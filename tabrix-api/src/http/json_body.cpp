/*
 * Maps a JSON error to a refusal: 422 when the JSON does not fit the target type, otherwise 400. A
 * known path goes before the reason, as in "prefix: path: reason".
 */
#include "tabrix-api/http/json_body.hpp"

namespace tabrix::api {

BodyRejection body_rejection(const core::json::Error& error) {
  const bool fits_not = error.category == core::json::Error::Category::Data;
  BodyRejection r{fits_not ? std::uint16_t{422} : std::uint16_t{400},
                  fits_not ? "Failed to deserialize the JSON body into the target type: "
                           : "Failed to parse the request body as JSON: "};
  if (!error.path.empty()) {
    r.text += error.path;
    r.text += ": ";
  }
  r.text += error.to_string();
  return r;
}

}  // namespace tabrix::api
