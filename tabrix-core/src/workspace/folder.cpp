/*
 * Checks and compares folder names, and walks the folder tree of a catalog. Folders store only the
 * id of their parent, so folder_chain follows those links upward, while folder_descendants first
 * turns them round into lists of children. Both walks remember visited ids, so a cycle in the
 * parent links can't make them loop forever.
 */
#include "tabrix-core/workspace/folder.hpp"

#include <fmt/format.h>
#include <map>
#include <set>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace tabrix::core {
namespace {

// Only A to Z change, as in 'A' (65) to 'a' (97); accented letters keep their bytes and so differ
// by case.
char fold_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

// An absent or blank name is a success holding nullopt, meaning no folder; only a name that is too
// long or has a forbidden character is an error. A dot is refused because qualified_name uses it
// as the separator.
std::expected<std::optional<std::string>, std::string> check_folder_name(
    std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  if (char_count(trimmed) > kMaxFolderNameChars)
    return std::unexpected(
        fmt::format("A folder name can be {} characters at most", kMaxFolderNameChars));
  if (trimmed.find_first_of(".[]") != std::string_view::npos)
    return std::unexpected(
        fmt::format("A folder name can't contain a dot or square brackets: '{}'", trimmed));
  return std::string(trimmed);
}

bool same_folder(std::optional<std::string_view> a, std::optional<std::string_view> b) noexcept {
  if (!a || !b) return !a && !b;
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i)
    if (fold_ascii((*a)[i]) != fold_ascii((*b)[i])) return false;
  return true;
}

std::string qualified_name(std::optional<std::string_view> label, std::string_view name) {
  if (!label) return std::string(name);
  return fmt::format("{}.{}", *label, name);
}

// Starts with the folder itself and ends at the root, and is empty for an unknown id.
std::vector<std::uint64_t> folder_chain(const Catalog& catalog, std::uint64_t folder_id) {
  std::vector<std::uint64_t> chain;
  std::set<std::uint64_t> seen;
  std::optional<std::uint64_t> id = folder_id;
  while (id && !seen.contains(*id)) {
    const auto it = catalog.folders.find(*id);
    if (it == catalog.folders.end()) break;
    chain.push_back(*id);
    seen.insert(*id);
    id = it->second.parent_id;
  }
  return chain;
}

std::vector<std::uint64_t> folder_descendants(const Catalog& catalog, std::uint64_t folder_id) {
  // Children of each parent in ascending id order, gathered once rather than scanning the whole
  // catalog for every folder taken off the stack.
  std::map<std::uint64_t, std::vector<std::uint64_t>> children;
  for (const auto& [id, folder] : catalog.folders)
    if (folder.parent_id) children[*folder.parent_id].push_back(id);

  std::vector<std::uint64_t> found;
  std::set<std::uint64_t> seen = {folder_id};
  std::vector<std::uint64_t> stack = {folder_id};
  while (!stack.empty()) {
    const std::uint64_t parent = stack.back();
    stack.pop_back();
    const auto it = children.find(parent);
    if (it == children.end()) continue;
    for (const std::uint64_t child : it->second) {
      // The start id is already in seen, so it is never listed. If 1 holds 2 and 3, 2 holds 4 and
      // 3 holds 5, the result is 2, 3, 5, 4.
      if (!seen.insert(child).second) continue;
      found.push_back(child);
      stack.push_back(child);
    }
  }
  return found;
}

std::vector<std::uint64_t> reports_in_folder_tree(const Catalog& catalog, std::uint64_t folder_id) {
  const std::vector<std::uint64_t> below = folder_descendants(catalog, folder_id);
  std::set<std::uint64_t> folders(below.begin(), below.end());
  // folder_descendants leaves out the start folder, whose own reports belong in the result.
  folders.insert(folder_id);
  std::vector<std::uint64_t> reports;
  for (const auto& [id, report] : catalog.reports)
    if (!report.deleted && report.folder_id && folders.contains(*report.folder_id))
      reports.push_back(id);
  return reports;
}

}  // namespace tabrix::core
