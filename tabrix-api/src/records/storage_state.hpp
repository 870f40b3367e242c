#pragma once
// Where a workspace's stored bytes stand against its storage limit: the member "state" of the
// storage answer. Only ever written, as one of the words "ok", "near", "over" and "unlimited".
//
// Pure; safe on any thread.

#include <cstdint>
#include <optional>
#include <type_traits>

#include "tabrix-core/json/form.hpp"

namespace tabrix::api {

enum class StorageState : std::uint8_t {
  Ok,         ///< below nine tenths of the limit
  Near,       ///< at least nine tenths of the limit, and not above it
  Over,       ///< above the limit
  Unlimited,  ///< the workspace has no limit
};

const core::json::EnumForm& json_form(std::type_identity<StorageState>);

/// The state of `stored_bytes` against `limit` (none: no limit). Nine tenths is compared exactly,
/// stored × 10 against limit × 9, for every pair of 64-bit counts.
[[nodiscard]] StorageState storage_state(std::uint64_t stored_bytes, std::optional<std::uint64_t> limit) noexcept;

}  // namespace tabrix::api
