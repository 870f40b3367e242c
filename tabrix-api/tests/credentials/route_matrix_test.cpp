// Every route of the table against every kind of credential, in process: the answer of each cell
// (the probe's "reached" with the credential and reader it saw, or the refusal's status and exact
// body) against a table written down apart from the code (tests/data/route_credentials.txt).
// Credentials of kinds 0 to 5 and the refusals are presented as requests and go through
// authentication; kinds 6 to 8, which nothing on this listener makes, are handed to the route
// layer as they are. The same table then holds over the handlers the API mounts, where a route
// without a handler answers 501 once its credential is admitted (tests/data/mounted_routes.txt
// lists the mounted ones).

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "credentials/credential_fixture.hpp"
#include "routes/api_routes_world.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "routes/route_check.hpp"

namespace tabrix::api {
namespace {

std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t bar = line.find(" | ", at);
    out.push_back(line.substr(at, bar - at));
    if (bar == std::string::npos) return out;
    at = bar + 3;
  }
}

struct PolicyRow {
  bool self = false;
  std::set<std::string> kinds;
  std::string refusal;
};

struct RouteRow {
  std::string method;
  std::string path;
  std::string policy;
};

struct CredentialRow {
  std::string name;
  std::string arrives;  ///< "nothing", "refused" or a kind number
  std::string taken;
  std::string not_taken;
};

struct ExpectedTable {
  std::map<std::string, PolicyRow> policies;
  std::vector<RouteRow> routes;
  std::vector<CredentialRow> credentials;
};

ExpectedTable read_expected_table() {
  std::ifstream in(std::string(TABRIX_TEST_DATA) + "/route_credentials.txt");
  ExpectedTable out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const auto fields = split_fields(line.substr(space + 1));
    if (word == "policy") {
      PolicyRow row{fields.at(1) == "self", {}, fields.at(2)};
      std::istringstream kinds(fields.at(1));
      for (std::string kind; kinds >> kind;)
        if (kind != "self") row.kinds.insert(kind);
      out.policies[fields.at(0)] = row;
    } else if (word == "route") {
      const std::size_t gap = fields.at(0).find(' ');
      out.routes.push_back({fields.at(0).substr(0, gap), fields.at(0).substr(gap + 1), fields.at(1)});
    } else if (word == "credential") {
      std::string arrives = fields.at(1);
      if (arrives.starts_with("kind ")) arrives = arrives.substr(5);
      out.credentials.push_back({fields.at(0), arrives, fields.at(2), fields.at(3)});
    }
  }
  return out;
}

/// What the table's answer is for one cell.
std::string expected_answer(const ExpectedTable& table, const RouteRow& route, const CredentialRow& credential) {
  const PolicyRow& policy = table.policies.at(route.policy);
  const bool is_kind = credential.arrives != "nothing" && credential.arrives != "refused";
  if (policy.self) return is_kind ? credential.taken : "reached kind=none reader=none";
  if (!is_kind || policy.kinds.contains(credential.arrives)) return credential.taken;
  return credential.not_taken == "policy" ? policy.refusal : credential.not_taken;
}

/// Whether the cell reaches the route's handler; where it does not, `expected_answer` is the exact
/// refusal.
bool reaches_handler(const ExpectedTable& table, const RouteRow& route, const CredentialRow& credential) {
  return expected_answer(table, route, credential).starts_with("reached ");
}

/// What the route layer would have answered had it refused the cell: the refusal of the credential
/// where the policy does not take its kind.
std::string refusal_of(const ExpectedTable& table, const RouteRow& route, const CredentialRow& credential) {
  const PolicyRow& policy = table.policies.at(route.policy);
  if (policy.self) return R"(403 {"error":"forbidden","message":"this route doesn't take that credential"})";
  return credential.not_taken == "policy" ? policy.refusal : credential.not_taken;
}

using test::concrete;

/// How a credential is presented: a query and headers, or an outcome handed to the route layer.
struct Presented {
  std::string query = "?owner=7";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<CredentialOutcome> synthetic;
};

Presented presented(const std::string& name) {
  const std::string key = "Bearer " + std::string(test::kLaunchKey);
  auto cookie = [](const std::string& token) { return std::pair<std::string, std::string>{"cookie", "lle_dvicqh=" + token}; };
  auto bearer = [](const std::string& token) { return std::pair<std::string, std::string>{"authorization", "Bearer " + token}; };
  const std::pair<std::string, std::string> front_end{"x-requested-with", "qzd"};
  const std::pair<std::string, std::string> ask{"x-qvr-ask", test::ask_header_of_7()};
  using test::CredentialWorld;
  if (name == "none") return {};
  if (name == "expired report token") return {"?owner=7", {cookie(CredentialWorld::token("person expired"))}, {}};
  if (name == "person") return {"?owner=7", {cookie(CredentialWorld::token("person"))}, {}};
  if (name == "public link") return {"?owner=7", {cookie(CredentialWorld::token("link"))}, {}};
  if (name == "embed token") return {"?owner=7", {bearer(CredentialWorld::token("embed"))}, {}};
  if (name == "launch key") return {"?owner=7", {{"authorization", key}}, {}};
  if (name == "local Ask") return {"?owner=7", {{"authorization", key}, ask, front_end}, {}};
  if (name == "local Ask without owner") return {"", {{"authorization", key}, ask, front_end}, {}};
  if (name == "local Ask in another workspace") return {"?owner=8", {{"authorization", key}, ask, front_end}, {}};
  if (name == "local Ask with owner %37") return {"?owner=%37", {{"authorization", key}, ask, front_end}, {}};
  if (name == "local write-back")
    return {"?owner=7", {{"authorization", key}, {"x-qvr-writeback", test::writeback_header_of_7()}, front_end}, {}};
  if (name == "unreadable x-qvr-ask") return {"?owner=7", {{"authorization", key}, {"x-qvr-ask", "{}"}, front_end}, {}};
  if (name == "service token") return {"?owner=7", {bearer(CredentialWorld::token("service"))}, {}};
  core::Principal five;
  five.user_id = 5;
  if (name == "grant for runs acting for user 5")
    return {"?owner=7", {}, RequestCredential(credential::NamedServiceGrant{"runs", 7, five})};
  if (name == "grant for Runs") return {"?owner=7", {}, RequestCredential(credential::NamedServiceGrant{"Runs", 7, {}})};
  if (name == "unattributed") return {"?owner=7", {}, RequestCredential(credential::Unattributed{})};
  if (name == "scheduler") return {"?owner=7", {}, RequestCredential(credential::Scheduler{})};
  ADD_FAILURE() << "no way to present " << name;
  return {};
}

/// The answer of one cell: the request through every layer of `app`, or, for an outcome that
/// authentication cannot make, the route layer of `router` as the application runs it.
std::string cell_answer(test::CredentialWorld& world, const App& app, const Router& router, const RouteRow& route,
                        const Presented& how) {
  const std::string path = concrete(route.path);
  http::Request request{route.method, "/v1" + path + how.query, 11, {}};
  for (const auto& [name, value] : how.headers) request.fields.add(name, value);
  if (!how.synthetic) return test::shown(test::serve(app, request));
  const auto match = router.find(path);
  if (!match) return "no path " + path;
  const RegisteredRoute* registered = match->endpoint->route_for(route.method);
  if (registered == nullptr) return "no " + route.method + " at " + path;
  http::MemoryBody body;
  RouteRequest routed{request,         path, match->captures, body, kOrdinaryBodyLimit, *registered->policy,
                      engine::ReadScope::for_request(), std::nullopt, &app.credentials()};
  if (auto refused = admit_route_request(app.credentials(), routed, *how.synthetic))
    return test::shown(api_error_response(std::move(*refused)));
  return test::shown(store::test::run_on(world.io, registered->route.handler(routed)));
}

std::string route_key_text(Method method, std::string_view path) {
  return std::string(method_name(method)) + " " + std::string(path);
}

/// The lines of tests/data/mounted_routes.txt: "METHOD PATH".
std::set<std::string> listed_mounted_routes() {
  std::ifstream in(std::string(TABRIX_TEST_DATA) + "/mounted_routes.txt");
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.front() != '#') out.insert(line);
  return out;
}

/// Whether `credential` is presented as a request (not handed to the route layer) and arrives as
/// a kind.
bool presented_over_http(const CredentialRow& credential) {
  return !presented(credential.name).synthetic && credential.arrives != "nothing" && credential.arrives != "refused";
}

/// The first credential of the table, presented as a request, that the policy of `route` takes
/// (none for a route that takes no kind).
const CredentialRow* first_taking_credential(const ExpectedTable& table, const RouteRow& route) {
  for (const CredentialRow& credential : table.credentials)
    if (presented_over_http(credential) && reaches_handler(table, route, credential)) return &credential;
  return nullptr;
}

/// The count of the cells that differ, the first two and the last.
std::string differing_cells(const std::vector<std::string>& wrong) {
  return std::to_string(wrong.size()) + " cells differ, the first:\n" + (wrong.empty() ? "" : wrong.front()) + "\n" +
         (wrong.size() > 1 ? wrong[1] : "") + "\n" + (wrong.size() > 2 ? wrong.back() : "");
}

class RouteMatrix : public test::CredentialTest {};

TEST_F(RouteMatrix, TheTableNamesEveryRouteWithItsPolicy) {
  const ExpectedTable table = read_expected_table();
  ASSERT_EQ(table.routes.size(), 135u);
  ASSERT_EQ(route_table().size(), table.routes.size());
  for (std::size_t i = 0; i < table.routes.size(); ++i) {
    const RouteSpec& entry = route_table()[i];
    EXPECT_EQ(std::string(method_name(entry.method)) + " " + std::string(entry.path) + " " +
                  std::string(test::policy_name(*entry.policy)),
              table.routes[i].method + " " + table.routes[i].path + " " + table.routes[i].policy);
  }
  EXPECT_EQ(table.policies.size(), 8u);
  EXPECT_EQ(table.credentials.size(), 17u);
}

TEST_F(RouteMatrix, EveryRouteAgainstEveryCredential) {
  const ExpectedTable table = read_expected_table();
  const auto app = world->app();
  ASSERT_TRUE(app);
  auto router = build_route_table(test::credential_probes(), kOrdinaryBodyLimit);
  ASSERT_TRUE(router);
  std::vector<std::string> wrong;
  std::size_t cells = 0;
  for (const CredentialRow& credential : table.credentials) {
    const Presented how = presented(credential.name);
    for (const RouteRow& route : table.routes) {
      const std::string answer = cell_answer(*world, *app, *router, route, how);
      ++cells;
      const std::string expected = expected_answer(table, route, credential);
      if (answer != expected)
        wrong.push_back(credential.name + " on " + route.method + " " + route.path + ": " + answer + "\n  expected " +
                        expected);
    }
  }
  EXPECT_EQ(cells, 135u * 17u);
  EXPECT_TRUE(wrong.empty()) << differing_cells(wrong);
}

TEST_F(RouteMatrix, TheMountedHandlersAgainstEveryCredential) {
  const ExpectedTable table = read_expected_table();
  test::ApiRoutesWorld routes;
  const auto app = world->app(default_server_settings(), api_route_handlers(routes.state));
  ASSERT_TRUE(app);
  auto router = build_route_table(api_route_handlers(routes.state), kOrdinaryBodyLimit);
  ASSERT_TRUE(router);
  std::vector<std::string> wrong;
  std::size_t refused = 0;
  std::size_t reached = 0;
  for (const CredentialRow& credential : table.credentials) {
    const Presented how = presented(credential.name);
    for (const RouteRow& route : table.routes) {
      const std::string answer = cell_answer(*world, *app, *router, route, how);
      const std::string cell = credential.name + " on " + route.method + " " + route.path + ": " + answer;
      if (!reaches_handler(table, route, credential)) {
        ++refused;
        if (answer != expected_answer(table, route, credential))
          wrong.push_back(cell + "\n  expected " + expected_answer(table, route, credential));
      } else {
        ++reached;
        if (answer == refusal_of(table, route, credential)) wrong.push_back(cell + "\n  the route layer's refusal");
      }
    }
  }
  EXPECT_EQ(refused + reached, 135u * 17u);
  EXPECT_GT(refused, 0u);
  EXPECT_GT(reached, 0u);
  EXPECT_TRUE(wrong.empty()) << differing_cells(wrong);
}

// Every row of the route table is served: the API gives it a handler, and a request with a
// credential its policy takes gets that handler's own answer, never the not-yet-available 501.
// A failure lists the routes still to be served.
TEST_F(RouteMatrix, EveryRouteOfTheTableIsServed) {
  const ExpectedTable table = read_expected_table();
  ASSERT_EQ(table.routes.size(), route_table().size());
  test::ApiRoutesWorld routes;
  const RouteHandlers handlers = api_route_handlers(routes.state);
  const auto app = world->app(default_server_settings(), handlers);
  ASSERT_TRUE(app);
  const auto router = build_route_table(handlers, kOrdinaryBodyLimit);
  ASSERT_TRUE(router);
  std::string unserved;
  std::size_t missing = 0;
  for (std::size_t i = 0; i < table.routes.size(); ++i) {
    const RouteSpec& entry = route_table()[i];
    const RouteRow& route = table.routes[i];
    const std::string key = route_key_text(entry.method, entry.path);
    std::string why;
    if (!handlers.contains(RouteKey{entry.method, std::string(entry.path)})) {
      why = "no handler";
    } else if (const CredentialRow* taking = first_taking_credential(table, route); taking != nullptr) {
      const std::string answer = cell_answer(*world, *app, *router, route, presented(taking->name));
      if (answer.starts_with("501 ")) why = taking->name + ": " + answer;
    }
    if (why.empty()) continue;
    ++missing;
    unserved += "\n  " + key + " (" + why + ")";
  }
  EXPECT_EQ(missing, 0u) << missing << " of the table's " << table.routes.size() << " routes are not served:" << unserved;
}

TEST_F(RouteMatrix, RoutesWithoutAHandlerAnswerNotImplementedUnderTheirPolicy) {
  const ExpectedTable table = read_expected_table();
  test::ApiRoutesWorld routes;
  const RouteHandlers handlers = api_route_handlers(routes.state);
  std::set<std::string> mounted;
  for (const auto& [key, handler] : handlers) mounted.insert(route_key_text(key.first, key.second));
  EXPECT_EQ(mounted, listed_mounted_routes());
  const auto app = world->app(default_server_settings(), handlers);
  ASSERT_TRUE(app);
  const auto router = build_route_table(handlers, kOrdinaryBodyLimit);
  ASSERT_TRUE(router);

  // Per row, the first credential of the table (as a request) that its policy takes, and the
  // first that it does not.
  std::vector<std::string> unmounted;
  std::vector<std::string> wrong;
  std::vector<std::string> heads;
  std::vector<std::string> head_lengths;
  for (const RouteRow& route : table.routes) {
    if (mounted.contains(route.method + " " + route.path)) continue;
    unmounted.push_back(route.method + " " + route.path);
    const std::string not_implemented = R"(501 {"error":"notImplemented","message":")" + route.method + " /v1" +
                                        route.path + R"( is not available on this server yet"})";
    const CredentialRow* taking = first_taking_credential(table, route);
    const CredentialRow* refusing = nullptr;
    for (const CredentialRow& c : table.credentials)
      if (refusing == nullptr && presented_over_http(c) && !reaches_handler(table, route, c)) refusing = &c;
    ASSERT_NE(taking, nullptr) << route.path;
    const Presented how = presented(taking->name);
    const std::string answer = cell_answer(*world, *app, *router, route, how);
    if (answer != not_implemented) wrong.push_back(taking->name + " on " + unmounted.back() + ": " + answer);
    if (refusing != nullptr) {
      const std::string refused = cell_answer(*world, *app, *router, route, presented(refusing->name));
      if (refused != expected_answer(table, route, *refusing))
        wrong.push_back(refusing->name + " on " + unmounted.back() + ": " + refused);
    } else {
      EXPECT_EQ(route.policy, "SELF_AUTHENTICATED") << unmounted.back();
    }
    if (route.method == "GET") {
      std::string headers;
      for (const auto& [name, value] : how.headers) {
        if (!headers.empty()) headers += ",";
        headers += "\"" + name + "\":\"" + value + "\"";
      }
      heads.push_back(R"({"method":"HEAD","path":"/v1)" + concrete(route.path) + how.query + R"(","headers":{)" +
                      headers + "}}");
      head_lengths.push_back(std::to_string(not_implemented.size() - 4));
    }
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " routes answer otherwise, the first: " << wrong.front();
  EXPECT_EQ(mounted.size() + unmounted.size(), table.routes.size());
  EXPECT_EQ(test::shown(test::serve(*app, test::make_request("GET", "/v1/nope?owner=7", {test::kLaunchKeyHeader}))),
            "404 ");

  // HEAD of a GET row: the status and the length a GET would have, and no body.
  test::LoopbackServer server(app);
  const auto answers = test::python_exchanges({server.port()}, heads);
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), heads.size());
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const std::string& line = (*answers)[i];
    EXPECT_TRUE(line.starts_with("[501, ") && line.ends_with(R"(, ""])") &&
                line.find(R"(["content-length", ")" + head_lengths[i] + R"("])") != std::string::npos)
        << heads[i] << "\n  " << line;
  }

  std::cout << "mounted (" << mounted.size() << "):\n";
  for (const std::string& route : mounted) std::cout << "  " << route << "\n";
  std::cout << "answering 501 (" << unmounted.size() << "):\n";
  for (const std::string& route : unmounted) std::cout << "  " << route << "\n";
}


/// The routes docs/routes.md names: the "METHOD | `PATH`" rows of its tables, and the "- `METHOD
/// PATH`" items of its list of routes that answer 501, each in the order written.
struct DocumentedRoutes {
  std::vector<std::string> rows;
  std::vector<std::string> not_implemented;
};

DocumentedRoutes documented_routes() {
  std::ifstream in(std::string(TABRIX_TEST_DATA) + "/../../../docs/routes.md");
  EXPECT_TRUE(in) << "docs/routes.md is missing";
  DocumentedRoutes out;
  bool in_501_list = false;
  const std::set<std::string> methods{"GET", "PUT", "POST", "DELETE", "PATCH"};
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) in_501_list = line.find("501") != std::string::npos;
    if (in_501_list && line.starts_with("- `") && line.find('`', 3) != std::string::npos) {
      out.not_implemented.push_back(line.substr(3, line.find('`', 3) - 3));
      continue;
    }
    if (!line.starts_with("| ")) continue;
    const std::size_t method_end = line.find(" | ", 2);
    if (method_end == std::string::npos) continue;
    const std::string method = line.substr(2, method_end - 2);
    if (!methods.contains(method)) continue;
    const std::size_t path_start = method_end + 3;
    const std::size_t path_end = line.find(" | ", path_start);
    std::string path = line.substr(path_start, path_end - path_start);
    if (path.size() >= 2 && path.front() == '`' && path.back() == '`') path = path.substr(1, path.size() - 2);
    out.rows.push_back(method + " " + path);
  }
  return out;
}

// The route reference keeps to what the program serves: every mounted route is a row of it, once,
// it names no other route, and its list of routes that answer 501 is the table's routes without a
// handler.
TEST(RouteReference, DocumentsEveryMountedRouteAndNoOther) {
  // Beside "/v1", outside the route table.
  const std::set<std::string> outside_table{"GET /health"};
  const std::set<std::string> mounted = listed_mounted_routes();
  ASSERT_FALSE(mounted.empty());
  const DocumentedRoutes documented = documented_routes();
  std::map<std::string, int> times;
  for (const std::string& row : documented.rows) ++times[row];
  for (const std::string& route : mounted)
    EXPECT_EQ(times[route], 1) << route << " is " << (times[route] == 0 ? "not a row" : "a row more than once")
                               << " of docs/routes.md";
  for (const auto& [row, count] : times)
    EXPECT_TRUE(mounted.contains(row) || outside_table.contains(row))
        << "docs/routes.md names " << row << ", which the program does not mount";

  std::set<std::string> without_handler;
  for (const RouteSpec& entry : route_table()) {
    const std::string key = route_key_text(entry.method, entry.path);
    if (!mounted.contains(key)) without_handler.insert(key);
  }
  EXPECT_EQ(std::set<std::string>(documented.not_implemented.begin(), documented.not_implemented.end()),
            without_handler);
  EXPECT_EQ(documented.not_implemented.size(), without_handler.size());
}

}  // namespace
}  // namespace tabrix::api
