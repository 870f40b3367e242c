#pragma once
// The scope key of a bus message: the Redis channel it is published under, naming what the
// message concerns. Computed from the message alone (no configuration, process or time enters
// it), so that every process of a service agrees on it.
//
//   "tabrix:ds:{tenant}:{dataset}"  a dataset: records changed, dataset replaced, row access
//                                   changed, dataset edited
//   "tabrix:rp:{tenant}:{report}"   a report: definition changed, lock, edit requested, presence
//   "tabrix:cat:{tenant}"           a workspace's catalog
//   "tabrix:conn:{tenant}"          a workspace's source connections (whichever connection changed)
//   "tabrix:user:{user}"            a user: revoked, and a re-authentication (its principal's user)
//   "tabrix:client:{client id}"     an API client: the id inserted as it is, "" and ":" included
//   "tabrix:tenant:{tenant}"        a workspace as a whole: deleted, grants revoked, accounts changed
//   "tabrix:all"                    everybody: refresh all
//
// Numbers are written in plain decimal. Pure; safe on any thread.

#include <string>

#include "tabrix-core/workspace/bus_msg.hpp"

namespace tabrix::bus {

/// The key that `msg` is published under.
[[nodiscard]] std::string scope_key(const core::BusMsg& msg);

}  // namespace tabrix::bus
