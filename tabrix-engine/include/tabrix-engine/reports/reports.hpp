#pragma once
// Report versions: each saved version of a report is a definition document and a manifest, never
// rewritten, and a small pointer names the current one. Committing a version writes the two
// create-only and moves the pointer last under a version check, so readers that follow the pointer
// see the old or the new version whole, and two writers of one report find out there that they
// raced: exactly one of them completes.

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {

using core::Pointer;
using core::ReportManifest;

/// The current version's number with the pointer's store version; nothing when the report has no
/// pointer.
struct PointerRead {
  std::uint64_t manifest = 0;
  store::ObjectVersion version;
};
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<PointerRead>, EngineError>> read_report_pointer(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t report);

/// Manifest `version` of the report; NotFound "report {report} version {version}" when absent.
[[nodiscard]] boost::asio::awaitable<std::expected<ReportManifest, EngineError>> read_report_manifest(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t report, std::uint64_t version);

/// One version of a report: its manifest (a deleted one as it is) and its definition.
struct ReportVersion {
  ReportManifest manifest;
  core::json::Value definition;
};

/// Manifest and definition `version`; Corrupt "report {report} manifest {version} names a missing
/// definition" when the definition is absent.
[[nodiscard]] boost::asio::awaitable<std::expected<ReportVersion, EngineError>> load_report_at_version(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t report, std::uint64_t version);

/// The current version. No pointer, or a current manifest marked deleted: NotFound "report {report}",
/// the same as a report that never existed.
[[nodiscard]] boost::asio::awaitable<std::expected<ReportVersion, EngineError>> load_current_report(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t report);

/// What a report version's manifest must offer beside its JSON form: the number of the version it
/// describes.
template <class M>
concept VersionManifest = requires(const M& m) {
  { m.version } -> std::convertible_to<std::uint64_t>;
};

/// Commits already encoded documents; see `commit_report_version`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> commit_encoded_report_version(
    const store::DocumentStore& store, std::uint64_t version, std::string manifest_bytes,
    std::string definition_bytes, std::uint64_t tenant, std::uint64_t report,
    std::optional<store::ObjectVersion> expected_pointer);

/// Writes the definition, then the manifest (each only if no object of that number exists), then
/// moves the pointer to `manifest.version`: created only if absent when `expected_pointer` is
/// none, else replaced only if it still has that version. Any lost race is VersionConflict
/// "report {report} version {version} was saved by someone else"; other failures are the Store
/// kind. Objects written before a failure stay. The documents are encoded before the first
/// suspension, so they are only borrowed for the call's start.
template <VersionManifest M>
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> commit_report_version(
    const store::DocumentStore& store, const M& manifest, const core::json::Value& definition,
    std::uint64_t tenant, std::uint64_t report, const std::optional<store::ObjectVersion>& expected_pointer) {
  return commit_encoded_report_version(store, static_cast<std::uint64_t>(manifest.version),
                                       store::encode_json(manifest), store::encode_json(definition), tenant,
                                       report, expected_pointer);
}

}  // namespace tabrix::engine
