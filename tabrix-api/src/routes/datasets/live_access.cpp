/*
 * Tells a caller whether they can read a live dataset, whether a given report uses it, and which
 * values of one field their rows are limited to. The route checks membership, id and schema first,
 * then gathers the read right, the report binding and the dataset's row-access document. If a
 * field was named, the caller's row filter is reduced to the values it allows there, by a
 * recursion between `field_value_limits` and `all_of_limits`. Throughout, no list means no limit,
 * while an empty list means that no value is allowed.
 */
#include "routes/datasets/live_access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/catalog/naming.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace live_access_routes {

using FieldLimits = std::optional<std::vector<std::string>>;

void add_unique(std::vector<std::string>& into, const std::string& entry) {
  if (std::ranges::find(into, entry) == into.end()) into.push_back(entry);
}

// The rules are alternatives, so their values are united, and a single rule that leaves the field
// open lifts the limit altogether. Rules allowing N, S and S, E give N, S, E; one more rule that
// names only another field gives no limit. Without any rule the result is an empty list, so
// nothing is allowed.
FieldLimits value_rules_limits(const core::ValueRules& rules, std::string_view field) {
  std::vector<std::string> allowed;
  for (const core::ValueRule& rule : rules.rules) {
    const auto listed = rule.find(std::string(field));
    // A rule that says nothing of the field lets every value of it by.
    if (listed == rule.end()) return std::nullopt;
    // The all-values marker anywhere in a rule's list frees the field, whatever else the list
    // holds.
    if (std::ranges::find(listed->second, core::kAllValues) != listed->second.end()) return std::nullopt;
    for (const std::string& entry : listed->second) add_unique(allowed, entry);
  }
  return allowed;
}

FieldLimits key_set_limits(const core::KeySet& keys, std::string_view field) {
  // Keys over several fields limit combinations, not this field's values alone.
  if (keys.key_fields.size() != 1 || keys.key_fields.front() != field) return std::nullopt;
  // With a single key field, each key is itself a value of that field, so the keys can be returned
  // unchanged.
  return std::vector<std::string>(keys.keys.begin(), keys.keys.end());
}

// All the parts must hold together, so their limits are intersected. Parts giving N, S, then no
// limit, then S, E leave only S.
FieldLimits all_of_limits(const core::AllOf& all, std::string_view field) {
  FieldLimits kept;
  for (const core::RowFilter& part : all.filters) {
    FieldLimits limits = field_value_limits(part, field);
    // A part without a limit narrows nothing. If that is true of every part, `kept` stays unset
    // and the field is unlimited.
    if (!limits) continue;
    if (!kept) {
      kept = std::move(limits);
      continue;
    }
    // This may empty the list, which is kept as an empty list: the parts then have no value in
    // common, and that is not the same as no limit.
    std::erase_if(*kept, [&](const std::string& entry) { return std::ranges::find(*limits, entry) == limits->end(); });
  }
  return kept;
}

core::json::Value text_list(const std::vector<std::string>& texts) {
  core::json::Array list;
  list.reserve(std::min(texts.size(), kLiveAccessListCap));
  // Stops at the cap without a sign of it in the list itself; the `truncated` member of the scope
  // carries that.
  for (std::size_t at = 0; at < texts.size() && at < kLiveAccessListCap; ++at) list.emplace_back(texts[at]);
  return core::json::Value(std::move(list));
}

core::json::Value row_scope_json(std::string field, bool unrestricted, const std::vector<std::string>& values,
                                 const std::vector<std::string>& keys) {
  core::json::Object scope;
  scope.reserve(5);
  scope.push_back_unchecked("field", std::move(field));
  scope.push_back_unchecked("unrestricted", unrestricted);
  scope.push_back_unchecked("values", text_list(values));
  scope.push_back_unchecked("keys", text_list(keys));
  // Judged on the full lists, not the shortened ones. A list of exactly the cap's length is
  // complete and does not set it.
  scope.push_back_unchecked("truncated", values.size() > kLiveAccessListCap || keys.size() > kLiveAccessListCap);
  return core::json::Value(std::move(scope));
}

// The texts the document records the allowed keys as typed, each once, ascending.
std::vector<std::string> typed_values(const core::RowAccessDoc& document, const std::string& field,
                                      const std::vector<std::string>& keys) {
  std::set<std::string> values;
  const auto written = document.written.find(field);
  if (written == document.written.end()) return {};
  for (const std::string& key : keys) {
    // One key may have several recorded spellings or none, so the result can be longer or shorter
    // than `keys` and does not line up with it by index.
    const auto spelled = written->second.find(key);
    if (spelled != written->second.end()) values.insert(spelled->second.begin(), spelled->second.end());
  }
  return {values.begin(), values.end()};
}

asio::awaitable<std::expected<bool, ApiError>> report_binds_dataset(const ApiState& state, std::uint64_t workspace,
                                                                    std::uint64_t dataset,
                                                                    std::optional<std::uint64_t> report) {
  // No report and report 0 both count as no binding, and the catalog is not read for them.
  if (!report || *report == 0) co_return false;
  auto catalog = co_await cached_catalog(state, workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const auto entry = (*catalog)->reports.find(*report);
  // A report that is missing or deleted answers false rather than an error, as does one without a
  // current version below.
  if (entry == (*catalog)->reports.end() || entry->second.deleted) co_return false;
  auto current = co_await state.access->cached_current_report(workspace, *report);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!*current) co_return false;
  const std::vector<std::uint64_t> read = engine::report_dataset_ids((*current)->definition);
  co_return std::ranges::find(read, dataset) != read.end();
}

asio::awaitable<OperationAnswer> get_live_access(const ApiState& state, const DatasetRequest<LiveAccessQuery>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  // Before any read: whoever is no member learns nothing of the workspace's datasets.
  if (auto role = required_role_in_workspace(call.person, workspace); !role) co_return std::unexpected(std::move(role.error()));
  if (auto id = check_dataset_id(dataset); !id) co_return std::unexpected(std::move(id.error()));
  auto schema = co_await engine::dataset_schema(*state.engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  // A refusal does not end the request; it becomes `canRead` false in the answer.
  auto readable = co_await authorize_dataset_access(state, call.person, workspace,
                                                    dataset_target_request(dataset, core::AccessLevel::View));
  const bool can_read = readable.has_value();
  auto binds = co_await report_binds_dataset(state, workspace, dataset, call.query.report_id);
  if (!binds) co_return std::unexpected(std::move(binds.error()));
  // A field made only of white space trims to nothing and counts as not asked for.
  const std::string field(core::trim_white_space(call.query.field.value_or("")));
  auto document = co_await state.access->lookup_reader_rows(workspace, dataset);
  if (!document) co_return std::unexpected(std::move(document.error()));

  // Stays null in the answer when no field was asked for.
  core::json::Value row_scope;
  if (!field.empty()) {
    if (core::find_field(**schema, field) == nullptr)
      co_return std::unexpected(invalid_error(fmt::format("dataset {} has no field '{}'", dataset, field)));
    // Without read access the scope is restricted with both lists empty. A reader whose filter
    // allows no value gets the same scope, so `canRead` is what tells the two apart.
    if (!can_read) {
      row_scope = row_scope_json(field, false, {}, {});
    } else {
      auto rows = co_await lookup_item_access(state, call.person, workspace, dataset);
      if (!rows) co_return std::unexpected(std::move(rows.error()));
      // A caller without a filter has no limit, just as when the filter leaves this field open;
      // both are reported as unrestricted.
      const FieldLimits limits = rows->filter ? field_value_limits(*rows->filter, field) : std::nullopt;
      if (!limits)
        row_scope = row_scope_json(field, true, {}, {});
      else
        row_scope = row_scope_json(field, false, typed_values(**document, field, *limits), *limits);
    }
  }
  core::json::Object answer;
  answer.reserve(4);
  answer.push_back_unchecked("datasetId", dataset);
  answer.push_back_unchecked("canRead", can_read);
  answer.push_back_unchecked("reportBindsDataset", *binds);
  answer.push_back_unchecked("rowScope", std::move(row_scope));
  co_return core::json::Value(std::move(answer));
}

}  // namespace live_access_routes

std::optional<std::vector<std::string>> field_value_limits(const core::RowFilter& scope, std::string_view field) {
  using namespace live_access_routes;
  // The filter is visited by reference as its base variant, so it is not copied. The last branch
  // takes whatever the earlier ones did not name and treats it as an `AllOf`, so a new kind of
  // filter needs its own branch before it.
  return std::visit(
      [&](const auto& part) -> FieldLimits {
        using Part = std::decay_t<decltype(part)>;
        if constexpr (std::is_same_v<Part, core::AllRows>) return std::nullopt;
        else if constexpr (std::is_same_v<Part, core::NoRows>) return std::vector<std::string>{};
        else if constexpr (std::is_same_v<Part, core::ValueRules>) return value_rules_limits(part, field);
        else if constexpr (std::is_same_v<Part, core::KeySet>) return key_set_limits(part, field);
        else return all_of_limits(part, field);
      },
      static_cast<const core::RowFilter::variant&>(scope));
}

namespace handler {

boost::asio::awaitable<http::Response> get_dataset_live_access(ApiState state, RouteRequest& request) {
  // The query type, the absence of a body and the operation are fixed as template arguments, so
  // only the state and the request are passed at run time.
  return framed_route<LiveAccessQuery, NoBody, &live_access_routes::get_live_access>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
