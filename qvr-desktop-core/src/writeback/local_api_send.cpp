/*
 * Makes one call to the local API and settles its outcome as either the parsed reply or a command
 * error. A failed call goes through the refusal mapping, which first asks whether an HTTP status
 * arrived at all and reads the refusal's fields only when one did.
 */
#include "writeback/local_api_send.hpp"

#include <optional>
#include <string>
#include <utility>

namespace qvr::desktop {

namespace json = tabrix::core::json;
using qvr::connect::CmdError;

namespace {

CmdError local_api_error(std::string code, std::string message) {
  return CmdError{std::move(code), std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

CmdError local_api_refusal(const qvr::connect::ApiFailure& failure) {
  if (!failure.status) return local_api_error("unreachable", "The app's local store did not answer.");
  const qvr::connect::ApiRefusal& refusal = failure.refusal;
  return local_api_error(qvr::connect::refusal_detail_code(refusal).value_or(refusal.error.value_or("refused")),
                         refusal.message.value_or("The local store refused the request."));
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> send_local_api_request(qvr::platform::HttpRequest request,
                                                                                   qvr::connect::ApiClient client) {
  // Request and client are by-value parameters, so they live in the coroutine frame until the
  // reply arrives.
  auto reply = co_await qvr::connect::call_api(client, std::move(request));
  if (!reply) co_return std::unexpected(local_api_refusal(reply.error()));
  co_return std::move(*reply);
}

}  // namespace qvr::desktop
