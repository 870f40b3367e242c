#pragma once
// Rewriting a report definition for the support workspace it is copied into: the report names its
// own id, the ids of its datasets (with their workspace) and of its summary calculations, both in
// members of their own and in texts "summary:{id}" anywhere in the definition. The copy has new ids
// for all of them, so every such reference is made to name the copy's.
//
// Pure: nothing is read or written but the value handed in. Safe to call from any thread on values
// that no other thread touches.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "tabrix-core/json/value.hpp"

namespace tabrix::engine {

/// Old id to new id, for datasets or for summary calculations.
using CopiedIds = std::map<std::uint64_t, std::uint64_t>;

/// Whole texts to the texts that replace them.
using TextReplacements = std::unordered_map<std::string, std::string>;

/// Rewrites `definition` (an object, or null, which becomes an empty object first; any other value
/// is left as it is) for report `report_id` of workspace `workspace`, in place:
/// 1. `reportId` becomes `report_id`, added last when missing.
/// 2. Each object of a `datasets` list whose `datasetId` is a whole number above 0 gets the id
///    `datasets` maps it to, 0 when it maps it to none; its `dataset` object, when it has one, gets
///    `workspaceId` `workspace` and the same `datasetId`. Any other `datasetId` (0, negative, a
///    fraction, a text, none) leaves the element's ids alone. An element's `reportId`, whatever its
///    value, becomes `report_id`.
/// 3. Each object of a `summaryCalculations` list whose `summaryCalcId` is a whole number from 1 to
///    the largest signed 64-bit value gets the id `calcs` maps it to or, when it maps it to none, a
///    fresh negative id: the lowest listed id that fits a signed 64-bit value (0 when none is below
///    it) minus 1, then one less for each further unmapped element, in list order. Other ids stay.
/// 4. Every text equal to "summary:{old}" of a renumbered calculation becomes "summary:{new}"
///    (`replace_texts_deep`; a negative id keeps its minus sign).
void rebind_support_copy_report(core::json::Value& definition, std::uint64_t workspace, std::uint64_t report_id,
                                const CopiedIds& datasets, const CopiedIds& calcs);

/// Replaces every text inside `value` (at any depth, the value itself included) that equals a key
/// of `table` by that key's text. Member names are never changed; numbers, booleans and nulls are
/// left alone. Walks with a stack of its own, so no nesting is too deep for it.
void replace_texts_deep(core::json::Value& value, const TextReplacements& table);

}  // namespace tabrix::engine
