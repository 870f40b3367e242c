#pragma once
// The HTTP handlers of the dataset routes that change a dataset: PUT "/datasets/{id}", PUT
// "/datasets/{id}/binding" and POST "/datasets/{id}/import", each the built operation of its route
// (put.hpp, binding.hpp, import.hpp) over `StateDatasetServices` for the person the request acts
// as, and PUT "/datasets/{id}/keep" and POST "/datasets/{id}/commit" (keep.hpp, commit.hpp). The
// reading routes are list.hpp's.
//
// Each handler takes its request apart through the route steps (routes/steps.hpp): the person,
// the path's `id`, the route's query record, then the JSON body where the route takes one; the
// workspace is `request_workspace` of the person and the record's `owner`. The binding and the
// import then refuse dataset 0 before anything is read. The operation runs and its value is
// answered as 200 "application/json", its refusal through `api_error_response`.
//
// The import's body is streamed, never read whole: the rows are stored as their lines arrive, and
// the bytes count against the tenant's byte pool (state/limits.hpp) through `MeteredImportBody`.
// The request permits of the binding and the import are taken by the operations themselves, once
// they know the workspace and only where they go on to change something.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/semaphore.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/http/request_body.hpp"
#include "tabrix-api/routes/datasets/import.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-api/state/limits.hpp"

namespace tabrix::api {

struct ApiState;


/// An import's body as it arrives, its bytes counted against one tenant's byte pool as they come:
/// each chunk takes permits for its own bytes (`Limits::take_byte_permits`: a chunk beyond the
/// pool takes the whole pool) and gives them back when the next chunk is asked for, so the body
/// holds only what is being stored. A body is never counted by the length it declares: an upload
/// that declares 100 MB and stalls would otherwise hold the tenant's whole pool, and every other
/// import of the tenant would wait behind it. Nothing is taken before the body is first read, so
/// an import that is refused, or answered from its record, takes none. Waits for permits behind
/// the tenant's earlier imports, without a time limit. `body` and `limits` are borrowed for this
/// object's lifetime; used by one task at a time. Without limits (a route whose row takes no byte
/// permits, `route_byte_pool`) the chunks pass as they come and take none.
class MeteredImportBody final : public ByteChunkSource {
 public:
  MeteredImportBody(http::RequestBody& body, const Limits* limits, std::uint64_t tenant)
      : body_(body), limits_(limits), tenant_(tenant) {}
  MeteredImportBody(http::RequestBody& body, const Limits& limits, std::uint64_t tenant)
      : MeteredImportBody(body, &limits, tenant) {}

  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override;

  /// The byte permits held right now.
  [[nodiscard]] std::size_t permits_held() const noexcept { return held_.count(); }

 private:
  http::RequestBody& body_;
  const Limits* limits_;
  std::uint64_t tenant_;
  qvr::platform::SemaphorePermit held_;
};

}  // namespace tabrix::api
