#pragma once
// A refresh of one library dataset at a person's request (the library refresh command, the tray's
// "Refresh now"): the rules of the scheduled runner without the schedule. The dataset must be a
// kept copy of a database read through a connection kept here, its query text approved on this
// computer, and no other computer may hold its refresh claim. This computer's own stored claim
// does not block; a refresh of the same dataset under way in this process does (the running marks
// of `RefreshTables`, which the scheduled pass takes too), so its source is never read twice at
// once.
//
// Nothing is written before the claim. Once the claim is taken, the run is recorded and the claim
// released (refresh_record.hpp) whatever the read's outcome.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "qvr-desktop-core/refresh/refresh_runner.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/refresh/refresh_read.hpp"
#include "qvr-connect/desktop/command_result.hpp"

namespace qvr::desktop {

/// "This dataset isn't a kept copy of a database read on this computer."
inline constexpr std::string_view kNotRefreshableMessage =
    "This dataset isn't a kept copy of a database read on this computer.";

/// The body of `library_refresh_run`: refreshes dataset `dataset` of the open library `library`
/// (read with "Reloaded everything" and a plain replace when `everything`, else "Refreshed" and the
/// dataset's own reload rule), under the library's owner number, and records the run with the
/// current account as its user. In order, each failure ending it:
/// 1. the schema read fresh from the store: its error converted (`command_error_from_engine`);
/// 2. not a kept copy of a database read (`kept_database_read`): "notRefreshable"
///    `kNotRefreshableMessage`;
/// 3. `find_library_connection` in the library's scope: its error unchanged ("connectionNotFound"
///    "That connection isn't on this computer.");
/// 4. the query text not approved here: `resolve_approved_query_text`'s error unchanged;
/// 5. the dataset marked running in `tables` already (another request, or the scheduled pass, is
///    refreshing it in this process): "refreshRunning" "{computer} is refreshing it now; try again
///    when it has finished." with this computer's name; the mark is held from here to the end;
/// 6. the claim (`claim_dataset_refresh` for `desktop_computer_id`): its error converted; another
///    computer's live claim "refreshRunning" with that computer's name (`computer_of_holder`);
/// 7. the read failing (`read_dataset_for_refresh`): recorded as failed, then "import" with its
///    message.
/// Gives the read's outcome otherwise.
///
/// `state`, `services` and `tables` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<RefreshReadOutcome, qvr::connect::CmdError>>
refresh_library_dataset(DesktopState& state, const RefreshServices& services, std::uint64_t library,
                        std::uint64_t dataset, bool everything, RefreshTables& tables = process_refresh_tables());

}  // namespace qvr::desktop
