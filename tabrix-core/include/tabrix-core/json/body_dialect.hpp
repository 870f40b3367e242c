#pragma once
// The reading settings of the API's request bodies. A body is outside input from end to end: a
// value passed over under an unknown name counts towards the nesting limit too, so that no body
// nests deeper than 127 levels anywhere, where stored documents pass over deeper unknown members.

#include "tabrix-core/json/source.hpp"

namespace tabrix::core::json {

inline constexpr Dialect kRequestBodyDialect{.skipped_values_count_depth = true};

}  // namespace tabrix::core::json
