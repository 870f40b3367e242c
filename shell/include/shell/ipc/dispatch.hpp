#pragma once
// The one entry of every IPC call of the program's own commands.
//
// `dispatch_command` looks the name up in the table (exactly, without allocating and without
// reading the payload). A name outside the table, or a row whose body this build does not bind
// yet, gives false and leaves the call untouched: the transport then answers it with
// `answer_command_not_found`. Otherwise the call is moved out of `call` and true is returned:
// a synchronous row has then been run and answered on the calling thread; an asynchronous one has
// been spawned, detached, on the registered `App`'s executor and answers from there later, in no
// order relative to other calls.
//
// Before `App` is registered, every bound command answers the JSON string "command {name}: the
// program has not finished starting" (and true is returned).
//
// Call it from the thread the transport receives calls on (the UI thread), one call at a time.
// Synchronous commands block that thread while they run; one whose body is a coroutine runs it on
// the runtime and waits, so that thread must not be one of the runtime's.

#include "shell/ipc/ipc_call.hpp"
#include "shell/state/app.hpp"

namespace qvr::shell {

[[nodiscard]] bool dispatch_command(const AppRegistry& registry, IpcCall&& call);

/// `dispatch_command`, then the transport's refusal when it gave false: every call answered.
void handle_ipc_call(const AppRegistry& registry, IpcCall call);

}  // namespace qvr::shell
