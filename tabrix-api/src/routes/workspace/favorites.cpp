/*
 * Serves a person's favourite reports: listing, adding, removing and reordering them. A route
 * function gets the parsed call, works on the one stored list of that user and gives back JSON or
 * an `ApiError`; the handlers at the end bind these functions to the shared request framing.
 * Changes go through `update_favorites`, which may run its callback several times on a freshly
 * read list, so a callback has to give the right result on a repeat. Adding first walks the
 * visible list, because the favourites that walk hides are handed to the change.
 */
#include "routes/workspace/favorites.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "routes/favorite_order.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/report_bodies.hpp"
#include "engine_errors.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/favorites.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-engine/updates/document_update.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Reads and updates both take their key from here, so another form would leave the lists already
// stored unread. User 7 gives "directory/favorites/7.json".
std::string favorites_path(std::uint64_t user) { return fmt::format("directory/favorites/{}.json", user); }

// Named rather than anonymous: the sources of the library compile in batches.
namespace favorite_routes {

constexpr int kFavoritesAttempts = 20;
// Bounds the request body, not the stored list. The refusal text in `put_favorites_order` spells
// the number out, so the two have to change together.
constexpr std::size_t kMostReordered = 1000;

/// The path's (tenant, report), read after the person where the route has them; no query.
constexpr PathNumber kFavorite[] = {{"tenant"}, {"report"}};
// `favorite_of` reads the ids by position, tenant at 0 and report at 1, so "/favorites/3/42"
// becomes the pair {3, 42}. Swapping the names above would swap the pair without a compile error.
constexpr DatasetRequestParts kFavoriteParts{.path_ids = kFavorite};

using FavoriteCall = DatasetRequest<NoQuery>;

/// The path's (tenant, report); zeros for a route without them.
FavoritePair favorite_of(const FavoriteCall& call) { return {call.path_ids[0], call.path_ids[1]}; }

// The stored list in display order.
asio::awaitable<std::expected<std::vector<core::Favorite>, ApiError>> read_favorites(const ApiState& state,
                                                                                     std::uint64_t user) {
  auto read = co_await engine::load_json_document<core::FavoritesDoc>(state.engine->store(), favorites_path(user));
  if (!read) co_return std::unexpected(api_error_from_engine(std::move(read.error())));
  // Sorts the loaded copy only; the stored order stays as it was.
  sort_for_display(read->favorites);
  co_return std::move(read->favorites);
}

// Runs `change` on the stored list until it is written over the version read, or needs no write.
asio::awaitable<std::expected<void, ApiError>> update_favorites(
    const ApiState& state, std::uint64_t user, std::function<void(std::vector<core::Favorite>&)> change) {
  // Needed twice: the retry message is formatted from it first, and only then is it moved into the
  // update call. The other way round the message would be built from a moved-from string.
  std::string path = favorites_path(user);
  engine::UpdateRetries retries(kFavoritesAttempts, fmt::format("{} kept changing", path));
  auto apply = [&change](core::FavoritesDoc& doc) {
    // `change` edits the list in place, so a copy is needed to see whether anything differs.
    // Removing a pair the list does not hold leaves both equal and gives `Keep`.
    const std::vector<core::Favorite> before = doc.favorites;
    change(doc.favorites);
    return doc.favorites == before ? engine::DocumentChange::Keep : engine::DocumentChange::Write;
  };
  auto updated = co_await engine::update_json_document<core::FavoritesDoc>(state.engine->store(), std::move(path),
                                                                           std::move(retries), apply);
  if (!updated) co_return std::unexpected(api_error_from_engine(std::move(updated.error())));
  co_return std::expected<void, ApiError>{};
}

// The two halves of one walk over the stored list: a favourite ends up either as an entry, in
// display order, or as a pair in `hidden`.
struct Listing {
  core::json::Array entries;
  /// The stored favourites left out, as this listing saw them.
  std::set<FavoritePair> hidden;
};

// Puts each stored favourite through the role, the view check and the catalog, in that order. With
// {3, 42} and {5, 9} stored and no role in workspace 5, `entries` gets report 42 with its name and
// kind and `hidden` gets {5, 9}. When the list or a catalog cannot be read, the walk ends with
// that error and what was gathered so far is discarded.
asio::awaitable<std::expected<Listing, ApiError>> list_visible_favorites(const ApiState& state,
                                                                         const core::Principal& person) {
  auto stored = co_await read_favorites(state, person.user_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  Listing out;
  for (const core::Favorite& favorite : *stored) {
    const FavoritePair pair = favorite_pair(favorite);
    // Decided from the person alone without awaiting, so a workspace that gives no role costs
    // neither an access check nor a catalog read.
    if (!role_in_workspace(person, favorite.tenant_id)) {
      out.hidden.insert(pair);
      continue;
    }
    const AccessRequest view = report_target_request(favorite.report_id, core::AccessLevel::View);
    auto access = co_await authorize_dataset_access(state, person, favorite.tenant_id, view);
    if (!access) {
      out.hidden.insert(pair);
      continue;
    }
    auto catalog = co_await cached_catalog(state, favorite.tenant_id);
    if (!catalog) co_return std::unexpected(std::move(catalog.error()));
    const auto summary = (*catalog)->reports.find(favorite.report_id);
    // `end()` has to be ruled out first, as the second test reads through the iterator. An entry
    // can be present and marked deleted, so finding it is not enough.
    if (summary == (*catalog)->reports.end() || summary->second.deleted) {
      out.hidden.insert(pair);
      continue;
    }
    core::json::Value entry = core::json::write_json_value(favorite);
    entry.if_object()->push_back_unchecked("name", core::json::Value(summary->second.name));
    entry.if_object()->push_back_unchecked("kind", core::json::Value(summary->second.kind));
    out.entries.push_back(std::move(entry));
  }
  co_return out;
}

// Shared by the GET and the order route, so both answer in the same shape; the hidden pairs are
// dropped here.
asio::awaitable<OperationAnswer> listed_favorites(const ApiState& state, const core::Principal& person) {
  auto listing = co_await list_visible_favorites(state, person);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  co_return core::json::Value(std::move(listing->entries));
}

asio::awaitable<OperationAnswer> get_favorites(const ApiState& state, const FavoriteCall& call) {
  co_return co_await listed_favorites(state, call.person);
}

// Access is checked before the report is loaded, so a person without view gets the access refusal,
// whether or not the report exists.
asio::awaitable<OperationAnswer> put_favorite(const ApiState& state, const FavoriteCall& call) {
  const FavoritePair pair = favorite_of(call);
  const std::uint64_t tenant = pair.first;
  const std::uint64_t report = pair.second;
  const AccessRequest view = report_target_request(report, core::AccessLevel::View);
  if (auto access = co_await authorize_dataset_access(state, call.person, tenant, view); !access)
    co_return std::unexpected(std::move(access.error()));
  if (auto current = co_await engine::load_current_report(state.engine->store(), tenant, report); !current)
    co_return std::unexpected(api_error_from_engine(std::move(current.error())));
  // Taken once, before the update: every attempt drops what this listing hid and nothing else.
  auto listing = co_await list_visible_favorites(state, call.person);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  // Read once outside the callback, so a repeated attempt stamps the same time.
  const core::UtcDateTime now = engine::utc_now(*state.engine);
  core::Favorite added;
  auto updated = co_await update_favorites(state, call.person.user_id, [&](std::vector<core::Favorite>& list) {
    // Overwritten by each attempt, so the answer shows the favourite as the last attempt made it.
    added = add_favorite(list, listing->hidden, pair, now);
  });
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return core::json::write_json_value(added);
}

asio::awaitable<OperationAnswer> delete_favorite(const ApiState& state, const FavoriteCall& call) {
  // Set anew by each attempt: if another request takes the entry away between two attempts, the
  // later one decides what is answered.
  bool removed = false;
  auto updated = co_await update_favorites(state, call.person.user_id, [&](std::vector<core::Favorite>& list) {
    removed = remove_favorite(list, favorite_of(call));
  });
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  core::json::Object answer;
  answer.push_back_unchecked("removed", core::json::Value(removed));
  co_return core::json::Value(std::move(answer));
}

asio::awaitable<OperationAnswer> put_favorites_order(const ApiState& state,
                                                     const DatasetRequest<NoQuery, OrderBody>& call) {
  const OrderBody& body = call.body;
  // 1000 elements pass, 1001 are refused.
  if (body.favorites.size() > kMostReordered)
    co_return std::unexpected(invalid_error("at most 1000 favourites at a time"));
  std::vector<FavoritePair> order;
  order.reserve(body.favorites.size());
  for (const FavoriteKey& key : body.favorites) order.emplace_back(key.tenant_id, key.report_id);
  // The callback only reads `order`, so a repeated attempt applies the same wanted order to the
  // newer list.
  auto updated = co_await update_favorites(state, call.person.user_id, [&](std::vector<core::Favorite>& list) {
    reorder_favorites(list, order);
  });
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  // Reads the list again after the update, so the answer leaves out hidden favourites and may
  // already contain a change another request made in between.
  OperationAnswer listed = co_await listed_favorites(state, call.person);
  co_return listed;
}

}  // namespace favorite_routes

namespace handler {

// The handlers are no coroutines themselves: they pass on the awaitable of the framing, with query
// type, body type, route function and path parts fixed at compile time.
boost::asio::awaitable<http::Response> get_favorites(ApiState state, RouteRequest& request) {
  return framed_parts_route<NoQuery, NoBody, &favorite_routes::get_favorites, favorite_routes::kFavoriteParts>(
      std::move(state), request);
}

boost::asio::awaitable<http::Response> put_favorites_order(ApiState state, RouteRequest& request) {
  return framed_parts_route<NoQuery, OrderBody, &favorite_routes::put_favorites_order, favorite_routes::kFavoriteParts>(
      std::move(state), request);
}

boost::asio::awaitable<http::Response> put_favorite(ApiState state, RouteRequest& request) {
  return framed_parts_route<NoQuery, NoBody, &favorite_routes::put_favorite, favorite_routes::kFavoriteParts>(
      std::move(state), request);
}

boost::asio::awaitable<http::Response> delete_favorite(ApiState state, RouteRequest& request) {
  return framed_parts_route<NoQuery, NoBody, &favorite_routes::delete_favorite, favorite_routes::kFavoriteParts>(
      std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
