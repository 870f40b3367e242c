#include "qvr-desktop-core/writeback/local_api_send.hpp"

#include <optional>
#include <string>
#include <utility>

#include "tabrix-core/json/parse.hpp"

namespace qvr::desktop {

namespace json = tabrix::core::json;
using qvr::connect::CmdError;

namespace {

CmdError local_api_error(std::string code, std::string message) {
  return CmdError{std::move(code), std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

CmdError local_api_refusal(const json::Value& body) {
  std::optional<std::string_view> code;
  std::optional<std::string_view> message;
  if (const json::Object* object = body.if_object()) {
    if (const json::Value* detail = object->find("detail"); detail != nullptr) {
      if (const json::Object* inner = detail->if_object()) code = inner->find_text("code");
    }
    if (!code) code = object->find_text("error");
    message = object->find_text("message");
  }
  return local_api_error(std::string(code.value_or("refused")),
                     std::string(message.value_or("The local store refused the request.")));
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> send_local_api_request(qvr::platform::HttpRequest request,
                                                                                   qvr::connect::ApiClient client) {
  auto sent = client.http->send(std::move(request), client.limits);
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(local_api_error("unreachable", "The app's local store did not answer."));
  auto parsed = json::parse_value(reply->body);
  json::Value body = parsed ? std::move(*parsed) : json::Value();
  if (reply->status >= 200 && reply->status <= 299) co_return body;
  co_return std::unexpected(local_api_refusal(body));
}

}  // namespace qvr::desktop
