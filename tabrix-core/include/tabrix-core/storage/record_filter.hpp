#pragma once
// Row filters tested against stored records: the test every record read passes before a reader
// sees it (see dataset/row_filter.hpp for the filters and how names and texts compare).
//
// Pure and safe to call from any thread.

#include <span>

#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/record.hpp"

namespace tabrix::core {

/// Whether `record` passes `filter`. `fields` is the dataset's field list, through which names
/// are found and the type (and so the text form) of each value is known.
///
/// A `KeySet` without key fields lets no record by: it names no row, and a filter that guards
/// what a reader sees must not open up when it is built empty.
[[nodiscard]] bool filter_matches(const RowFilter& filter, std::span<const FieldDef> fields,
                                  const Record& record);

}  // namespace tabrix::core
