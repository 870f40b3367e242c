/*
 * Routes a call to its command's body and sees that it gets one answer. Both kinds go through
 * ready, which checks the program's state and then the arguments, run the body and end in
 * finish_call. Synchronous bodies run on the calling thread, the others as a detached task on the
 * runtime.
 */
#include "shell/ipc/dispatch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>

#include <fmt/format.h>

#include "ipc/command_args.hpp"
#include "ipc/command_table.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::shell {

namespace {

namespace asio = boost::asio;
namespace trace = tabrix::core::trace;

constexpr std::string_view kIpcTarget = "qvr_shell::ipc";
constexpr std::string_view kCommandNameField[] = {"command"};
constexpr trace::EventDef kDispatched{trace::Level::Debug, kIpcTarget, "command", kCommandNameField, __FILE__,
                                      __LINE__};

// The frame's first two steps for both kinds: a state to work with, then every argument.
bool ready(const std::shared_ptr<const App>& app, const CommandRow& row, IpcCall& call) {
  if (app == nullptr) {
    call.resolver.fail_with_text(fmt::format("command {}: the program has not finished starting", call.name));
    return false;
  }
  if (auto checked = check_command_args(row, call.payload); !checked) {
    call.resolver.fail_with_text(checked.error());
    return false;
  }
  return true;
}

// The call and the App are taken by value so that they live in the coroutine's frame while the
// body is suspended. `row` may be a reference because the table is static.
asio::awaitable<void> run_async(detail::AsyncBody body, std::shared_ptr<const App> app, const CommandRow& row,
                                IpcCall call) {
  if (!ready(app, row, call)) co_return;
  detail::BodyResult result = co_await body(app, call);
  detail::finish_call(call, std::move(result));
}

}  // namespace

bool dispatch_command(const AppRegistry& registry, IpcCall&& call) {
  const CommandRow* row = find_command(call.name);
  // Returning before any move leaves the call intact, and callers rely on that to answer it
  // themselves.
  if (row == nullptr) return false;
  const CommandBody& binding = row->body;
  trace::emit_if_enabled(kDispatched, std::string_view(call.name));

  std::shared_ptr<const App> app = registry.app();
  if (binding.sync != nullptr) {
    IpcCall taken = std::move(call);
    if (!ready(app, *row, taken)) return true;
    // A body that throws must not unwind into the window system's callback; the call, let go
    // unanswered, then answers "no answer" as a task's does.
    try {
      detail::finish_call(taken, binding.sync(*app, taken));
    } catch (const std::exception&) {
    }
    return true;
  }
  // Without an App there is no executor to run on, so ready gives its failure right here.
  if (app == nullptr) {
    IpcCall taken = std::move(call);
    (void)ready(app, *row, taken);
    return true;
  }
  // Copied out first, because `app` is moved away in the next statement.
  const auto executor = app->runtime->executor;
  asio::co_spawn(executor, run_async(binding.async, std::move(app), *row, std::move(call)), asio::detached);
  return true;
}

void handle_ipc_call(const AppRegistry& registry, IpcCall call) {
  if (!dispatch_command(registry, std::move(call))) answer_command_not_found(call);
}

}  // namespace qvr::shell
