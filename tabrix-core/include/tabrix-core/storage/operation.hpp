#pragma once
// Queued row operations and their resolution against a dataset's schema.
//
// Edits of a dataset's rows are queued as Operations: a row addressed by its record id, by its key
// or not at all (a new row), with the edited fields by name. Before the commit path reconciles an
// operation with its record, `resolve_operation` checks it against the schema and turns it into a
// ResolvedOperation: field names become field numbers, every value is checked against its field's
// type, and the way the operation addresses its record is settled. A fault refuses the operation
// with a Rejection.
//
// Everything here is a pure function of its arguments, safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/storage/rejection.hpp"
#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::core {

/// One queued edit of one record, as the client sent it.
struct Operation {
  std::string operation_id;  ///< the client's name for the operation; its receipt answers to it
  std::uint64_t dataset_id = 0;
  std::optional<std::uint32_t> dataset_generation;  ///< the generation the edit was made against
  std::optional<std::uint64_t> record_id;  ///< when present, the operation addresses this record
  std::optional<json::Object> key;         ///< the row's key values by field name (input datasets)
  std::uint64_t edited_from_version = 0;   ///< the record version the edit started from
  json::Object fields;                     ///< the edited values by field name, in the order sent
  bool delete_record = false;              ///< the operation deletes the record
  friend bool operator==(const Operation&, const Operation&) = default;
};

/// The form in which a client sends an Operation: "operationId" is required; every other member may
/// be left out (0, none, the empty object, false), also from the end of the array form. A null
/// gives none only to the members that may have none ("datasetGeneration", "recordId", "key").
const json::RecordForm& json_form(std::type_identity<Operation>);

/// Resolves `operation` against `schema`. Reads `fields`, `rows.input` and `rows.date_time_mode`
/// of the schema; `dataset_id` and `dataset_generation` of the operation are not read.
///
/// In this order, the first fault refusing the operation:
/// 1. Each edited field, in the order sent, must name a stored field exactly (no trimming, case
///    counts), else `unknownField` with the name; its value must suit the field's type, else
///    `invalidValue` with the name. Null removes the field's value; a text suits a text field, a
///    finite number a number field, a text of ISO date-time shape a date field, and, in a zoned
///    dataset, a date-time text with a zone suffix a date field too. Values are kept as sent.
/// 2. The target: a record id addresses that record (a key beside it is not read). Without a key,
///    a delete is `notFound`; a new row is `TargetNeither`, except in an input dataset, which
///    refuses with `invalidKey` "input rows are addressed by key". A key sent to a dataset that is
///    not an input dataset is `invalidKey` "only input datasets are addressed by key"; otherwise
///    the key text of `input_row_key` is the target (its refusal becomes the `invalidKey` detail),
///    and each key field's value in the key becomes the edit of that field (`invalidValue` with
///    the key field's name when it does not suit).
[[nodiscard]] std::expected<ResolvedOperation, Rejection> resolve_operation(const Operation& operation,
                                                                            const DatasetSchema& schema);

/// Whether `value`, which is not null, suits a field of `type` in a dataset whose date-times are
/// kept as `mode`: the one test of every value that an operation or an imported row writes into a
/// field (`accept_value_for_type`, and in a zoned dataset a date-time text with a zone suffix for a
/// date field too).
[[nodiscard]] bool value_suits_field(const CellValue& value, FieldType type, DateTimeMode mode);

/// A row brought in whole (an import) as a new stored record: `record_id`, version 1, deletion mark
/// off, no key. Members whose names begin with "__" (hidden row columns) are skipped and null
/// values are left out; every other member must name a stored field exactly, refused with "unknown
/// field '<name>'", and suit its type as an operation's edit must (zoned date-times included),
/// refused with "'<name>' is not a valid <Text|Number|Date>". Each stored value gets field version 1.
[[nodiscard]] std::expected<Record, std::string> row_to_record(const json::Object& row, const DatasetSchema& schema,
                                                               std::uint64_t record_id);

/// The outcome of `resolve_operation` with a value of the caller's that travels alongside it.
template <class Carried>
struct ResolvedWith {
  std::expected<ResolvedOperation, Rejection> result;
  Carried carried;
};

/// `resolve_operation`, handing `carried` back unchanged beside the outcome, whatever it is.
template <class Carried>
[[nodiscard]] ResolvedWith<Carried> resolve_operation(const Operation& operation, const DatasetSchema& schema,
                                                      Carried carried) {
  return ResolvedWith<Carried>{resolve_operation(operation, schema), std::move(carried)};
}

}  // namespace tabrix::core
