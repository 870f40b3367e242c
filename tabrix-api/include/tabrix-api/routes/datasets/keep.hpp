#pragma once
// PUT "/datasets/{id}/keep": marks a dataset to be kept, or clears the mark, on its catalog entry.
// The mark names who set it and when (the engine's clock), so that a clean-up that asks which
// datasets may go can tell a deliberate keep from a stale one.
//
// The body is `KeepBody`; edit on the dataset is needed (rows restricted by row access allowed:
// the mark changes no row). One catalog update sets `keep`, `keptBy` (the caller when true, none
// when false) and `keptAt` (now when true, none when false) on the entry as freshly read; a
// dataset the catalog lacks or marks deleted is 404 "not found: dataset {id}". The workspace's
// catalog entry is then dropped from the access caches, and the answer is {"datasetId", "keep",
// "keptBy", "keptAt"} as written.
//
// Plain functions; any number of requests at once (the catalog's conditional write decides races).

#include <boost/asio/awaitable.hpp>

#include <type_traits>

#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace tabrix::api {

struct ApiState;

/// The body of a keep route: "keep" required, true or false. Array form "struct KeepBody with 1
/// element".
struct KeepBody {
  bool keep = false;
  friend bool operator==(const KeepBody&, const KeepBody&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<KeepBody>);

/// The handler of PUT "/datasets/{id}/keep": the frame's extraction (the person, the path id,
/// `owner`, the body), dataset 0 refused, edit access, then the update above.
[[nodiscard]] boost::asio::awaitable<http::Response> put_dataset_keep(ApiState state, RouteRequest& request);

}  // namespace tabrix::api
