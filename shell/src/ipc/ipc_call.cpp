/*
 * Guards the rule that a call is answered at most once and does not vanish in silence. IpcResolver
 * gives up its sink with the first answer, and IpcCall, when destroyed or overwritten while still
 * pending, fails with "no answer".
 */
#include "shell/ipc/ipc_call.hpp"

#include <fmt/format.h>

#include "tabrix-core/json/write.hpp"
#include "tabrix-core/trace.hpp"
#include "ipc/frame.hpp"

namespace qvr::shell {

namespace {

namespace trace = tabrix::core::trace;

constexpr std::string_view kTarget = "qvr_shell::ipc";
constexpr std::string_view kCommandField[] = {"command"};
constexpr trace::EventDef kDropped{trace::Level::Error, kTarget, "an IPC call was let go without an answer", {},
                                   __FILE__, __LINE__};
constexpr trace::EventDef kDroppedName{trace::Level::Debug, kTarget, "the call let go without an answer",
                                       kCommandField, __FILE__, __LINE__};

// The one place a call that is let go unanswered is answered; payload and headers stay unlogged,
// the name only at debug level.
void answer_dropped(IpcCall& call) {
  if (!call.resolver.pending()) return;
  trace::emit_values(kDropped);
  trace::emit_if_enabled(kDroppedName, std::string_view(call.name));
  call.resolver.fail_with_text(fmt::format("command {}: no answer", call.name));
}

}  // namespace

namespace detail {

std::string json_string_text(std::string_view text) {
  std::string out;
  tabrix::core::json::write_string(out, text);
  return out;
}

}  // namespace detail

IpcResolver& IpcResolver::operator=(IpcResolver&& other) noexcept {
  // Exchanging with null leaves the source without a sink, so two resolvers cannot both answer.
  if (this != &other) sink_ = std::exchange(other.sink_, nullptr);
  return *this;
}

bool IpcResolver::answer(IpcAnswer answer) {
  if (!sink_) return false;
  // The sink is cleared before it runs, so a second answer, even one made from inside the sink,
  // returns false.
  auto sink = std::exchange(sink_, nullptr);
  sink(std::move(answer));
  return true;
}

bool IpcResolver::fail_with_text(std::string_view text) { return fail(detail::json_string_text(text)); }

IpcCall& IpcCall::operator=(IpcCall&& other) noexcept {
  if (this != &other) {
    // Must come before the moves: the old call's text needs its own name, and its resolver is
    // about to be replaced.
    answer_dropped(*this);
    name = std::move(other.name);
    payload = std::move(other.payload);
    headers = std::move(other.headers);
    window = std::move(other.window);
    webview = std::move(other.webview);
    origin = std::move(other.origin);
    resolver = std::move(other.resolver);
  }
  return *this;
}

// A call that was answered or moved from is no longer pending, so this does nothing for it.
IpcCall::~IpcCall() { answer_dropped(*this); }

void answer_command_not_found(IpcCall& call) {
  call.resolver.fail_with_text(fmt::format("Command {} not found", call.name));
}

}  // namespace qvr::shell
