/*
 * Defines the JSON shape of what commands give back: errors, import and read summaries, row
 * chunks, progress and action reviews. Each type has a constant field table wrapped in a
 * RecordForm, and the json_form overloads hand that form to the JSON layer, which is how
 * cmd_error_value can write a CmdError with one call. The keys are the contract with the web view,
 * so they must change on both sides together.
 */
#include "qvr-connect/desktop/command_result.hpp"

#include "tabrix-core/json/form.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

namespace {

using json::field;

// code and message are written each time, while the other three keys are left out when empty, so a
// reader must accept their absence.
constexpr json::FieldForm kCmdErrorFields[] = {
    field<&CmdError::code>("code"),
    field<&CmdError::message>("message"),
    field<&CmdError::driver_code>("driverCode").skip_if_empty(),
    field<&CmdError::certificate>("certificate").skip_if_empty(),
    field<&CmdError::detail>("detail").skip_if_empty(),
};
constexpr json::RecordForm kCmdError{"struct CmdError", kCmdErrorFields};

// Nested inside ImportSummary under "schemaChanges", so a change to these keys also changes the
// summary.
constexpr json::FieldForm kSchemaChangesFields[] = {
    field<&SchemaChanges::added>("added"),
    field<&SchemaChanges::removed>("removed"),
    field<&SchemaChanges::changed>("changed"),
};
constexpr json::RecordForm kSchemaChanges{"struct SchemaChanges", kSchemaChangesFields};

// The absent window bounds are written as null: the web view reads every key.
constexpr json::FieldForm kImportSummaryFields[] = {
    field<&ImportSummary::dataset_id>("datasetId"),
    field<&ImportSummary::dataset_name>("datasetName"),
    field<&ImportSummary::rows>("rows"),
    field<&ImportSummary::bytes>("bytes"),
    field<&ImportSummary::fields>("fields"),
    field<&ImportSummary::duration_ms>("durationMs"),
    field<&ImportSummary::schema_changes>("schemaChanges"),
    field<&ImportSummary::dropped_values>("droppedValues"),
    field<&ImportSummary::mode>("mode"),
    field<&ImportSummary::removed>("removed"),
    field<&ImportSummary::added>("added"),
    field<&ImportSummary::dropped>("dropped"),
    field<&ImportSummary::deleted>("deleted"),
    field<&ImportSummary::duplicate_keys>("duplicateKeys"),
    field<&ImportSummary::window_from>("windowFrom"),
    field<&ImportSummary::window_to>("windowTo"),
    field<&ImportSummary::since>("since"),
    field<&ImportSummary::read_started_at>("readStartedAt"),
};
constexpr json::RecordForm kImportSummary{"struct ImportSummary", kImportSummaryFields};

// Shares its five keys with ImportSummary but has none about a dataset, a mode or a window.
constexpr json::FieldForm kReadSummaryFields[] = {
    field<&ReadSummary::rows>("rows"),
    field<&ReadSummary::bytes>("bytes"),
    field<&ReadSummary::fields>("fields"),
    field<&ReadSummary::duration_ms>("durationMs"),
    field<&ReadSummary::dropped_values>("droppedValues"),
};
constexpr json::RecordForm kReadSummary{"struct ReadSummary", kReadSummaryFields};

// The rows travel as text in one string, with their count and size beside it, so a reader can add
// up totals without parsing the text. done is a key of its own, so the end need not be guessed
// from an empty chunk.
constexpr json::FieldForm kRowsChunkFields[] = {
    field<&RowsChunk::ndjson>("ndjson"),
    field<&RowsChunk::rows>("rows"),
    field<&RowsChunk::bytes>("bytes"),
    field<&RowsChunk::elapsed_ms>("elapsedMs"),
    field<&RowsChunk::done>("done"),
};
constexpr json::RecordForm kRowsChunk{"struct RowsChunk", kRowsChunkFields};

// The same three counters, under the same keys, that RowsChunk carries.
constexpr json::FieldForm kImportProgressFields[] = {
    field<&ImportProgress::rows>("rows"),
    field<&ImportProgress::bytes>("bytes"),
    field<&ImportProgress::elapsed_ms>("elapsedMs"),
};
constexpr json::RecordForm kImportProgress{"struct ImportProgress", kImportProgressFields};

constexpr json::FieldForm kActionReviewFields[] = {
    field<&ActionReview::connection_id>("connectionId"),
    field<&ActionReview::connection_name>("connectionName"),
    field<&ActionReview::workspace_id>("workspaceId"),
    field<&ActionReview::approved>("approved"),
    field<&ActionReview::action>("action"),
};
constexpr json::RecordForm kActionReview{"struct ActionReview", kActionReviewFields};

}  // namespace

// The argument has no content and only selects the overload. A type written or read through the
// JSON layer needs such a function next to it, in its own namespace, so that lookup by argument
// type can find it.
const json::RecordForm& json_form(std::type_identity<CmdError>) { return kCmdError; }
const json::RecordForm& json_form(std::type_identity<SchemaChanges>) { return kSchemaChanges; }
const json::RecordForm& json_form(std::type_identity<ImportSummary>) { return kImportSummary; }
const json::RecordForm& json_form(std::type_identity<ReadSummary>) { return kReadSummary; }
const json::RecordForm& json_form(std::type_identity<RowsChunk>) { return kRowsChunk; }
const json::RecordForm& json_form(std::type_identity<ImportProgress>) { return kImportProgress; }
const json::RecordForm& json_form(std::type_identity<ActionReview>) { return kActionReview; }

// Gives a JSON value rather than text, so the caller can place it inside a larger reply.
json::Value cmd_error_value(const CmdError& error) { return json::write_json_value(error); }

// Sets code and message only; driverCode, certificate and detail keep their defaults. An opener
// error of "not found" gives "could not open the browser: not found" under the code "signin".
CmdError browser_open_error(std::string opener_error) {
  CmdError error;
  error.code = "signin";
  error.message = "could not open the browser: " + std::move(opener_error);
  return error;
}

}  // namespace qvr::connect
