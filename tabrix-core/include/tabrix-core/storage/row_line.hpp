#pragma once
// An imported row read from its JSON line straight into its record.
//
// The general way reads the line into a JSON object and then makes the object into a record
// (`row_to_record`); for the rows of a large import the object is most of the cost. This reader
// takes the common line, an object of plain members, without it: the members are scanned one after
// the other by the JSON scanner, each name is looked up once among the schema's fields and each
// value is tested by the test `row_to_record` applies (`value_suits_field`).
//
// It is sure of the plain line alone, and declines everything else rather than repeat the general
// way's order of checks: the caller reads a declined line the general way, which gives its record,
// its refusal or its error. So the records of the two ways are the same for every line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/record.hpp"

namespace tabrix::core {

/// A schema's fields by member name, built once for the schema and read by any number of threads at
/// once; it copies what it needs, so the schema need not outlive it.
class RowLineReader {
 public:
  explicit RowLineReader(const DatasetSchema& schema);

  /// The record that `row_to_record(object, schema, record_id)` makes of the object that `line`
  /// holds, when the line is plain: one object, whitespace around it allowed, whose members each
  /// name a schema field (the first of that name) or begin with "__", no name given twice except
  /// ones that begin with "__", at least one that does not when there are members at all (a line
  /// of "__" members alone is no row to the caller), no escape in any name or text, each value a text, a number, true,
  /// false or null, each non-null value of a field suiting it. Nothing for any other line, the
  /// lines that the general way refuses or cannot read among them.
  [[nodiscard]] std::optional<Record> read(std::string_view line, std::uint64_t record_id) const;
  /// `read` into `out`, whose allocations it keeps for the record's fields: true when the line is
  /// plain, and `out` then holds exactly the record `read` gives (every member set afresh); false
  /// for any other line, `out` then left in no particular state. Records made again this way
  /// spare the allocator a block per record, which every thread of a large import would otherwise
  /// wait on in turn.
  [[nodiscard]] bool read_into(std::string_view line, std::uint64_t record_id, Record& out) const;

 private:
  struct Field {
    std::string name;
    std::uint32_t field_id = 0;
    FieldType type = FieldType::Text;
  };
  /// The slot of `name` in `fields_`, or -1 when no field has that name.
  [[nodiscard]] int find(std::string_view name) const noexcept;

  std::vector<Field> fields_;          ///< the first field of each name, in schema order
  std::vector<std::int32_t> table_;    ///< open addressing by name hash: a slot of `fields_`, or -1
  std::size_t table_mask_ = 0;
  std::size_t room_ = 0;               ///< entries a record reserves at once
  DateTimeMode mode_ = DateTimeMode::WallClock;
};

}  // namespace tabrix::core
