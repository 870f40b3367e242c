#pragma once
// The bus relay to sockets: what one bus message means for this process's sockets. For each kind
// it drops the access caches the message makes stale, updates the hub's presence and lock mirrors
// (which so cover every process), and queues socket messages on the local sockets that must hear
// of it: a report's or a dataset's followers, a user's sockets, an embed client's, or every socket.
// A message that concerns no local socket is absorbed; the relay never publishes and never fails.
//
// Row access on the way out. A `recordsChanged` is serialized once, when the first unrestricted
// follower needs it, and that one shared text goes to every follower whose view admits all rows.
// A row-filtered follower gets its own copy in which every record its rule does not admit (and
// every deleted one) is a stub of exactly `__rowId`, `__version` and `__deleted`: true, so a row
// that moved out of its filter disappears instead of showing. Its `datasetEdited` carries no
// `edits`, whose counts could tell of rows it cannot see. A follower holding no view of the dataset
// gets neither.
//
// Called only by the relay loop, one message at a time in delivery order, so every socket gets
// what the bus caused in bus order (held back, in the same order, while it renews its token).
// Socket state locks are held only to read or change that socket's entries and to filter for it,
// never while queuing or while a hub shard lock is taken.

#include <cstdint>

#include "access/caches.hpp"
#include "tabrix-api/ws/hub.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-core/workspace/engine_event.hpp"

namespace tabrix::api::ws {

/// Applies `msg` to `hub`'s sockets and mirrors, dropping what it makes stale from `caches`.
void relay_bus_message(WsHub& hub, const core::BusMsg& msg, AccessCaches& caches);

/// `records` as `view` lets its reader see them: each record the view's rule admits whole, every
/// other one (and each deleted one) a deletion stub, in order. A stub copies `__rowId` and
/// `__version` as they are (null when missing).
[[nodiscard]] core::RowObjects filter_changed_records(const core::RowObjects& records, const FollowedDataset& view);

/// Whether `view` lets its reader see every row as it is: the all-rows rule, or exempt.
[[nodiscard]] bool sees_every_row(const FollowedDataset& view) noexcept;

}  // namespace tabrix::api::ws
