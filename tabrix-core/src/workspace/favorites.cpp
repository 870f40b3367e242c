/*
 * Gives Favorite and FavoritesDoc their JSON record forms and returns each through the json_form
 * overload for its type.
 */
#include "tabrix-core/workspace/favorites.hpp"

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;

constexpr json::FieldForm kFavoriteFields[] = {
    field<&Favorite::tenant_id>("tenantId"),
    field<&Favorite::report_id>("reportId"),
    field<&Favorite::sort_order>("sortOrder"),
    field<&Favorite::added_at>("addedAt"),
};
constexpr json::RecordForm kFavorite{"struct Favorite", kFavoriteFields};

// The list sits under a key of its own rather than forming the top level, and is defaulted, so an
// empty object is a valid document.
constexpr json::FieldForm kFavoritesDocFields[] = {
    field<&FavoritesDoc::favorites>("favorites").defaulted(),
};
constexpr json::RecordForm kFavoritesDoc{"struct FavoritesDoc", kFavoritesDocFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<Favorite>) { return kFavorite; }
const json::RecordForm& json_form(std::type_identity<FavoritesDoc>) { return kFavoritesDoc; }

}  // namespace tabrix::core
