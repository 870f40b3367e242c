#pragma once
// The reading settings of the API's request bodies. A value passed over under an unknown name
// must be well-formed but may nest to any depth: passing over it takes no stack, so only what a
// body reads counts towards the nesting limit.
//
// Two families of bodies name what a refusal found in different words: most bodies say "null" and
// write a float shortest, with an exponent when large or small ("1.8446744073709552e19"); the
// bodies whose records the API's record forms describe (row access, its added values, indexes,
// summary calculations, saved queries, dataset connections) use the token claims' words, "unit
// value" and a float in plain decimals with a point ("18446744073709552000.0").

#include <type_traits>

#include "tabrix-core/json/source.hpp"

namespace tabrix::core::json {

inline constexpr Dialect kRequestBodyDialect{};

/// The settings of the bodies that use the token claims' words.
inline constexpr Dialect kRecordBodyDialect{.found_words = FoundWords::UnitValue};

/// The reading settings of T's request bodies. A body type of the second family declares
/// `json::Dialect body_dialect(std::type_identity<T>)` beside its `json_form`, where
/// argument-dependent lookup finds it; every other type is read by `kRequestBodyDialect`.
template <class T>
[[nodiscard]] Dialect body_dialect(std::type_identity<T>) {
  return kRequestBodyDialect;
}

/// T's request-body settings, as `body_dialect` gives them.
template <class T>
[[nodiscard]] Dialect request_body_dialect() {
  return body_dialect(std::type_identity<T>{});
}

}  // namespace tabrix::core::json
