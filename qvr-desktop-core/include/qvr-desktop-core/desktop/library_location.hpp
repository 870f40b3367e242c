#pragma once
// Where a library opened or moved to, as the library commands answer.
//
// JSON form, compact, every member always and in declaration order: LibraryLocation
// {"workspaceId","folder","marker":{LibraryMarker},"shared"}: a folder that is not valid UTF-8
// cannot be written ("path contains invalid UTF-8 characters").
//
// Pure; safe from any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>

#include "qvr-connect/desktop/library_records.hpp"
#include "tabrix-core/json/error.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::desktop {

/// Where a library opened or moved to.
struct LibraryLocation {
  std::uint64_t workspace_id = 0;
  std::string folder;  ///< the library folder's path; written only when it is valid UTF-8
  qvr::connect::LibraryMarker marker;
  bool shared = false;  ///< the folder lies on a share
  friend bool operator==(const LibraryLocation&, const LibraryLocation&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<LibraryLocation>);

/// `location` as compact JSON text, or "path contains invalid UTF-8 characters" when its folder is
/// not valid UTF-8 (nothing is written then).
[[nodiscard]] std::expected<std::string, tabrix::core::json::Error> write_library_location(
    const LibraryLocation& location);

}  // namespace qvr::desktop
