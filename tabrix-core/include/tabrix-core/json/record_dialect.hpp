#pragma once
// The reading settings of the desktop's and the engine's record operations (reload rules, read
// values, source reads, bindings): where the stored-document readers name a found null "null",
// these readers say "unit value". One constant, so that every such reader is read alike.

#include "tabrix-core/json/source.hpp"

namespace tabrix::core::json {

inline constexpr Dialect kRecordDialect{.found_words = FoundWords::UnitValue};

}  // namespace tabrix::core::json
