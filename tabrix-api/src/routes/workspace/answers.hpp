#pragma once
// The folder and group entries of the workspace answers, built straight from the catalog: what
// GET "/workspace" lists of each folder the caller is shown and of each group of the workspace.
// Every entry keeps its members in the order written here; neither builder fails on catalog data.
//
// Plain functions over borrowed values; any number of requests at once.

#include <cstdint>
#include <span>
#include <unordered_map>

#include "tabrix-core/flat_map.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/catalog.hpp"

namespace tabrix::api {

/// The caller's level on each folder it may open, by folder id.
using FolderLevels = std::unordered_map<std::uint64_t, core::AccessLevel>;

/// One entry per id of `listed` (ascending, as the caller hands them in) that `folders` holds, an
/// id it lacks passed over: {"folderId","name","parentId" (null at the top level),"createdBy",
/// "createdAt","updatedAt","mode"}, `mode` the level `levels` holds for the folder, else null (a
/// folder shown only as the ancestor of something the caller may open).
[[nodiscard]] core::json::Array folder_list_json(const core::FlatMap<std::uint64_t, core::FolderSummary>& folders,
                                                 std::span<const std::uint64_t> listed, const FolderLevels& levels);

/// One entry per person grant of folder `folder`, by ascending user id:
/// {"folderId","granteeId","mode","grantedBy"}.
[[nodiscard]] core::json::Array folder_grants_json(std::uint64_t folder, const core::Grants& grants);

/// One entry per group in the catalog's order: {"groupId","name","memberCount"}.
[[nodiscard]] core::json::Array group_summaries_json(const core::FlatMap<std::uint64_t, core::GroupSummary>& groups);

}  // namespace tabrix::api
