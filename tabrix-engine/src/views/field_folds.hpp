#pragma once
// Folds over a list of records by the text of a field: collecting the records whose field text is
// one of a set, tallying the records per field text, and building field-index postings. Values
// are compared through `cell_text`, so values that print alike in a field's text mode fall
// together; what is shown for a group is the `value_text` of the first value met.
//
// None of these fails; each touches only its arguments. The operations that take the records by
// rvalue release every record as soon as they have looked at it, so a long list does not stay in
// memory twice while it is folded.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/dataset/row_filter.hpp"

namespace tabrix::core {
struct ResolvedWindow;
}  // namespace tabrix::core

namespace tabrix::engine {

/// One field of the records and the text mode it is printed in.
struct FieldSelector {
  std::uint32_t field_id = 0;
  core::TextMode mode = 0;
};

/// One part of a key over several fields.
struct KeyPart {
  std::uint32_t field_id = 0;
  core::TextMode mode = 0;
};

/// What the postings of one field index are built from: the key parts when there are any, else
/// the single field in its mode.
struct IndexDefinition {
  std::vector<KeyPart> key_parts;
  std::uint32_t field_id = 0;
  core::TextMode mode = 0;
};

/// Field text to (display text of the first value met, number of records).
using FieldTally = std::map<std::string, std::pair<std::string, std::uint64_t>>;

/// Key text to its display text and the ids of the live records that carry it; ordered by the
/// bytes of the key.
using FieldPostings = std::map<std::string, core::Posting>;

/// Which records a reader sees: each test applies only when its flag is on.
struct Visibility {
  bool row_access_on = false;
  const std::unordered_set<std::uint64_t>* allowed_ids = nullptr;  ///< read when row access is on
  bool filter_on = false;
  /// Read when the filter is on; an entry allowing exactly ["*"] limits nothing.
  const core::RowFilter* filter = nullptr;
  std::span<const core::FieldDef> fields;          ///< the dataset's fields, for the filter
};

/// Adds to `ids` the `recordId` of every record whose field text is one of `keys`. A record
/// without the field prints as the empty text.
void collect_rows_with_field_text(std::vector<core::Record>&& records,
                                  const std::set<std::string>& keys, const FieldSelector& field,
                                  std::unordered_set<std::uint64_t>& ids);

/// Counts every record, deleted ones too, under its field text.
void tally_field_texts(std::vector<core::Record>&& records, const FieldSelector& field,
                       FieldTally& tally);

/// Normalised date-time text (`cell_text` in the date mode: a zone suffix brought to UTC) to the
/// number of records that carry it; ordered by the bytes of the text.
using DateTally = std::map<std::string, std::uint64_t>;

/// Counts, under its date text, every record whose value of `field_id` lies before the
/// `drop_before` of `bound` (`core::older_than_drop_before`, `utc` as it takes it). A record
/// without the field, or whose value does not read, is never before the bound and is not counted.
void count_date_values(std::vector<core::Record>&& records, std::uint32_t field_id,
                       const core::ResolvedWindow& bound, bool utc, DateTally& tally);

/// As `tally_field_texts`, over the records that `visibility` lets by only.
void tally_visible_field_texts(std::vector<core::Record>&& records, const FieldSelector& field,
                               const Visibility& visibility, FieldTally& tally);

/// The postings of one index over the records that are not deleted. With key parts, the key is
/// their cell texts (each in its own mode) joined with the unit separator, and the display text
/// their value texts joined the same way; a part without a value gives an empty piece.
[[nodiscard]] FieldPostings build_field_postings(const IndexDefinition& definition,
                                                 std::span<const core::Record> records);

/// Builds the postings of the first n definitions (n the smaller of the two counts) and merges
/// each into the caller's postings of the same position: new keys come with the new display
/// text, known keys keep theirs, and the record ids are added.
void merge_field_postings(std::span<FieldPostings> postings,
                          std::span<const IndexDefinition> definitions,
                          std::vector<core::Record>&& records);

}  // namespace tabrix::engine
