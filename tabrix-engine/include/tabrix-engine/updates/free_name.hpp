#pragma once
// Creating something under a name that another writer may take first: a name found free is only
// free until somebody creates under it, so the creation itself is what decides, and a creation
// refused because the name was taken chooses a name again and tries again. How a name is chosen
// (a fresh random draw, the next free one in a catalog read again) and what counts as taken are
// the caller's; this is the one loop around them.

#include <boost/asio/awaitable.hpp>

namespace tabrix::engine {

/// Awaits `attempt()` (it chooses a name and creates under it, giving a std::expected) until it
/// succeeds, fails with an error that `taken(error)` does not take for a taken name, or has run
/// `attempts` times in all (at least once); gives what the last attempt gave. `attempt` and
/// `taken` are held by the returned coroutine; what they borrow must outlive it.
template <class Result, class Attempt, class Taken>
[[nodiscard]] boost::asio::awaitable<Result> with_free_name(int attempts, Attempt attempt, Taken taken) {
  for (int made = 1;; ++made) {
    Result created = co_await attempt();
    if (created || made >= attempts || !taken(created.error())) co_return created;
  }
}

}  // namespace tabrix::engine
