#pragma once
// The refusal texts of conditional writes, shared by every object store so that a caller reads the
// same words whichever store answered.

#include <string_view>

namespace tabrix::store {

inline constexpr std::string_view kObjectExists = "the object already exists";
inline constexpr std::string_view kObjectChanged = "the object changed since it was read";

}  // namespace tabrix::store
