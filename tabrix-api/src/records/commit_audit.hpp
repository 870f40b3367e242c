#pragma once
// The `new` member of the audit record that a commit writes for each directly edited row: the
// fields as committed, without those committed as null, which the record lists under `cleared`
// instead.
//
// A plain function of its argument; safe to call from any thread.

#include "tabrix-core/json/value.hpp"

namespace tabrix::api {

/// A copy of `object` without the members whose value is null, the others in their order.
[[nodiscard]] core::json::Object copy_non_null_members(const core::json::Object& object);

}  // namespace tabrix::api
