#pragma once
// A dataset's binding narrowed on its way into a report file and again on its way into a library,
// and the rule by which a value read from a file becomes a cell of a field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::qvrr {

/// Where a report is exported from: the library's home ("web" for a cloud workspace) and its
/// workspace.
struct ExportPlace {
  core::BindingHome home = core::BindingHome::Local;
  std::uint64_t workspace_id = 0;
};

/// The binding a dataset carries inside a report file: a kept copy living in the document, with
/// only the source that can travel (a spreadsheet, or a query over a connection of this computer
/// with `connection` embedded), its reload rule when the query was kept, its row count and its
/// import time (`now` when it has none).
[[nodiscard]] core::DatasetBinding binding_for_file(const core::DatasetSchema& schema, const ExportPlace& place,
                                                    const std::optional<core::PortableConnection>& connection,
                                                    const core::UtcDateTime& now);

/// The binding a file's dataset gets in a library, and the sentence for the user when its source
/// can't be used there.
struct ImportBinding {
  core::DatasetBinding binding;
  std::optional<std::string> note;
};

/// `name` is the dataset's name as the caller shows it in the note (its unique name).
[[nodiscard]] ImportBinding binding_for_import(const core::DatasetSchema& file_schema, core::BindingHome home,
                                               std::uint64_t workspace_id, std::uint64_t dataset_id,
                                               std::string_view name);

/// A file's value as a field's cell: null stays null; kept typed when `keep`, else booleans become
/// "TRUE"/"FALSE", numbers their JSON text, lists and objects their compact JSON text.
[[nodiscard]] core::json::Value cell_value_for_field(const core::json::Value& value, bool keep);

}  // namespace tabrix::qvrr
