/*
 * Turns what a command body returns into the call's answer.
 */
#include "ipc/frame.hpp"

#include "tabrix-core/json/write.hpp"

namespace qvr::shell::detail {

BodyResult written_answer(std::expected<std::string, tabrix::core::json::Error> written) {
  // A writer's refusal is still a value, holding a Failure answer with a JSON string; finish_call
  // therefore sends it through `answer`, not as a CmdError object.
  if (!written) return text_failure(written.error().message);
  return IpcAnswer{IpcAnswerKind::Success, std::move(*written)};
}

std::string write_string_list(const std::vector<std::string>& items) {
  return tabrix::core::json::write_json_text(items);
}

void finish_call(IpcCall& call, BodyResult result) {
  if (!result) {
    call.resolver.fail(tabrix::core::json::to_compact(qvr::connect::cmd_error_value(result.error())));
    return;
  }
  call.resolver.answer(std::move(*result));
}

}  // namespace qvr::shell::detail
