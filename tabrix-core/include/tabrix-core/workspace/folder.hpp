#pragma once
// Folders of two kinds. A folder label is a short text on a dataset or a replay query; objects
// whose labels match are in the same folder. The report folder tree is the catalog's folders,
// each with an optional parent.
//
// The tree comes from storage and may be damaged: a parent may be missing and parent links may
// form a loop. Every walk here stops at a missing folder, visits each folder at most once, and
// works without recursion, so its cost is bounded by the catalog's size whatever the links say.
//
// Every function here is pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/workspace/catalog.hpp"

namespace tabrix::core {

/// The longest folder label, in characters.
inline constexpr std::size_t kMaxFolderNameChars = 64;

/// The label to store for what a user typed: nothing for no text or a blank one, else the text
/// trimmed of White_Space. Refusals, the length checked first:
///   "A folder name can be 64 characters at most" (counted in Unicode scalar values);
///   "A folder name can't contain a dot or square brackets: '<trimmed text>'".
[[nodiscard]] std::expected<std::optional<std::string>, std::string> check_folder_name(
    std::optional<std::string_view> text);

/// Whether two labels name the same folder: both absent, or both present with the same bytes once
/// the ASCII letters A to Z are folded to lower case (other characters must match exactly).
[[nodiscard]] bool same_folder(std::optional<std::string_view> a,
                               std::optional<std::string_view> b) noexcept;

/// "<label>.<name>", or `name` alone without a label: how messages name an object in its folder.
[[nodiscard]] std::string qualified_name(std::optional<std::string_view> label,
                                         std::string_view name);

/// `folder_id` and the folders above it, nearest first, ending at the top-level folder or just
/// before the first missing or repeated folder. Empty when the catalog lacks `folder_id`.
[[nodiscard]] std::vector<std::uint64_t> folder_chain(const Catalog& catalog,
                                                      std::uint64_t folder_id);

/// Every folder below `folder_id`, each once and never `folder_id` itself: its children in
/// ascending id order, then the children of the last of them, and so on (the most recently found
/// folder is searched first).
[[nodiscard]] std::vector<std::uint64_t> folder_descendants(const Catalog& catalog,
                                                            std::uint64_t folder_id);

/// The reports that are not deleted and lie in `folder_id` or any folder below it, ascending.
/// Reports without a folder are never included.
[[nodiscard]] std::vector<std::uint64_t> reports_in_folder_tree(const Catalog& catalog,
                                                                std::uint64_t folder_id);

}  // namespace tabrix::core
