#pragma once
// The program's loop of scheduled refreshes: 15 seconds after it starts, and then 60 seconds after
// each pass has ended, one pass over every tenant this program refreshes. The computer tenant comes
// first, since this program keeps its own datasets there; then each library open in the local API,
// one after the other. Libraries with a scheduled refresh are opened at start (library_open.hpp),
// so they are visited without anybody opening them; a library that is not open is not refreshed.
//
// A pass takes its time once (the engine's clock, which stamps the refresh states it compares
// with), the computer id and the computer's zone name, and awaits each tenant's pass before the
// next. Whether a library has a scheduled dataset is kept in the settings' `scheduledLibraries`
// (saved only when it changes); the computer tenant is never put there, since no library folder
// holds it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "platform/clock.hpp"
#include "qvr-desktop-core/refresh/refresh_runner.hpp"

namespace qvr::desktop {

class DesktopState;

/// How long the loop waits after its start before the first pass.
inline constexpr std::chrono::seconds kFirstRefreshPassDelay{15};
/// How long it waits after a pass has ended before the next.
inline constexpr std::chrono::seconds kRefreshPassPause{60};

/// One pass as the header describes, over the tenants open when it starts; `tables` as in
/// `RefreshPassContext`. A stop asked for is looked at between tenants: the tenant whose pass runs
/// finishes it. Blocks a pool thread only for the settings' saves.
///
/// `desktop`, `services` and `tables` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<void> run_refresh_pass(DesktopState& desktop, const RefreshServices& services,
                                                            RefreshTables& tables, std::stop_token stop = {});

/// The loop: waits `kFirstRefreshPassDelay` on `clock`, then runs `run_refresh_pass` with the
/// process's tables and waits `kRefreshPassPause` after each, until `stop` is asked for (a wait
/// ends at once then; a pass that runs ends at its next tenant). `after_pass`, when given, is
/// called on the loop's thread as each pass ends, a stopped one too, before the pause begins: what
/// a program shows of the pass's outcome (the desktop shell's tray tooltip). It must not block.
[[nodiscard]] boost::asio::awaitable<void> refresh_loop(std::shared_ptr<DesktopState> desktop,
                                                        std::shared_ptr<const RefreshServices> services,
                                                        std::shared_ptr<const platform::Clock> clock,
                                                        std::stop_token stop,
                                                        std::function<void()> after_pass = {});

}  // namespace qvr::desktop
