#pragma once
// POST and DELETE "/reports/{id}/lock": a report's edit lock over HTTP, the same stored lock the
// sockets and the report save use (engine reports/edit_locks.hpp). An editor takes the lock before
// saving and posts again to keep it; it lapses by itself once its lifetime passes.
//
// Both routes read the person, the path's report id and their query (`OwnerQuery` for POST,
// `LockReleaseQuery` for DELETE), act in `request_workspace`'s workspace and ask the report at
// edit level (admin for DELETE with `force`, even of the holder). Then:
// - POST: the report must exist and not be deleted ("not found: report {id}"); the lock is taken
//   or renewed as connection "http", never over another person's live lock: that is 409 "lock"
//   "{name} is editing this report", with nothing written or published. Answer {"holder": lock}.
// - DELETE: releases the caller's own lock, also a lapsed one; {"released": bool}. A release
//   that cleared nothing publishes nothing.
// - DELETE with `force`: clears the lock whoever holds it; {"broken": the live lock or null}.
//   Published on every break, with the broken lock's connection (none when no live lock stood).
// Neither DELETE asks whether the report exists. Each change is published on the report's bus
// topic (`publish_lock_event`) before the answer is sent, so other sessions following the report
// may hear of it before this caller does. A lock in an answer has the stored form: "userId",
// "name", "connectionId", "expiresAt".
//
// Plain functions; any number of requests at once (the lock's conditional writes decide races).

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
