/*
 * Starts from a default scope, so that only the depth carries over from the spawning one.
 */
#include "live/live_query_task.hpp"

namespace tabrix::engine {

ReadScope live_query_task_scope(const ReadScope& spawned_from, std::shared_ptr<const core::Principal> record) {
  ReadScope scope;
  scope.live_depth = spawned_from.live_depth;
  return scope.with_reader(std::move(record));
}

}  // namespace tabrix::engine
