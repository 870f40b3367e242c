#pragma once
// A member whose key must be given although its value may be null: its absence is "missing field"
// (and the array form must hold it), while null still reads as nothing. For a member whose absence
// would otherwise quietly mean nothing, so that a body under a misspelt key is refused, not read as
// asking for nothing.

#include "tabrix-core/json/form.hpp"

namespace tabrix::core::json {

constexpr FieldForm must_be_given(FieldForm f) {
  f.presence = Presence::Required;
  return f;
}

}  // namespace tabrix::core::json
