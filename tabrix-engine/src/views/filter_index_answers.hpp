#pragma once
// Answering a query's simple conditions on one field from the field's filter index, so that a
// dataset read need not test every row, and the short texts that name the conditions answered.
//
// An answer only narrows a read: the query still tests every row it reads against the condition,
// so an answer must hold every record whose row the condition accepts, compared as the query
// compares (case-insensitive, trimmed texts; numbers read from texts; blank equal to the empty
// text), and may hold more. Where an index's keys cannot promise that, there is no answer and the
// rows decide. Keys are the index's own texts (texts trimmed but not folded, numbers as their
// shortest text, dates brought to UTC), so each key is read back into the values its records can
// have and those are tested with the query's own comparison.
//
// Each answer is had alike from a decoded index (`core::IndexState`) and from an index file read for
// lookups (`core::IndexFilePostings`), which reads the records of only the postings an answer takes:
// a few keys of a many-keyed index cost those keys, not a decode of every posting's set.
//
// All functions here are pure and safe from any thread; the index is only read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/storage/record_id_set.hpp"
#include "tabrix-query/select/run/host.hpp"
#include "tabrix-query/select/run/scan.hpp"

namespace tabrix::engine {

/// Records changed since an index file was written, each with its key text now
/// (`core::index_key_text`; none for a record deleted since): an answer from that file takes
/// these keys in place of the file's postings for them.
using ChangedKeys = std::vector<std::pair<std::uint64_t, std::optional<std::string>>>;

/// The records of `index` that may satisfy `condition`, or nothing when the index cannot answer
/// it and the rows must be tested. There is no answer unless the index fits `schema`
/// (`index_fits_schema`), is on the one field the condition names, and:
///   - `Equals` on a text field: every value is a text that is no date (dates compare untrimmed);
///     on a number field: every value is a number or a text that reads as one
///     (`filter_value_reads_as_number`); on a date field: every value is a text with a calendar
///     date (`date_part_text`), and the answer is every key on one of those days;
///   - `Range` on a number field: each given bound is a number or a text that reads as one; on a
///     date field: each given bound a text with a calendar date, and the answer is every key from
///     the lower bound's day through the whole of the upper bound's day, inclusive or not;
///     a text field gives no answer;
///   - `IsBlank` on any field;
///   - `Prefix` on a text field, the prefix compared trimmed and case-insensitive; other fields
///     give no answer.
/// A date key in UTC form (ending "Z") is taken also for the days either side of its own, since
/// it may stand for a text with a zone that queries read at that text's own wall clock. With
/// `dates_unanswered` set (the view's date flag) no condition on a date field is answered.
/// With `changed`, each of those records is in the answer by its key now, whatever `index` holds.
/// An `Equals` of plain texts that read as no number (`formula::is_plain_collation_text`) on a
/// text field finds its keys by their case variants in the index's byte order, reading back only
/// those and the keys of `plain_unsettled_keys` (`unsettled`, found from `index` when null):
/// the same answer as reading back every key, at the cost of the matches.
[[nodiscard]] std::optional<core::RecordIdSet> answer_condition_from_index(
    const core::DatasetSchema& schema, const core::IndexState& index, const query::IndexCondition& condition,
    bool dates_unanswered, const ChangedKeys* changed = nullptr, const std::vector<std::string>* unsettled = nullptr);
/// The same answer from an index file read for lookups, reading the records of only the postings
/// it takes; an error when one of those cannot be read.
[[nodiscard]] std::expected<std::optional<core::RecordIdSet>, core::FrameError> answer_condition_from_index(
    const core::DatasetSchema& schema, const core::IndexFilePostings& index, const query::IndexCondition& condition,
    bool dates_unanswered, const ChangedKeys* changed = nullptr, const std::vector<std::string>* unsettled = nullptr);

/// The keys of `index` whose readings an equality of plain texts cannot rule out by fold: the
/// empty key, "true" and "false" (a truth value compares by truth), keys with white space at an
/// end and keys with any byte that is not plain. Ascending.
[[nodiscard]] std::vector<std::string> plain_unsettled_keys(const core::IndexState& index);
[[nodiscard]] std::vector<std::string> plain_unsettled_keys(const core::IndexFilePostings& index);

/// The records of `index` that may carry one of a join's pushed key texts (`query::join_key_text`),
/// or nothing when the index cannot answer: unless the index fits `schema`, is on the one field
/// `key.column` names, and the keys' kind fits the field (text keys on a text field, number keys on
/// a number field; any other pairing, and keys not marked for an index, give no answer). As with
/// conditions, each index key is read back into the values its records can have, so a truth value
/// stored in a text field is found by "TRUE" and a number field's text "007" by "7".
/// `changed` as for conditions.
[[nodiscard]] std::optional<core::RecordIdSet> answer_join_keys_from_index(const core::DatasetSchema& schema,
                                                                          const core::IndexState& index,
                                                                          const query::ScanKey& key,
                                                                          const ChangedKeys* changed = nullptr);
/// The same answer from an index file read for lookups, as for conditions.
[[nodiscard]] std::expected<std::optional<core::RecordIdSet>, core::FrameError> answer_join_keys_from_index(
    const core::DatasetSchema& schema, const core::IndexFilePostings& index, const query::ScanKey& key,
    const ChangedKeys* changed = nullptr);

/// How a dataset read names a condition it answered from an index: "{column} =" for one value,
/// "{column} in {n} values" for another number of values, "{column} range", "{column} is blank",
/// "{column} starts with".
[[nodiscard]] std::string describe_filter_condition(const query::IndexCondition& condition);

/// True for a number and for a text that the formula language reads as a number
/// (`formula::text_to_number`, the empty text excepted); false for anything else.
[[nodiscard]] bool filter_value_reads_as_number(const query::IndexKey& value);

}  // namespace tabrix::engine
