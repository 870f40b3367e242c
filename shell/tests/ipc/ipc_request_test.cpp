// The one way a transport turns a request into a call: the payload a content type and a body give,
// the refusals before the dispatcher with their exact texts, and the statuses answers travel with,
// a name outside the table included.
#include "shell/ipc/ipc_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "tabrix-core/json/write.hpp"

namespace qvr::shell {
namespace {

namespace json = tabrix::core::json;

// Builds requests that differ in content type and body, turns them into calls with make_ipc_call,
// and compares either the call or the refusal that comes back. The last test passes such calls on
// to dispatch_with_status with an empty registry and collects the pairs of status and answer it
// reports. No runtime is started, since the paths taken there answer before the dispatch returns.
IpcRequest request(std::string_view content_type, std::string body) {
  IpcRequest made;
  made.name = "host_info";
  made.content_type = content_type;
  made.body = std::move(body);
  made.headers = {{"x-qvr-id", "r-1"}};
  made.window = "doc-1";
  made.webview = "doc-1";
  made.origin = CallOrigin::remote("https://example.org/");
  return made;
}

TEST(IpcRequest, ThePayloadFollowsTheContentTypeAndTheCallKeepsWhereItCameFrom) {
  struct Case {
    std::string_view content_type;
    std::string body;
    std::optional<std::string> json;  ///< the arguments written compactly; none for raw bytes
  };
  // An empty body counts as {} unless the type is octet-stream, where it stays zero bytes, and
  // text/plain is still parsed as JSON. The raw body is given its length of 3 because it starts
  // with a zero byte, which would otherwise end the string at once.
  const Case cases[] = {
      {"application/json", R"({"a":[1,"x"]})", R"({"a":[1,"x"]})"},
      {"application/json; charset=utf-8", "", "{}"},
      {"", "", "{}"},
      {"text/plain", "[1]", "[1]"},
      {"application/octet-stream", std::string("\0\xff{", 3), std::nullopt},
      {"application/octet-stream; x=y", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto call = make_ipc_call(request(c.content_type, c.body));
    ASSERT_TRUE(call) << c.content_type;
    EXPECT_EQ(call->name, "host_info");
    EXPECT_EQ(call->window, "doc-1");
    EXPECT_EQ(call->webview, "doc-1");
    EXPECT_EQ(call->origin.remote_url, "https://example.org/");
    EXPECT_EQ(call->headers, (IpcHeaders{{"x-qvr-id", "r-1"}}));
    if (c.json) {
      // get_if gives null when the payload holds the other alternative, so a wrong choice between
      // JSON and raw bytes fails here before the value is used.
      const auto* value = std::get_if<json::Value>(&call->payload);
      ASSERT_NE(value, nullptr) << c.content_type;
      std::string written;
      json::write_compact(written, *value);
      EXPECT_EQ(written, *c.json);
    } else {
      const auto* raw = std::get_if<RawBody>(&call->payload);
      ASSERT_NE(raw, nullptr) << c.content_type;
      EXPECT_EQ(raw->bytes, c.body);
    }
  }
}

TEST(IpcRequest, RefusalsBeforeTheDispatcherHaveTheirStatusAndText) {
  const auto bad = make_ipc_call(request("application/json", "{\"a\":"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  // The text ends in the parser's own message, so just the part before it is fixed.
  EXPECT_TRUE(bad.error().json.starts_with("\"command host_info: the arguments are not JSON: ")) << bad.error().json;

  // 16 << 20 is 16777216, the number the refusal below prints; raw bodies may reach 1 << 30, or
  // 1073741824 bytes.
  EXPECT_EQ(ipc_body_limit("application/json"), std::uint64_t{16} << 20);
  EXPECT_EQ(ipc_body_limit("application/octet-stream"), std::uint64_t{1} << 30);
  const IpcRefusal large = ipc_body_too_large("host_info", ipc_body_limit("application/json"));
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(large.json, "\"command host_info: the request is larger than 16777216 bytes\"");
  // The refusal takes plain text and writes it as a JSON string, so inner quotes come out escaped.
  const IpcRefusal quoted = ipc_refusal(403, "Command \"x\" not allowed by ACL");
  EXPECT_EQ(quoted.status, 403);
  EXPECT_EQ(quoted.json, R"("Command \"x\" not allowed by ACL")");
}

TEST(IpcRequest, AnswersTravelWithTheirStatus) {
  EXPECT_EQ(ipc_answer_status({IpcAnswerKind::Success, "1"}), 200);
  EXPECT_EQ(ipc_answer_status({IpcAnswerKind::Bytes, "x"}), 200);
  EXPECT_EQ(ipc_answer_status({IpcAnswerKind::Failure, "\"no\""}), 400);

  // A name outside the table is refused by the transport with 404, answered exactly once.
  AppRegistry registry;
  auto call = make_ipc_call(request("application/json", ""));
  ASSERT_TRUE(call);
  // The registry is empty here too, yet the status is 404: an unknown name is reported ahead of
  // the missing state, which gives 400 below.
  call->name = "no_such_command";
  std::vector<std::pair<int, IpcAnswer>> answers;
  dispatch_with_status(registry, std::move(*call),
                       [&](int status, IpcAnswer answer) { answers.emplace_back(status, std::move(answer)); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, 404);
  EXPECT_EQ(answers[0].second, (IpcAnswer{IpcAnswerKind::Failure, "\"Command no_such_command not found\""}));

  // Before the state is registered a command of the table still answers, with 400.
  auto early = make_ipc_call(request("application/json", ""));
  ASSERT_TRUE(early);
  // Cleared so that the size of 1 below counts the second call alone.
  answers.clear();
  // host_info has no required argument, so the {} made from the empty body is enough and the
  // unregistered state is the reason left to fail.
  dispatch_with_status(registry, std::move(*early),
                       [&](int status, IpcAnswer answer) { answers.emplace_back(status, std::move(answer)); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, 400);
  EXPECT_EQ(answers[0].second.body, "\"command host_info: the program has not finished starting\"");
}

}  // namespace
}  // namespace qvr::shell
