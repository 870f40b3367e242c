#pragma once
// What the cloud code's log records share: their target and their one field.

#include <string_view>

namespace qvr::shell::cloud::detail {

inline constexpr std::string_view kCloudLogTarget = "quorvia_desktop::cloud";
inline constexpr std::string_view kCloudErrorField[] = {"error"};

}  // namespace qvr::shell::cloud::detail
