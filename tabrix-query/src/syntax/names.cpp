/*
 * Decides which of the caller's candidates a written dataset or replay query name stands for, and
 * words the error when that can't be settled. Both resolvers gather the candidates of that name
 * first, ignoring ASCII case, then look for the written folder or, without one, share a chooser
 * that prefers a candidate outside any folder. What they return is an index into the caller's
 * span, so it means something only for that same span. They part when nothing matches: a dataset
 * gives an error, a replay query an empty optional.
 */
#include "tabrix-query/syntax/names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "tabrix-core/text/text.hpp"

namespace tabrix::query {
namespace {

// A candidate outside any folder matches no written folder, not even an empty one: the optional is
// tested before the texts are compared.
bool same_folder(const std::optional<std::string_view>& candidate, std::string_view written) {
  return candidate && core::equal_ignoring_ascii_case(*candidate, written);
}

// The candidates named `name`, in the caller's order.
std::vector<std::size_t> namesakes(std::span<const NamedCandidate> candidates,
                                   std::string_view name) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (core::equal_ignoring_ascii_case(candidates[i].name, name)) kept.push_back(i);
  return kept;
}

// The one namesake outside any folder, else the only one; none when there is no namesake; and
// the sorted display texts when several sit only in folders.
struct Choice {
  // Set once a candidate is chosen; `ambiguous` is then empty.
  std::optional<std::size_t> index;
  std::vector<std::string> ambiguous;
};

// `kept` holds indices into `candidates`. If 2 and 5 are kept and only 5 has no folder, 5 is
// chosen; if both have one, two display texts come back. Of several outside any folder, the first
// in the caller's order wins.
template <class Display>
Choice choose_without_folder(std::span<const NamedCandidate> candidates,
                             const std::vector<std::size_t>& kept, Display display) {
  for (std::size_t i : kept)
    if (!candidates[i].folder) return {i, {}};
  if (kept.size() == 1) return {kept.front(), {}};
  Choice choice;
  for (std::size_t i : kept) choice.ambiguous.push_back(display(candidates[i]));
  // Sorted so that the message doesn't depend on the order of the candidates.
  std::ranges::sort(choice.ambiguous);
  return choice;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

}  // namespace

std::string qualified_name_text(const std::optional<std::string_view>& folder,
                                std::string_view name) {
  if (!folder) return std::string(name);
  return std::string(*folder) + "." + std::string(name);
}

std::expected<std::size_t, ScriptError> resolve_dataset_name(
    std::span<const NamedCandidate> candidates, const std::optional<std::string>& folder,
    std::string_view name, std::uint64_t start, std::uint64_t end) {
  const std::vector<std::size_t> kept = namesakes(candidates, name);
  auto missing = [&](std::string label) {
    return std::unexpected(ScriptError::at(
        "There is no dataset named '" + label + "' that you can open", kScriptMissingObject, start, end));
  };
  if (folder) {
    for (std::size_t i : kept)
      if (same_folder(candidates[i].folder, *folder)) return i;
    return missing(*folder + "." + std::string(name));
  }
  // Must come before the choice: with nothing kept, the choice would have neither an index nor a
  // text, and `ambiguous.front()` below needs at least one.
  if (kept.empty()) return missing(std::string(name));
  Choice choice = choose_without_folder(candidates, kept, [](const NamedCandidate& c) {
    return qualified_name_text(c.folder, c.name);
  });
  if (choice.index) return *choice.index;
  return std::unexpected(ScriptError::at(
      "More than one dataset is named '" + std::string(name) + "' (" + joined(choice.ambiguous) +
          "). Name it with its folder, as " + choice.ambiguous.front(),
      kScriptMissingObject, start, end));
}

std::expected<std::optional<std::size_t>, ScriptError> resolve_replay_name(
    std::span<const NamedCandidate> candidates, const ReplayName& written) {
  const std::vector<std::size_t> kept = namesakes(candidates, written.name);
  if (written.folder) {
    for (std::size_t i : kept)
      if (same_folder(candidates[i].folder, *written.folder)) return i;
    // Finding nothing is a success with an empty value here, so the caller can tell it from the
    // ambiguity error.
    return std::nullopt;
  }
  if (kept.empty()) return std::nullopt;
  Choice choice = choose_without_folder(candidates, kept, [](const NamedCandidate& c) {
    // The name is shown in brackets, as Sales.[Top items].
    return qualified_name_text(c.folder, fmt::format("[{}]", c.name));
  });
  if (choice.index) return choice.index;
  return std::unexpected(ScriptError::at("More than one replay query is named [" + written.name +
                                             "] (" + joined(choice.ambiguous) +
                                             "). Name it with its folder",
                                         kScriptMissingObject, written.start, written.end));
}

}  // namespace tabrix::query
