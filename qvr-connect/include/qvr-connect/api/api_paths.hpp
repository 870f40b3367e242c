#pragma once
// Every path the desktop asks its own API for, built in one place. A path is relative to
// `ApiClient::base` (no leading "/") and carries its query: the owner workspace always, as
// "owner={owner}", since the local API serves every workspace the desktop holds. Ids are whole
// numbers and go in as their decimal digits; the upload's import id is made by the import itself
// ("db-" and a UUID) and goes in as it is.
//
// Adding a call is adding one builder here and its reply type beside the call.

#include <cstdint>
#include <string>
#include <string_view>

namespace qvr::connect::api_paths {

/// "http://127.0.0.1:{port}/v1/": the base address of the API the desktop serves on `port`, to
/// which every path below is appended.
[[nodiscard]] std::string local_api_base(std::uint16_t port);

/// "datasets/0?owner={owner}": a PUT there creates a dataset.
[[nodiscard]] std::string new_dataset(std::uint64_t owner);
/// "datasets/{dataset}?owner={owner}": a PUT there merges its name and fields.
[[nodiscard]] std::string dataset(std::uint64_t dataset, std::uint64_t owner);
/// "datasets/{dataset}?owner={owner}&fields=replace": a PUT there replaces its field list.
[[nodiscard]] std::string dataset_fields_replace(std::uint64_t dataset, std::uint64_t owner);
/// "datasets/{dataset}/manifest?owner={owner}".
[[nodiscard]] std::string dataset_manifest(std::uint64_t dataset, std::uint64_t owner);
/// "datasets/{dataset}/refresh?owner={owner}".
[[nodiscard]] std::string dataset_refresh(std::uint64_t dataset, std::uint64_t owner);
/// "datasets/{dataset}/binding?owner={owner}".
[[nodiscard]] std::string dataset_binding(std::uint64_t dataset, std::uint64_t owner);
/// "datasets/{dataset}/import?importId={import_id}&owner={owner}{options}", `options` empty or
/// beginning with "&" (the upload's own query members, already escaped).
[[nodiscard]] std::string dataset_import(std::uint64_t dataset, std::string_view import_id, std::uint64_t owner,
                                         std::string_view options);
/// "datasets/{dataset}/commit?owner={owner}".
[[nodiscard]] std::string dataset_commit(std::uint64_t dataset, std::uint64_t owner);
/// "datasets/{dataset}/writeback?owner={owner}": the dataset's write-back settings.
[[nodiscard]] std::string dataset_writeback(std::uint64_t dataset, std::uint64_t owner);
/// "datasets/{dataset}/writeback/run?owner={owner}".
[[nodiscard]] std::string dataset_writeback_run(std::uint64_t dataset, std::uint64_t owner);
/// "datasets/{dataset}/writeback/audit?owner={owner}".
[[nodiscard]] std::string dataset_writeback_audit(std::uint64_t dataset, std::uint64_t owner);

}  // namespace qvr::connect::api_paths
