#pragma once
// What the engine computes from a dataset's manifests and pins without touching storage: the
// manifest of a new, empty generation, the bytes a version stores, the change token that scheduled
// jobs compare, whether a version is pinned, and the release of what a saved report version held.
//
// Every function here is pure (or changes only the value it is given) and safe to call from any
// thread on values no other thread changes.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

/// The manifest of a new generation that holds no rows: version 1, `generation`, `commit_id`,
/// no files, record count 0, next record id 1, next delta sequence 1, created at `now`, and no
/// import id, last import, expiry or origin. The caller passes its clock's reading as `now`.
[[nodiscard]] DatasetManifest new_manifest(std::uint32_t generation, std::string commit_id,
                                           UtcDateTime now);

/// The bytes a version stores: the sizes of its chunks, deltas, history, index deltas and indexes
/// added up. The sum stops at the largest 64-bit value instead of wrapping, so that a damaged or
/// absurd size can never make a dataset look small to storage accounting.
[[nodiscard]] std::uint64_t manifest_stored_bytes(const DatasetManifest& manifest) noexcept;

/// `start` plus the sizes of every file of the given lists, stopping at the largest 64-bit value
/// as `manifest_stored_bytes` does.
[[nodiscard]] std::uint64_t sum_file_bytes(std::uint64_t start, std::span<const FileRef> first,
                                           std::span<const FileRef> second = {},
                                           std::span<const FileRef> third = {}) noexcept;

/// "<generation>:<next seq>:<last import>", the last import in RFC 3339 form with the offset
/// "+00:00" ("2024-03-01T10:00:00.120+00:00"), or nothing after the second colon when the version
/// has no import: "12:40:". Two tokens differ when the version's rows may have changed.
[[nodiscard]] std::string manifest_change_token(const DatasetManifest& manifest);

/// Whether version `version` must stay stored: it is the current one, the latest one, the value
/// of a share, or in the list of a saved version. Runs and the saved versions awaiting them pin
/// nothing.
[[nodiscard]] bool is_pinned(const Pins& pins, std::uint64_t version) noexcept;

/// The first pins of a new dataset, whose first manifest is `first`: current = its version, no
/// latest, no maps, next version = its version + 1, next generation = its generation + 1 (each
/// staying at the largest value rather than wrapping to 0).
[[nodiscard]] Pins first_pins(const DatasetManifest& first) noexcept;

/// Makes `published` (already written) the current version: "current" becomes its version, and
/// the next version and generation move past it when they are not already beyond it. They never
/// move back, so a late publication cannot hand out a number twice.
void publish_version(Pins& pins, const DatasetManifest& published) noexcept;

/// The prefix of a tombstone's `commitId`. A writer that reserves a version closes the versions
/// that earlier writers reserved and never published by storing a tombstone at each: a copy of the
/// current manifest under that version whose commit id starts with this prefix. Every reader treats
/// a tombstone as absent, so a stale writer can neither publish there nor have its receipts count.
inline constexpr std::string_view kTombstoneCommitPrefix = "void-";

/// Whether `manifest` is a tombstone (its commit id starts with "void-").
[[nodiscard]] bool is_tombstone(const DatasetManifest& manifest) noexcept;

/// Forgets the dataset's live results when its binding changes: drops "latest" and every share.
void forget_live_results(Pins& pins) noexcept;

/// Whether a version has expired: it carries an expiry that is not later than `now`. A version
/// without expiry never expires.
[[nodiscard]] bool is_expired(const DatasetManifest& manifest, const UtcDateTime& now) noexcept;

/// Whether the maintenance pass may remove the version: expired and not pinned.
[[nodiscard]] bool is_removable_live_result(const DatasetManifest& manifest, const Pins& pins,
                                            const UtcDateTime& now) noexcept;

/// Whether dataset `dataset_id`'s version `manifest` may still be read at `now`: a version that has
/// expired reads only while pinned; otherwise the refusal "dataset <id> version <v> is no longer
/// available".
[[nodiscard]] std::expected<void, std::string> check_version_available(std::uint64_t dataset_id,
                                                                       const DatasetManifest& manifest,
                                                                       const Pins& pins,
                                                                       const UtcDateTime& now);

/// Forgets saved version `saved_version_id`: drops its entry of `saved`, and its id from every
/// list of `awaiting`, dropping the lists it leaves empty. Other entries stay as they are; an id
/// found nowhere changes nothing.
void release_saved_version(Pins& pins, std::uint64_t saved_version_id);

}  // namespace tabrix::core
