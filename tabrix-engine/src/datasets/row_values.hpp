#pragma once
// Rows as uploads and reloads stage them: values keyed by column position, beside a column list
// that names each position. Rules that test a row by column names see it as an object.

#include <span>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/append.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::engine {

/// `values` as an object keyed by the names of their columns, in ascending position, each value
/// copied. A position past the end of `columns` has no name and is left out. Pure; safe from any
/// thread.
[[nodiscard]] core::json::Object row_values_object(const core::FieldValues& values,
                                                   std::span<const core::ScratchColumn> columns);

}  // namespace tabrix::engine
