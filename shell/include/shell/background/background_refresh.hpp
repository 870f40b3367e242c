#pragma once
// The shell's side of the scheduled refreshes: the background runner, which is the program's
// refresh loop (qvr-desktop-core/background/refresh_loop.hpp: the computer tenant and then every
// open library, 15 s after start and then 60 s after each pass ended) with the tray tooltip set
// by its rule after every pass; and the tray's "Refresh now", which refreshes every scheduled
// dataset of the same tenants at once and tells the outcome in the tooltip.
//
// Both run on `App`'s runtime, beside each other and beside the refresh commands; a dataset that
// one of them is reading is refused to the others ("refreshRunning"), so a source is never read
// twice at once. `App` is shared into them and kept alive while they run.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <stop_token>

#include "platform/clock.hpp"
#include "qvr-desktop-core/refresh/refresh_runner.hpp"

namespace qvr::shell {

struct App;

/// What the refresh reads of `app` draw on: its credential store, `clock`, secure tokens and the
/// runtime's connect options.
[[nodiscard]] std::shared_ptr<const desktop::RefreshServices> app_refresh_services(
    const App& app, std::shared_ptr<platform::Clock> clock);

/// One pass of the background runner: `run_refresh_pass` over `app`'s desktop state, then the
/// tooltip rule. `services` and `tables` are borrowed until it ends.
[[nodiscard]] boost::asio::awaitable<void> background_refresh_pass(std::shared_ptr<const App> app,
                                                                   const desktop::RefreshServices& services,
                                                                   desktop::RefreshTables& tables);

/// The background runner for the program's life: `refresh_loop` on `clock` with the process's
/// tables, the tooltip rule after every pass, until `stop` is asked for.
[[nodiscard]] boost::asio::awaitable<void> run_background_refresh(std::shared_ptr<const App> app,
                                                                  std::shared_ptr<platform::Clock> clock,
                                                                  std::stop_token stop = {});

/// "Refresh now": the tooltip "Quorvia: refreshing your scheduled datasets…"; then the computer
/// tenant and each library open now, in that order: its catalog (one that does not read is passed
/// over), each dataset in ascending id with its definition read fresh (one that does not read is
/// passed over), and each that is a kept copy of a database read with a refresh schedule
/// (`is_scheduled_dataset`: read-through and gateway datasets are not) is attempted, one after the
/// other, by `refresh_library_dataset` with `everything` false, its error counting it failed. A
/// dataset whose connection came with a report file and has not been used here counts as attempted
/// and failed without being read, and its run log tells why (at most once a day). Ends with
/// `refresh_now_tooltip`. Never fails.
[[nodiscard]] boost::asio::awaitable<void> refresh_now(std::shared_ptr<const App> app,
                                                       desktop::RefreshTables& tables);
/// `refresh_now` with the process's tables, as the tray starts it.
[[nodiscard]] boost::asio::awaitable<void> refresh_now(std::shared_ptr<const App> app);

}  // namespace qvr::shell
