#pragma once
// Two decisions that every route changing a dataset makes the same way: whether the acting person
// may change the dataset's settings, and what schema the route answers after its change. The
// built dataset services (state_services.hpp) make theirs through these, so that a route written
// on the route steps and one written on the services agree.
//
// Both are plain functions over their arguments; any number of requests at once. Nothing here
// writes to the store.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-api/error.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

/// Whether `person` may change dataset `dataset` of `workspace` as a whole: edit on the dataset
/// with every one of its rows visible (`authorize_dataset_access` asked with `all_rows_of`). Its
/// refusals unchanged, among them 403 "forbidden" "not a member of this tenant", "needs edit
/// permission" and "row access filtering limits you to some of this dataset's rows, so you cannot
/// replace or delete it" (an admin of the dataset whom row access restricts included). Everything
/// is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> require_full_dataset_edit(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace, std::uint64_t dataset);

/// The schema a route answers after changing the dataset: the workspace's catalog entry is dropped
/// from the access caches first (so what the change did to the catalog is read afresh, by the
/// check and by the next list), even when the check then fails; then the schema's JSON form as the
/// write-action check of the dataset services leaves it for `person`, or the check's refusal.
/// Everything is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::json::Value, ApiError>> schema_reply_json(
    const ApiState& state, const core::Principal& person, const core::DatasetSchema& schema,
    std::uint64_t workspace, std::uint64_t dataset);

}  // namespace tabrix::api
