// The front-door and browser-write guards over the cases that tell them apart.

#include "tabrix-api/http/guards.hpp"

#include <gtest/gtest.h>

#include "http/app_test_support.hpp"

namespace tabrix::api {
namespace {

using test::make_request;

/// The guard's answer as "pass" or "<status> <code> <message>".
std::string answer(const std::optional<ApiError>& refused) {
  if (!refused) return "pass";
  return std::to_string(refused->status) + " " + std::string(refused->code) + " " + refused->message;
}

TEST(Guards, FrontDoor) {
  ServerSettings with_id;
  with_id.front_door_id = "fd-123";
  const std::string refused = "403 forbidden requests must come through the site's front door";
  struct Case {
    const ServerSettings& settings;
    http::Request request;
    std::string answer;
  };
  const ServerSettings none;
  const Case cases[] = {
      {none, make_request("GET", "/v1/reports"), "pass"},
      {with_id, make_request("GET", "/v1/reports"), refused},
      {with_id, make_request("GET", "/", {{"x-azure-fdid", "fd-123"}}), "pass"},
      {with_id, make_request("GET", "/", {{"x-azure-fdid", " \tfd-123  "}}), "pass"},
      {with_id, make_request("GET", "/", {{"x-azure-fdid", "FD-123"}}), refused},
      {with_id, make_request("GET", "/", {{"x-azure-fdid", "fd-1234"}}), refused},
      {with_id, make_request("GET", "/", {{"x-azure-fdid", "fd-123\x01"}}), refused},
      {with_id, make_request("GET", "/", {{"x-azure-fdid", "other"}, {"x-azure-fdid", "fd-123"}}), refused},
      {with_id, make_request("OPTIONS", "/", {{"x-azure-fdid", "x"}}), refused},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(require_front_door(c.settings, c.request)), c.answer) << c.request.method;

  ServerSettings padded;
  padded.front_door_id = " fd ";
  EXPECT_EQ(answer(require_front_door(padded, make_request("GET", "/", {{"x-azure-fdid", " fd "}}))), refused);
}

TEST(Guards, BrowserWrites) {
  ServerSettings allowed;
  allowed.allowed_origins = std::vector<std::string>{"http://127.0.0.1:5173", "tauri://localhost"};
  const ServerSettings open;
  const std::string need_origin = "403 origin requests from a browser origin need an Origin header";
  const std::string need_header = "403 origin browser writes must send x-requested-with: qzd";
  const std::string page = "http://127.0.0.1:5173";
  struct Case {
    const ServerSettings& settings;
    http::Request request;
    std::string answer;
  };
  const Case cases[] = {
      // Reads pass unchecked, Origin or not.
      {allowed, make_request("GET", "/"), "pass"},
      {allowed, make_request("HEAD", "/", {{"origin", "http://evil.test"}}), "pass"},
      {allowed, make_request("OPTIONS", "/", {{"origin", "http://evil.test"}}), "pass"},
      // A write without Origin: refused only when origins are configured.
      {allowed, make_request("POST", "/"), need_origin},
      {open, make_request("POST", "/"), "pass"},
      {open, make_request("DELETE", "/"), "pass"},
      // A write from an allowed origin needs x-requested-with: qzd, exactly, in its first header.
      {allowed, make_request("POST", "/", {{"origin", page}, {"x-requested-with", "qzd"}}), "pass"},
      {allowed, make_request("POST", "/", {{"origin", page}}), need_header},
      {allowed, make_request("PATCH", "/", {{"origin", page}}), need_header},
      {allowed, make_request("DELETE", "/", {{"origin", page}}), need_header},
      {allowed, make_request("PUT", "/", {{"origin", page}, {"x-requested-with", "QZD"}}), need_header},
      {allowed, make_request("PUT", "/", {{"origin", page}, {"x-requested-with", "x"}, {"x-requested-with", "qzd"}}),
       need_header},
      {allowed, make_request("TRACE", "/", {{"origin", page}}), need_header},
      {allowed, make_request("post", "/", {{"origin", page}}), need_header},
      // Origins: trailing slashes are removed; case and anything else count.
      {allowed, make_request("POST", "/", {{"origin", page + "//"}, {"x-requested-with", "qzd"}}), "pass"},
      {allowed, make_request("POST", "/", {{"origin", "HTTP://127.0.0.1:5173"}}),
       "403 origin origin 'HTTP://127.0.0.1:5173' is not allowed"},
      {allowed, make_request("POST", "/", {{"origin", "http://evil.test/"}}),
       "403 origin origin 'http://evil.test' is not allowed"},
      {allowed, make_request("POST", "/", {{"origin", "http://caf\xc3\xa9"}}), "403 origin origin '' is not allowed"},
      {open, make_request("POST", "/", {{"origin", page}}), "403 origin origin 'http://127.0.0.1:5173' is not allowed"},
      // A WebSocket upgrade is checked like a write but needs no x-requested-with.
      {allowed, make_request("GET", "/v1/ws", {{"upgrade", "WebSocket"}, {"origin", page}}), "pass"},
      {allowed, make_request("GET", "/v1/ws", {{"upgrade", "websocket"}}), need_origin},
      {allowed, make_request("GET", "/v1/ws", {{"upgrade", "websocket"}, {"origin", "tauri://localhost"}}), "pass"},
      {allowed, make_request("GET", "/v1/ws", {{"upgrade", "h2c"}}), "pass"},
      {open, make_request("GET", "/v1/ws", {{"upgrade", "websocket"}}), "pass"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer(require_browser_write_headers(c.settings, c.request)), c.answer)
        << c.request.method << " " << (c.request.fields.first("origin") ? *c.request.fields.first("origin") : "-");
}

TEST(Guards, OriginCheckEdges) {
  ServerSettings listed;
  listed.allowed_origins = std::vector<std::string>{"https://a.test"};
  ServerSettings empty_list;
  empty_list.allowed_origins = std::vector<std::string>{};
  ServerSettings empty_text;
  empty_text.allowed_origins = std::vector<std::string>{""};
  const ServerSettings unlisted;
  const std::string need_origin = "requests from a browser origin need an Origin header";
  struct Case {
    const ServerSettings& settings;
    std::optional<std::string> origin;
    std::string answer;
  };
  const Case cases[] = {
      {unlisted, std::nullopt, "pass"},
      {unlisted, "https://a.test", "origin 'https://a.test' is not allowed"},
      {unlisted, "https://a.test/", "origin 'https://a.test' is not allowed"},
      {unlisted, "", "origin '' is not allowed"},
      {listed, "https://a.test", "pass"},
      {listed, "https://a.test/", "pass"},
      {listed, "https://a.test//", "pass"},
      {listed, "https://A.test", "origin 'https://A.test' is not allowed"},
      {listed, "https://a.test/x", "origin 'https://a.test/x' is not allowed"},
      {listed, "https://a.test\xc3\xa9", "origin '' is not allowed"},
      {listed, "https://a.test\x7f", "origin '' is not allowed"},
      {listed, "https://a.test\t", "origin 'https://a.test\t' is not allowed"},
      {listed, std::nullopt, need_origin},
      {empty_list, std::nullopt, need_origin},
      {empty_list, "https://a.test", "origin 'https://a.test' is not allowed"},
      {empty_text, "https://a.test\xc3\xa9", "pass"},
      {empty_text, "/", "pass"},
      {empty_text, std::nullopt, need_origin},
  };
  for (const Case& c : cases) {
    http::Fields fields;
    if (c.origin) fields.add("origin", *c.origin);
    const auto checked = check_origin(c.settings, fields);
    EXPECT_EQ(checked ? "pass" : checked.error(), c.answer) << (c.origin ? *c.origin : "(none)");
  }
}

TEST(Guards, AnEmptyAllowedOriginAcceptsAnOriginThatCountsAsEmpty) {
  ServerSettings settings;
  settings.allowed_origins = std::vector<std::string>{""};
  http::Fields fields;
  fields.add("origin", "http://caf\xc3\xa9/");
  EXPECT_TRUE(check_origin(settings, fields));
  http::Fields slash;
  slash.add("origin", "///");
  EXPECT_TRUE(check_origin(settings, slash));
}

}  // namespace
}  // namespace tabrix::api
