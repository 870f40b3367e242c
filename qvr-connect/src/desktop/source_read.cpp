/*
 * Gives the read limits, the query read and the import job their JSON forms, and turns an already
 * parsed JSON value into one of them. Each reader returns either the typed value or the JSON error
 * that stopped it, and neither opens a connection nor runs a query.
 */
#include "qvr-connect/desktop/source_read.hpp"

#include "tabrix-core/json/form.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kLimitsFields[] = {
    field<&Limits::max_rows>("maxRows"),
    field<&Limits::max_bytes>("maxBytes"),
    field<&Limits::timeout_secs>("timeoutSecs"),
};
constexpr RecordForm kLimits{"struct Limits", kLimitsFields};

// skip_if_empty() leaves the limits key out of the written object when there are none, rather than
// writing null.
constexpr FieldForm kQueryReadFields[] = {
    field<&QueryRead::connection>("connection"),
    field<&QueryRead::query>("query"),
    field<&QueryRead::limits>("limits").skip_if_empty(),
};
constexpr RecordForm kQueryRead{"struct QueryRead", kQueryReadFields};

constexpr FieldForm kImportJobFields[] = {
    field<&ImportJob::connection>("connection"),
    field<&ImportJob::tenant>("tenant"),
    field<&ImportJob::query>("query"),
    field<&ImportJob::target>("target"),
    field<&ImportJob::binding>("binding").skip_if_empty(),
    field<&ImportJob::limits>("limits").skip_if_empty(),
};
constexpr RecordForm kImportJob{"struct ImportJob", kImportJobFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<Limits>) { return kLimits; }
const json::RecordForm& json_form(std::type_identity<QueryRead>) { return kQueryRead; }
const json::RecordForm& json_form(std::type_identity<ImportJob>) { return kImportJob; }

std::expected<QueryRead, json::Error> read_query_read(const json::Value& value) {
  return json::read_json_value<QueryRead>(value);
}

std::expected<ImportJob, json::Error> read_import_job(const json::Value& value) {
  return json::read_json_value<ImportJob>(value);
}

// Reading into an optional lets a JSON null mean "no limits": it gives an empty optional and not
// an error. A caller therefore has two things to test, the expected first and then the optional
// inside it.
std::expected<std::optional<Limits>, json::Error> read_limits(const json::Value& value) {
  return json::read_json_value<std::optional<Limits>>(value);
}

}  // namespace qvr::connect
