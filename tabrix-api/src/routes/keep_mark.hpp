#pragma once
// The keep mark of a catalog entry, one mechanism for every keep route (PUT "/datasets/{id}/keep",
// PUT "/reports/{id}/keep"). The mark names who set it and when (the engine's clock), so that a
// clean-up that asks which items may go can tell a deliberate keep from a stale one.
//
// Both run the steps' extraction (the person, the path id, `owner`, the body `KeepBody`), refuse
// dataset 0 before any read, and ask edit on the dataset (rows restricted by row access allowed:
// the mark changes no row) or on the report. Then one catalog update sets `keep`, `keptBy` (the
// caller when true, none when false) and `keptAt` (now when true, none when false) on the entry as
// freshly read; an entry the catalog lacks or marks deleted is 404 "not found: dataset {id}" (or
// "report {id}"), and nothing is written. The workspace's catalog entry is then dropped from the
// access caches, and the answer is {"datasetId" or "reportId", "keep", "keptBy", "keptAt"} as
// written.
//
// Plain functions; any number of requests at once (the catalog's conditional write decides races).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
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

/// Which of the catalog's entries a keep route marks.
enum class KeptItem { Dataset, Report };

/// The keep route of `item`'s kind, as the header says.
[[nodiscard]] boost::asio::awaitable<http::Response> keep_route(ApiState state, RouteRequest& request, KeptItem item);

}  // namespace tabrix::api
