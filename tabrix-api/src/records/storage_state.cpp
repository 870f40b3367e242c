/*
 * Classifies stored bytes against an optional limit and supplies the words the states are written
 * as.
 */
#include "records/storage_state.hpp"

#include <string_view>

namespace tabrix::api {
namespace {

// Must keep the order of the enumerators, since position alone ties a word to its state.
constexpr std::string_view kStorageStateWords[] = {"ok", "near", "over", "unlimited"};
constexpr core::json::EnumForm kStorageState = core::json::enum_form<StorageState>(kStorageStateWords);

}  // namespace

const core::json::EnumForm& json_form(std::type_identity<StorageState>) { return kStorageState; }

StorageState storage_state(std::uint64_t stored_bytes, std::optional<std::uint64_t> limit) noexcept {
  if (!limit) return StorageState::Unlimited;
  if (stored_bytes > *limit) return StorageState::Over;
  // Both products of 64-bit counts fit in 128 bits.
  const unsigned __int128 stored_tenths = static_cast<unsigned __int128>(stored_bytes) * 10u;
  // With a limit of 100, 89 gives 890 < 900 and is Ok, while 90 gives 900 and is Near. A limit of
  // 0 with nothing stored is Near.
  const unsigned __int128 near_tenths = static_cast<unsigned __int128>(*limit) * 9u;
  return stored_tenths >= near_tenths ? StorageState::Near : StorageState::Ok;
}

}  // namespace tabrix::api
