#pragma once
// Where a body moves a report or a report folder: the one member of the bodies for which null and
// absence differ. Absent: it stays where it is; null: to the top level; a number: into that folder.

#include <cstdint>
#include <expected>
#include <optional>

#include "tabrix-core/json/error.hpp"

namespace tabrix::core::json {
class Source;
class Sink;
}  // namespace tabrix::core::json

namespace tabrix::api {

/// none: no move; a present none: the top level; a present id: into that report folder.
using FolderMove = std::optional<std::optional<std::uint64_t>>;

/// A present member's value: null is the move to the top level, an id ("u64") the move into it.
/// Describe the member `.skip_if_empty().codec<read_folder_move, write_folder_move>()`, so that
/// no move is written as an absent key and reads back as itself.
[[nodiscard]] std::expected<void, core::json::Error> read_folder_move(core::json::Source& s, FolderMove& out);
void write_folder_move(core::json::Sink& k, const FolderMove& move);

}  // namespace tabrix::api
