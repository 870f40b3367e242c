#pragma once
// The row form in which the records and export routes hand a dataset's records to a client: one
// JSON object per record, "__rowId" and "__version" first, "__deleted":true only for a deleted
// record, then each schema field in schema order under its name, null where the record has no
// value. A field whose name is a key already written (a hidden key or an earlier field) writes no
// second key: its value replaces the earlier one in that key's place, so a row never repeats a key.
//
// Every exported row goes through here, so the keys are settled once per schema (`ExportRowForm`)
// and a row costs only the appends of its keys and values to the caller's buffer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/record.hpp"

namespace tabrix::api {

/// The keys of a schema's rows, settled once: for a live and for a deleted record, which keys are
/// written in which order and where each one's value comes from. Read by any number of threads.
class ExportRowForm {
 public:
  /// `fields`: (name, field id) in schema order.
  explicit ExportRowForm(std::span<const std::pair<std::string, std::uint32_t>> fields);
  /// The schema's fields in schema order.
  explicit ExportRowForm(const core::DatasetSchema& schema);

  /// Where a key's value comes from.
  enum class Source : std::uint8_t { RowId, Version, Deleted, Field };
  struct Slot {
    std::string prefix;  ///< the separator before the key (none for the first), the key and ':'
    Source source = Source::Field;
    std::uint32_t field_id = 0;  ///< for `Field`
  };

  [[nodiscard]] std::span<const Slot> slots(bool deleted) const noexcept { return deleted ? deleted_ : live_; }

 private:
  void settle(std::span<const std::pair<std::string_view, std::uint32_t>> fields);
  std::vector<Slot> live_;
  std::vector<Slot> deleted_;
};

/// Appends `record`'s row object to `out`, without a line feed.
void record_to_export_row(const ExportRowForm& form, const core::Record& record, std::string& out);

}  // namespace tabrix::api
