#pragma once
// The embedded front end: every file of the front end's folder, each stored as one Brotli stream
// (RFC 7932, a 22-bit window) under its key, with the script hashes that the pages' policy lists.
//
// The asset generator (tools/assetgen) writes a table as a source file of constant data: the
// stored bytes live in the program's read-only data, and a table is a handful of spans into it,
// so assembling one copies nothing and a lookup allocates nothing. A table names static data
// only: it may be copied freely and lives as long as the program.
//
// A key is "/" followed by the file's path relative to the folder, with "/" separators, in the
// case of the file's name ("/index.html", "/js/main.js"); lookups compare every byte.

#include <cstdint>
#include <span>
#include <string_view>

#include "shell/assets/perfect_hash.hpp"

namespace qvr::shell {

enum class PolicyHashKind : std::uint8_t { Script, Style };

/// One source expression for a page's policy.
struct PolicyHash {
  PolicyHashKind kind = PolicyHashKind::Script;
  /// "'sha256-", the standard base64 form of a SHA-256 digest (44 characters), "'": 53 characters.
  std::string_view text;
  friend bool operator==(const PolicyHash&, const PolicyHash&) = default;
};

/// One file of the front end.
struct AssetEntry {
  std::string_view key;
  /// The whole file as one complete Brotli stream; every file is compressed, even where the
  /// stream comes out larger than the file.
  std::span<const std::uint8_t> data;
};

/// The inline scripts of one HTML page: one hash per script element with content, in page order.
struct PageHashes {
  std::string_view key;
  std::span<const PolicyHash> hashes;
};

/// A static map from key to entry, laid out by the rule of perfect_hash.hpp: `entries` in slot
/// order, `displacement_count(entries.size())` pairs. `Entry` has a member `key`.
template <class Entry>
struct PerfectHashMap {
  std::uint64_t seed = 0;
  std::span<const DisplacementPair> displacements;
  std::span<const Entry> entries;

  /// The entry whose key is exactly `key`, or nullptr: one hash, one slot, one comparison; no
  /// allocation.
  [[nodiscard]] const Entry* find(std::string_view key) const noexcept {
    if (entries.empty()) return nullptr;
    const Entry& entry = entries[perfect_hash_slot(seed, displacements, entries.size(), key)];
    return entry.key == key ? &entry : nullptr;
  }
};

/// The table as the generator writes it.
struct FrontendAssetTable {
  PerfectHashMap<AssetEntry> assets;
  /// One script hash per ".js" file, over its plain bytes, in ascending byte order of `text`.
  std::span<const PolicyHash> script_hashes;
  /// The HTML pages that hold inline scripts with content.
  PerfectHashMap<PageHashes> page_hashes;
};

}  // namespace qvr::shell
