// Choosing a route: literal segments before captures, the path before the method, and the faults a
// path or a second registration of one method are refused for.

#include "tabrix-api/routes/router.hpp"

#include <gtest/gtest.h>

#include "tabrix-api/http/message.hpp"

namespace tabrix::api {
namespace {

// Answers 204 with no body. The tests here look routes up and run no handler, so it just fills the
// place of one; the registration without a handler is tried separately, in the test of the faults.
RouteHandler noop() {
  return [](RouteRequest&) -> boost::asio::awaitable<http::Response> { co_return http::empty_response(204); };
}

// Adds the routes in the order given, which lets a test put a capture before the literal it
// competes with. A refused route is reported and the rest are still added: the ASSERT macros
// return nothing from a function, so they can't be used in one that returns a Router.
Router router_of(std::initializer_list<std::pair<Method, std::string_view>> routes) {
  Router router;
  for (const auto& [method, path] : routes) {
    auto added = router.add(path, DEFAULT_POLICY, {method, std::nullopt, noop()});
    EXPECT_TRUE(added) << path << ": " << (added ? "" : added.error());
  }
  return router;
}

/// The pattern chosen for `path` and its captures, or "none".
std::string chosen(const Router& router, std::string_view path) {
  auto match = router.find(path);
  if (!match) return "none";
  std::string out = match->endpoint->pattern;
  for (const PathCapture& c : match->captures) out += " " + std::string(c.name) + "=" + c.value;
  return out;
}

TEST(Router, LiteralSegmentsWinAndCapturesBackTrack) {
  // Each capture pattern of /reports stands before the literal one it competes with, so a literal
  // that wins does so by its kind and not by its place. Import is a POST beside the GET of {id}:
  // find is given no method, and the path alone picks the endpoint.
  const Router router = router_of({{Method::Get, "/reports/{id}"},
                                   {Method::Post, "/reports/import"},
                                   {Method::Get, "/reports/{id}/{report}"},
                                   {Method::Get, "/reports/{id}/versions"},
                                   {Method::Put, "/favorites/order"},
                                   {Method::Put, "/favorites/{tenant}/{report}"},
                                   {Method::Get, "/health"}});
  // The path is split before its escapes are decoded: in a%20b%2F%zz the %2F becomes a slash
  // inside the one segment, and %zz, which is no escape, stays as written. A capture takes no
  // empty segment, so /reports/ and /reports//versions match nothing, and a trailing slash or
  // another case makes a different path.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/reports/5/versions", "/reports/{id}/versions id=5"},
      {"/reports/5/6", "/reports/{id}/{report} id=5 report=6"},
      {"/reports/import", "/reports/import"},
      {"/reports/7", "/reports/{id} id=7"},
      // "order" is a literal, but it has no second segment: the captures take it.
      {"/favorites/order/9", "/favorites/{tenant}/{report} tenant=order report=9"},
      {"/favorites/order", "/favorites/order"},
      {"/reports/a%20b%2F%zz", "/reports/{id} id=a b/%zz"},
      {"/health/", "none"},
      {"/health//", "none"},
      {"//health", "none"},
      {"/reports/", "none"},
      {"/reports//versions", "none"},
      {"health", "none"},
      {"", "none"},
      {"/", "none"},
      {"/Health", "none"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(chosen(router, path), expected) << path;
}

TEST(Router, MethodsOfAPathAndItsAllowList) {
  const Router router = router_of({{Method::Post, "/reports/{id}/lock"},
                                   {Method::Delete, "/reports/{id}/lock"},
                                   {Method::Get, "/reports/{id}"},
                                   {Method::Put, "/reports/{id}"},
                                   {Method::Delete, "/reports/{id}"}});
  // The match is a temporary gone after this statement, while the reference is used to the end of
  // the test. The endpoint it points to therefore has to live in the router and not in the match.
  const Endpoint& lock = *router.find("/reports/5/lock")->endpoint;
  EXPECT_EQ(lock.allow(), "POST,DELETE");
  EXPECT_EQ(lock.route_for("GET"), nullptr);
  // HEAD is answered through GET, and this path has none. Method names are compared with their
  // case, so "post" finds nothing although POST is registered.
  EXPECT_EQ(lock.route_for("HEAD"), nullptr);
  EXPECT_EQ(lock.route_for("post"), nullptr);
  EXPECT_EQ(lock.route_for("TRACE"), nullptr);
  ASSERT_NE(lock.route_for("DELETE"), nullptr);
  EXPECT_EQ(lock.route_for("DELETE")->route.method, Method::Delete);

  const Endpoint& report = *router.find("/reports/5")->endpoint;
  // HEAD was not registered: the GET brings it into the list, and asking for it below gives the
  // GET route itself.
  EXPECT_EQ(report.allow(), "GET,HEAD,PUT,DELETE");
  ASSERT_NE(report.route_for("HEAD"), nullptr);
  EXPECT_EQ(report.route_for("HEAD")->route.method, Method::Get);
}

TEST(Router, FaultsAreRefusedAndLeaveTheRouterAsItWas) {
  Router router = router_of({{Method::Get, "/reports/{id}"}});
  // A pair of braces is a capture when it encloses a whole segment and a name: /a{b} and /{} fail
  // that, while /{a{b} passes it and is refused for the brace within. The last two paths are well
  // formed and clash with the route registered above.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"reports", "route path 'reports' does not start with '/'"},
      {"/reports//x", "route path '/reports//x' has an empty segment"},
      {"/reports/", "route path '/reports/' has an empty segment"},
      {"/a{b}", "route path '/a{b}' has a brace outside a capture"},
      {"/{}", "route path '/{}' has a brace outside a capture"},
      {"/{a{b}", "route path '/{a{b}' has a brace inside a capture"},
      {"/reports/{report}", "route path '/reports/{report}' differs from '/reports/{id}' only in its capture names"},
      {"/reports/{id}", "GET /reports/{id} is registered twice"},
  };
  for (const auto& [path, why] : bad) {
    auto added = router.add(path, DEFAULT_POLICY, {Method::Get, std::nullopt, noop()});
    ASSERT_FALSE(added) << path;
    EXPECT_EQ(added.error(), why);
  }
  // The path and method are free, so the empty handler is the one thing left to refuse.
  auto no_handler = register_route(router, "/x", DEFAULT_POLICY, {Method::Put, std::nullopt, {}});
  ASSERT_FALSE(no_handler);
  EXPECT_EQ(no_handler.error(), "PUT /x has no handler");
  EXPECT_EQ(router.route_count(), 1u);
  // Braces in a requested path are plain text, so {report} is taken as the value of id. Had the
  // refused pattern been kept, its own capture name could show here.
  EXPECT_EQ(chosen(router, "/reports/{report}"), "/reports/{id} id={report}");
  EXPECT_EQ(chosen(router, "/x"), "none");
}

TEST(Router, NestedRoutesAnswerUnderTheirPrefix) {
  Router inner = router_of({{Method::Get, "/reports/{id}"}});
  Router outer = router_of({{Method::Get, "/health"}});
  ASSERT_TRUE(outer.nest("/v1", std::move(inner)));
  const auto match = outer.find("/v1/reports/3");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->endpoint->pattern, "/v1/reports/{id}");
  // The prefix is counted in characters: "/v1" is 3, and the pattern from there on is the inner
  // one, /reports/{id}.
  EXPECT_EQ(match->endpoint->prefix, 3u);
  EXPECT_EQ(chosen(outer, "/reports/3"), "none");
  EXPECT_EQ(chosen(outer, "/v1"), "none");
  EXPECT_EQ(chosen(outer, "/v1/"), "none");
}

}  // namespace
}  // namespace tabrix::api
