/*
 * Builds a new object from the non-null members; the names come from a single object, so appending
 * them unchecked introduces no repeat.
 */
#include "records/commit_audit.hpp"

namespace tabrix::api {

core::json::Object copy_non_null_members(const core::json::Object& object) {
  core::json::Object copy;
  for (const core::json::Member& member : object)
    if (!member.value.is_null()) copy.push_back_unchecked(member.name, member.value);
  return copy;
}

}  // namespace tabrix::api
