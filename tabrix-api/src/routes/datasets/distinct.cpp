/*
 * Lists the different values of one field, with their row counts, among the rows the caller may
 * see. `get_distinct_values` extracts the request and `list_distinct_values` runs the checks,
 * opens the dataset and has the engine count. Callers with an Ask claim pass `check_ask_field`
 * first, on top of the checks that apply to everyone. The row restriction is looked up before the
 * read and handed to the engine as a filter, so hidden rows do not reach the counts.
 */
#include "routes/datasets/distinct.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "records/result_records.hpp"
#include "routes/datasets/open.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-engine/queries/personal_data.hpp"
#include "tabrix-engine/queries/view_counts.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace dataset_distinct_route {

using DistinctCall = DatasetRequest<DistinctQuery>;

// Personal-data names come lower-cased, so the field is compared lower-cased too: any other
// letter case of a withheld name would otherwise read it.
asio::awaitable<std::expected<void, ApiError>> check_ask_field(const ApiState& state, const engine::ReadScope& scope,
                                                               const DistinctCall& call) {
  // Dereferenced without a test: call this only when `person.ask` is set, as
  // `list_distinct_values` does.
  const core::AskScope& ask = *call.person.ask;
  const std::string& field = call.query.field;
  const std::string lower = core::lower_case(field);
  const auto granted = ask.datasets.find(call.id);
  // A dataset outside the claim and a field outside it get the same answer. The claim's names are
  // matched in lower case, so "City" passes when the claim holds "city", while the message repeats
  // the spelling that was sent.
  if (granted == ask.datasets.end() || !granted->second.contains(lower))
    co_return std::unexpected(
        ApiError{404, "notFound", fmt::format("dataset {} has no field '{}' that you can read", call.id, field), {}});
  if (auto member = co_await authorize_dataset_access(state, call.person, call.workspace, workspace_target_request());
      !member)
    co_return std::unexpected(std::move(member.error()));
  // Asked last, so the "withheld" answer goes only to members whose claim already names the field;
  // others get the earlier refusals, which do not reveal that it is personal data.
  auto personal = co_await engine::personal_data_fields(state.engine, scope, call.workspace, call.id);
  if (!personal) co_return std::unexpected(api_error_from_engine(std::move(personal.error())));
  if (personal->contains(lower))
    co_return std::unexpected(forbidden_error(fmt::format("'{}' is withheld from Ask as personal data", field)));
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<OperationAnswer> list_distinct_values(const ApiState& state, const engine::ReadScope& scope,
                                                      const DistinctCall& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  if (auto id = check_dataset_id(dataset); !id) co_return std::unexpected(std::move(id.error()));
  if (call.person.ask) {
    if (auto allowed = co_await check_ask_field(state, scope, call); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
  }
  // `read` carries both the version and the replay arguments, and the opening below needs the two
  // together: the arguments shape the scope, the version picks what is opened.
  auto read = co_await resolve_dataset_read(state, call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto rows = co_await lookup_item_access(state, call.person, workspace, dataset);
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  auto opened = co_await open_dataset_for_route(read_scope_for(scope, dataset, read->args), read->version,
                                                state.engine, read_share_of(call.person), workspace, dataset);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // An absent filter means no restriction, which `AllRows` spells out for the engine. It is a
  // named local because `seen` may refer to it for the whole query.
  const core::RowFilter every_row{core::AllRows{}};
  const core::RowFilter& seen = rows->filter ? *rows->filter : every_row;
  const std::string& field = call.query.field;
  // The field goes on as the caller spelled it; the lower-cased form serves the Ask checks only.
  auto values = co_await engine::query_generation_rows(*opened->view, seen, field);
  if (!values) co_return std::unexpected(api_error_from_engine(std::move(values.error())));
  std::vector<DistinctValue> answer;
  answer.reserve(values->size());
  // The strings are moved out, so `values` must not be read after this loop. The engine's order is
  // kept as it comes.
  for (engine::FieldValueCount& value : *values)
    answer.push_back({std::move(value.value_key), std::move(value.display_text), value.row_count});
  co_return core::json::write_json_value(answer);
}

// The extracted call lives in this frame and is passed on by reference, which holds because the
// work is awaited here.
asio::awaitable<http::Response> get_distinct_values(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<DistinctQuery>(request, {.reads_rows = true, .headers = {}});
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await list_distinct_values(state, request.scope, *call));
}

}  // namespace dataset_distinct_route

namespace handler {

boost::asio::awaitable<http::Response> get_dataset_distinct(ApiState state, RouteRequest& request) {
  return dataset_distinct_route::get_distinct_values(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
