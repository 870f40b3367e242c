#pragma once
// From the names a script writes to the datasets and replay queries they mean.
//
// A script names a dataset or replay query alone (Sales) or with its folder (Finance.Sales).
// Names and folders match ignoring the case of ASCII letters only (no other folding, trimming or
// normalisation); a folder only narrows the match, and one that sits in no folder wins over its
// namesakes in folders. Pure functions, safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tabrix-query/script_error.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {

/// A dataset or replay query that the caller may use, as far as names go. The views must stay
/// valid for the call.
struct NamedCandidate {
  std::optional<std::string_view> folder;  ///< none outside any folder
  std::string_view name;
};

/// The index in `candidates` of the dataset that the written (folder, name) means, or error 208
/// at [start, end): "There is no dataset named '{}' that you can open" (named with the folder
/// when one was written), or, for two or more namesakes that all sit in folders and no written
/// folder, "More than one dataset is named '{}' ({}). Name it with its folder, as {}" listing
/// "folder.name" of each in byte order and suggesting the first. Among equals the caller's order
/// decides.
[[nodiscard]] std::expected<std::size_t, ScriptError> resolve_dataset_name(
    std::span<const NamedCandidate> candidates, const std::optional<std::string>& folder,
    std::string_view name, std::uint64_t start, std::uint64_t end);

/// The index in `candidates` (the caller's replay queries, in its order) of the one `written`
/// means; none when nothing matches (the caller words that); error 208 at the written name,
/// "More than one replay query is named [{}] ({}). Name it with its folder", for namesakes only
/// in folders and no folder written, listing each as folder.[name] in byte order.
[[nodiscard]] std::expected<std::optional<std::size_t>, ScriptError> resolve_replay_name(
    std::span<const NamedCandidate> candidates, const ReplayName& written);

/// "folder.name", or the name alone outside any folder (as stored, no brackets or quotes).
[[nodiscard]] std::string qualified_name_text(const std::optional<std::string_view>& folder,
                                              std::string_view name);

}  // namespace tabrix::query
