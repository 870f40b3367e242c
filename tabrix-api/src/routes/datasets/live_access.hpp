#pragma once
// What a person may do with one dataset at the moment of asking (under "/v1"):
// - GET "/datasets/{id}/live-access" (`LiveAccessQuery`): {"datasetId", "canRead",
//   "reportBindsDataset", "rowScope"}, where "rowScope" is null without a `field` (trimmed; blank
//   is absent) and otherwise {"field", "unrestricted", "values", "keys", "truncated"}.
//
// Membership of the workspace is checked before anything is read, so a person of another
// workspace learns nothing of its datasets, reports or fields: 403 "forbidden" "not a member of
// this tenant". Then dataset 0 is 404 "dataset 0"; the schema (the engine's not-found for a dataset
// that is not there); the view level on the dataset, whose refusal only makes `canRead` false; the
// catalog and, for a `reportId` of a report it holds and has not deleted, that report's current
// definition, which binds the dataset when it reads it; the dataset's row-access document; a
// `field` the schema lacks 400 "invalid" "dataset {id} has no field '{field}'". A reader without
// view gets the field limited to nothing; any other gets the field's limits under its row scope
// (`field_value_limits`): unrestricted, or the allowed keys in the scope's order and the values
// the document records them as typed, sorted, each list cut at `kLiveAccessListCap` with
// `truncated` telling that it was cut. It writes nothing.
//
// A plain function; any number of requests at once.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/dataset/row_filter.hpp"

namespace tabrix::api {

struct ApiState;

/// The most entries of each list of a live-access answer.
inline constexpr std::size_t kLiveAccessListCap = 1000;

/// The entries `scope` allows in the field named `field`: none when it does not limit the field
/// (every row, a rule without the field or with "*" for it, keys over other fields); the empty
/// list for no rows; the union of the rules' lists for value rules; the keys of a key set over
/// that field alone; the entries every limiting part of an all-of allows. In first-seen order,
/// each once.
[[nodiscard]] std::optional<std::vector<std::string>> field_value_limits(const core::RowFilter& scope,
                                                                         std::string_view field);


}  // namespace tabrix::api
