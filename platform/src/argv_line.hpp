#pragma once
// The one line a second launch of the desktop program hands to the running copy: its command line
// as {"argv":[program, argument, ...]} and "\n", read and written by the JSON forms of the core
// library: exactly one object with exactly one member "argv", an array of strings, JSON's
// whitespace allowed between the parts and nothing after them. Strings take JSON's escapes and
// must be UTF-8; U+0000 is refused, escaped or not, since no argument of a command line can hold it.
//
// Bounds: a line of at most `kMaxArgvLineBytes` bytes (its "\n" not counted), checked before it is
// read, and at most `kMaxArgvArguments` strings.
//
// Pure; safe from any thread.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::platform {

inline constexpr std::size_t kMaxArgvLineBytes = 1024 * 1024;
inline constexpr std::size_t kMaxArgvArguments = 4096;

/// The line for `argv`, "\n" included; why not when an argument is not UTF-8 or holds U+0000, or
/// the line would pass a bound (the running copy would refuse it).
[[nodiscard]] std::expected<std::string, std::string> encode_argv_line(std::span<const std::string> argv);

/// The strings of `line` (without its "\n"); why it is refused.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> decode_argv_line(std::string_view line);

}  // namespace qvr::platform
