/*
 * Ties LibraryLocation to its JSON form, which the generic JSON code finds through json_form, and
 * writes a location as text once its folder is known to be valid UTF-8.
 */
#include "qvr-desktop-core/desktop/library_location.hpp"

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::desktop {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

namespace {

using json::field;

// The quoted names are the keys in the JSON text, so changing one changes the format for whoever
// reads it.
constexpr json::FieldForm kLibraryLocationFields[] = {
    field<&LibraryLocation::workspace_id>("workspaceId"),
    field<&LibraryLocation::folder>("folder"),
    field<&LibraryLocation::marker>("marker"),
    field<&LibraryLocation::shared>("shared"),
};
constexpr json::RecordForm kLibraryLocation{"struct LibraryLocation", kLibraryLocationFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<LibraryLocation>) { return kLibraryLocation; }

std::expected<std::string, json::Error> write_library_location(const LibraryLocation& location) {
  // A POSIX path may hold any bytes, but JSON text must be Unicode, so such a folder is refused
  // before anything is written.
  if (!core::utf8::is_well_formed(location.folder)) {
    return std::unexpected(json::Error{json::Error::Category::Data, "path contains invalid UTF-8 characters", 0, 0, {}});
  }
  return json::write_json_text(location);
}

}  // namespace qvr::desktop
