#pragma once
// Object versions: what a document store reports with every read and write, and hands back to a
// conditional update. For files the version is the content e-tag, computed from the bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tabrix::store {

/// The FNV-1a 64-bit hash of `bytes` (offset basis 0xcbf29ce484222325, prime 0x100000001b3) as 16
/// lowercase hex digits, "-", and the byte length in decimal: "cbf29ce484222325-0" for no bytes.
/// Equal bytes give equal tags in every process, which makes a compare-and-swap on it immune to
/// ABA for documents whose bytes are their whole state.
[[nodiscard]] std::string content_etag(std::string_view bytes);

/// The version of a stored object as a document store reports it.
struct ObjectVersion {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
  friend bool operator==(const ObjectVersion&, const ObjectVersion&) = default;
};

/// Which object store a document store sits on; decides how versions are formed.
enum class StoreKind : std::uint8_t {
  Routed,  ///< the tenant router over shared file stores: versions are content e-tags
  Memory,  ///< the in-memory store: versions are the store's own
};

/// The version of an object of `bytes` after a read or a write on a store of `kind`: for Routed the
/// content e-tag of the bytes and no version, whatever the store reported; for Memory the reported
/// e-tag and version unchanged.
[[nodiscard]] ObjectVersion put_result_etag(StoreKind kind, std::string_view bytes,
                                            std::optional<std::string> reported_e_tag,
                                            std::optional<std::string> reported_version);

}  // namespace tabrix::store
