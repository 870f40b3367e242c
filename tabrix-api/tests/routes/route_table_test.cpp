// The route table as data, and the router built from it over probe handlers: every route reaches
// its own handler with its policy and body limit.

#include "tabrix-api/routes/route_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "http/app_test_support.hpp"
#include "tabrix-core/text/base64url.hpp"

namespace tabrix::api {
namespace {

using test::concrete;

// One pass over the table gathers the rows per policy, the rows with a body limit of their own and
// the method and path pairs. The totals are written out by hand, so adding, removing or
// re-policing a route means changing the numbers here.
TEST(RouteTable, CountsPoliciesAndLimits) {
  const auto table = route_table();
  EXPECT_EQ(table.size(), 135u);
  std::map<std::string_view, int> per_policy;
  std::map<std::string, std::uint64_t> limits;
  std::set<std::pair<Method, std::string_view>> keys;
  for (const RouteSpec& entry : table) {
    ++per_policy[test::policy_name(*entry.policy)];
    // Rows without a limit are left out of the map, so a row that gains one shows up as an extra
    // entry in the comparison.
    if (entry.body_limit) limits[std::string(method_name(entry.method)) + " " + std::string(entry.path)] = *entry.body_limit;
    // `emplace` reports false for a pair already seen. The same path under another method is a
    // different key and is allowed.
    EXPECT_TRUE(keys.emplace(entry.method, entry.path).second) << entry.path;
  }
  // The counts add up to the table's size: 114 + 5 + 5 + 4 + 3 + 2 + 1 + 1 = 135. A new route
  // changes both the size and one of these.
  const std::map<std::string_view, int> expected_policies = {
      {"DEFAULT_POLICY", 114}, {"REPORT_READERS", 5},    {"QUERY_CALLERS", 5},     {"SELF_AUTHENTICATED", 4},
      {"LINK_READERS", 3},     {"WRITEBACK_SERVICE", 2}, {"DATA_READERS", 1},      {"WRITEBACK_DELEGATION", 1}};
  EXPECT_EQ(per_policy, expected_policies);
  // In binary units these are 256 MiB for the report import, 16 MiB for each write-back route, 64
  // MiB for query datasets and 3 MiB for the PATCH.
  const std::map<std::string, std::uint64_t> expected_limits = {
      {"POST /reports/import", 268'435'456},
      {"POST /datasets/{id}/writeback/run", 16'777'216},
      {"POST /datasets/{id}/writeback/audit", 16'777'216},
      {"POST /query-datasets", 67'108'864},
      {"PATCH /zororuds/{id}", 3'145'728}};
  EXPECT_EQ(limits, expected_limits);
}

TEST(RouteTable, PoliciesAcceptTheirKindsAndRefuseInTheirWords) {
  using K = CredentialKind;
  struct Case {
    // A reference, so the checks read the policy constant itself and not a copy.
    const CredentialPolicy& policy;
    std::vector<K> kinds;
    std::string_view code;
    bool self;
  };
  // The order of the kinds counts, because they are compared as vectors: the same kinds listed in
  // another order in a policy fail the test.
  const Case cases[] = {
      {DEFAULT_POLICY, {K::Person, K::ServiceGrant}, "forbidden", false},
      {REPORT_READERS, {K::Person, K::ServiceGrant, K::PublicLink, K::EmbeddedReport}, "forbidden", false},
      {LINK_READERS, {K::Person, K::ServiceGrant, K::PublicLink}, "forbidden", false},
      {DATA_READERS, {K::Person, K::ServiceGrant, K::PublicLink, K::EmbeddedReport, K::AskToken}, "forbidden", false},
      {QUERY_CALLERS, {K::Person, K::ServiceGrant, K::AskToken}, "forbidden", false},
      {SELF_AUTHENTICATED, {}, "forbidden", true},
      {WRITEBACK_SERVICE, {K::ServiceGrant}, "writeback", false},
      {WRITEBACK_DELEGATION, {K::WritebackDelegation}, "writeback", false},
  };
  for (const Case& c : cases) {
    std::vector<K> kinds;
    for (const PolicyEntry& e : c.policy.kinds) {
      kinds.push_back(e.kind);
      // None of these policies may tie a kind to a named service; an entry that did would still
      // match by kind alone, so it is checked apart.
      EXPECT_TRUE(e.service.empty());
    }
    EXPECT_EQ(kinds, c.kinds) << test::policy_name(c.policy);
    EXPECT_EQ(c.policy.code, c.code);
    EXPECT_EQ(c.policy.self_authenticating, c.self);
  }
  EXPECT_EQ(DEFAULT_POLICY.message, "this route doesn't take that credential");
  EXPECT_EQ(WRITEBACK_SERVICE.message,
            "only the User API's write-back service grant, on the internal listener, can call this route");
  EXPECT_EQ(WRITEBACK_DELEGATION.message,
            "only a write-back delegation, on the internal listener, can run a write action");
}

/// A request that reaches `entry`'s handler: the launch key, narrowed to a local write-back run of
/// workspace 7 where only a write-back delegation passes.
http::Request reaching(const RouteSpec& entry, const std::string& path) {
  // The table's paths carry no "/v1", so it is put in front here.
  http::Request request = test::make_request(std::string(method_name(entry.method)), "/v1" + path, {test::kLaunchKeyHeader});
  // Compared by address: the row has to point at this very policy object, and an equal copy would
  // not be recognised.
  if (entry.policy == &WRITEBACK_DELEGATION) {
    // The workspace in the query and the "tenantId" in the claims are both 7, and "datasetId" is 7
    // because `concrete` fills the path's placeholders with 7. A change to one needs the others
    // changed too.
    request.target += "?owner=7";
    request.fields.add("x-requested-with", "qzd");
    request.fields.add("x-qvr-writeback",
                       core::encode_base64url(R"({"runId":1,"tenantId":7,"datasetId":7,)"
                                              R"("actionId":"0123456789abcdef0123456789abcdef","invokerUserId":1})"));
  }
  return request;
}

// Each probe answers with its own route, policy, limit, path parameters and bytes read. Comparing
// that text with one built from the table row shows a request that landed on another row's
// handler, or came with the wrong policy or limit.
TEST(RouteTable, EveryRouteReachesItsOwnProbe) {
  const auto app = test::make_app(default_server_settings(), test::probe_handlers(), test::keyed_desktop());
  ASSERT_TRUE(app);
  for (const RouteSpec& entry : route_table()) {
    const std::string path = concrete(entry.path);
    const http::Response r = test::serve(*app, reaching(entry, path));
    // For GET /reports/{id}/versions this gives "GET /reports/{id}/versions policy=DEFAULT_POLICY
    // limit=2097152", since a row without its own limit falls back to the ordinary one.
    std::string expected = std::string(method_name(entry.method)) + " " + std::string(entry.path) +
                           " policy=" + std::string(test::policy_name(*entry.policy)) +
                           " limit=" + std::to_string(entry.body_limit.value_or(kOrdinaryBodyLimit));
    // Walks the placeholders from left to right. In "/reports/{id}/{report}" the first brace is at
    // 9 and closes at 12, so 2 characters from 10 give "id"; the second is at 14 and closes at 21,
    // so 6 characters from 15 give "report". The text gains " id=7 report=7".
    for (std::size_t at = entry.path.find('{'); at != std::string_view::npos; at = entry.path.find('{', at + 1))
      expected += " " + std::string(entry.path.substr(at + 1, entry.path.find('}', at) - at - 1)) + "=7";
    // The probes report a body length for these three methods, and it is 0 because the request is
    // sent without a body. DELETE gets no such part.
    if (entry.method == Method::Post || entry.method == Method::Put || entry.method == Method::Patch)
      expected += " read=0";
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, expected);
  }
}

TEST(RouteTable, PathChosenBeforeMethod) {
  const auto app = test::make_app(default_server_settings(), test::probe_handlers(), test::keyed_desktop());
  ASSERT_TRUE(app);
  struct Case {
    std::string_view method;
    std::string_view target;
    std::uint16_t status;
    // Holds the expected Allow header when the status is 405, and the expected body otherwise.
    std::string_view allow_or_body;
  };
  // GET /reports/import is the telling case: "/reports/{id}" would also fit and takes GET, but the
  // literal path wins first and answers 405 with its own POST. In the same way "versions" wins
  // over "{report}". HEAD is served by the GET route, and a query string plays no part in the
  // match.
  const Case cases[] = {
      {"GET", "/v1/reports/5/lock", 405, "POST,DELETE"},
      {"GET", "/v1/reports/import", 405, "POST"},
      {"PATCH", "/v1/reports/5", 405, "GET,HEAD,PUT,DELETE"},
      {"GET", "/v1/reports/5/versions", 200, "GET /reports/{id}/versions policy=DEFAULT_POLICY limit=2097152 id=5"},
      {"GET", "/v1/reports/5/6", 200,
       "GET /reports/{id}/{report} policy=LINK_READERS limit=2097152 id=5 report=6"},
      {"GET", "/v1/reports/5/versions?x=1", 200,
       "GET /reports/{id}/versions policy=DEFAULT_POLICY limit=2097152 id=5"},
      {"HEAD", "/v1/ws", 200, "GET /ws policy=SELF_AUTHENTICATED limit=2097152"},
      {"GET", "/v1/nothing", 404, ""},
  };
  for (const Case& c : cases) {
    const http::Response r =
        test::serve(*app, test::make_request(std::string(c.method), std::string(c.target), {test::kLaunchKeyHeader}));
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r.fields.first("allow"), c.allow_or_body) << c.target;
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.body, c.allow_or_body) << c.target;
    }
  }
}

TEST(RouteTable, BodiesAreReadUnderTheRouteLimit) {
  const auto app = test::make_app(default_server_settings(), test::probe_handlers(), test::keyed_desktop());
  ASSERT_TRUE(app);
  // Sends a body of exactly `bytes` characters to the PATCH route, whose own limit is 3,145,728.
  const auto patch = [&](std::size_t bytes) {
    return test::serve(*app, test::make_request("PATCH", "/v1/zororuds/5", {test::kLaunchKeyHeader}),
                       std::string(bytes, 'x'));
  };
  // The limit is inclusive: a body of exactly that size is read whole, and one byte more is
  // refused with 413.
  EXPECT_EQ(patch(3'145'728).body, "PATCH /zororuds/{id} policy=DEFAULT_POLICY limit=3145728 id=5 read=3145728");
  const http::Response over = patch(3'145'729);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  // This row has no limit of its own, so the ordinary one applies: 2,097,152 bytes plus one is too
  // many, though the PATCH route above would take it.
  const http::Response ordinary = test::serve(*app, test::make_request("PUT", "/v1/groups/5", {test::kLaunchKeyHeader}),
                                              std::string(kOrdinaryBodyLimit + 1, 'x'));
  EXPECT_EQ(ordinary.status, 413);
}

// Covers two mistakes that must stop the build with an error naming the route: a row listed twice,
// and a handler that no row names.
TEST(RouteTable, RefusedTables) {
  const RouteSpec twice[] = {{Method::Get, "/a/{id}", &DEFAULT_POLICY, {}, {}, nullptr},
                             {Method::Get, "/a/{id}", &DEFAULT_POLICY, {}, {}, nullptr}};
  RouteHandlers handlers;
  // One handler entry serves both rows, as they share a key, so the repeated row is what gets
  // refused and not a missing handler.
  handlers.emplace(RouteKey{Method::Get, "/a/{id}"}, test::probe_handlers().begin()->second);
  auto built = build_router(twice, handlers, kOrdinaryBodyLimit);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "GET /a/{id} is registered twice");

  RouteHandlers stray = test::probe_handlers();
  // Reuses an existing probe under a key the table lacks. The rest of the map stays complete,
  // which leaves this entry as the one thing to refuse.
  stray.emplace(RouteKey{Method::Get, "/nowhere"}, stray.begin()->second);
  auto refused = build_route_table(stray, kOrdinaryBodyLimit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no route GET /nowhere in the route table");
  // The same error has to come through `build_app` unchanged. `stray` is moved from here, so this
  // must stay after its use in `build_route_table`.
  auto app = build_app({std::make_shared<const ServerSettings>(), nullptr, std::move(stray)});
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "no route GET /nowhere in the route table");
}

}  // namespace
}  // namespace tabrix::api
