/*
 * Gives ImportPreview its JSON form, an object with the keys columns and rows, and writes a
 * preview as JSON text by way of that form.
 */
#include "qvr-connect/desktop/import_preview.hpp"

#include "tabrix-core/json/form.hpp"

namespace qvr::connect {

namespace json = tabrix::core::json;

namespace {

constexpr json::FieldForm kImportPreviewFields[] = {
    json::field<&ImportPreview::columns>("columns"),
    json::field<&ImportPreview::rows>("rows"),
};
constexpr json::RecordForm kImportPreview{"struct ImportPreview", kImportPreviewFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<ImportPreview>) { return kImportPreview; }

std::string write_import_preview(const ImportPreview& preview) { return json::write_json_text(preview); }

}  // namespace qvr::connect
