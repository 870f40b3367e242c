/*
 * Derives an object's tag from its bytes and picks the tag and version a put reports.
 */
#include "tabrix-store/object_version.hpp"

#include <fmt/format.h>

namespace tabrix::store {

std::string content_etag(std::string_view bytes) {
  // 64-bit FNV-1a over the bytes, followed by their count: empty input gives "cbf29ce484222325-0".
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}-{}", hash, bytes.size());
}

ObjectVersion put_result_etag(StoreKind kind, std::string_view bytes, std::optional<std::string> reported_e_tag,
                              std::optional<std::string> reported_version) {
  // For a routed store the reported tag and version are ignored.
  if (kind == StoreKind::Routed) return {content_etag(bytes), std::nullopt};
  return {std::move(reported_e_tag), std::move(reported_version)};
}

}  // namespace tabrix::store
