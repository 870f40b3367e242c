#pragma once
// A user's favourite reports: one document per user id, kept by the store outside every
// workspace, and each favourite as the favourites routes answer with it.
//
// JSON forms, compact, keys in declaration order, every member always written:
//   {"favorites":[{"tenantId":7,"reportId":42,"sortOrder":0,"addedAt":"2024-05-01T08:30:00Z"}]}
// A `Favorite` requires all four members (the first missing one in this order is named) and is
// also read from [tenantId, reportId, sortOrder, addedAt]; "addedAt" takes any offset and is held
// in UTC. A `FavoritesDoc` reads "favorites" as empty when missing, and from [favorites] or [].
// Unknown keys are skipped and a key given twice is refused.

#include <cstdint>
#include <type_traits>
#include <vector>

#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}  // namespace json

/// One report a user marked as a favourite.
struct Favorite {
  std::uint64_t tenant_id = 0;   ///< the workspace that holds the report
  std::uint64_t report_id = 0;
  std::uint32_t sort_order = 0;  ///< the favourite's place in the user's order
  UtcDateTime added_at;
  friend bool operator==(const Favorite&, const Favorite&) = default;
};

/// A user's favourites, in stored order.
struct FavoritesDoc {
  std::vector<Favorite> favorites;
  friend bool operator==(const FavoritesDoc&, const FavoritesDoc&) = default;
};

const json::RecordForm& json_form(std::type_identity<Favorite>);
const json::RecordForm& json_form(std::type_identity<FavoritesDoc>);

}  // namespace tabrix::core
