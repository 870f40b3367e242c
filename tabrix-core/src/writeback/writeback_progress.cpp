/*
 * Describes in JSON the progress of a write-back run, its rejected rows and the answer to a
 * submission. The tables hold no reading or writing logic of their own; json_form picks one by
 * type for the shared JSON code. Unlike the audit entry, no member here is marked as defaulted or
 * left out when empty.
 */
#include "tabrix-core/writeback/writeback_progress.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// The row's index and outcome use the same JSON names as in WritebackReceipt, but here `message`
// has no default.
constexpr FieldForm kRejectedRowFields[] = {
    field<&RejectedRow::row_index>("rowIndex"),
    field<&RejectedRow::outcome>("outcome"),
    field<&RejectedRow::message>("message"),
    field<&RejectedRow::action_name>("actionName"),
};
constexpr RecordForm kRejectedRow{"struct RejectedRow", kRejectedRowFields};

// Since no member is skipped when empty, a reader of the progress finds the same keys at whatever
// stage the run is.
constexpr FieldForm kWritebackProgressFields[] = {
    field<&WritebackProgress::writeback_run_id>("writebackRunId"),
    field<&WritebackProgress::status>("status"),
    field<&WritebackProgress::step_count>("stepCount"),
    field<&WritebackProgress::step_index>("stepIndex"),
    field<&WritebackProgress::step_name>("stepName"),
    field<&WritebackProgress::rows_in>("rowsIn"),
    field<&WritebackProgress::rows_ok>("rowsOk"),
    field<&WritebackProgress::rows_rejected>("rowsRejected"),
    field<&WritebackProgress::failed_step>("failedStep").element_needed(),
    field<&WritebackProgress::failed_action_name>("failedActionName"),
    field<&WritebackProgress::message>("message"),
    field<&WritebackProgress::rejected>("rejected"),
    field<&WritebackProgress::dry_run>("dryRun"),
    field<&WritebackProgress::dry_run_passed>("dryRunPassed"),
};
constexpr RecordForm kWritebackProgress{"struct WritebackProgress", kWritebackProgressFields};

// A record with one member, not a bare id, so the answer is a JSON object with a named key.
constexpr FieldForm kWritebackSubmittedFields[] = {
    field<&WritebackSubmitted::writeback_run_id>("writebackRunId"),
};
constexpr RecordForm kWritebackSubmitted{"struct WritebackSubmitted", kWritebackSubmittedFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<RejectedRow>) { return kRejectedRow; }
const json::RecordForm& json_form(std::type_identity<WritebackProgress>) { return kWritebackProgress; }
const json::RecordForm& json_form(std::type_identity<WritebackSubmitted>) { return kWritebackSubmitted; }

}  // namespace tabrix::core
