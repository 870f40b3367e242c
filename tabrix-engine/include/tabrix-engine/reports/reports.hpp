#pragma once
// Report versions: each saved version of a report is a definition document and a manifest, never
// rewritten, and a small pointer names the current one. Committing a version writes the two
// create-only and moves the pointer last under a version check, so readers that follow the pointer
// see the old or the new version whole, and two writers of one report find out there that they
// raced: exactly one of them completes.
//
// A save that died between its first write and the pointer leaves its number taken by documents
// nothing names. A later commit from the same pointer therefore does not take a taken number as
// proof of a rival: while the pointer still stands where the caller read it, the number is only
// in the way and the commit moves on to the next one. Whether a rival really saved is decided by
// the pointer alone.
//
// A number stepped over that way was never current, so it is no version: the pointer that moves
// past it keeps it in its "skipped" list, and the history (the numbers from 1 to the pointer's)
// leaves those out. A save that lost the race, or died, before its pointer move thus never shows,
// whatever documents it left.
//
// Such leftovers are removed by maintenance (`remove_report_leftovers`). One below the pointer's
// number can never become current (the pointer only moves forward, and only over the version a
// writer read it at), so it goes at once; one above it may be a save still on its way to the
// pointer, so it goes only once its documents are older than any save takes.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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
  /// Numbers below `manifest` that the pointer moved past without naming them.
  std::vector<std::uint64_t> skipped;

  /// Whether `number` was the current version at some time: a version of the report's history.
  [[nodiscard]] bool reached(std::uint64_t number) const;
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

/// Manifest and definition `version` when it is a version of the report's history (see
/// `PointerRead::reached`); NotFound "report {report} version {version}" for any other number,
/// whatever documents a save that never became current left under it.
[[nodiscard]] boost::asio::awaitable<std::expected<ReportVersion, EngineError>> load_reached_report_version(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t report, std::uint64_t version);

/// The manifests of the report's history, newest first, at most `limit`. No pointer: NotFound
/// "report {report}"; a reached version without its manifest: that NotFound, the list is not cut.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<ReportManifest>, EngineError>> list_report_versions(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t report, std::uint64_t limit);

/// The current version. No pointer, or a current manifest marked deleted: NotFound "report {report}",
/// the same as a report that never existed.
[[nodiscard]] boost::asio::awaitable<std::expected<ReportVersion, EngineError>> load_current_report(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t report);

/// What a report version's manifest must offer beside its JSON form: the number of the version it
/// describes, which a commit may have to set to the number it finally takes.
template <class M>
concept VersionManifest = std::copy_constructible<M> && requires(M m, std::uint64_t n) {
  { m.version } -> std::convertible_to<std::uint64_t>;
  m.version = static_cast<std::remove_cvref_t<decltype(m.version)>>(n);
};

/// The numbers one commit tries before it gives up as raced. After the first, each is the number
/// above every one the report's folder lists, so a try is lost only to a save from the same
/// pointer that takes that very number meanwhile, however many numbers dead saves left taken.
inline constexpr std::uint64_t kReportVersionTries = 16;

/// The documents stored under one number of a report's versions, as a listing found them.
struct ListedReportVersion {
  std::vector<std::string> paths;  ///< the definition, the manifest or both, as object paths
  std::chrono::system_clock::time_point newest;  ///< the later of their writes
};

/// Every number under which the report has a definition or a manifest (names of exactly the
/// padded form of `report_version_path` and `report_manifest_path`), from one listing of the
/// report's folder; other objects are passed by. A listing failure is the Store kind.
[[nodiscard]] boost::asio::awaitable<std::expected<std::map<std::uint64_t, ListedReportVersion>, EngineError>>
list_report_version_objects(const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t report);

/// Removes, for every report folder under "u{tenant}/reports" whose pointer reads, the documents
/// of the numbers that the pointer never reached (`PointerRead::reached` false): below the
/// pointer's number at once, above it only when their later write is at least `grace` before
/// `now`. A folder without a pointer (a first save on its way, or none) is passed by. Gives how
/// many numbers it removed. A pointer that does not read passes its report by and, like a
/// listing or deletion failure, is the answer once every other report had its turn (the first
/// such failure); what was removed stays removed.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> remove_report_leftovers(
    const store::DocumentStore& store, std::uint64_t tenant, std::chrono::system_clock::time_point now,
    std::chrono::nanoseconds grace);

/// A version's manifest encoded as the manifest of version `version`.
using EncodeManifestAt = std::function<std::string(std::uint64_t version)>;

/// Commits an encoded definition and a manifest encoded on demand; see `commit_report_version`.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> commit_encoded_report_version(
    const store::DocumentStore& store, std::uint64_t version, EncodeManifestAt manifest_at,
    std::string definition_bytes, std::uint64_t tenant, std::uint64_t report,
    std::optional<store::ObjectVersion> expected_pointer);

/// Writes the definition, then the manifest (each only if no object of that number exists), then
/// moves the pointer to that number: created only if absent when `expected_pointer` is none, else
/// replaced only if it still has that version. Answers the number committed, which is what the
/// caller records and announces as the new version: it may lie past `manifest.version`.
///
/// The number is `manifest.version` (N) unless a document of N is already there while the pointer,
/// read again, still names N − 1 at `expected_pointer`: then nobody has saved since the caller read
/// it, the documents belong to a save that has not moved the pointer (and, if it died, never
/// will), and the commit tries the number above every one the report's folder lists
/// (`list_report_version_objects`) with the manifest's `version` set to match, and so on,
/// `kReportVersionTries` numbers in all. Nothing stored is ever written over. A taken number with
/// the pointer moved (or with no `expected_pointer`: a first version has no saved one to tell by),
/// the tries used up, or a pointer that moved before the last write are VersionConflict "report
/// {report} version {N} was saved by someone else"; other failures are the Store kind. Objects
/// written before a failure stay. The new pointer lists the numbers stepped over as skipped, with
/// those the old one listed. The documents are encoded (the manifest copied) before the first
/// suspension, so they are only borrowed for the call's start.
template <VersionManifest M>
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> commit_report_version(
    const store::DocumentStore& store, const M& manifest, const core::json::Value& definition,
    std::uint64_t tenant, std::uint64_t report, const std::optional<store::ObjectVersion>& expected_pointer) {
  EncodeManifestAt manifest_at = [numbered = manifest](std::uint64_t version) mutable {
    numbered.version = static_cast<std::remove_cvref_t<decltype(numbered.version)>>(version);
    return store::encode_json(numbered);
  };
  return commit_encoded_report_version(store, static_cast<std::uint64_t>(manifest.version), std::move(manifest_at),
                                       store::encode_json(definition), tenant, report, expected_pointer);
}

}  // namespace tabrix::engine
