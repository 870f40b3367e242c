// Which routes take which request limit, held against a transcription of its own.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {
namespace route_limits_test {

std::string route_name(Method method, std::string_view path) {
  return std::string(method_name(method)) + " " + std::string(path);
}

TEST(RouteLimits, TheHeavyRoutesTakeARequestPermitAndTheDataRoutesTheirOwnLimits) {
  const std::set<std::string> heavy = {
      "GET /workspace/export",
      "POST /reports/import",
      "GET /reports/{id}/export",
      "GET /reports/{id}",
      "PUT /reports/{id}",
      "GET /reports/{id}/{report}",
      "PUT /datasets/{id}/replay",
      "POST /query-datasets",
      "PUT /query-datasets/{id}",
      "POST /query-datasets/{id}/refresh",
      "PUT /datasets/{id}/binding",
      "POST /datasets/{id}/import",
      "POST /datasets/{id}/writeback/run",
      "POST /support-copies",
      "DELETE /datasets/{id}/snapshots/{key}",
      "PUT /datasets/{id}/rows-policy",
      "POST /datasets/{id}/row-access/count",
      "POST /datasets/{id}/copy",
      "POST /datasets/{id}/commit",
      "GET /datasets/{id}/records",
  };
  std::set<std::string> permits, bytes, tokens;
  for (const RouteSpec& entry : route_table()) {
    const RouteLimits limits = route_limits(entry.method, entry.path);
    const std::string name = route_name(entry.method, entry.path);
    if (limits.request_permit) permits.insert(name);
    if (limits.byte_permits) bytes.insert(name);
    if (limits.commit_token) tokens.insert(name);
  }
  EXPECT_EQ(permits, heavy);
  EXPECT_EQ(bytes, (std::set<std::string>{"POST /datasets/{id}/import"}));
  EXPECT_EQ(tokens, (std::set<std::string>{"POST /datasets/{id}/commit", "POST /query"}));
  // Every limited route is a route of the table: a typo would limit nothing.
  std::size_t found = 0;
  for (const LimitedRoute& limited : limited_routes())
    for (const RouteSpec& entry : route_table())
      if (entry.method == limited.method && entry.path == limited.path) ++found;
  EXPECT_EQ(found, limited_routes().size());
  EXPECT_EQ(route_limits(Method::Delete, "/reports/{id}"), RouteLimits{});
}

}  // namespace route_limits_test
}  // namespace tabrix::api
