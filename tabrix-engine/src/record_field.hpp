#pragma once
// One field's cell of a record, as the commit checks and the view folds both look it up.

#include <cstdint>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/record.hpp"

namespace tabrix::engine {

/// The cell `record` holds for `field_id`, or null when it holds none.
inline const core::CellValue* field_value(const core::Record& record, std::uint32_t field_id) {
  const auto found = record.fields.find(field_id);
  return found == record.fields.end() ? nullptr : &found->second;
}

}  // namespace tabrix::engine
