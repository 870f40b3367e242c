#pragma once
// This program's version beside the lowest one the cloud still accepts, as the front end asks
// for it before it offers an update.
//
// JSON form, written only, every member always and in this order, an unknown minimum as null:
//   {"version":"0.1.0","minimum":null,"updateRequired":false}
//
// Everything here is pure and safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tabrix::core {

namespace json {
struct RecordForm;
}

/// This program's version.
inline constexpr std::string_view kDesktopVersion = "0.1.0";

struct VersionStatus {
  std::string version;
  std::optional<std::string> minimum;  ///< none while the cloud has not said
  bool update_required = false;        ///< `version` is below `minimum`
  friend bool operator==(const VersionStatus&, const VersionStatus&) = default;
};

const json::RecordForm& json_form(std::type_identity<VersionStatus>);

/// Whether version `a` comes before version `b`. Each text is cut at its first "-" or "+" (a
/// pre-release or build suffix does not count) and split at every "."; each part, trimmed of white
/// space, is its number when it is a run of decimal digits that fits 64 bits, else 0. The lists are
/// compared position by position, a missing position counting as 0: "0.1" equals "0.1.0", "1.2.x"
/// equals "1.2.0", and "0.1.0" comes before "0.1.1" and "0.10".
[[nodiscard]] bool is_older_version(std::string_view a, std::string_view b) noexcept;

}  // namespace tabrix::core
