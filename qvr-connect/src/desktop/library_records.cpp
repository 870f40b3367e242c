/*
 * Holds the JSON forms of the library marker, the library list entry and the import target,
 * together with the marker's decoding and encoding and the errors of library folders. An error is
 * built by a named factory as a context sentence plus a cause, which is a system error code, a
 * JSON error or nothing, and to_string() joins the two only when the text is wanted. Nothing here
 * touches the disk: callers bring the marker's bytes and the error codes.
 */
#include "qvr-connect/desktop/library_records.hpp"

#include "tabrix-core/json/date_time_form.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

namespace {

using json::field;

// These keys are what a stored marker contains, so renaming one would stop markers already written
// from matching. decode_library_marker hands formatVersion on uncompared; a caller to whom the
// version matters compares it.
constexpr json::FieldForm kLibraryMarkerFields[] = {
    field<&LibraryMarker::format_version>("formatVersion"),
    field<&LibraryMarker::workspace_id>("workspaceId"),
    field<&LibraryMarker::workspace_name>("workspaceName"),
    field<&LibraryMarker::created_at>("createdAt"),
};
constexpr json::RecordForm kLibraryMarker{"struct LibraryMarker", kLibraryMarkerFields};

constexpr json::FieldForm kLibraryListEntryFields[] = {
    field<&LibraryListEntry::workspace_id>("workspaceId"),
    field<&LibraryListEntry::workspace_name>("workspaceName"),
    field<&LibraryListEntry::folder>("folder"),
    field<&LibraryListEntry::mounted>("mounted"),
    field<&LibraryListEntry::shared>("shared"),
    field<&LibraryListEntry::exists>("exists"),
};
constexpr json::RecordForm kLibraryListEntry{"struct LibraryListEntry", kLibraryListEntryFields};

// A defaulted() key may be missing from the input; name has no such mark and has to be there.
constexpr json::FieldForm kNewFields[] = {
    field<&import_target::New::name>("name"),
    field<&import_target::New::columns_only>("columnsOnly").defaulted(),
};
constexpr json::FieldForm kExistingFields[] = {
    field<&import_target::Existing::dataset_id>("datasetId"),
    field<&import_target::Existing::reload>("reload").defaulted(),
    field<&import_target::Existing::columns_only>("columnsOnly").defaulted(),
};
// The two variants have no json_form of their own and are reached through the union below.
constexpr json::RecordForm kNew{"struct variant ImportTarget::New", kNewFields};
constexpr json::RecordForm kExisting{"struct variant ImportTarget::Existing", kExistingFields};
constexpr json::VariantForm kImportTargetVariants[] = {
    json::variant("new", "New", kNew),
    json::variant("existing", "Existing", kExisting),
};
// Internal style puts the tag beside the variant's own keys in one object:
// {"kind":"new","name":"Sales"} reads as New, with columnsOnly left at its default.
constexpr json::UnionForm kImportTarget =
    json::union_form<ImportTarget>("ImportTarget", json::UnionStyle::Internal, "kind", kImportTargetVariants);

}  // namespace

const json::RecordForm& json_form(std::type_identity<LibraryMarker>) { return kLibraryMarker; }

LibraryFolderError LibraryFolderError::not_a_library_folder(const std::filesystem::path& folder,
                                                            std::error_code cause) {
  return {folder.string() + " is not a library folder", cause};
}
// Takes the path of the marker file itself, where most of the other factories take the folder or
// the path that was worked on.
LibraryFolderError LibraryFolderError::damaged(const std::filesystem::path& marker, json::Error cause) {
  return {marker.string() + " is damaged", std::move(cause)};
}
LibraryFolderError LibraryFolderError::could_not_create(const std::filesystem::path& path, std::error_code cause) {
  return {"could not create " + path.string(), cause};
}
LibraryFolderError LibraryFolderError::could_not_write(const std::filesystem::path& path, std::error_code cause) {
  return {"could not write " + path.string(), cause};
}
LibraryFolderError LibraryFolderError::could_not_remove(const std::filesystem::path& path, std::error_code cause) {
  return {"could not remove " + path.string(), cause};
}
LibraryFolderError LibraryFolderError::could_not_copy(const std::filesystem::path& path, std::error_code cause) {
  return {"could not copy " + path.string(), cause};
}

LibraryFolderError LibraryFolderError::cannot_be_written(const std::filesystem::path& folder, std::error_code cause) {
  return {folder.string() + " cannot be written", cause};
}
// The context stays empty, so to_string() gives the system's message alone, without a leading
// colon.
LibraryFolderError LibraryFolderError::io(std::error_code cause) { return {std::string(), cause}; }
// std::monostate marks an error with no underlying cause; the sentence is then the whole text.
LibraryFolderError LibraryFolderError::cloud_synced(const std::filesystem::path& folder) {
  return {folder.string() +
              " is inside a cloud-synced folder (OneDrive, Dropbox, Google Drive or iCloud). A library there would be "
              "corrupted by the sync; choose a local folder or a network share",
          std::monostate{}};
}
LibraryFolderError LibraryFolderError::no_exclusive_creation(const std::filesystem::path& folder) {
  return {folder.string() +
              " does not support exclusive file creation (an NFS v3 mount or an old NAS?). Libraries need SMB 3 or "
              "NFS v4",
          std::monostate{}};
}
LibraryFolderError LibraryFolderError::holds_other_files(const std::filesystem::path& folder) {
  return {folder.string() + " already holds other files; choose an empty folder for the library", std::monostate{}};
}
// The name is copied into a std::string because a string_view cannot be joined to one with +.
LibraryFolderError LibraryFolderError::other_workspace(const std::filesystem::path& folder,
                                                       std::string_view workspace_name) {
  return {folder.string() + " is the library of another workspace (" + std::string(workspace_name) +
              "); choose an empty folder or that workspace's own",
          std::monostate{}};
}

// Joins context and cause with a colon: the context "could not write /a/b" and a cause whose
// message is "Permission denied" give "could not write /a/b: Permission denied". Without a cause
// the context is returned as it is, so no colon is left hanging at its end.
std::string LibraryFolderError::to_string() const {
  struct CauseText {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::error_code& e) const { return e.message(); }
    std::string operator()(const json::Error& e) const { return e.to_string(); }
  };
  if (std::holds_alternative<std::monostate>(cause)) return context;
  std::string text = std::visit(CauseText{}, cause);
  return context.empty() ? text : context + ": " + text;
}

// Works on bytes already read; folder serves only to name the marker file in the error. Any JSON
// failure becomes damaged(), with the JSON error kept as its cause.
std::expected<LibraryMarker, LibraryFolderError> decode_library_marker(const std::filesystem::path& folder,
                                                                      std::string_view bytes) {
  auto marker = json::read_json_text<LibraryMarker>(bytes);
  if (!marker) return std::unexpected(LibraryFolderError::damaged(folder / kLibraryMarkerFile, std::move(marker).error()));
  return std::move(*marker);
}

// Written in the indented layout, which decode_library_marker reads back just the same, since JSON
// ignores whitespace between tokens.
std::string encode_library_marker(const LibraryMarker& marker) { return json::write_json_pretty(marker); }

const json::RecordForm& json_form(std::type_identity<LibraryListEntry>) { return kLibraryListEntry; }
const json::UnionForm& json_form(std::type_identity<ImportTarget>) { return kImportTarget; }

}  // namespace qvr::connect
