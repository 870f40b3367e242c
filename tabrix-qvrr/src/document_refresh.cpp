/*
 * Maps a document's refresh state to and from JSON through one static table of fields, which the
 * reader and the writer both reach through json_form.
 */
#include "tabrix-qvrr/document_refresh.hpp"

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::qvrr {
namespace {

namespace json = core::json;

constexpr json::FieldForm kDocumentRefreshFields[] = {
    json::field<&DocumentRefresh::last_run_at>("lastRunAt"),
    json::field<&DocumentRefresh::last_status>("lastStatus").defaulted(),
    json::field<&DocumentRefresh::reload_since_at>("reloadSinceAt"),
};
constexpr json::RecordForm kDocumentRefresh{"struct DocumentRefresh", kDocumentRefreshFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<DocumentRefresh>) { return kDocumentRefresh; }

// The default reading settings suffice: the report file's own differ only in how blank lines are
// treated, and this is a single document.
std::expected<DocumentRefresh, json::Error> read_document_refresh(std::string_view text) {
  return json::read_json_text<DocumentRefresh>(text);
}

std::string write_document_refresh(const DocumentRefresh& refresh) { return json::write_json_pretty(refresh); }

}  // namespace tabrix::qvrr
