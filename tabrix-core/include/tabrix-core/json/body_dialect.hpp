#pragma once
// The reading settings of the API's request bodies. A value passed over under an unknown name
// must be well-formed but may nest to any depth: passing over it takes no stack, so only what a
// body reads counts towards the nesting limit.

#include "tabrix-core/json/source.hpp"

namespace tabrix::core::json {

inline constexpr Dialect kRequestBodyDialect{};

}  // namespace tabrix::core::json
