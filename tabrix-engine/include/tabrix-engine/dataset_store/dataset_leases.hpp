#pragma once
// The store leases the engine takes on datasets, and how a new run of the program gives back the
// ones its killed predecessor left held.
//
// Every lease the engine takes carries the run tag of its settings (`EngineSettings::run_tag`) at the
// start of its holder id (store/lease.hpp). A run that ends without giving its leases back (a
// kill -9, a power cut) leaves them held until they expire; the program's next start, which knows
// the tag of the run before it, gives them back at once with `release_leases_of_run`, so that the
// datasets that run was writing take writers again without waiting out the lease time.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "tabrix-store/lease.hpp"

namespace tabrix::engine {

class Engine;

/// The options of every lease the engine takes: the engine's clock and its settings' run tag.
[[nodiscard]] store::LeaseOptions engine_lease_options(const Engine& engine);

/// Gives back every dataset lease ("<folder>/lease", paths.hpp) in the engine's store that a run
/// with the tag `run_tag` left held: every tenant folder the store's root lists ("u{tenant}"), every
/// dataset folder under its "datasets" listed as paths.hpp names it, each lease through
/// `store::release_lease_of_run` on the engine's clock. Leases of other holders, expired ones and
/// one that changed meanwhile stay as they are. Gives the paths of the leases given back, each also
/// logged (INFO `tabrix_engine::datasets` "gave back a lease of the previous run": tenant,
/// dataset, path). Never fails: a listing, read or write that fails is logged (WARN
/// `tabrix_engine::datasets` "giving back a lease of the previous run failed; it will expire":
/// path, error) and the rest goes on. Nothing, without a read, when `run_tag` is not a run tag
/// (`store::is_run_tag`: an older run kept none).
///
/// Only for a run that has ended (the instance lock tells): a lease of a live run is taken from it.
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::vector<std::string>> release_leases_of_run(Engine& engine,
                                                                                    std::string run_tag);

}  // namespace tabrix::engine
