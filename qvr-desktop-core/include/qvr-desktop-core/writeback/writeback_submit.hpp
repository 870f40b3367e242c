#pragma once
// The body of the command `writeback_submit`: a change set of a dataset's rows, saved from a
// report, becomes a write-back run. The dataset's manifest is read through the local API (what
// the save may change, its write actions), the change set is checked against it, the actions are
// planned as the run's steps, and the run gets the next number, is recorded and announced as
// "queued" and starts as a task of its own; the answer is its number, given before it runs.
// Nothing is recorded, announced or numbered when a check refuses.
//
// From then on every report of the run replaces its entry in the desktop state's run registry
// (what `writeback_state` answers) and goes to every window as "writeback_progress".
//
// A coroutine: it awaits only the manifest; the run goes on the same executor and is let go.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "platform/credential_store.hpp"
#include "qvr-connect/drivers/connect_source.hpp"
#include "qvr-connect/write/progress_relay.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/writeback/step_time_limit.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/writeback_progress.hpp"

namespace qvr::desktop {

/// What a run needs besides the desktop state: where passwords are kept, how sources are opened,
/// and the windows it reports to (the shell's app handle).
struct WritebackServices {
  std::shared_ptr<const qvr::platform::CredentialStore> credentials;
  qvr::connect::ConnectOptions connect;
  std::shared_ptr<qvr::connect::WindowEventEmitter> windows;
  /// A connection step's time limit; tests give less.
  std::chrono::milliseconds step_time_limit = kStepTimeLimit;
};

/// Submits `change_set` of dataset `dataset_id` owned by `owner_id`. Refusals, in this order: the
/// manifest's request ("unreachable", or the local API's code and message); no readable
/// "editability" in it ("failed" "The dataset's manifest has no editability.", missing `update`
/// and `insert` read as none); the change set's check ("invalidChangeSet"); no step ("noActions"
/// "Nothing on this dataset writes these rows."). A missing or unreadable "schema"."writeback" is
/// a dataset without write actions. The invoker is the acting principal (its account number as
/// the user id, 1 for the local principal), with no e-mail.
[[nodiscard]] boost::asio::awaitable<std::expected<tabrix::core::WritebackSubmitted, qvr::connect::CmdError>>
writeback_submit(std::shared_ptr<DesktopState> state, WritebackServices services, std::uint64_t owner_id,
                 std::uint64_t dataset_id, tabrix::core::ChangeSet change_set);

}  // namespace qvr::desktop
