#pragma once
// Stored rows and field indexes.
//
// A Record is one row of a dataset: its number, a version that counts its changes, its values by
// field number, the version at which each field was last written, a deletion mark and, for rows
// addressed by key, the key. Records are stored as compact JSON inside chunk frames and merged with
// queued edits by the reconciliation of records.
//
// An IndexState is one filter's field index: for every distinct index key a Posting (the key's
// display label and the ids of the records that have that key). It is brought up to date by
// applying, in order, the IndexDeltaEntry values that record changes produce.
//
// The JSON readers take members in any order, skip unknown members with their whole value, refuse
// a member given twice or a required member missing, and also take each type as a JSON array of its
// members in declaration order. Integer members must fit their width exactly (no sign, fraction or
// overflow). Maps keyed by field number are written in ascending numeric order, and their member
// names must be plain decimal numbers; a key given twice in a map keeps the later value.
//
// All functions here are pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tabrix-core/flat_map.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/storage/record_id_set.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/cell/value.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
class Source;
class Sink;
}  // namespace json

/// The record version at which each field was last set or removed, by field number.
using FieldVersions = FlatMap<std::uint32_t, std::uint64_t>;

/// One stored row. Its JSON form: {"recordId":7,"version":3,"fields":{"1":"North","4":12.5},
/// "fieldVersions":{"1":1,"4":3}}, then "deleted":true only when deleted and "key" only when the
/// record has one (never null). The reader checks no relation between the members.
struct Record {
  std::uint64_t record_id = 0;  ///< the record's number within its dataset
  std::uint64_t version = 0;    ///< 1 when inserted, raised by one by every change (deletion too)
  FieldValues fields;           ///< a field without an entry has no value; an entry may hold null
  FieldVersions field_versions;  ///< may name fields that `fields` no longer holds
  bool deleted = false;          ///< a deleted record stays stored, fields and all, as a mark
  std::optional<std::string> key;  ///< the row's key, for rows inserted by key
  friend bool operator==(const Record&, const Record&) = default;
};

/// The records of one key of a field index.
struct Posting {
  std::string label;  ///< the display text of the indexed value (or values) for this key
  RecordIdSet ids;    ///< the `recordId` of every record that has this key
  friend bool operator==(const Posting&, const Posting&) = default;
};

/// One filter's field index. `postings` is ordered by the bytes of the keys, so an upper-case B
/// comes before a lower-case a.
struct IndexState {
  std::uint32_t filter_id = 0;
  std::uint32_t field_id = 0;  ///< the filter's field; for a combination, its first field
  /// The fields of a filter on a combination, in the filter's order; empty (or a single entry) for
  /// a filter on one field.
  std::vector<std::uint32_t> field_ids;
  std::map<std::string, Posting> postings;
  friend bool operator==(const IndexState&, const IndexState&) = default;
};

/// What one applied change of one record means for one filter's index. Written in JSON lines with
/// all six members, null where absent (see `AbsentFilter` for the other written form).
struct IndexDeltaEntry {
  std::uint32_t field_id = 0;  ///< the filter's field; compared only for a filter on one field
  std::optional<std::uint32_t> filter_id;  ///< present for a filter on a combination of fields
  std::uint64_t record_id = 0;
  std::optional<std::string> old_key;  ///< the record's index key before the change, if it had one
  std::optional<std::string> new_key;  ///< the record's index key after the change, if it has one
  std::string label;                   ///< the display label that goes with `new_key`
  friend bool operator==(const IndexDeltaEntry&, const IndexDeltaEntry&) = default;
};

/// One line of a delta file: a record after a change. JSON form:
/// {"operationId":"op-1","record":{…}}, both required.
struct DeltaEntry {
  std::string operation_id;  ///< the operation that changed the record
  Record record;             ///< the record after the change
  friend bool operator==(const DeltaEntry&, const DeltaEntry&) = default;
};

/// One line of a history file: a record's state before a change replaced it. JSON form:
/// {"record":{…},"replacedBy":"op-2","at":"2024-03-05T14:07:09Z","who":3}, all required.
struct HistoryEntry {
  Record record;            ///< the record as it was before the change
  std::string replaced_by;  ///< the operation that replaced it
  UtcDateTime at;           ///< when it was replaced
  std::uint64_t who = 0;    ///< the user who replaced it
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

const json::RecordForm& json_form(std::type_identity<Record>);
const json::RecordForm& json_form(std::type_identity<Posting>);
const json::RecordForm& json_form(std::type_identity<IndexState>);
const json::RecordForm& json_form(std::type_identity<IndexDeltaEntry>);
const json::RecordForm& json_form(std::type_identity<DeltaEntry>);
const json::RecordForm& json_form(std::type_identity<HistoryEntry>);

/// The two written forms of an index change that belongs to no filter on a combination; every
/// reader takes both. `Null`, the form of `json_form` and of the engine's index-delta lines, writes
/// all six members, "filterId":null included. `Omitted`, the form the dataset's documents are
/// written in beside its manifests and pins, leaves the absent filter out:
/// {"fieldId":3,"recordId":9,"oldKey":null,"newKey":"A","label":"A"}. Absent keys stay null in both.
enum class AbsentFilter : std::uint8_t { Null, Omitted };

/// Writes `entry` in the form `absent_filter` chooses.
void write_index_delta_entry(json::Sink& k, const IndexDeltaEntry& entry, AbsentFilter absent_filter);

/// Appends each entry in compact form, followed by a line feed, as `write_index_delta_entry` writes
/// it: the payload of an index-delta file.
void append_index_delta_lines(std::string& out, std::span<const IndexDeltaEntry> entries,
                              AbsentFilter absent_filter);

/// A record-id set in JSON, the form any described type holding one uses: written as the array of
/// its serialized bytes; read from such an array (each element 0 to 255) or from a string whose
/// bytes, escapes resolved, are the serialization. Anything else is refused as "expected roaring
/// bitmap"; bytes the set reader refuses give its text.
[[nodiscard]] std::expected<void, json::Error> read_json(json::Source& s, RecordIdSet& out);
void write_json(json::Sink& k, const RecordIdSet& in);

/// Reads `text`, which holds one record's JSON followed by nothing but space, tab, line feed and
/// carriage return.
[[nodiscard]] std::expected<Record, json::Error> read_record_json(std::string_view text);

/// Appends the record's compact JSON to `out`.
void write_record_json(const Record& record, std::string& out);

/// Reads `text` into `out` as `read_record_json` reads it, when the text is a record as
/// `write_record_json` writes it: its members in the writer's order ("deleted" and "key" may be left
/// out), the keys of both maps whole numbers in plain digits and in ascending order, and nothing
/// but white space around the object.
/// False for any other text, `out` then left in no particular state: the caller reads it the
/// general way, which gives its record or its error. So the records of the two ways are the same.
[[nodiscard]] bool read_written_record(std::string_view text, Record& out);
/// The same for a delta file's line: its operation id, then its record in the writer's form.
[[nodiscard]] bool read_written_delta_entry(std::string_view text, DeltaEntry& out);

/// A record's marks and the cells of a few chosen fields, read from its text without making the
/// record: a column of two fields of a wide record then costs no map of all of them. One scan
/// serves record after record and keeps its cells' memory.
struct RecordFieldScan {
  /// `chosen`: the field numbers to keep, ascending, each once.
  explicit RecordFieldScan(std::vector<std::uint32_t> chosen);

  std::vector<std::uint32_t> fields;  ///< the chosen field numbers
  std::vector<CellValue> cells;       ///< the record's cell of each chosen field, where present
  std::vector<std::uint8_t> present;  ///< 1 where the record has an entry for the chosen field
  std::uint64_t record_id = 0;
  std::uint64_t version = 0;
  bool deleted = false;
  CellValue skipped;  ///< where the cells of the fields not chosen are read, and dropped
  /// The text after the cells of the last record read in the writer's form, and its deletion mark:
  /// the next record with the same text there reads it without a second reading.
  std::string last_tail;
  bool last_tail_deleted = false;
};

/// Reads `text` as `read_written_record` does, and takes exactly the texts it takes: true for a
/// record in the writer's form, whose marks and chosen cells `out` then holds (every other member
/// checked as the whole record's reading checks it); false for any other text, `out` then left in
/// no particular state, for the caller to read the record the general way.
[[nodiscard]] bool read_written_fields(std::string_view text, RecordFieldScan& out);

/// Reads the JSON form of an index state (the payload of an `Index` frame): one document, then
/// only white space.
[[nodiscard]] std::expected<IndexState, json::Error> read_index_state_json(std::string_view text);

/// Applies one index change to `state`. The entry belongs to a filter on one field (`field_ids`
/// holds fewer than two numbers) when it has no `filter_id` and its `field_id` is the state's, and
/// to a filter on a combination when its `filter_id` is the state's; an entry of another filter
/// changes nothing. Otherwise the record leaves the posting of `old_key` (a posting left without
/// ids is removed) and then joins the posting of `new_key`, which keeps its label or, when new,
/// takes the entry's. Never fails: a missing posting, or an id already present or absent, changes
/// nothing.
void apply_index_delta(IndexState& state, const IndexDeltaEntry& entry);

}  // namespace tabrix::core
