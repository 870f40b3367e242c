#pragma once
// Small rules that the engine's saves and the API's routes share: the name of a saved or replay
// query, secrets kept out of connection documents, a folder never moved inside itself, and the
// datasets a report definition names. (Finding an item by name is `find_named_item`, in
// reports/report_datasets.hpp.)
//
// Refusals are engine errors of the Invalid kind (the API answers 400) or NotFound (404) with the
// texts given below, and nothing is changed by a refusal. Every function here is pure except
// `notify_connection_changed`, and all are safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// The longest name of a saved or replay query, in Unicode code points.
inline constexpr std::size_t kMaxQueryNameChars = 128;

/// `name` trimmed of White_Space at both ends (U+FEFF is no white space here), checked for `kind`
/// ("saved query", "replay query"). Refusals, Invalid, the first that applies:
///   "a {kind} needs a name" (nothing left after trimming);
///   "a {kind}'s name is at most 128 characters" (counted in code points, a malformed byte as one);
///   "a {kind}'s name cannot contain [ or ]".
[[nodiscard]] std::expected<std::string, EngineError> check_name_length(std::string_view name, std::string_view kind);

/// Refuses a connection document that carries a secret: walking `document` depth first in document
/// order, the first object member whose key, with ASCII letters lowered and every "-" and "_"
/// dropped, is "pwd", "token", "secret", "password" or "accesstoken" gives Invalid "a connection
/// document never carries '{key}'; the keychain keeps secrets", the key as written. So "Pass_Word",
/// "Access-Token" and "PWD" are refused, "apiKey", "clientSecret", "tokenUrl" and "passwords" are not.
/// Works without recursion, so any depth of nesting is walked.
[[nodiscard]] std::expected<void, EngineError> reject_secret_keys(const core::json::Value& document);

/// Whether folder `folder` (none while it is being created) may take `new_parent` as its parent.
/// `new_parent` is the folder a change sets; none for a change that leaves the parent alone or
/// clears it, which is always accepted. Otherwise, in this order: a parent the catalog lacks is
/// NotFound "folder {parent}"; a folder being created is accepted; the folder itself or any folder
/// below it (`core::folder_descendants`, safe on damaged trees) is Invalid "a folder cannot move
/// inside itself".
[[nodiscard]] std::expected<void, EngineError> check_folder_move(const core::Catalog& catalog,
                                                                 std::optional<std::uint64_t> folder,
                                                                 std::optional<std::uint64_t> new_parent);

/// The ids of the workspace datasets that `definition` names by "datasetId" in the objects of its
/// "datasets" array: positive whole numbers only (negative, fractional, text and 0 are skipped, as
/// are entries that are not objects), ascending and each once. Empty when `definition` is no object
/// or "datasets" is missing or no array.
[[nodiscard]] std::vector<std::uint64_t> report_dataset_ids(const core::json::Value& definition);

/// Tells the engine's listeners that connection `connection_id` of `tenant` changed
/// (`connectionChanged`); with nobody listening the notice is dropped.
void notify_connection_changed(Engine& engine, std::uint64_t tenant, std::string_view connection_id);

}  // namespace tabrix::engine
