#pragma once
// The desktop's records of its libraries: the marker that makes a folder a library, the errors of
// the desktop library's folder operations, a library folder as the library list shows it, and
// where an import writes its rows.
//
// JSON forms:
// - LibraryMarker ("library.json" in the library's folder; written indented by two spaces):
//   {"formatVersion":1,"workspaceId":3,"workspaceName":"Sales","createdAt":"2024-03-05T14:07:09Z"},
//   all four keys required, the time RFC 3339 read from any offset and held in UTC. Unknown keys
//   are skipped, a key given twice is refused, and the array of the four values is read too.
// - LibraryListEntry, written only, every member always: {"workspaceId":3,"workspaceName":"Sales",
//   "folder":"D:\\Libraries\\Sales","mounted":true,"shared":false,"exists":true}. The answer of the
//   library list is a JSON array of them.
// - ImportTarget, read only (from the import job's parsed `target`): an object tagged by "kind",
//   {"kind":"new","name":"Sales"} or {"kind":"existing","datasetId":7}, the tag anywhere among the
//   members and required to be a text; `columnsOnly` is false and `reload` the replace rule when
//   missing (null refused for both). Also read from an array, tag first: ["existing",7].

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core::json {
struct RecordForm;
struct UnionForm;
}  // namespace tabrix::core::json

namespace qvr::connect {

/// The marker file of a library folder.
struct LibraryMarker {
  /// The layout version of the library; a new library is written with 1. Passed on unchecked.
  std::uint32_t format_version = 1;
  std::uint64_t workspace_id = 0;  ///< the library's workspace
  std::string workspace_name;
  tabrix::core::UtcDateTime created_at;
  friend bool operator==(const LibraryMarker&, const LibraryMarker&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<LibraryMarker>);

/// The name of the marker file inside a library folder.
inline constexpr std::string_view kLibraryMarkerFile = "library.json";

/// A failed folder operation of the desktop library: what was being done, with the error that made
/// it fail kept as its cause.
struct LibraryFolderError {
  /// No cause (a refusal the operation made itself), the file system's error, or the reading
  /// error of a marker that did not decode.
  using Cause = std::variant<std::monostate, std::error_code, tabrix::core::json::Error>;

  /// "<folder> is not a library folder", "<marker> is damaged", "could not create <path>", …
  std::string context;
  Cause cause;

  /// Reading the folder's "library.json" failed (missing or unreadable).
  [[nodiscard]] static LibraryFolderError not_a_library_folder(const std::filesystem::path& folder,
                                                               std::error_code cause);
  /// The folder's "library.json" was read but does not decode as a `LibraryMarker`.
  [[nodiscard]] static LibraryFolderError damaged(const std::filesystem::path& marker, tabrix::core::json::Error cause);
  /// Creating a library's folder, or a folder tried out for a library, failed.
  [[nodiscard]] static LibraryFolderError could_not_create(const std::filesystem::path& path, std::error_code cause);
  /// Writing a new library's marker failed.
  [[nodiscard]] static LibraryFolderError could_not_write(const std::filesystem::path& path, std::error_code cause);
  /// A removal failed while a library folder was removed from this computer.
  [[nodiscard]] static LibraryFolderError could_not_remove(const std::filesystem::path& path, std::error_code cause);
  /// Copying a file failed while a library's files were copied to another folder.
  [[nodiscard]] static LibraryFolderError could_not_copy(const std::filesystem::path& path, std::error_code cause);
  /// A folder tried out for a library could not take a file: "<folder> cannot be written".
  [[nodiscard]] static LibraryFolderError cannot_be_written(const std::filesystem::path& folder, std::error_code cause);
  /// Listing a folder's entries failed: the system's error alone, with no sentence of its own.
  [[nodiscard]] static LibraryFolderError io(std::error_code cause);

  // Refusals without a cause.
  /// The folder lies inside a folder that a cloud-sync client watches.
  [[nodiscard]] static LibraryFolderError cloud_synced(const std::filesystem::path& folder);
  /// A second exclusive creation of one name succeeded there, so the store's locks would not hold.
  [[nodiscard]] static LibraryFolderError no_exclusive_creation(const std::filesystem::path& folder);
  /// A folder without a marker holds entries a new library does not make.
  [[nodiscard]] static LibraryFolderError holds_other_files(const std::filesystem::path& folder);
  /// The folder's marker names another workspace, called `workspace_name` there.
  [[nodiscard]] static LibraryFolderError other_workspace(const std::filesystem::path& folder,
                                                          std::string_view workspace_name);

  /// The context, then ": " and the cause's text when there is a cause (the cause's text alone
  /// when the context is empty).
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const LibraryFolderError&, const LibraryFolderError&) = default;
};

/// The marker of `folder` from the bytes of its "library.json": one JSON value, then only white
/// space. Any reading failure is `damaged`, naming the marker's path, with the reading error as
/// cause. The caller reads the file; a file it could not read is `not_a_library_folder`.
[[nodiscard]] std::expected<LibraryMarker, LibraryFolderError> decode_library_marker(
    const std::filesystem::path& folder, std::string_view bytes);

/// The text of a new library's marker file: its JSON indented by two spaces.
[[nodiscard]] std::string encode_library_marker(const LibraryMarker& marker);

/// One library folder in the library list.
struct LibraryListEntry {
  std::uint64_t workspace_id = 0;  ///< the library's workspace
  std::string workspace_name;
  std::string folder;   ///< the folder's path, as displayed
  bool mounted = false; ///< the library is open at the moment (mounted in the local API)
  bool shared = false;  ///< the folder lies on a network share or a mounted volume
  bool exists = false;  ///< the folder holds its "library.json" marker
  friend bool operator==(const LibraryListEntry&, const LibraryListEntry&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<LibraryListEntry>);

namespace import_target {
/// Into a dataset created for the import.
struct New {
  std::string name;           ///< the new dataset's name
  bool columns_only = false;  ///< create the fields without reading rows
  friend bool operator==(const New&, const New&) = default;
};
/// Into a dataset that exists, whose kept rows meet the new ones by `reload`.
struct Existing {
  std::uint64_t dataset_id = 0;
  tabrix::core::ReloadRule reload;
  bool columns_only = false;
  friend bool operator==(const Existing&, const Existing&) = default;
};
}  // namespace import_target

/// Where an import writes its rows ("new", "existing").
struct ImportTarget : std::variant<import_target::New, import_target::Existing> {
  using variant::variant;
};

const tabrix::core::json::UnionForm& json_form(std::type_identity<ImportTarget>);

}  // namespace qvr::connect
