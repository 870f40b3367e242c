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
#include <type_traits>

namespace tabrix::core {

namespace json {
struct RecordForm;
}

struct VersionStatus {
  std::string version;
  std::optional<std::string> minimum;  ///< none while the cloud has not said
  bool update_required = false;        ///< `version` is below `minimum`
  friend bool operator==(const VersionStatus&, const VersionStatus&) = default;
};

const json::RecordForm& json_form(std::type_identity<VersionStatus>);

}  // namespace tabrix::core
